#include "ds/names.h"

#include <re2/re2.h>

#include "helpers/patterns.h"

namespace tulmar::ds {

helpers::Error ValidateName(std::string_view name) {
  if (RE2::FullMatch(name, helpers::NameRegexp())) return {};
  return helpers::Errorf("{} is not a valid name", name);
}

std::string SanitizeName(std::string_view name) {
  // The byte loop equals replacing NameInvalidCharsRegexp with "-" over
  // runes, and also covers invalid UTF-8, which the pattern would not match.
  std::string s;
  s.reserve(name.size());
  bool in_run = false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (ok) {
      s += c;
      in_run = false;
    } else if (!in_run) {
      s += '-';
      in_run = true;
    }
  }
  const size_t from = s.find_first_not_of('-');
  if (from == std::string::npos) return {};
  const size_t to = s.find_last_not_of('-');
  return s.substr(from, to - from + 1);
}

}  // namespace tulmar::ds
