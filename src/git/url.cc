/*
 * Parses a URL into its parts and writes it back, keeping the spelling of a path or fragment that
 * came in validly encoded. ParseURL cuts off the fragment first, then the scheme, the query, the
 * authority and the path, each step working on what the one before left. Path and Fragment are
 * stored decoded, with the raw text beside them only when escaping the decoded part would not give
 * it again; String() chooses between the two. Checking, host decoding and writing share one rule,
 * urlShouldEscape, selected by UrlMode.
 */
#include "git/url.h"

#include <cstdint>

#include "helpers/quote.h"
#include "helpers/text.h"

namespace tulmar::git {

using helpers::Error;
using helpers::Res;

namespace {

// The part of the URL a text belongs to, since a byte may stand bare in one part and need an
// escape in another. The query has no mode because it is kept as written.
enum class UrlMode { Path, Host, Zone, UserPassword, Fragment };

bool urlIsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether a byte must be written as %XX in that part. A '?' would end a path, so it is escaped
// there but not in a fragment; '/' and '@' come out true for a host, which makes urlUnescape
// refuse them bare.
bool urlShouldEscape(unsigned char c, UrlMode mode) {
  if (urlIsAlnum(c)) return false;
  if (mode == UrlMode::Host || mode == UrlMode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case UrlMode::Path: return c == '?';
        case UrlMode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case UrlMode::Fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == UrlMode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

bool urlIsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned char urlUnhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Checks the whole text before decoding, so the second pass can read two digits after each '%'
// without testing the bounds again. A '+' stays a '+'.
Res<std::string> urlUnescape(std::string_view s, UrlMode mode) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      ++n;
      if (i + 2 >= s.size() || !urlIsHex(s[i + 1]) || !urlIsHex(s[i + 2]))
        return Error::New("invalid URL escape " + helpers::quote(s.substr(i, 3)));
      const std::string_view esc = s.substr(i, 3);
      // A first digit below 8 means an ASCII byte, which a host must write bare: "%41" is refused,
      // "%C3" passes, and "%25" is the one exception.
      if (mode == UrlMode::Host && urlUnhex(s[i + 1]) < 8 && esc != "%25")
        return Error::New("invalid URL escape " + helpers::quote(esc));
      if (mode == UrlMode::Zone) {
        const unsigned char v = static_cast<unsigned char>(urlUnhex(s[i + 1]) << 4 | urlUnhex(s[i + 2]));
        // A zone may escape a space, a '%' or what could also stand bare in a host: "%41" passes,
        // "%2F" is refused.
        if (esc != "%25" && v != ' ' && urlShouldEscape(v, UrlMode::Host))
          return Error::New("invalid URL escape " + helpers::quote(esc));
      }
      i += 3;
    } else {
      const auto c = static_cast<unsigned char>(s[i]);
      if ((mode == UrlMode::Host || mode == UrlMode::Zone) && c < 0x80 && urlShouldEscape(c, mode))
        return Error::New("invalid character " + helpers::quote(s.substr(i, 1)) + " in host name");
      ++i;
    }
  }
  if (n == 0) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(urlUnhex(s[i + 1]) << 4 | urlUnhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string urlEscape(std::string_view s, UrlMode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (urlShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Looser than urlShouldEscape: '!' or '[' may stand bare in a raw path although urlEscape would
// escape them. A '%' passes unchecked, so the caller must also decode the text to test its
// escapes.
bool urlValidEncoded(std::string_view s, UrlMode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (urlShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool urlValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Res<std::string> urlParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Error::New("missing ']' in host");
    const std::string_view colonPort = host.substr(i + 1);
    if (!urlValidOptionalPort(colonPort))
      return Error::New("invalid port " + helpers::quote(colonPort) + " after host");
    // A zone starts at "%25" inside the brackets and has its own escape rules, so the three pieces
    // are decoded apart: "[fe80::1%25en0]:22" becomes "[fe80::1%en0]:22".
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = urlUnescape(host.substr(0, zone), UrlMode::Host);
      if (!h1.ok()) return h1.err();
      auto h2 = urlUnescape(host.substr(zone, i - zone), UrlMode::Zone);
      if (!h2.ok()) return h2.err();
      auto h3 = urlUnescape(host.substr(i), UrlMode::Host);
      if (!h3.ok()) return h3.err();
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colonPort = host.substr(i);
    if (!urlValidOptionalPort(colonPort))
      return Error::New("invalid port " + helpers::quote(colonPort) + " after host");
  }
  return urlUnescape(host, UrlMode::Host);
}

bool urlValidUserinfo(std::string_view s) {
  // '%' is let through because the caller checks the escapes by decoding, and '@' because the host
  // is split off at the last one.
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s)
    if (!urlIsAlnum(static_cast<unsigned char>(c)) && kAllowed.find(c) == std::string_view::npos) return false;
  return true;
}

// Splits off the scheme: letters first, then letters, digits, "+", "-", ".".
Error urlGetScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot start a scheme, so the text is taken as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return {};
    }
    break;
  }
  rest = raw;
  return {};
}

Error urlParseMain(std::string_view raw, URL& u) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error::New("net/url: invalid control character in URL");
  if (raw == "*") {
    u.Path = "*";
    return {};
  }
  std::string_view rest;
  if (Error err = urlGetScheme(raw, u.Scheme, rest)) return err;
  u.Scheme = helpers::AsciiLower(u.Scheme);
  // A lone '?' at the very end is an empty query. The flag keeps it for String(), since RawQuery
  // alone could not tell it from no query.
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return {};
    }
    // "git@host:path" ends up here: the '@' stops urlGetScheme, so there is no scheme, and the
    // colon before any slash is refused.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos)
      return Error::New("first path segment in URL cannot contain colon");
  }
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    // The path is already cut off, so an '@' in it does not count. The last one splits, which
    // leaves an earlier '@' to the user information.
    const size_t at = authority.rfind('@');
    auto host = urlParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host.ok()) return host.err();
    u.Host = *host;
    if (at != std::string_view::npos) {
      // Checked only for validity: the credentials of a repository are
      // handed to git apart from its URL. The error says nothing of them.
      const std::string_view userinfo = authority.substr(0, at);
      const size_t colon = userinfo.find(':');
      if (!urlValidUserinfo(userinfo) || !urlUnescape(userinfo.substr(0, colon), UrlMode::UserPassword).ok() ||
          (colon != std::string_view::npos && !urlUnescape(userinfo.substr(colon + 1), UrlMode::UserPassword).ok()))
        return Error::New("net/url: invalid userinfo");
      u.HadUserinfo = true;
    }
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  auto path = urlUnescape(rest, UrlMode::Path);
  if (!path.ok()) return path.err();
  u.Path = *path;
  // "/a%20b" decodes to "/a b" and escapes back to the same text, so nothing is kept; "/a%2Fb"
  // decodes to "/a/b", which would lose the escape, so its raw text stays.
  u.RawPath = urlEscape(u.Path, UrlMode::Path) == rest ? std::string() : std::string(rest);
  return {};
}

// The encoded form of a decoded part: the raw text when it is a valid
// encoding of it, else the part escaped.
std::string urlEscapedForm(const std::string& decoded, const std::string& raw, UrlMode mode) {
  // The raw text "/a b" fails this test for its bare space and is written as "/a%20b", so both
  // spellings of that path compare equal once written back.
  if (!raw.empty() && urlValidEncoded(raw, mode)) {
    auto p = urlUnescape(raw, mode);
    if (p.ok() && *p == decoded) return raw;
  }
  return urlEscape(decoded, mode);
}

}  // namespace

Res<URL> ParseURL(std::string_view raw) {
  URL u;
  // The fragment goes first so that a '?' or '/' in it is not taken for part of the query or path.
  // An empty fragment is dropped together with its '#'.
  const size_t hash = raw.find('#');
  if (Error err = urlParseMain(raw.substr(0, hash), u)) return Error::Wrap("parse url: " + err.text(), err);
  if (hash != std::string_view::npos && hash + 1 < raw.size()) {
    const std::string_view frag = raw.substr(hash + 1);
    auto f = urlUnescape(frag, UrlMode::Fragment);
    if (!f.ok()) return Error::Wrap("parse url: " + f.err().text(), f.err());
    u.Fragment = *f;
    u.RawFragment = urlEscape(u.Fragment, UrlMode::Fragment) == frag ? std::string() : std::string(frag);
  }
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if ((!Scheme.empty() || !Host.empty()) && !(OmitHost && Host.empty())) {
      if (!Host.empty() || !Path.empty()) out += "//";
      out += urlEscape(Host, UrlMode::Host);
    }
    // A lone "*" is written bare, as urlEscape would turn it into "%2A".
    const std::string path = Path == "*" && RawPath.empty() ? Path : urlEscapedForm(Path, RawPath, UrlMode::Path);
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    // With nothing written before it, a path such as "a:b" would be read back as scheme "a", so
    // "./" goes in front.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + urlEscapedForm(Fragment, RawFragment, UrlMode::Fragment);
  return out;
}

}  // namespace tulmar::git
