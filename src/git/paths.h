#pragma once
// Slash-separated path texts handled the way the rest of the system's file
// paths are: Join drops empty elements and cleans the result, so an absolute
// element does not replace what came before ("/clone" joined with "/etc" is
// "/clone/etc").

#include <initializer_list>
#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::git {

// The shortest equivalent path: repeated slashes, "." elements and inner
// ".." elements removed; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);

// `target` relative to `base`, lexically; an error when one is absolute and
// the other is not, or the answer would need the name of the working
// directory.
helpers::Res<std::string> Rel(std::string_view base, std::string_view target);

// The path made absolute against the working directory and cleaned.
helpers::Res<std::string> Abs(std::string_view path);

// The absolute path with every link resolved; the error names the path.
helpers::Res<std::string> realpath(const std::string& path);

}  // namespace tulmar::git
