#pragma once
// Name conversion, text distances and version parsing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulmar::helpers {

// names[v] for 0 <= v < N when that is not empty, else `fallback`: the text
// of an enumeration value from its table of names.
template <size_t N>
std::string_view NameAt(int64_t v, const std::string_view (&names)[N], std::string_view fallback) {
  if (v < 0 || v >= static_cast<int64_t>(N) || names[v].empty()) return fallback;
  return names[v];
}

// ASCII case and blanks, for keys, names and protocol words: bytes outside
// A-Z (UTF-8 included) are left as they are, whatever the locale.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}
// a == b but for the case of ASCII letters.
constexpr bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}
// Space, tab, newline, vertical tab, form feed and carriage return.
constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The snake_case form of a record field or filter name: PrivateTokenID gives
// private_token_id, HTTPResponseCode http_response_code, IPv4MinMask
// i_pv4_min_mask. Blanks and dashes become underscores, runs of underscores
// collapse, an underscore after another non-alphanumeric character is dropped.
std::string SnakeCase(std::string_view name);

// Edit distance over bytes; insertion, deletion and substitution cost 1.
int Levenshtein(std::string_view a, std::string_view b);

// The byte length when a == b, otherwise the length in code points of the
// longest common subsequence (not substring: the name is historical).
int LongestCommonSubstring(std::string_view a, std::string_view b);

struct Version {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  bool ok = false;
};
// "7.6.0" gives 7, 6, 0. Needs at least three dot-separated signed decimal
// numbers; further parts are ignored. Anything else gives {0, 0, 0, false}.
Version ParseVersion(std::string_view text);

}  // namespace tulmar::helpers
