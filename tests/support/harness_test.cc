/*
 * Checks the test fixtures themselves: that the database answers queries and stores UTF-8, that
 * the shared bus passes messages and demands its token, and that the isolated bus is one separate
 * server per process. Other tests that build on these fixtures depend on this.
 */
#include <regex>

#include "test_support.h"

namespace tulmar::testsupport {
namespace {

class HarnessDatabase : public DatabaseTest {};

TEST_F(HarnessDatabase, FreshDatabaseAnswers) {
  auto v = QueryValue(Conninfo(), "SELECT 1");
  ASSERT_TRUE(v.ok()) << v.err().text();
  EXPECT_EQ(*v, "1");
  // jsonb must accept non-ASCII escapes: the cluster is UTF-8, not SQL_ASCII.
  auto enc = QueryValue(Conninfo(), "SELECT '\"\\u00e9\"'::jsonb #>> '{}'");
  ASSERT_TRUE(enc.ok()) << enc.err().text();
  EXPECT_EQ(*enc, "\xc3\xa9");
}

class HarnessBus : public BusTest {};

TEST_F(HarnessBus, MessageRoundTrips) {
  auto got = NatsRoundTrip(Url(), "ping");
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got, "ping");
}

TEST_F(HarnessBus, ClientWithoutTokenIsRefused) {
  // nats://<token>@host:port: drop the credentials part.
  const auto at = Url().find('@');
  ASSERT_NE(at, std::string::npos) << "the test bus must be token-protected";
  const std::string bare = "nats://" + Url().substr(at + 1);
  // A true result here means that the connection attempt failed, so the check passes on refusal.
  EXPECT_TRUE(NatsTryConnect(bare)) << "connected without the token";
}

TEST(HarnessIsolatedBus, OwnServerRoundTripsAndIsNotTheSharedOne) {
  auto url = IsolatedNatsUrl();
  ASSERT_TRUE(url.ok()) << url.err().text();
  auto again = IsolatedNatsUrl();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *url) << "one server per process";
  auto got = NatsRoundTrip(*url, "ping");
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got, "ping");
  // The shared bus may be unavailable; the comparison is then skipped instead of failing the test.
  if (auto shared = NatsUrl(); shared.ok()) {
    EXPECT_NE(*shared, *url);
  }
}

}  // namespace
}  // namespace tulmar::testsupport
