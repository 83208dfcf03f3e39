#include "helpers/validate.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "helpers/hide_password.h"
#include "helpers/patterns.h"

namespace tulmar::helpers {
namespace {

TEST(Patterns, AllCompile) {
  for (const re2::RE2* re : {
           &PromInvalidCharsRegexp(), &MultiUnderscoreRegexp(), &FQDNRegexp(), &SNILabelRegexp(),
           &AbsPathRegexp(), &AccountNameRegexp(), &AlnumNameRegexp(), &PostgresVersionRegexp(),
           &IDPlaceholderRegexp(), &EmailUnsafeCharsRegexp(), &TypeNameSuffixRegexp(),
           &INISectionNameRegexp(), &NatsURLCredentialsRegexp(), &NameRegexp(),
           &NameInvalidCharsRegexp(), &SortParamRegexp(), &TakeParamRegexp(), &HostPortRegexp(),
       })
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  // Compiled once: the same object every time.
  EXPECT_EQ(&FQDNRegexp(), &FQDNRegexp());
  EXPECT_EQ(&HostPortRegexp(), &HostPortRegexp());
}

TEST(Patterns, SampleMatches) {
  EXPECT_TRUE(RE2::FullMatch("a.b-c_d", INISectionNameRegexp()));
  EXPECT_FALSE(RE2::FullMatch("-a", INISectionNameRegexp()));
  EXPECT_TRUE(RE2::FullMatch("name:desc", SortParamRegexp()));
  EXPECT_FALSE(RE2::FullMatch("name:up", SortParamRegexp()));
  EXPECT_TRUE(RE2::FullMatch("10,20", TakeParamRegexp()));
  EXPECT_TRUE(RE2::FullMatch("/etc/ssl/cert.pem", AbsPathRegexp()));
  EXPECT_FALSE(RE2::FullMatch("etc/ssl", AbsPathRegexp()));
  EXPECT_TRUE(RE2::FullMatch("web-1", AlnumNameRegexp()));
  EXPECT_FALSE(RE2::FullMatch("_web", AlnumNameRegexp()));
  int major = 0, minor = 0;
  EXPECT_TRUE(RE2::PartialMatch("PostgreSQL 15.4 (Debian 15.4-1)", PostgresVersionRegexp(), &major,
                                &minor));
  EXPECT_EQ(major, 15);
  EXPECT_EQ(minor, 4);
  std::string type;
  EXPECT_TRUE(RE2::FullMatch("records.QTXGroup", TypeNameSuffixRegexp(), &type));
  EXPECT_EQ(type, "QTXGroup");
}

TEST(ValidateHostPort, Texts) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"localhost:5432", true, "localhost", 5432},
      {"localhost", true, "localhost", 0},
      {"h:70000", false, "", 0},
      {"x.y.z:5432", false, "", 0},
      {"[::1]:4222", true, "[::1]", 4222},
      {"[::1]", true, "[::1]", 0},
      {"10.0.0.1:80", true, "10.0.0.1", 80},
      {"example.com:443", true, "example.com", 443},
      {"h:0", true, "h", 0},
      {"h:65535", true, "h", 65535},
      {"h:65536", false, "", 0},
      {"h:99999999999999999999", false, "", 0},
      {"h:", false, "", 0},
      {":80", false, "", 0},
      {"", false, "", 0},
      {"a b:1", false, "", 0},
  };
  for (const Case& c : cases) {
    const HostPort hp = ValidateHostPort(c.in);
    EXPECT_EQ(hp.ok, c.ok) << c.in;
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(ValidFQDNMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.y.z", "w.y.z", true},
      {"*.y.z", "y.z", false},
      {"*.y.z", "v.w.y.z", false},
      {"*.Y.z", "W.y.Z", true},
      {"a.y.z", "A.Y.Z", true},
      {"a.y.z", "b.y.z", false},
      {"same", "same", true},
      {"", "", false},
      {"*.y.z", "", false},
      {"w.*.z", "w.y.z", false},
      {"*.y.z", "-w.y.z", false},
      {"**.y.z", "w.y.z", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValidFQDNMatch(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
}

TEST(IsWildcardFQDN, Texts) {
  EXPECT_TRUE(IsWildcardFQDN("*.y.z"));
  EXPECT_TRUE(IsWildcardFQDN("*.a-b.example.com"));
  EXPECT_FALSE(IsWildcardFQDN("*.z"));
  EXPECT_FALSE(IsWildcardFQDN("*."));
  EXPECT_FALSE(IsWildcardFQDN("*.*.z"));
  EXPECT_FALSE(IsWildcardFQDN("w.y.z"));
  EXPECT_FALSE(IsWildcardFQDN("*.y..z"));
  EXPECT_FALSE(IsWildcardFQDN(""));
}

TEST(IsSafeSNI, Texts) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"*.a", false},
      {"*.a.b", true},
      {"a..b", false},
      {"a.b.", true},
      {"a.b..", false},
      {"a", true},
      {"_acme.example", true},
      {"", false},
      {".", false},
      {"*", false},
      {"a.*.b", false},
      {"-a.b", false},
      {"a b.c", false},
      {std::string(63, 'a') + ".b", true},
      {std::string(64, 'a') + ".b", false},
      {std::string(254, 'a'), false},
      {std::string(62, 'a') + "." + std::string(62, 'a') + "." + std::string(62, 'a') + "." +
           std::string(62, 'a') + ".",
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeSNI(c.in), c.want) << c.in;
  // 253 characters pass, 254 do not.
  std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                     std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(IsSafeSNI(name));
  EXPECT_FALSE(IsSafeSNI(name + "d"));
}

TEST(IsSafeGitRef, Texts) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"--upload-pack", false},
      {"-x", false},
      {"a..b", false},
      {"refs/heads/stable", true},
      {"v1.2.3", true},
      {"", false},
      {"a\nb", false},
      {"a\0b"s, false},
      {"a\x7f", false},
      {"caf\xc3\xa9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeGitRef(c.in), c.want) << c.in;
}

TEST(WildcardCandidateForFQDN, Names) {
  EXPECT_EQ(WildcardCandidateForFQDN("a.b.c"), "*.b.c");
  EXPECT_EQ(WildcardCandidateForFQDN("www.example.co.uk"), "*.example.co.uk");
  EXPECT_EQ(WildcardCandidateForFQDN("b.c"), std::nullopt);
  EXPECT_EQ(WildcardCandidateForFQDN("c"), std::nullopt);
  EXPECT_EQ(WildcardCandidateForFQDN(""), std::nullopt);
}

TEST(HidePassword, ServerLists) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"nats://user:secret@host:4222", "nats://user:[hidden]@host:4222"},
      {"nats://token@host:4222", "nats:[hidden]@host:4222"},
      {"tls://user:secret@host", "tls:[hidden]@host"},
      {"user:secret@host:4222", "user:[hidden]@host:4222"},
      {"nats://host:4222", "nats://host:4222"},
      {"nats://a:p1@h1:4222,nats://b:p2@h2:4222",
       "nats://a:[hidden]@h1:4222,nats://b:[hidden]@h2:4222"},
      {"nats://a:p1@h1:4222,nats://h2:4222,", "nats://a:[hidden]@h1:4222,nats://h2:4222"},
      {"nats://h:4222,,,", "nats://h:4222"},
      {",", ""},
      {"", ""},
      // The shortest password: the first at sign ends it.
      {"nats://u:p@ss@h:4222", "nats://u:[hidden]@ss@h:4222"},
  };
  for (const Case& c : cases) EXPECT_EQ(HidePassword(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tulmar::helpers
