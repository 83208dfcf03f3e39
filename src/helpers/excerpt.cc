#include "helpers/excerpt.h"

#include <fmt/format.h>

namespace tulmar::helpers {

std::string Excerpt(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t end = max;
  // Back to the first byte of the character that would be split: at most 3
  // continuation bytes (10xxxxxx) go.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k) --end;
  std::string out(text.substr(0, end));
  out += fmt::format("\u2026 [cut: {} bytes]", text.size());
  return out;
}

}  // namespace tulmar::helpers
