#pragma once
// The otpauth URI of an enrolment, the form authenticator applications scan:
//
//   otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=<issuer>&period=30&secret=<secret>
//
// The label is escaped as a URL path (a space is %20, ':' and '/' stay),
// each query value as a path segment (a space is %20, a slash %2F).

#include <string>
#include <string_view>

namespace tulmar::mfa {

// Percent-escapes every byte but letters, digits, "-_.~" and "$&+,/:;=@".
std::string EscapePath(std::string_view text);
// The same, but ',', '/' and ';' are escaped too.
std::string EscapePathSegment(std::string_view text);

std::string OTPAuthURI(std::string_view issuer, std::string_view account, std::string_view secret);

}  // namespace tulmar::mfa
