/*
 * Checks the values of options and fills in those that follow from other options or from the host.
 * A validate hook judges the value it is given, or the option's current value in the registry when
 * given none, and reports a reason without storing anything. The set hooks work on the same shared
 * records: they read current values, derive a replacement and store it with setVal, so some of
 * them depend on what an earlier one stored. List parsers and a URL syntax checker do the detailed
 * work, and their messages become the hooks' errors.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include <re2/re2.h>

#include "args/registry.h"
#include "ds/names.h"
#include "helpers/patterns.h"
#include "helpers/quote.h"
#include "helpers/text.h"
#include "helpers/validate.h"
#include "log/log.h"

namespace tulmar::args {

using helpers::AsciiLower;
using helpers::Error;
using helpers::Errorf;
using helpers::IsAsciiSpace;
using helpers::quote;
using helpers::Res;

namespace {

// The option's own current value when the hook is given none.
Value Subject(const Value& v, const Arg& a) {
  return std::holds_alternative<std::monostate>(v) ? a.getVal() : v;
}

// A value of the wrong type ends the process instead of becoming an error for the user.
// ValidateFlag therefore converts an override to the option's type before it calls a hook.
[[noreturn]] void WrongType(const Arg& a, const Value& v) {
  std::fprintf(stderr, "args: validate hook of %s given a %s\n", a.Name.c_str(),
               std::string(GoTypeName(v)).c_str());
  std::abort();
}

template <class T>
T SubjectAs(const Value& given, const Arg& a) {
  // The value is held in a local copy, so the result has to be returned by value and not as a
  // reference into it.
  const Value v = Subject(given, a);
  if (const T* p = std::get_if<T>(&v)) return *p;
  WrongType(a, v);
}

// The current value of an option whose set hook runs; it was filled by
// ParseFlags, so another type is a programming error.
std::string CurrentText(const Arg& a) { return SubjectAs<std::string>(Value{}, a); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Every piece between commas, empty ones included.
std::vector<std::string_view> SplitComma(std::string_view s) {
  // The pieces are views into the caller's text, which must outlive them. "a,,b" gives "a", "" and
  // "b", and an empty text gives one empty piece, so callers skip empty items themselves.
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// A decimal integer with an optional sign, in the 64-bit range.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars understands a minus sign but no plus sign, so "+7" is shortened to "7" first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (s[0] == '-' && s.size() == 1)) return std::nullopt;
  int64_t n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // The error code covers numbers beyond 64 bits; the end pointer catches trailing text, as in
  // "12a", where from_chars stops after the 2.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// An IPv4 address in dotted decimal or an IPv6 address, without zone.
bool ParseIP(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise. The buffer has room for
  // the 16 bytes of an IPv6 address, and its content is discarded.
  const std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// ---- URL syntax: why the standard parser would refuse a text. ----

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked the character with IsHex, because anything that is not a digit or a
// to f is treated as an upper-case letter.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A host byte that would have to be escaped.
bool BadHostByte(char c) {
  if (IsAlnum(c)) return false;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) == std::string_view::npos;
}

// CheckEscapes treats kHost more strictly; for the other parts it asks just for well-formed
// escapes.
enum class Part { kHost, kUser, kPath, kFragment };

// Returns the reason for a refusal, or an empty string. In a host "%41" is refused because its
// first digit 4 is below 8, which means an ASCII byte; "%C3" passes with 12, and "%25" is the one
// exception.
std::string CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Both digits must still lie inside the text, so a "%4" at the end is refused as well. The
      // message quotes at most three bytes, since substr stops at the end.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return "invalid URL escape " + quote(s.substr(i, 3));
      // Inside a host only bytes above 0x7f and the percent sign itself may
      // be escaped.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return "invalid URL escape " + quote(s.substr(i, 3));
      i += 3;
      continue;
    }
    if (part == Part::kHost && static_cast<unsigned char>(s[i]) < 0x80 && BadHostByte(s[i]))
      return "invalid character " + quote(s.substr(i, 1)) + " in host name";
    i++;
  }
  return {};
}

// Checks the form alone: an empty text, ":" and ":8080" pass, while ":80a" does not.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::string CheckHost(std::string_view host) {
  std::string_view colon_port;
  // Colons inside brackets belong to the address, so the port is looked for after the last "]":
  // "[::1]:80" leaves ":80". Without brackets the last colon starts the port.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    colon_port = host.substr(close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    colon_port = host.substr(colon);
  }
  if (!ValidOptionalPort(colon_port)) return "invalid port " + quote(colon_port) + " after host";
  // The whole text is scanned, brackets and port included, which works because BadHostByte accepts
  // colons and brackets.
  return CheckEscapes(host, Part::kHost);
}

std::string CheckAuthority(std::string_view authority) {
  // The last "@" separates the user from the host, so an earlier one counts as part of the user
  // information. The host is checked first and its error is the one reported if both parts are
  // bad.
  const size_t at = authority.rfind('@');
  if (std::string why = CheckHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
      !why.empty())
    return why;
  if (at == std::string_view::npos) return {};
  const std::string_view user = authority.substr(0, at);
  for (char c : user) {
    if (IsAlnum(c)) continue;
    if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return "net/url: invalid userinfo";
  }
  return CheckEscapes(user, Part::kUser);
}

// Why the part before the fragment would be refused; empty when it parses.
std::string URLMainProblem(std::string_view rest) {
  // Done before anything is cut off, so it covers the query too, which gets no other check.
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "net/url: invalid control character in URL";
  // Looks for a scheme: letters anywhere, and digits, "+", "-" or "." after the first character,
  // up to a colon. Any other character ends the search, and the text is then a reference without a
  // scheme.
  bool scheme = false;
  for (size_t i = 0; i < rest.size(); i++) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      scheme = true;
      rest.remove_prefix(i + 1);
    }
    break;
  }
  // Both branches drop the query, so what follows sees just the authority and the path.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  // In "a_b:c" the underscore stops the scheme search, so the colon is still in the first segment
  // and the text is refused. A colon after the first slash, as in "a/b:c", is fine.
  if (rest.empty() || rest[0] != '/') {
    if (scheme) return {};  // opaque: "mailto:x"
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return "first path segment in URL cannot contain colon";
  }
  if ((scheme || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    // Emptied first, so that "//host" without a further slash ends up with an empty path.
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (std::string why = CheckAuthority(authority); !why.empty()) return why;
  }
  return CheckEscapes(rest, Part::kPath);
}

// Empty when `raw` parses as a URL reference; otherwise the parser's error,
// "parse \"<raw>\": <why>" (without the fragment when the rest fails).
std::string URLProblem(std::string_view raw) {
  std::string_view main = raw, fragment;
  // The first "#" starts the fragment; later ones belong to it.
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    main = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
  }
  if (std::string why = URLMainProblem(main); !why.empty()) return fmt::format("parse {}: {}", quote(main), why);
  if (std::string why = CheckEscapes(fragment, Part::kFragment); !why.empty())
    return fmt::format("parse {}: {}", quote(raw), why);
  return {};
}

// ---- Shared pieces of the hooks. ----

Res<std::string> Hostname() {
  // A source installed through SetHostSources takes the place of the system call.
  if (const auto& source = R().host.hostname) return source();
  // The buffer is zeroed and the call gets one byte less than its size, so the name is terminated
  // even if it is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return Errorf("gethostname: {}", std::strerror(errno));
  return std::string(buf);
}

// No value yet, or the default's value with the origin "default".
bool StillAtDefault(const Arg& a) {
  // The origin counts as well as the value: a value equal to the default but with another origin
  // is regarded as chosen, and the set hooks that ask here leave it alone.
  const Value v = a.getVal();
  if (std::holds_alternative<std::monostate>(v)) return true;
  return v == a.Default && a.getFrom() == kFromDefault;
}

Error CheckPort(const Value& given, const Arg& a) {
  const Value v = Subject(given, a);
  // Port options may hold Int or int64_t, and both are widened to 64 bits. In the comparison below
  // -1 turns into 18446744073709551615 and is refused.
  int64_t port = 0;
  if (const Int* i = std::get_if<Int>(&v)) port = i->v;
  if (const int64_t* i = std::get_if<int64_t>(&v)) port = *i;
  // As an unsigned number, so negative ports fail too.
  if (static_cast<uint64_t>(port) > 65535) return Errorf("port number must be larger than 0 and less than 65535");
  return {};
}

Error CheckName(const Value& given, const Arg& a, std::string_view kind) {
  const std::string name = SubjectAs<std::string>(given, a);
  // An empty name is acceptable because NameFromHost can derive one from the host.
  if (name.empty()) return {};
  if (Error err = ds::ValidateName(name)) return Errorf("{} name validation failed, {}", kind, err);
  return {};
}

// An empty name becomes the host name, cleaned of characters names cannot
// hold.
Error NameFromHost(Arg& a, std::string_view kind) {
  if (!CurrentText(a).empty()) return {};
  auto host = Hostname();
  if (!host.ok())
    return Errorf("cannot retrieve hostname, try to set the {} name manually. error: {}", kind, host.err());
  // Cleaning can leave nothing, and that must be an error, or the option would stay empty. A name
  // that was merely changed is used, with a warning.
  const std::string name = ds::SanitizeName(*host);
  if (name.empty())
    return Errorf("cannot derive a valid {} name from hostname {}, try to set the {} name manually", kind,
                  quote(*host), kind);
  if (name != *host)
    log::Warning("hostname {} is not a valid {} name, using sanitized name {} instead", quote(*host), kind,
                 quote(name));
  a.setVal(name);
  return {};
}

// "true" and "false" once switched a header on and off; now the value is the
// header itself.
Error RetiredBooleanHeader(Arg& a, std::string_view on_text) {
  // Compared in lower case, so "TRUE" is recognised too. Any other value, the empty one included,
  // is kept as it is.
  const std::string value = AsciiLower(CurrentText(a));
  if (value == "true") {
    fmt::print(stdout, "WARNING: {} as a value of -{} is deprecated, {}.\n", quote("true"), a.Name, on_text);
    // "true" meant the header was on, so the option returns to its default; "false" is stored as
    // an empty value below.
    a.setVal(a.Default);
  } else if (value == "false") {
    fmt::print(stdout, "WARNING: {} as a value of -{} is deprecated, use an empty value to disable the header.\n",
               quote("false"), a.Name);
    a.setVal(std::string());
  }
  std::fflush(stdout);
  return {};
}

}  // namespace

// ---- Parsers. ----

Res<std::vector<int64_t>> ParseCertificateIDs(std::string_view text) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (std::string_view raw : SplitComma(text)) {
    const std::string_view item = Trim(raw);
    if (item.empty()) continue;
    const auto id = ParseDecimal(item);
    if (!id) return Errorf("{} is not a valid certificate ID", quote(item));
    const int64_t n = *id;
    if (n <= 0) return Errorf("certificate ID must be a positive number, got {}", n);
    // Duplicates are found by number and not by text, so "7,007" is refused. The accepted IDs keep
    // the order in which they were written.
    if (!seen.insert(n).second) return Errorf("certificate ID {} is listed more than once", n);
    ids.push_back(n);
  }
  return ids;
}

// Reduces a host to the form used as a key: lower case, without port, brackets or one final dot.
// "SSO.Example:443" becomes "sso.example" and "[::1]:8080" becomes "::1". Text that does not fit
// host:port is not an error; it goes on whole to the trimming at the end.
std::string normalizeSSOHost(std::string_view text) {
  std::string s = AsciiLower(Trim(text));
  // host:port, with brackets around an IPv6 address: keep the host.
  const size_t last = s.rfind(':');
  if (last != std::string::npos) {
    std::string host;
    bool ok = true;
    size_t j = 0, k = 0;
    if (s[0] == '[') {
      const size_t end = s.find(']');
      // The closing bracket must stand directly before the last colon. In "[::1]" that colon lies
      // inside the address, so nothing is split and the brackets come off further down.
      ok = end != std::string::npos && end + 1 == last;
      if (ok) {
        host = s.substr(1, end - 1);
        j = 1;
        k = end + 1;
      }
    } else {
      host = s.substr(0, last);
      // A second colon without brackets means a bare IPv6 address such as "::1", which has no port
      // to remove.
      ok = host.find(':') == std::string::npos;
    }
    // Brackets other than the pair already matched make the split invalid. For a bracketed host, j
    // and k start the searches beyond that pair.
    ok = ok && s.find('[', j) == std::string::npos && s.find(']', k) == std::string::npos;
    if (ok) s = host;
  }
  if (!s.empty() && s.front() == '[') s.erase(0, 1);
  if (!s.empty() && s.back() == ']') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

Res<TextMap<std::string>> ParseSSOOrgHosts(std::string_view text) {
  TextMap<std::string> hosts;
  for (std::string_view raw : SplitComma(text)) {
    const std::string_view item = Trim(raw);
    if (item.empty()) continue;
    // The first "=" separates the two sides, so an organization may itself contain one.
    const size_t eq = item.find('=');
    std::string host, org;
    if (eq != std::string_view::npos) {
      host = normalizeSSOHost(item.substr(0, eq));
      org = std::string(Trim(item.substr(eq + 1)));
    }
    // An item without "=" leaves both strings empty and fails here along with items that lack one
    // side.
    if (host.empty() || org.empty()) return Errorf("{} is not a valid host=organization mapping", quote(item));
    // Keys are compared after normalizing, so "A.example=x,a.example:443=y" maps one host twice
    // and is refused.
    if (hosts.count(host) != 0) return Errorf("host {} is mapped more than once", quote(host));
    hosts.emplace(std::move(host), std::move(org));
  }
  return hosts;
}

// ---- Validate hooks. ----

Error ValidateLog(const Value& v) {
  const std::string level = SubjectAs<std::string>(v, R().rec.Log);
  if (log::ValidLevel(level)) return {};
  return Errorf("{} is not a valid logging level ({}).", quote(level), "error,warning,info,debug,quiet");
}

Error ValidateMaxKeyAge(const Value& v) {
  const Value age = Subject(v, R().rec.MaxKeyAge);
  // A wrong type is returned as an error here, unlike in the hooks that use SubjectAs, which
  // abort.
  const Duration* d = std::get_if<Duration>(&age);
  if (d == nullptr) return Errorf("max-key-age must be of type time.Duration, but is {}", GoTypeName(age));
  // As fractional minutes, like Go's Duration.Minutes.
  const double minutes = static_cast<double>(d->ns / Duration::kMinute) +
                         static_cast<double>(d->ns % Duration::kMinute) / (60 * 1e9);
  // Exactly one hour gives 60 and passes; 59m59s gives about 59.98 and fails.
  if (minutes < 60) return Errorf("max-key-age must be at least one hour");
  return {};
}

Error ValidateHbRate(const Value& v) {
  if (SubjectAs<Duration>(v, R().rec.HbRate).ns <= 0) return Errorf("heartbeat rate must be larger than 0s");
  return {};
}

Error ValidateIPv4(const Value& v) {
  const std::string text = SubjectAs<std::string>(v, R().rec.IPv4);
  for (std::string_view item : SplitComma(text)) {
    const std::string_view ip = Trim(item);
    if (ip.empty()) continue;
    // ParseIP accepts both families, so the colon tells them apart: "::1" is a valid address but
    // fails here. ValidateIPv6 turns the same test around.
    if (!ParseIP(ip) || item.find(':') != std::string_view::npos) return Errorf("invalid IPv4 address: {}", item);
  }
  return {};
}

Error ValidateIPv6(const Value& v) {
  const std::string text = SubjectAs<std::string>(v, R().rec.IPv6);
  for (std::string_view item : SplitComma(text)) {
    const std::string_view ip = Trim(item);
    if (ip.empty()) continue;
    if (!ParseIP(ip) || item.find(':') == std::string_view::npos) return Errorf("invalid IPv6 address: {}", item);
  }
  return {};
}

Error ValidateBaseURL(const Value& v) {
  const std::string url = SubjectAs<std::string>(v, R().rec.BaseURL);
  if (url.empty()) return {};
  // Needed before the syntax check, because URLProblem also accepts relative references such as
  // "shop".
  if (url.find("//") == std::string::npos) return Errorf("baseURL must start with a scheme");
  if (std::string why = URLProblem(url); !why.empty()) return Errorf("not a valid BaseURL, {}", Error::New(why));
  return {};
}

Error ValidateCNAME(const Value& v) {
  const std::string cname = SubjectAs<std::string>(v, R().rec.CNAME);
  if (cname.empty()) return {};
  if (ParseIP(Trim(cname))) return Errorf("invalid CNAME, it cannot be a IP address");
  return {};
}

Error ValidateCertificates(const Value& v) {
  // Runs the parser itself and keeps just its error, so the check and the parsing follow the same
  // rules.
  return ParseCertificateIDs(SubjectAs<std::string>(v, R().rec.Certificates)).err();
}

Error ValidateSSOOrgHosts(const Value& v) {
  return ParseSSOOrgHosts(SubjectAs<std::string>(v, R().rec.SSOOrgHosts)).err();
}

Error ValidateXFrameOptions(const Value& v) {
  const Arg& a = R().rec.XFrameOptions;
  const std::string value = SubjectAs<std::string>(v, a);
  const std::string lower = AsciiLower(value);
  // "true" and "false" still pass because SetXFrameOptions replaces them with the default or an
  // empty value.
  if (lower.empty() || lower == "deny" || lower == "sameorigin" || lower == "true" || lower == "false") return {};
  return Errorf("{} is not a valid {}, use deny, sameorigin or an empty value", quote(value), a.Name);
}

Error ValidateTags(const Value& v) {
  const std::string text = SubjectAs<std::string>(v, R().rec.Tags);
  for (std::string_view item : SplitComma(text)) {
    // Items are not trimmed, unlike in the address lists, so a space after a comma is part of the
    // name that has to match.
    if (item.empty()) continue;
    if (!RE2::FullMatch(item, helpers::AlnumNameRegexp()))
      return Errorf(
          "tag names must start with an alphanumeric character and can only include alphanumerics and "
          "characters: -(dash) _(underscore) {} is not",
          item);
  }
  return {};
}

Error ValidateRouterName(const Value& v) { return CheckName(v, R().rec.RouterName, "router"); }
Error ValidateAgentName(const Value& v) { return CheckName(v, R().rec.AgentName, "agent"); }

Error ValidateQuellorHost(const Value& v) {
  const std::string host = SubjectAs<std::string>(v, R().rec.QuellorHost);
  // The text may carry a port, which SetQuellorHost later moves to the port option.
  if (!helpers::ValidateHostPort(host).ok) return Errorf("{} is not a valid quellor host and port", host);
  return {};
}

Error ValidateQuellorPort(const Value& v) { return CheckPort(v, R().rec.QuellorPort); }
Error ValidateQuellorInvalidationPort(const Value& v) { return CheckPort(v, R().rec.QuellorInvalidationPort); }

Error ValidateQuellorInvalidationHost(const Value& v) {
  const std::string host = SubjectAs<std::string>(v, R().rec.QuellorInvalidationHost);
  if (host.empty()) return {};
  if (!helpers::ValidateHostPort(host).ok) return Errorf("{} is not a valid invalidation host and port", host);
  return {};
}

// ---- Set hooks. ----

Error SetXFrameOptions() {
  return RetiredBooleanHeader(R().rec.XFrameOptions, "-x-frame-options now takes the header value itself");
}

Error SetCSP() { return RetiredBooleanHeader(R().rec.CSP, "-csp now takes the policy itself"); }

Error SetRouterName() { return NameFromHost(R().rec.RouterName, "router"); }
Error SetAgentName() { return NameFromHost(R().rec.AgentName, "agent"); }

Error SetNS() {
  Arg& ns = R().rec.NS;
  if (!CurrentText(ns).empty()) return {};
  auto host = Hostname();
  if (!host.ok()) return Errorf("name Server required, tried to use hostname but failed, {}", host.err());
  // The host name is stored as found, without the cleaning that router and agent names get.
  ns.setVal(*host);
  return {};
}

Error SetSOAMasterNS() {
  Records& r = R().rec;
  // Copies whatever NS holds at this moment, so SetNS has to run first if the name server is to
  // come from the host name.
  if (CurrentText(r.SOAMasterNS).empty()) r.SOAMasterNS.setVal(r.NS.getVal());
  return {};
}

Error SetQuellorHost() {
  Records& r = R().rec;
  const std::string text = CurrentText(r.QuellorHost);
  const helpers::HostPort hp = helpers::ValidateHostPort(text);
  if (!hp.ok) return Errorf("{} is not a valid quellor host and port", text);
  // host:port from older configurations: the port goes where it belongs.
  if (hp.port > 0 && StillAtDefault(r.QuellorPort)) r.QuellorPort.setVal(Int{hp.port});
  r.QuellorHost.setVal(hp.host);
  // The invalidation and admin hosts follow the main host as long as nobody has chosen them.
  if (StillAtDefault(r.QuellorInvalidationHost)) r.QuellorInvalidationHost.setVal(hp.host);
  if (StillAtDefault(r.QuellorAdminHost)) r.QuellorAdminHost.setVal(hp.host);
  return {};
}

Error SetQuellorPort() {
  Records& r = R().rec;
  // A port that SetQuellorHost took out of host:port is passed on here only if that hook has
  // already run.
  if (StillAtDefault(r.QuellorInvalidationPort)) r.QuellorInvalidationPort.setVal(r.QuellorPort.getVal());
  return {};
}

Error SetQuellorInvalidationHost() {
  Records& r = R().rec;
  const std::string text = CurrentText(r.QuellorInvalidationHost);
  const helpers::HostPort hp = helpers::ValidateHostPort(text);
  if (!hp.ok) return Errorf("{} is not a valid invalidation host and port", text);
  // Equality with the main port also counts as not chosen, since SetQuellorPort may have copied
  // it. A port written in the invalidation host then replaces that copy.
  if (hp.port > 0 && (StillAtDefault(r.QuellorInvalidationPort) ||
                      r.QuellorInvalidationPort.getVal() == r.QuellorPort.getVal()))
    r.QuellorInvalidationPort.setVal(Int{hp.port});
  r.QuellorInvalidationHost.setVal(hp.host);
  return {};
}

Error SetExternalHost() {
  Records& r = R().rec;
  // Compares the value alone, without the origin that StillAtDefault looks at. HTTPHost must have
  // its final value by now, because later changes to it are not followed.
  if (r.ExternalHost.getVal() == r.ExternalHost.Default) r.ExternalHost.setVal(r.HTTPHost.getVal());
  return {};
}

Error SetExternalPort() {
  Records& r = R().rec;
  // Same rule as for the external host: a port equal to its default takes over HTTPPort, any other
  // port is kept.
  if (r.ExternalPort.getVal() == r.ExternalPort.Default) r.ExternalPort.setVal(r.HTTPPort.getVal());
  return {};
}

}  // namespace tulmar::args
