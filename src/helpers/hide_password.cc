/*
 * Masks passwords by splitting the list at commas and rewriting each piece separately, so a match
 * cannot run from one address into the next.
 */
#include "helpers/hide_password.h"

#include <re2/re2.h>

#include "helpers/patterns.h"

namespace tulmar::helpers {

std::string HidePassword(std::string_view servers) {
  std::string out;
  out.reserve(servers.size() + 8);
  for (size_t start = 0;;) {
    const size_t comma = servers.find(',', start);
    // For the last piece npos serves as the count, taking everything that is left.
    std::string piece(servers.substr(start, comma == std::string_view::npos ? comma : comma - start));
    re2::RE2::GlobalReplace(&piece, NatsURLCredentialsRegexp(), "\\1\\2[hidden]\\4");
    out += piece;
    if (comma == std::string_view::npos) break;
    out += ',';
    start = comma + 1;
  }
  while (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

}  // namespace tulmar::helpers
