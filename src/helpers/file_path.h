#pragma once
// Checks of the names and folders of configuration files that agents write
// under their base directory: a name or folder that climbs out of it, or
// starts at the root, must never reach them.

#include <string_view>

namespace tulmar::helpers {

// The refusals of a file name and of a folder that fail the checks below.
inline constexpr std::string_view kBadFileName =
    "invalid file name, only relative paths without empty or \"..\" elements are allowed";
inline constexpr std::string_view kBadFileDir =
    "invalid file dir, only relative paths without empty or \"..\" elements are allowed";

// A relative path whose every "/"-separated element is neither empty nor
// "..": "a.qtx" and "conf/a.qtx", not "", "/etc/x", "a//b", "a/" or "../x".
bool IsRelativeFilePath(std::string_view path);

// A file's folder: empty, or a relative path as above, optionally after one
// leading "/" as git reports folders ("/", "/conf"); not "/../x" or "//x".
bool IsRelativeFileDir(std::string_view dir);

}  // namespace tulmar::helpers
