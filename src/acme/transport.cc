/*
 * Finds a header field's first value by a linear scan, since the map's own look-up is
 * case-sensitive.
 */
#include "acme/transport.h"

#include <strings.h>

namespace tulmar::acme {

std::string HeaderValue(const Header& header, std::string_view name) {
  for (const auto& [key, values] : header) {
    // The size check rules out prefix matches and bounds strncasecmp, as name need not end in NUL.
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0 && !values.empty())
      return values.front();
  }
  return {};
}

}  // namespace tulmar::acme
