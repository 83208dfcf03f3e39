/*
 * Checks network names, host:port texts and git references by their form alone; nothing is
 * resolved or opened. The functions keep no state and can be called in any order. Character forms
 * come mostly from shared RE2 patterns, while label counts, lengths and the port range are checked
 * in code. WildcardCandidateForFQDN builds its result in the shape ValidFQDNMatch takes as a
 * pattern, with "*" as the whole first label.
 */
#include "helpers/validate.h"

#include <re2/re2.h>

#include <charconv>
#include <vector>

#include "helpers/patterns.h"
#include "helpers/quote.h"
#include "helpers/text.h"

namespace tulmar::helpers {

namespace {

std::vector<std::string> SplitLower(std::string_view s) {
  // Starting with one empty label keeps the result from ever being empty, so p[0] is valid in
  // ValidFQDNMatch; "a..b" gives "a", "" and "b".
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '.') {
      out.emplace_back();
      continue;
    }
    out.back() += AsciiLower(c);
  }
  return out;
}

bool MatchesFQDN(std::string_view s) { return re2::RE2::PartialMatch(s, FQDNRegexp()); }

}  // namespace

HostPort ValidateHostPort(std::string_view text) {
  const re2::RE2& re = HostPortRegexp();
  const int n = re.NumberOfCapturingGroups();
  // Slot 0 holds the whole match, hence n + 1 slots for n groups.
  std::vector<re2::StringPiece> groups(n + 1);
  if (!re.Match(text, 0, text.size(), re2::RE2::ANCHOR_BOTH, groups.data(), n + 1)) return {};
  const auto& names = re.NamedCapturingGroups();  // the leftmost group of each name
  const re2::StringPiece host = groups[names.at("host")];
  const re2::StringPiece port = groups[names.at("port")];
  HostPort out{true, std::string(host.data(), host.size()), 0};
  if (port.empty()) return out;
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Digits too large for an int set ec, and text left after the number leaves end short of the
  // port's end; 65535 passes, 65536 does not.
  if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535)
    return {};
  out.port = value;
  return out;
}

bool ValidFQDNMatch(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || name.empty()) return false;
  if (pattern == name) return true;
  const std::vector<std::string> p = SplitLower(pattern);
  const std::vector<std::string> n = SplitLower(name);
  if (p.size() != n.size()) return false;
  // A pattern such as *.y.z need not pass as a host name itself: its labels after the star must
  // equal those of name, which is checked next.
  if (!MatchesFQDN(pattern) && p[0] != "*") return false;
  if (!MatchesFQDN(name)) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (i == 0 && p[0] == "*") continue;
    if (p[i] != n[i]) return false;
  }
  return true;
}

bool IsWildcardFQDN(std::string_view text) {
  if (text.size() <= 2 || !text.starts_with("*.")) return false;
  const std::string_view rest = text.substr(2);
  return rest.find('*') == std::string_view::npos && rest.find('.') != std::string_view::npos &&
         MatchesFQDN(rest);
}

bool IsSafeSNI(std::string_view text) {
  // Dropped before the length check, so this dot does not count towards the 253, and a lone "."
  // becomes empty and is refused.
  if (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::vector<std::string_view> labels;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    labels.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  size_t first = 0;
  if (labels[0] == "*") {
    // *.com has two labels and is refused; *.a.com has three and goes on.
    if (labels.size() < 3) return false;
    first = 1;
  }
  for (size_t i = first; i < labels.size(); ++i)
    if (!re2::RE2::PartialMatch(labels[i], SNILabelRegexp())) return false;
  return true;
}

bool IsSafeGitRef(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.find("..") != std::string_view::npos)
    return false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const char32_t r = DecodeRune(text, i, len);
    if (r < 32 || r == 127) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> WildcardCandidateForFQDN(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view rest = name.substr(dot + 1);
  // For a.b the rest is b, which has no dot, so there is no candidate.
  if (rest.find('.') == std::string_view::npos) return std::nullopt;
  return "*." + std::string(rest);
}

}  // namespace tulmar::helpers
