#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding required), as JSON bytes
// and uploaded file contents are written. Line breaks (CR, LF) are skipped
// anywhere. Errors name the offset of the first bad byte, never the input.

#include <cstddef>
#include <string>
#include <string_view>

#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::helpers {

// "illegal base64 data at input byte <offset>", the error of every base64
// decoder here.
Error IllegalBase64At(size_t offset);

// The decoded bytes, or IllegalBase64At the first bad byte.
Res<std::string> DecodeStdBase64(std::string_view text);

// Decodes into `out` (replacing what it held). False with `bad_at` the
// offset of the first byte that makes the text invalid.
bool DecodeBase64(std::string_view in, std::string& out, size_t& bad_at);

// How runs of alphabet characters are decoded ahead of the tables: 64 or 32
// at a time, or not at all.
enum class Base64Blocks { kAvx512, kAvx2, kNone };

// The fastest this processor has.
Base64Blocks BestBase64Blocks();

// DecodeBase64 through the given block decoder, which the processor must
// have; for the tests, which run each.
bool DecodeBase64With(Base64Blocks blocks, std::string_view in, std::string& out, size_t& bad_at);

}  // namespace tulmar::helpers
