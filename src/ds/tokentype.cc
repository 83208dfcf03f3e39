/*
 * Maps each token kind to a string literal, so the returned view stays valid for the whole run.
 */
#include "ds/tokentype.h"

namespace tulmar::ds {

std::string_view String(TokenType v) {
  switch (v) {
    case TokenType::Unknown: return "unknown";
    case TokenType::System: return "system";
    case TokenType::Shared: return "shared";
    case TokenType::Private: return "private";
    default: return "";
  }
}

}  // namespace tulmar::ds
