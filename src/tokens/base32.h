#pragma once
// Base32 with the RFC 4648 alphabet (A-Z, 2-7) and no padding, the encoding
// of token texts and signature envelopes.

#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::tokens {

// Appends the base32 text of `bytes` to `out`, no padding written.
void AppendBase32(std::string& out, std::string_view bytes);
std::string Base32Encode(std::string_view bytes);

// Decodes unpadded upper-case base32. Padding, any other character and a
// length that no byte count yields (1, 3 or 6 characters after the last
// group of 8) give "illegal base32 data at input byte N", never the text.
// Unused low bits of the last character are not checked.
helpers::Res<std::string> Base32Decode(std::string_view text);

}  // namespace tulmar::tokens
