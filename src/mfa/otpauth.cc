/*
 * Builds the otpauth URI from percent-escaped parts. Both public escapers share one byte loop, and
 * a flag decides whether path separators survive: the label takes the looser form, the query
 * values the stricter one.
 */
#include "mfa/otpauth.h"

#include <fmt/format.h>

namespace tulmar::mfa {

namespace {

// Whether the byte stays as it is in a path (or, with `segment`, in one
// path segment).
bool keptInPath(unsigned char c, bool segment) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    // Separators within a path: "a/b" stays whole as a path but becomes "a%2Fb" as a segment.
    case ',': case '/': case ';':
      return !segment;
    default:
      return false;
  }
}

std::string escapeURLPart(std::string_view text, bool segment) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keptInPath(c, segment)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The byte is unsigned, so both indexes stay within 0 to 15: 0xC3 gives 12 and 3, hence
      // "%C3".
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view text) { return escapeURLPart(text, false); }

std::string EscapePathSegment(std::string_view text) { return escapeURLPart(text, true); }

std::string OTPAuthURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  return fmt::format("otpauth://totp/{}?algorithm=SHA1&digits=6&issuer={}&period=30&secret={}",
                     EscapePath(fmt::format("{}:{}", issuer, account)), EscapePathSegment(issuer),
                     EscapePathSegment(secret));
}

}  // namespace tulmar::mfa
