/*
 * Checks a request target in two passes: the first looks at every byte for control characters and
 * broken escapes, the second only at how the text begins.
 */
#include "helpers/request_uri.h"

namespace tulmar::helpers {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Error ParseRequestURI(std::string_view text) {
  if (text.empty()) return Error::New("empty url");
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return Error::New("invalid control character in URL");
    // The bound is tested first, so a "%4" at the end fails without reading past the text.
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
      return Error::New("invalid URL escape");
  }
  // A path needs no scheme; its bytes have already been checked above.
  if (text.front() == '/') return {};
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (!isLetter(text.front())) return Error::New("invalid URI for request");
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    // Only the scheme's form is checked; the rest needs just the first pass.
    if (c == ':') return {};
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return Error::New("invalid URI for request");
  }
  return Error::New("invalid URI for request");
}

}  // namespace tulmar::helpers
