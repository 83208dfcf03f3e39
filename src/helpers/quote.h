#pragma once
// quote(): a text in double quotes with Go's escapes (the %q form of the
// system's messages): \a \b \f \n \r \t \v \\ \", other control bytes and
// invalid UTF-8 as \xHH, non-printable runes as \uHHHH or \UHHHHHHHH.

#include <string>
#include <string_view>

namespace tulmar::helpers {

std::string quote(std::string_view text);

// Decodes one UTF-8 sequence at s[i]; returns the rune and sets len (1 for an
// invalid byte, which yields 0xFFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);
// Appends the UTF-8 form of r.
void AppendRune(std::string& out, char32_t r);

}  // namespace tulmar::helpers
