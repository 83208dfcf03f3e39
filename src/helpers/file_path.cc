/*
 * Judges paths purely as text, one element at a time.
 */
#include "helpers/file_path.h"

namespace tulmar::helpers {

bool IsRelativeFilePath(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    // A trailing slash fails here too: "a/" leaves an empty last element.
    if (element.empty() || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool IsRelativeFileDir(std::string_view dir) {
  // Only one slash is dropped, so "//x" becomes "/x" and fails on its empty first element.
  if (dir.starts_with('/')) dir.remove_prefix(1);
  return dir.empty() || IsRelativeFilePath(dir);
}

}  // namespace tulmar::helpers
