#pragma once
// The kind of a component token, as the calling organisation sees an agent's
// or router's token. JSON carries the number.

#include <cstdint>
#include <string_view>

namespace tulmar::ds {

enum class TokenType : uint8_t { Unknown = 0, System = 1, Shared = 2, Private = 3 };

// "unknown", "system", "shared", "private"; any other value the empty text.
std::string_view String(TokenType v);

}  // namespace tulmar::ds
