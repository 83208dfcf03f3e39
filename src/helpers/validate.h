#pragma once
// Validators for host:port texts, host names with wildcards, TLS server names
// and git references.

#include <optional>
#include <string>
#include <string_view>

namespace tulmar::helpers {

struct HostPort {
  bool ok = false;
  std::string host;
  int port = 0;  // 0 when the text has no port
};
// host[:port] where host is a name with at most one dot followed by letters,
// a dotted quad, or an IPv6 address in brackets (returned with them); the
// port is 0 to 65535. Anything else gives {false, "", 0}.
HostPort ValidateHostPort(std::string_view text);

// True when `name` is `pattern`, or matches it label by label with a leading
// "*" label standing for any one label: *.y.z matches w.y.z, not y.z or
// v.w.y.z. Case is ignored.
bool ValidFQDNMatch(std::string_view pattern, std::string_view name);

// "*." followed by a host name of at least two labels.
bool IsWildcardFQDN(std::string_view text);

// A TLS server name safe to store: one trailing dot allowed, 1 to 253
// characters, labels of letters, digits, "_" and inner "-", an optional
// leading "*" label followed by at least two more.
bool IsSafeSNI(std::string_view text);

// A git reference that cannot be taken for an option or walk up the tree:
// not empty, no leading "-", no "..", no control characters.
bool IsSafeGitRef(std::string_view text);

// The wildcard name covering `name` one level up (a.b.c gives *.b.c), when
// that still has two labels.
std::optional<std::string> WildcardCandidateForFQDN(std::string_view name);

}  // namespace tulmar::helpers
