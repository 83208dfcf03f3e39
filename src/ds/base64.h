#pragma once
// Internal to ds: standard base64 as bytes are read from JSON.

#include <cstddef>
#include <string>
#include <string_view>

namespace tulmar::ds {

// Decodes standard base64 with padding into `out` (replacing what it held);
// line breaks are skipped. False with `bad_at` the offset of the first byte
// that makes the text invalid.
bool DecodeBase64(std::string_view in, std::string& out, size_t& bad_at);

// How runs of alphabet characters are decoded ahead of the tables: 64 or 32
// at a time, or not at all.
enum class Base64Blocks { kAvx512, kAvx2, kNone };

// The fastest this processor has.
Base64Blocks BestBase64Blocks();

// DecodeBase64 through the given block decoder, which the processor must
// have; for the tests, which run each.
bool DecodeBase64With(Base64Blocks blocks, std::string_view in, std::string& out, size_t& bad_at);

}  // namespace tulmar::ds
