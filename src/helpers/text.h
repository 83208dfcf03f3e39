#pragma once
// Name conversion, text distances and version parsing.

#include <cstdint>
#include <string>
#include <string_view>

namespace tulmar::helpers {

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
