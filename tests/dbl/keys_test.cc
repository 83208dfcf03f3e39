// The signing-key store against the real schema: round trips, order, the
// missing-key error and the table lock that serialises key rotations.

#include "dbl/keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "dbl/dbl.h"
#include "dbl_test_util.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

using namespace std::chrono_literals;
using helpers::Error;
using helpers::Time;

// Counts the statements that reach the server.
using testing::StatementCounter;

ds::Key NewKey(std::string der, std::optional<Time> created) {
  ds::Key k;
  k.PrivKey = ds::Bytes(std::move(der));
  k.CreatedAt = created;
  return k;
}

class KeysTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 4, &counter_));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    ASSERT_TRUE(pool_->Exec(Context(), "TRUNCATE keys RESTART IDENTITY").ok());
  }
  StatementCounter counter_;
  std::shared_ptr<Pool> pool_;
  DBL d_;
};

TEST_F(KeysTest, InsertReadAndDelete) {
  // An empty table: the no-rows error of the row access, and an empty list.
  auto none = d_.Keys.GetLatest();
  EXPECT_TRUE(none.err().Is(ErrNoRows)) << none.err().text();
  auto empty = d_.Keys.GetAll();
  ASSERT_TRUE(empty.ok()) << empty.err().text();
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());

  // Any byte survives, NUL and high bytes included; times keep microseconds.
  const Time t1 = *Time::ParseRFC3339("2024-03-05T14:07:09.123456Z");
  const Time t2 = *Time::ParseRFC3339("2024-03-06T00:00:00Z");
  const std::string der1("\x30\x82\x00\xff\x01", 5), der2 = "second";
  auto k1 = d_.Keys.Insert(NewKey(der1, t1));
  ASSERT_TRUE(k1.ok()) << k1.err().text();
  auto k2 = d_.Keys.Insert(NewKey(der2, t2));
  ASSERT_TRUE(k2.ok()) << k2.err().text();
  EXPECT_EQ(k1->ID, 1);
  EXPECT_EQ(k2->ID, 2);
  EXPECT_EQ(*k1, (ds::Key{1, ds::Bytes(der1), t1}));

  auto latest = d_.Keys.GetLatest();
  ASSERT_TRUE(latest.ok()) << latest.err().text();
  EXPECT_EQ(*latest, *k2);
  auto all = d_.Keys.GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  EXPECT_EQ(**all, (std::vector<ds::Key>{*k2, *k1}));  // newest first

  // Row id 0: the sentinel, and not a single statement sent.
  const int before = counter_.statements.load();
  const Error missing = d_.Keys.Delete(ds::Key{});
  EXPECT_TRUE(missing.Is(ErrMissingPrimaryKey));
  EXPECT_EQ(missing.text(), "missing primary key");
  EXPECT_EQ(counter_.statements.load(), before);

  ASSERT_FALSE(d_.Keys.Delete(*k2));
  latest = d_.Keys.GetLatest();
  ASSERT_TRUE(latest.ok()) << latest.err().text();
  EXPECT_EQ(latest->ID, 1);
  // A key that is gone already: nothing to delete, no error.
  EXPECT_FALSE(d_.Keys.Delete(*k2));
}

TEST_F(KeysTest, ErrorsComeBackUnchanged) {
  // The statement fails: the key comes back as given, with the server's error.
  testing::HookedPool hooked(pool_);
  hooked.hook.rewrite = [](std::string_view sql) -> std::optional<std::string> {
    if (sql.starts_with("INSERT INTO keys")) return "INSERT INTO keys (priv_key, created_at) VALUES ($1, $2::int)";
    return std::nullopt;
  };
  DBL d;
  ASSERT_FALSE(d.InitFromDB(std::shared_ptr<PgxPool>(&hooked, [](PgxPool*) {}), "", false));
  const Time t = *Time::ParseRFC3339("2024-03-05T14:07:09Z");
  auto k = d.Keys.Insert(NewKey("x", t));
  ASSERT_TRUE(k.err());
  ASSERT_NE(k.err().As<PgError>(), nullptr) << k.err().text();
  EXPECT_EQ(k.partial(), NewKey("x", t));

  hooked.hook.rewrite = nullptr;
  const Error broken = Error::New("connection lost");
  hooked.hook.fail = [&](std::string_view) { return broken; };
  EXPECT_TRUE(d.Keys.GetLatest().err().Is(broken));
  EXPECT_TRUE(d.Keys.GetAll().err().Is(broken));
  EXPECT_TRUE(d.Keys.Delete(ds::Key{5, {}, {}}).Is(broken));
  EXPECT_TRUE(d.Keys.Lock().Is(broken));
}

TEST_F(KeysTest, LockOnlyInsideATransaction) {
  const Error refused = d_.Keys.Lock();
  ASSERT_TRUE(refused);
  const PgError* pg = refused.As<PgError>();
  ASSERT_NE(pg, nullptr) << refused.text();
  EXPECT_EQ(pg->Code, "25P01");  // no active SQL transaction

  const Outcome o = d_.Tx.Run([](DBL& tx) -> Outcome { return {500, nullptr, tx.Keys.Lock()}; });
  EXPECT_FALSE(o.err) << o.err.text();
}

TEST_F(KeysTest, SecondLockWaitsForTheFirstCommit) {
  std::promise<void> locked, release;
  std::shared_future<void> releaseF = release.get_future().share();
  std::atomic<bool> secondLocked{false};

  std::thread first([&] {
    const Outcome o = d_.Tx.Run([&](DBL& tx) -> Outcome {
      if (Error e = tx.Keys.Lock()) return {500, nullptr, e};
      locked.set_value();
      releaseF.wait();
      auto k = tx.Keys.Insert(NewKey("rotated", helpers::Now()));
      return {500, nullptr, k.err()};
    });
    EXPECT_FALSE(o.err) << o.err.text();
  });
  locked.get_future().wait();

  auto second = std::async(std::launch::async, [&] {
    size_t seen = 0;
    const Outcome o = d_.Tx.Run([&](DBL& tx) -> Outcome {
      if (Error e = tx.Keys.Lock()) return {500, nullptr, e};
      secondLocked.store(true);
      // Granted only once the first committed, so its key is visible.
      auto all = tx.Keys.GetAll();
      if (all.ok()) seen = (*all)->size();
      return {500, nullptr, all.err()};
    });
    EXPECT_FALSE(o.err) << o.err.text();
    return seen;
  });

  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(secondLocked.load()) << "the second lock did not wait";
  release.set_value();
  first.join();
  EXPECT_EQ(second.get(), 1u);
}

}  // namespace
}  // namespace tulmar::dbl
