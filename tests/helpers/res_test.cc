#include "helpers/res.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tulmar::helpers {
namespace {

// Reading the value of a result that holds an error ends the process with
// the error's text, whichever accessor reads it; partial() hands back what
// the call managed.
TEST(ResDeathTest, ValueOnAnErrorAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Error cause = Error::New("connection reset by peer");
  struct Case {
    std::string name;
    std::function<void(Res<std::string>&)> read;
  };
  const std::vector<Case> cases = {
      {"value()", [](Res<std::string>& r) { (void)r.value().size(); }},
      {"const value()", [](Res<std::string>& r) { (void)std::as_const(r).value().size(); }},
      {"moved value()", [](Res<std::string>& r) { (void)std::move(r).value(); }},
      {"operator*", [](Res<std::string>& r) { (void)(*r).size(); }},
      {"operator->", [](Res<std::string>& r) { (void)r->size(); }},
      {"const operator->", [](Res<std::string>& r) { (void)std::as_const(r)->size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Res<std::string> onlyErr(Errorf("read tag: {}", cause));
    EXPECT_DEATH(c.read(onlyErr), "holds the error: read tag: connection reset by peer");
    Res<std::string> both(std::string("partial"), Errorf("read tag: {}", cause));
    EXPECT_DEATH(c.read(both), "holds the error: read tag: connection reset by peer");
  }
}

TEST(ResDeathTest, MessageNamesTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Res<int> r(Error::New("no rows in result set"));
  EXPECT_DEATH((void)r.value(), "res_test\\.cc:[0-9]+: .*no rows in result set");
}

TEST(Res, PartialReadsBesideAnError) {
  Res<std::string> both(std::string("partial"), Error::New("cut short"));
  EXPECT_EQ(both.partial(), "partial");
  EXPECT_EQ(std::as_const(both).partial(), "partial");
  Res<std::string> onlyErr(Error::New("cut short"));
  EXPECT_EQ(onlyErr.partial(), "");
  Res<std::string> ok(std::string("whole"));
  EXPECT_EQ(ok.partial(), "whole");
  EXPECT_EQ(ok.value(), "whole");
  EXPECT_EQ(std::move(both).partial(), "partial");
}

}  // namespace
}  // namespace tulmar::helpers
