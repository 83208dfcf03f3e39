/*
 * Checks that errors form a chain: Errorf formats its arguments and keeps one of them as the
 * cause, and Is and As search from the outermost error down through the causes. Identity decides a
 * match, not text, so one shared sentinel can serve as the root of the chains in several tests.
 * The last test pairs such errors with values in Res, where both can be present at once.
 */
#include "helpers/error.h"

#include <gtest/gtest.h>

#include <string>

#include "helpers/res.h"

namespace tulmar::helpers {
namespace {

const Error kErrSentinel = Error::New("sentinel");

struct OAuthErr {
  std::string key;
  int status = 0;
};

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(e.cause());
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, kErrSentinel));
  // Were the empty cause at the end of a chain to count as a match, every failure would pass for
  // "no error".
  EXPECT_FALSE(Is(kErrSentinel, Error()));
}

TEST(Error, WrappingKeepsTextAndIdentityThroughTwoLevels) {
  const Error once = Errorf("failed to get uid:guid, {}", kErrSentinel);
  const Error twice = Errorf("setup: {}", once);
  EXPECT_EQ(once.text(), "failed to get uid:guid, sentinel");
  EXPECT_EQ(twice.text(), "setup: failed to get uid:guid, sentinel");
  EXPECT_EQ(fmt::format("{}", twice), twice.text());
  EXPECT_TRUE(Is(twice, kErrSentinel));
  EXPECT_TRUE(Is(twice, once));
  EXPECT_TRUE(twice.cause() == once);
  EXPECT_TRUE(twice.cause().cause() == kErrSentinel);
  // The same text is not the same error.
  EXPECT_FALSE(Is(twice, Error::New("sentinel")));
  // The search runs from wrapper to cause only, so an inner error does not match what wraps it.
  EXPECT_FALSE(Is(kErrSentinel, twice));
  // Copies keep the identity.
  const Error copy = kErrSentinel;
  EXPECT_TRUE(Is(Error::Wrap("x", copy), kErrSentinel));
}

TEST(Error, ErrorfWrapsOnlyTheFirstNonEmptyError) {
  const Error a = Error::New("a");
  const Error b = Error::New("b");
  const Error e = Errorf("{} then {} ({})", a, b, 7);
  EXPECT_EQ(e.text(), "a then b (7)");
  EXPECT_TRUE(Is(e, a));
  EXPECT_FALSE(Is(e, b));

  // The empty error still prints in its place but is passed over as a cause, so the second
  // argument gets wrapped.
  const Error skip = Errorf("{} / {}", Error(), b);
  EXPECT_EQ(skip.text(), "<nil> / b");
  EXPECT_TRUE(Is(skip, b));

  const Error plain = Errorf("no cause {}", std::string("here"));
  EXPECT_FALSE(plain.cause());
  // Quoting the text of an error does not wrap it.
  EXPECT_FALSE(Is(Errorf("text only: {}", a.text()), a));
}

TEST(Error, AsFindsTypedPayloadThroughTheChain) {
  const Error typed = Error::Typed("invalid_grant", OAuthErr{"invalid_grant", 400});
  const Error wrapped = Errorf("login: {}", Errorf("token: {}", typed));
  const OAuthErr* found = wrapped.As<OAuthErr>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->key, "invalid_grant");
  EXPECT_EQ(found->status, 400);
  // A type that no error in the chain carries gives null, as do an error without a payload and an
  // empty one.
  EXPECT_EQ(wrapped.As<int>(), nullptr);
  EXPECT_EQ(kErrSentinel.As<OAuthErr>(), nullptr);
  EXPECT_EQ(Error().As<OAuthErr>(), nullptr);
}

TEST(Res, KeepsValueAndErrorTogether) {
  Res<int> v(5);
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);

  Res<std::string> e(kErrSentinel);
  EXPECT_FALSE(e.ok());
  // With an error alone, partial() reads as the default value.
  EXPECT_EQ(e.partial(), "");
  EXPECT_TRUE(Is(e.err(), kErrSentinel));

  Res<std::string> both(std::string("partial"), Errorf("read: {}", kErrSentinel));
  EXPECT_FALSE(both.ok());
  EXPECT_EQ(both.partial(), "partial");
  EXPECT_EQ(both.partial().size(), 7u);
  EXPECT_TRUE(Is(both.err(), kErrSentinel));
  const std::string moved = std::move(both).partial();
  EXPECT_EQ(moved, "partial");
}

}  // namespace
}  // namespace tulmar::helpers
