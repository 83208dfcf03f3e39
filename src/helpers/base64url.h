#pragma once
// Unpadded URL-safe base64 (RFC 4648 section 5, no "="), as JSON web
// signatures and the ACME protocol write their parts.

#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::helpers {

void AppendBase64URL(std::string& out, std::string_view bytes);
std::string Base64URL(std::string_view bytes);
// Any byte outside the alphabet fails, as does a length that leaves a lone
// sixth of a byte: "illegal base64 data at input byte <n>".
Res<std::string> DecodeBase64URL(std::string_view text);

}  // namespace tulmar::helpers
