// The path helpers and the URL parse and write-back.
#include <gtest/gtest.h>

#include "git/paths.h"
#include "git/url.h"

namespace tulmar::git {
namespace {

// Clean works on the text alone: at the root a ".." is dropped, while a relative path keeps those
// it cannot cancel, as ../../a does. Empty text becomes ".".
TEST(GitPaths, CleanJoinRel) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."}, {"/", "/"}, {"a//b/./c/..", "a/b"}, {"/../a", "/a"}, {"../../a", "../../a"},
      {"a/../..", ".."}, {"/a/b/", "/a/b"}, {"./", "."},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(Clean(in), want) << in;

  // An absolute later element stays below the first one, so a configured directory cannot leave
  // the clone just by being absolute. Empty elements are skipped, and nothing but empty ones gives
  // empty text, not ".".
  EXPECT_EQ(Join({"/clone", "/etc"}), "/clone/etc");
  EXPECT_EQ(Join({"/clone", "", "a/../b"}), "/clone/b");
  EXPECT_EQ(Join({"/clone", "/"}), "/clone");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"origin", ""}), "origin");

  struct RelCase {
    const char* base;
    const char* target;
    const char* want;  // nullptr: an error
  };
  // Whole elements are compared, not characters: /a/bc shares only /a with /a/b. The two errors
  // are an absolute target from a relative base, and a base of "..", whose directory name the text
  // does not tell.
  const RelCase rel[] = {
      {"/a/b", "/a/b", "."},        {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a", ".."},
      {"/a/b", "/a/c/d", "../c/d"}, {"/a/b", "/a/bc", "../bc"},  {"/", "/x", "x"},
      {"a", "/a", nullptr},         {"..", "a", nullptr},
  };
  for (const RelCase& c : rel) {
    auto r = Rel(c.base, c.target);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.base << " " << c.target;
    } else {
      ASSERT_TRUE(r.ok()) << r.err().text();
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
  // The middle depends on the working directory, so only the leading slash and the tail are
  // checked.
  auto abs = Abs("x/../y");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(abs->front(), '/');
  EXPECT_TRUE(abs->ends_with("/y"));
}

TEST(GitURL, WrittenBackWithoutCredentials) {
  // Plain paths and option-like text parse too and come back unchanged, so refusing them is left
  // to a later check of the scheme. A bare blank becomes %20, while existing escapes are not
  // escaped a second time.
  const std::pair<const char*, const char*> cases[] = {
      {"https://bob:s3cr3t@h/r.git", "https://h/r.git"},
      {"ssh://git@host:22/r.git", "ssh://host:22/r.git"},
      {"HTTPS://Host/r.git", "https://Host/r.git"},
      {"git://127.0.0.1:9418/r.git", "git://127.0.0.1:9418/r.git"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/a%20b", "http://h/a%20b"},
      {"http://h/a%2Fb", "http://h/a%2Fb"},
      {"http://h/r.git?x=1#f g", "http://h/r.git?x=1#f%20g"},
      {"http://h", "http://h"},
      {"file:///srv/r.git", "file:///srv/r.git"},
      {"file:/srv/r.git", "file:/srv/r.git"},
      {"ext::sh -c x", "ext::sh -c x"},
      {"/srv/r.git", "/srv/r.git"},
      {"--upload-pack=x", "--upload-pack=x"},
      {"http://[::1]:80/r", "http://[::1]:80/r"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    ASSERT_TRUE(u.ok()) << in << ": " << u.err().text();
    EXPECT_EQ(u->String(), want) << in;
  }
}

TEST(GitURL, ParseErrorsNeverQuoteTheURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://a b/", "parse url: invalid character \" \" in host name"},
      {"http://h:8x/", "parse url: invalid port \":8x\" after host"},
      {":x", "parse url: missing protocol scheme"},
      {"git@host:r.git", "parse url: first path segment in URL cannot contain colon"},
      {"https://bob:%zzs3cr3t@h/", "parse url: net/url: invalid userinfo"},
      {"https://bob:s3\ncr3t@h/", "parse url: net/url: invalid control character in URL"},
      {"http://h/%zz", "parse url: invalid URL escape \"%zz\""},
      {"http://[::1/", "parse url: missing ']' in host"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    ASSERT_FALSE(u.ok()) << in;
    // The full text is compared, so a user name or token slipping into the message fails the test.
    EXPECT_EQ(u.err().text(), want) << in;
  }
}

}  // namespace
}  // namespace tulmar::git
