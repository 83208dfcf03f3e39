/*
 * Runs one table of paths through the check for file names and the check for folders, comparing
 * both answers on each row.
 */
#include "helpers/file_path.h"

#include <gtest/gtest.h>

#include <string>

namespace tulmar::helpers {
namespace {

TEST(FilePaths, NamesAndFoldersThatStayUnderTheBase) {
  struct Case {
    std::string path;
    bool name, dir;
  };
  // The columns differ only for the empty path and for a single leading slash, which folders may
  // have. Elements are judged as written, not after resolving: "a/.." is refused although it would
  // lead back to the base.
  const Case cases[] = {
      {"a.qtx", true, true},
      {"conf/a.qtx", true, true},
      {"a..b/..c", true, true},  // dots inside an element are a name
      {"./a.qtx", true, true},
      {"", false, true},
      {"/", false, true},
      {"/conf", false, true},
      {"/conf/edge", false, true},
      {"/etc/x", false, true},  // as a folder: git's form, under the base
      {"a//b", false, false},
      {"a/", false, false},
      {"/conf/", false, false},
      {"//x", false, false},
      {"../x", false, false},
      {"..", false, false},
      {"a/../../b", false, false},
      {"a/..", false, false},
      {"/../x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRelativeFilePath(c.path), c.name) << '"' << c.path << '"';
    EXPECT_EQ(IsRelativeFileDir(c.path), c.dir) << '"' << c.path << '"';
  }
}

}  // namespace
}  // namespace tulmar::helpers
