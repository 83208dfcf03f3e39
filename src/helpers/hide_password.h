#pragma once
// Masking of credentials in bus server addresses before they are shown.

#include <string>
#include <string_view>

namespace tulmar::helpers {

// Each comma-separated address with its password replaced by "[hidden]":
// nats://u:p@h:4222 gives nats://u:[hidden]@h:4222; a token or a scheme other
// than nats is masked from the scheme's colon (nats://t@h gives
// nats:[hidden]@h). An address without a colon followed later by an at sign
// is unchanged. Trailing commas are removed.
std::string HidePassword(std::string_view servers);

}  // namespace tulmar::helpers
