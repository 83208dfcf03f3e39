/*
 * Turns identifiers into snake_case, measures how far apart two texts are, and reads three-part
 * version numbers. SnakeCase is a fixed chain of in-place substitutions whose order matters. The
 * two distance functions are table recurrences kept to one or two rows, one over bytes and the
 * other over code points decoded by Runes. ParseVersion splits on dots and hands the pieces to
 * ParseInt, which accepts a piece only when all of it is a number.
 */
#include "helpers/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "helpers/quote.h"

namespace tulmar::helpers {

namespace {

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out += DecodeRune(s, i, len);
    i += len;
  }
  return out;
}

// A signed decimal integer, the whole text (an optional sign, then digits).
bool ParseInt(std::string_view s, int64_t& out) {
  // std::from_chars takes a minus but no plus, so the plus is removed here; the second test stops
  // "+-5" from passing as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string SnakeCase(std::string_view name) {
  static const re2::RE2 camel("(.)([A-Z][a-z]+)");
  static const re2::RE2 lower_upper("([a-z0-9])([A-Z])");
  static const re2::RE2 underscores("(_+)");
  static const re2::RE2 after_symbol("([^a-zA-Z0-9])(_)");

  while (!name.empty() && IsAsciiSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsAsciiSpace(name.back())) name.remove_suffix(1);
  std::string s(name);
  std::replace(s.begin(), s.end(), '-', '_');
  std::replace(s.begin(), s.end(), ' ', '_');
  // HTTPResponseCode becomes HTTP_ResponseCode here: the match that took "PResponse" leaves no
  // character before "Code" to match. The next pass splits "eC" and gives HTTP_Response_Code.
  re2::RE2::GlobalReplace(&s, camel, "\\1_\\2");
  re2::RE2::GlobalReplace(&s, lower_upper, "\\1_\\2");
  re2::RE2::GlobalReplace(&s, underscores, "_");
  re2::RE2::GlobalReplace(&s, after_symbol, "\\1");
  return AsciiLower(s);
}

int Levenshtein(std::string_view a, std::string_view b) {
  std::vector<int> row(a.size() + 1);
  for (size_t i = 0; i <= a.size(); ++i) row[i] = static_cast<int>(i);
  for (size_t j = 1; j <= b.size(); ++j) {
    int diag = row[0];  // row[j-1][i-1]
    row[0] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
      // Saved before row[i] is overwritten, since the next column needs it as its diagonal.
      const int up = row[i];
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[i] = std::min({row[i] + 1, row[i - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[a.size()];
}

int LongestCommonSubstring(std::string_view a, std::string_view b) {
  if (a == b) return static_cast<int>(a.size());
  const std::u32string ra = Runes(a);
  const std::u32string rb = Runes(b);
  // dp[i][j]: the answer for the suffixes ra[i:] and rb[j:], kept as two rows.
  std::vector<int> next(rb.size() + 1, 0);
  std::vector<int> cur(rb.size() + 1, 0);
  for (size_t i = ra.size(); i-- > 0;) {
    cur[rb.size()] = 0;
    for (size_t j = rb.size(); j-- > 0;)
      cur[j] = ra[i] == rb[j] ? next[j + 1] + 1 : std::max(next[j], cur[j + 1]);
    std::swap(cur, next);
  }
  // The last swap left the row for i = 0 here; an empty input leaves the initial zeros.
  return next[0];
}

Version ParseVersion(std::string_view text) {
  std::string_view parts[3];
  size_t n = 0;
  size_t start = 0;
  while (n < 3) {
    const size_t dot = text.find('.', start);
    parts[n++] = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n < 3) return {};
  Version v;
  if (!ParseInt(parts[0], v.major) || !ParseInt(parts[1], v.minor) || !ParseInt(parts[2], v.patch))
    return {};
  v.ok = true;
  return v;
}

}  // namespace tulmar::helpers
