// The writes of the routers repository on the migrated schema: updates of
// named fields and links, inserts with the private token's ownership,
// creation once under the creation lock, the all-or-nothing delete and the
// replaced-token rows; the router states and the routing generation.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/locks.h"
#include "dbl/router_states.h"
#include "dbl/routers.h"
#include "dbl/stmtgen.h"
#include "dbl_test_util.h"
#include "dbm/memdb.h"
#include "ds/fingerprints.h"
#include "helpers/time.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;

// The heartbeat store of these tests' handles.
dbm::MemoryDB& RoutersWriteStore() {
  // Built on the first call and shared by the whole test process, so heartbeat entries outlive a
  // test unless they are removed.
  static dbm::MemoryDB store;
  return store;
}

// The text of private token 7 as the fixture stores it.
constexpr std::string_view kRoutersWriteToken7 = "PRIVATE-AEBQAAAAAAAAAAHROUTERS7EDGEQNUC4FUSKAOBPH3HHY6GXKA";

// Router 1 edge-1/7: Running, version 3.1.0, updated 2024-01-02, tag 1,
// static tag 3, the database certificate 2. Tags 1 to 3; disk certificate 1
// and database certificate 2. Private tokens 7 (owned by account 3, org 5)
// and 8 (owned by nobody).
constexpr std::string_view kRoutersWriteSeed =
    "TRUNCATE routers, tags, router_tags, router_static_tags, certificates_tls, certificates_resources, "
    "  certificates_location_db, certificates_location_disk, ownerships, private_tokens, old_tokens, "
    "  router_states, routing_generations, configs, quellor_stat RESTART IDENTITY;"
    "INSERT INTO tags (id, name, static) VALUES (1, 'europe', false), (2, 'edge', false), (3, 'dns-7', true);"
    "INSERT INTO certificates_tls (id, name, sha, location_type) VALUES (1, 'disk', 'sha-disk', 2), "
    "  (2, 'db', 'sha-db', 1);"
    "INSERT INTO certificates_location_disk VALUES (1, '/etc/tulmar/tls/edge.crt', '/etc/tulmar/tls/edge.key', "
    "  true);"
    "INSERT INTO certificates_location_db VALUES (2, 'db-pem', 'db-key', true);"
    "INSERT INTO private_tokens (id, name, token) VALUES (7, 'edge', '{0}'), (8, 'orphan', 'PRIVATE-ORPHAN');"
    "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 7, 3, 5);"
    "INSERT INTO routers (id, name, private_token_id, sha, config_sha, router_version, state, last_state_change, "
    "  created_at, updated_at) VALUES (1, 'edge-1', 7, 'sha-old', 'cfg-old', '3.1.0', 1, NULL, "
    "  '2024-01-02T03:04:05Z', '2024-01-02T03:04:05Z');"
    "SELECT setval('routers_id_seq', 1);"
    "INSERT INTO router_tags VALUES (1, 1); INSERT INTO router_static_tags VALUES (1, 3);"
    "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (2, 1, 'router');";

// The row of router 1 as the fixture stores it (Row's form).
constexpr std::string_view kRoutersWriteRow1 = "edge-1|7|sha-old|cfg-old|3.1.0|1|";
// 2024-05-06T07:08:09Z in Unix seconds.
constexpr std::string_view kRoutersWriteChangedAt = "1714979289";

// Gives each test a seeded database and a DBL handle on a counted, hookable pool. Tests act
// through Repo() and check with Exec, Value and the helpers built on them, which open the database
// by its conninfo rather than through pool_, so the checks do not raise counter_.
class RoutersWriteTest : public testsupport::SchemaDatabaseTest {
 protected:
  // The order matters: the base prepares the database that Conninfo() names, the pool must exist
  // before d_ is bound to it, and seeding comes last.
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    (void)RoutersWriteStore().KeepOnlyRouters({});
    pool_ = std::make_shared<testing::HookedPool>(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 3, &counter_)));
    // Lets hook.rewrite reach statements run inside a transaction too; DeleteIsAllOrNothing needs
    // this to break a statement that is rolled back with others.
    pool_->hookTransactions = true;
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false, &RoutersWriteStore()));
    Seed();
  }
  // Can be called again in the middle of a test: the seed truncates before it inserts and sets the
  // router sequence to 1, so the next generated router id is 2. The text goes through fmt, so a
  // literal brace added to it must be doubled.
  void Seed() { Exec(fmt::format(fmt::runtime(kRoutersWriteSeed), kRoutersWriteToken7)); }

  // Accepts several statements in one string. A failed ASSERT leaves this helper and not the
  // calling test, which goes on with the failure recorded.
  void Exec(const std::string& sql) {
    auto r = testsupport::QueryValue(Conninfo(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err().text();
  }
  // Returns a value, so it cannot use ASSERT; on an error it records the failure and yields "?",
  // which matches none of the expected texts.
  std::string Value(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.ok() ? *v : "?";
  }
  // The written columns of router `id`, "|" joined, last_state_change in
  // Unix seconds (empty for null).
  std::string Row(int64_t id) {
    // concat_ws skips nulls, so a null last_state_change is turned into '' to keep its separator:
    // the fixture's row ends in "1|". A null in another column would drop out and shift the fields
    // after it.
    return Value(fmt::format(
        "SELECT concat_ws('|', name, private_token_id, sha, config_sha, router_version, state, "
        "coalesce(extract(epoch FROM last_state_change)::bigint::text, '')) FROM routers WHERE id = {}",
        id));
  }
  // Whether router 1 keeps the fixture's updated_at.
  std::string UpdatedAtKept() {
    // Yields PostgreSQL's boolean text, "t" or "f".
    return Value("SELECT updated_at = '2024-01-02T03:04:05Z' FROM routers WHERE id = 1");
  }
  // The tag ids of a link table's rows for router `id`, "," joined.
  std::string Links(const std::string& table, int64_t id = 1) {
    // string_agg over no rows is null, hence the coalesce: a router without links gives "".
    // Ordering by the number keeps the text stable whatever the insert order.
    return Value(fmt::format("SELECT coalesce(string_agg(tag_id::text, ',' ORDER BY tag_id), '') FROM {} "
                             "WHERE router_id = {}",
                             table, id));
  }
  // Filters on the resource type as well as the id, since certificates_resources can hold links of
  // other kinds with the same number. The ids are not ordered, as these tests expect at most one
  // per router.
  std::string CertificateLink(int64_t id = 1) {
    return Value(fmt::format("SELECT coalesce(string_agg(certificate_id::text, ','), '') FROM "
                             "certificates_resources WHERE resource_type = 'router' AND resource_id = {}",
                             id));
  }
  routers& Repo() { return d_.Routers; }

  std::shared_ptr<testing::HookedPool> pool_;
  testing::StatementCounter counter_;
  DBL d_;
};

// A tag known by id alone, which is what the link tables store.
ds::Tag RoutersWriteTag(int64_t id) {
  ds::Tag t;
  t.ID = id;
  return t;
}

// Router 1 with every plain field and link changed from the fixture's.
ds::Router RoutersWriteChanged() {
  // Each value differs from the seed, so a column or link written without being named shows up.
  // Down is stored as 3 and Running as 1. Static tag 3 is kept and 1 is added, while tag 1 gives
  // way to 2.
  ds::Router r;
  r.ID = 1;
  r.Name = "edge-1b";
  r.PrivateTokenID = 8;
  r.SHA = "sha-new";
  r.ConfigSHA = "cfg-new";
  r.RouterVersion = "3.2.0";
  r.State = ds::NodeState::Down;
  r.LastStateChange = testing::At("2024-05-06T07:08:09Z");
  r.Certificate.ID = 1;
  r.Tags = std::vector<ds::Tag>{RoutersWriteTag(2)};
  r.StaticTags = std::vector<ds::Tag>{RoutersWriteTag(1), RoutersWriteTag(3)};
  return r;
}

TEST_F(RoutersWriteTest, UpdateWritesTheNamedPartsOnly) {
  const std::string changedRow = fmt::format("edge-1b|8|sha-new|cfg-new|3.2.0|3|{}", kRoutersWriteChangedAt);
  struct Case {
    std::vector<std::string> fields;
    int64_t certificate;  // the record's certificate id
    std::string row;      // empty: the fixture's, updated_at unchanged
    std::string tags, staticTags, certificateLink;
  };
  // An empty field list means the whole record. Naming either Tags or StaticTags rewrites both
  // link tables: {"Tags"} alone still turns the static tags from "3" into "1,3". Certificate id 0
  // removes the link. Cases that name links alone leave the router's row and its updated_at as
  // they were.
  const Case cases[] = {
      {{}, 1, changedRow, "2", "1,3", "1"},
      {{"StaticTags"}, 1, "", "2", "1,3", "2"},
      {{"Tags"}, 1, "", "2", "1,3", "2"},
      {{"Certificate"}, 1, "", "1", "3", "1"},
      {{"Certificate"}, 0, "", "1", "3", ""},
      {{"State", "LastStateChange"}, 1, fmt::format("edge-1|7|sha-old|cfg-old|3.1.0|3|{}", kRoutersWriteChangedAt),
       "1", "3", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("fields [{}] certificate {}", fmt::join(c.fields, ","), c.certificate));
    // Each case writes, so each starts from the fixture again.
    Seed();
    ds::Router r = RoutersWriteChanged();
    r.Certificate.ID = c.certificate;
    auto got = Repo().Update(r, c.fields);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->ID, 1);
    EXPECT_EQ(Row(1), c.row.empty() ? std::string(kRoutersWriteRow1) : c.row);
    EXPECT_EQ(UpdatedAtKept(), c.row.empty() ? "t" : "f");
    EXPECT_EQ(Links("router_tags"), c.tags);
    EXPECT_EQ(Links("router_static_tags"), c.staticTags);
    EXPECT_EQ(CertificateLink(), c.certificateLink);
    // What came back is the row as read, not the record given.
    EXPECT_EQ(got->Name, c.row.empty() ? "edge-1" : c.row.substr(0, c.row.find('|')));
  }
}

TEST_F(RoutersWriteTest, UpdateRefusalsAndTheReadBackForm) {
  struct Case {
    std::vector<std::string> fields;
    int64_t id;
    std::string text;
  };
  // Names are matched by exact case against the struct's fields, so "name" is unknown though
  // "Name" exists. One unknown name refuses the whole call, and the error lists just the unknown
  // ones. Id 0 counts as no primary key.
  const Case refused[] = {
      {{"Foo"}, 1, "struct field(s) not found: Foo"},
      {{"Tags", "Foo"}, 1, "struct field(s) not found: Foo"},
      {{"name"}, 1, "struct field(s) not found: name"},
      {{"SHA"}, 0, "missing primary key"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(fmt::format("fields [{}] id {}", fmt::join(c.fields, ","), c.id));
    ds::Router r = RoutersWriteChanged();
    r.ID = c.id;
    // Reset here so that the zero expected below covers this one call.
    counter_.statements = 0;
    auto got = Repo().Update(r, c.fields);
    EXPECT_EQ(got.err().text(), c.text);
    EXPECT_EQ(counter_.statements, 0) << "refused before any statement";
  }
  // partial() reads the record that a result carries; for a zero id it is an empty router. The
  // checks that follow show that neither this call nor the refused ones changed router 1.
  EXPECT_EQ(Repo().Update(ds::Router{}, {}).partial(), ds::Router{});
  EXPECT_EQ(Row(1), kRoutersWriteRow1);
  EXPECT_EQ(UpdatedAtKept(), "t");
  EXPECT_EQ(Links("router_tags"), "1");

  // A record read with its certificate's details comes back the same way.
  auto insecure = Repo().GetByIDInsecure(0, 1);
  ASSERT_TRUE(insecure.ok()) << insecure.err().text();
  // A precondition of this half: the details in the given record are what ask for a read-back that
  // includes the certificate's contents.
  ASSERT_TRUE(insecure->Certificate.LocationDetails.HasDetails());
  insecure->SHA = "sha-new";
  auto got = Repo().Update(*insecure, {"SHA"});
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(got->SHA, "sha-new");
  // SHA was not among the named fields, yet the certificate's own SHA is filled in, which shows
  // the detailed read-back.
  EXPECT_EQ(got->Certificate.SHA, "sha-db");

  // The same link given by id alone: read back securely.
  ds::Router byID = *insecure;
  // Replaces the whole certificate before setting its id, so that no details or SHA from the
  // earlier read remain to ask for the detailed form.
  byID.Certificate = ds::CertificateTLS{};
  byID.Certificate.ID = 2;
  got = Repo().Update(byID, {"ConfigSHA"});
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(got->Certificate.ID, 2);
  // The link to certificate 2 is reported, but its contents stay out of the result.
  EXPECT_EQ(got->Certificate.SHA, "");
}

TEST_F(RoutersWriteTest, UpdateColumnsCountsTheRowsItChanged) {
  ds::Router r = RoutersWriteChanged();
  // An empty list means nothing here, the opposite of Update, where it means the whole record: the
  // count is 0 and no statement is sent.
  counter_.statements = 0;
  auto none = Repo().UpdateColumns(r, {});
  ASSERT_TRUE(none.ok()) << none.err().text();
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(counter_.statements, 0);

  // The record also carries tag 2, but just the state column is written, so the link to tag 1
  // stays.
  auto one = Repo().UpdateColumns(r, {"State"});
  ASSERT_TRUE(one.ok()) << one.err().text();
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(Links("router_tags"), "1") << "links are not columns";

  // An id without a row is not an error; the caller learns of it from the count of 0.
  r.ID = 99;
  auto gone = Repo().UpdateColumns(r, {"State"});
  ASSERT_TRUE(gone.ok()) << gone.err().text();
  EXPECT_EQ(*gone, 0);
}

// A tag id listed twice fails the link insert after both deletes: on the
// pool the earlier statements stay, in a transaction that rolls back none.
TEST_F(RoutersWriteTest, AFailedStepKeepsEarlierStepsUnlessRolledBack) {
  // Tag 2 twice gives two equal link rows, and the second breaks the table's uniqueness. By then
  // the router's row has been written and the old links deleted.
  ds::Router twice = RoutersWriteChanged();
  twice.Tags = std::vector<ds::Tag>{RoutersWriteTag(2), RoutersWriteTag(2)};
  // Id 0 sends Upsert down the insert path. Token 7 has an owner, so an ownership row is also
  // written before the links fail.
  ds::Router fresh = twice;
  fresh.ID = 0;
  fresh.Name = "edge-9";
  fresh.PrivateTokenID = 7;

  // As gives null when the error did not come from the database, so that is tested first. 23505 is
  // PostgreSQL's code for a unique violation.
  auto duplicate = [](const Error& e) {
    const PgError* pe = e.As<PgError>();
    return pe != nullptr && pe->Code == "23505";
  };
  // The same two calls run in both modes, so the differing end states come from the transaction
  // alone.
  for (const bool inTx : {false, true}) {
    SCOPED_TRACE(inTx ? "in a transaction" : "on the pool");
    Seed();
    Error updateErr, upsertErr;
    // One transaction each: a failed statement ends a transaction's use.
    const std::function<void(DBL&)> steps[] = {
        [&](DBL& d) { updateErr = d.Routers.Update(twice, {"SHA", "Tags"}).err(); },
        [&](DBL& d) { upsertErr = d.Routers.Upsert(fresh).err(); },
    };
    // Both steps run before the checks, so the results below are their joint effect on one seeded
    // database.
    for (const auto& step : steps)
      if (inTx)
        testing::RunRolledBack(d_, step);
      else
        step(d_);
    EXPECT_TRUE(duplicate(updateErr)) << updateErr.text();
    EXPECT_TRUE(duplicate(upsertErr)) << upsertErr.text();
    if (inTx) {
      // After the rollbacks router 1 and its links are the fixture's, and neither edge-9 nor its
      // ownership row exists.
      EXPECT_EQ(Row(1), kRoutersWriteRow1);
      EXPECT_EQ(Links("router_tags"), "1");
      EXPECT_EQ(Links("router_static_tags"), "3");
      EXPECT_EQ(Value("SELECT count(*) FROM routers"), "1");
      EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE resource_type = 'router'"), "0");
    } else {
      // On the pool each statement commits by itself, so the new sha stays although the call
      // returned an error.
      EXPECT_EQ(Value("SELECT sha FROM routers WHERE id = 1"), "sha-new");
      EXPECT_EQ(Links("router_tags"), "") << "both deletes ran";
      EXPECT_EQ(Links("router_static_tags"), "");
      // The new router and its ownership row were committed before the tag insert failed, so a
      // caller that needs all or nothing must bring its own transaction.
      EXPECT_EQ(Value("SELECT count(*) FROM routers WHERE name = 'edge-9'"), "1");
      EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE resource_type = 'router'"), "1");
    }
  }
}

TEST_F(RoutersWriteTest, UpsertInheritsThePrivateTokensOwnership) {
  struct Case {
    int64_t token;
    std::string ownership;  // "type|id|account|org" of the new router's row
  };
  // Token 7 belongs to account 3 and org 5, so new router 2 gets "router|2|3|5". Token id 0 names
  // no token and token 8 has no ownership row; both inserts succeed without an ownership row for
  // the router.
  const Case cases[] = {{7, "router|2|3|5"}, {0, ""}, {8, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("token {}", c.token));
    Seed();
    ds::Router r = RoutersWriteChanged();
    r.ID = 0;
    r.Name = "edge-2";
    r.PrivateTokenID = c.token;
    auto got = Repo().Upsert(r);
    ASSERT_TRUE(got.ok()) << got.err().text();
    // The seed leaves the sequence at 1 in every round, so the generated id is 2 each time.
    EXPECT_EQ(got->ID, 2);
    EXPECT_EQ(got->Name, "edge-2");
    EXPECT_EQ(got->Certificate.SHA, "") << "read back securely";
    // For token id 0 the expected text starts "edge-2|0|", so the column holds 0 and not null;
    // concat_ws would have dropped a null.
    EXPECT_EQ(Row(2), fmt::format("edge-2|{}|sha-new|cfg-new|3.2.0|3|{}", c.token, kRoutersWriteChangedAt));
    EXPECT_EQ(Value("SELECT created_at IS NOT NULL AND updated_at IS NOT NULL FROM routers WHERE id = 2"), "t");
    // The type filter leaves out the seed's own row for the private token.
    EXPECT_EQ(Value("SELECT coalesce(string_agg(concat_ws('|', resource_type, resource_id, account_id, org_id), "
                    "','), '') FROM ownerships WHERE resource_type = 'router'"),
              c.ownership);
    EXPECT_EQ(Links("router_tags", 2), "2");
    EXPECT_EQ(Links("router_static_tags", 2), "1,3");
    EXPECT_EQ(CertificateLink(2), "1");
  }

  // An existing name and token: the insert's no-rows error, nothing written.
  Seed();
  ds::Router again = RoutersWriteChanged();
  again.ID = 0;
  again.Name = "edge-1";
  again.PrivateTokenID = 7;
  counter_.statements = 0;
  auto existing = Repo().Upsert(again);
  EXPECT_TRUE(existing.err().Is(ErrNoRows)) << existing.err().text();
  EXPECT_EQ(existing.err().text(), "no rows in result set");
  // The insert was the sole statement: when it returns no row, the ownership and link steps are
  // not reached. The caller can tell this case from a database failure by ErrNoRows.
  EXPECT_EQ(counter_.statements, 1);
  EXPECT_EQ(Row(1), kRoutersWriteRow1);
  EXPECT_EQ(Links("router_tags"), "1");
  // The one row is the seed's, for private token 7.
  EXPECT_EQ(Value("SELECT count(*) FROM ownerships"), "1");

  // A known id updates every field.
  auto update = Repo().Upsert(RoutersWriteChanged());
  ASSERT_TRUE(update.ok()) << update.err().text();
  // With id 1 given, the same method takes the update path, so the new name and tag replace the
  // stored ones.
  EXPECT_EQ(update->Name, "edge-1b");
  EXPECT_EQ(Links("router_tags"), "2");
}

TEST_F(RoutersWriteTest, CreateIfNotExistsCreatesOnceUnderTheLock) {
  ds::Router r;
  r.Name = "edge-1";
  r.PrivateTokenID = 7;
  r.RouterVersion = "3.9.0";
  r.State = ds::NodeState::Running;

  // Outside a transaction the lock would protect nothing: refused.
  counter_.statements = 0;
  auto outside = Repo().CreateIfNotExists(r);
  EXPECT_EQ(outside.err().text(), "router creation must run inside a transaction");
  // The refusal comes before the database is contacted.
  EXPECT_EQ(counter_.statements, 0);

  // Runs one creation in its own transaction and sets out on success only. It reads r by
  // reference, so changes made to r later apply to later calls. The error goes into the Outcome,
  // which is how the caller sees it.
  auto create = [&](std::optional<ds::Router>& out) {
    return d_.Tx.Run([&](DBL& tx) -> Outcome {
      auto got = tx.Routers.CreateIfNotExists(r);
      if (got.ok()) out = *got;
      return {got.ok() ? 0 : 500, nullptr, got.err()};
    });
  };
  // An existing router is returned as stored.
  std::optional<ds::Router> found;
  const Outcome existing = create(found);
  ASSERT_FALSE(existing.err) << existing.err.text();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ID, 1);
  // The stored version wins over the 3.9.0 in the request, and the row is not rewritten.
  EXPECT_EQ(found->RouterVersion, "3.1.0");
  EXPECT_EQ(Row(1), kRoutersWriteRow1);

  // Two creators at once of a new one: the second waits for the first's
  // lock, then finds its row and ignores its own version and state.
  Exec("TRUNCATE routers");
  // The key passes no 32-bit boundary here, but is computed in 64 bits.
  ASSERT_EQ(LockRouterCreate + GenerateAdvisoryLockID("edge-1-7"), 44072573);
  // PostgreSQL splits a 64-bit advisory key in pg_locks: classid holds the high half and objid the
  // low half, so they are joined again before comparing. The view covers the whole server, hence
  // the database filter. granted = false finds a session still waiting.
  auto locks = [&](bool granted) {
    return Value(fmt::format("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                             "WHERE d.datname = current_database() AND l.locktype = 'advisory' AND l.granted = {} "
                             "AND ((l.classid::bigint << 32) | l.objid::bigint) = 44072573",
                             granted));
  };
  // Polls every 20 ms for up to 60 seconds, since another thread's lock state gives no signal to
  // wait on. The last query decides, so a change just at the deadline still counts.
  auto eventually = [&](bool granted) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (locks(granted) != "1" && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return locks(granted) == "1";
  };

  // Two signals order the threads: created says the first creation has returned, release lets its
  // transaction end.
  std::promise<void> created, release;
  std::optional<ds::Router> first, second;
  // Keeps its transaction open after creating, because the advisory lock lasts as long as the
  // transaction. created is set on failure too, so the main thread does not hang.
  std::thread t([&] {
    const Outcome o = d_.Tx.Run([&](DBL& tx) -> Outcome {
      auto got = tx.Routers.CreateIfNotExists(r);
      if (got.ok()) first = *got;
      created.set_value();
      release.get_future().wait();
      return {got.ok() ? 0 : 500, nullptr, got.err()};
    });
    EXPECT_FALSE(o.err) << o.err.text();
  });
  created.get_future().wait();
  EXPECT_TRUE(eventually(true)) << "the first holds the lock";
  // r is shared with the first thread, which is done reading it once created is set. Changing it
  // earlier could alter what the first creator inserts.
  r.RouterVersion = "4.0.0";
  r.State = ds::NodeState::Down;
  // Needs a thread of its own, as the call blocks inside the database until the first transaction
  // ends.
  auto waiting = std::async(std::launch::async, [&] { return create(second); });
  EXPECT_TRUE(eventually(false)) << "the second waits for it";
  // Must come before the join and the get: the first thread waits for it, and the second creator
  // waits for the first's lock.
  release.set_value();
  t.join();
  const Outcome o = waiting.get();
  EXPECT_FALSE(o.err) << o.err.text();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_GT(first->ID, 0);
  // The same id and the first's version and state show that the second read the committed row
  // instead of inserting.
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->RouterVersion, "3.9.0");
  EXPECT_EQ(second->State, ds::NodeState::Running);
  EXPECT_EQ(Value("SELECT concat_ws('|', count(*), min(router_version), min(state)) FROM routers"), "1|3.9.0|1");
  // The inherited ownership appears once, so the second creator added no row of its own.
  EXPECT_EQ(Value("SELECT concat_ws('|', resource_id, account_id, org_id) FROM ownerships WHERE resource_type = "
                  "'router'"),
            fmt::format("{}|3|5", first->ID));
  EXPECT_EQ(locks(true), "0") << "the lock ends with the transactions";
}

TEST_F(RoutersWriteTest, DeleteIsAllOrNothing) {
  // The neighbours share part of router 1's identity: router 2 has its name with token 8, router 3
  // has its token with another name. The other tables likewise hold near misses, such as an agent
  // config with id 1 and an agent's replaced token for edge-1, to show that the delete matches on
  // the full condition.
  Exec("INSERT INTO routers (id, name, private_token_id) VALUES (2, 'edge-1', 8), (3, 'edge-3', 7);"
       "INSERT INTO ownerships (resource_type, resource_id) VALUES ('router', 1), ('router', 3);"
       "INSERT INTO router_states (router_id, qtx_group_id, deployed_at) VALUES (1, 4, NOW()), (3, 4, NOW());"
       "INSERT INTO configs (id, type, flag) VALUES (1, 'router', 'dns-port'), (1, 'agent', 'ipv4');"
       "INSERT INTO old_tokens (name, private_token, token_origin) VALUES ('edge-1', 'd1', 'router'), "
       "  ('edge-1', 'd2', 'router'), ('edge-1', 'd3', 'agent'), ('edge-3', 'd4', 'router');"
       "INSERT INTO quellor_stat (id, name, router_id, qtx_group_id) VALUES (1, 's', 1, 0), (2, 's', 1, 4);");
  // The heartbeat lives in memory, outside the database's rollback, so it has to be checked
  // separately.
  RoutersWriteStore().WriteRouterHB("edge-1", 7, 10, ds::NodeState::Running, helpers::Now());
  // A snapshot of the tables a delete may touch, one string per table or link group, so that one
  // comparison covers them.
  auto state = [&] {
    return std::vector<std::string>{
        Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM routers"),
        Value("SELECT string_agg(resource_type || resource_id, ',' ORDER BY id) FROM ownerships"),
        Links("router_tags") + "/" + Links("router_static_tags") + "/" + CertificateLink(),
        Value("SELECT string_agg(router_id::text, ',' ORDER BY router_id) FROM router_states"),
        Value("SELECT string_agg(type || id, ',' ORDER BY type) FROM configs"),
        Value("SELECT string_agg(private_token, ',' ORDER BY private_token) FROM old_tokens"),
        Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM quellor_stat"),
    };
  };
  const std::vector<std::string> before = state();

  // The last statement fails in the database: the earlier ones go too, and
  // neither the heartbeat entry nor the statistics are touched.
  pool_->hook.rewrite = [](std::string_view sql) -> std::optional<std::string> {
    if (sql.starts_with("DELETE FROM configs")) return "SELECT $1::bigint / 0, $2::text";
    return std::nullopt;
  };
  // Only the id is given. The heartbeat and replaced-token rows go by name, so the delete has to
  // take the name from the stored row.
  ds::Router r;
  r.ID = 1;
  Error failed = Repo().Delete(r);
  ASSERT_NE(failed.As<PgError>(), nullptr) << failed.text();
  // 22012 is division by zero, which proves that the planted failure, and not some other error,
  // stopped the delete.
  EXPECT_EQ(failed.As<PgError>()->Code, "22012");
  EXPECT_EQ(state(), before);
  // The entry is still there, so the memory store is cleared only after the database work has
  // succeeded.
  EXPECT_TRUE(RoutersWriteStore().ReadRouterHB("edge-1", 7).Last.has_value());

  // Without this the rewritten statement would fail the second delete as well.
  pool_->hook = {};
  ASSERT_FALSE(Repo().Delete(r));
  // Routers 2 and 3 remain, as do the ownerships of token 7 and router 3. Replaced tokens d1 and
  // d2 are gone, while d3 (an agent's) and d4 (edge-3's) stay. Of the statistics, row 1 with group
  // 0 goes and row 2 with group 4 stays.
  EXPECT_EQ(state(), (std::vector<std::string>{"2,3", "privatetoken7,router3", "//", "3", "agent1", "d3,d4", "2"}));
  EXPECT_FALSE(RoutersWriteStore().ReadRouterHB("edge-1", 7).Last.has_value());
}

TEST_F(RoutersWriteTest, ReplacedTokens) {
  // Inserting the same pair twice succeeds and leaves one row, so a caller may repeat the step.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(Repo().InsertToOldPrivToken("edge-1", kRoutersWriteToken7));
  EXPECT_EQ(Value("SELECT concat_ws('|', count(*), min(name), min(token_origin)) FROM old_tokens"),
            "1|edge-1|router");
  EXPECT_EQ(Value("SELECT private_token FROM old_tokens"), ds::SHA256Hex(kRoutersWriteToken7))
      << "the digest, never the token";
  // Asked by router name and token id, although the insert was given the token's text and the row
  // holds its digest.
  auto has = Repo().HasNameOldPrivToken("edge-1", 7);
  ASSERT_TRUE(has.ok()) << has.err().text();
  EXPECT_TRUE(*has);
}

// Router states of routers 1 and 2, and the routing generation.
class RouterStatesTest : public RoutersWriteTest {
 protected:
  // The base comes first: it opens the database and its seed empties router_states.
  void SetUp() override {
    RoutersWriteTest::SetUp();
    SeedStates();
  }
  // The rows share one old deployed_at, so a row written later can be told from an untouched one
  // by its time.
  void SeedStates() {
    Exec("TRUNCATE router_states;"
         "INSERT INTO router_states (router_id, qtx_group_id, deployed_at) VALUES "
         "(1, 4, '2024-01-01T00:00:00Z'), (1, 5, '2024-01-01T00:00:00Z'), (2, 4, '2024-01-01T00:00:00Z')");
  }
  // Lists "router:group" pairs, so the seed reads "1:4,1:5,2:4".
  std::string States() {
    return Value("SELECT coalesce(string_agg(router_id || ':' || qtx_group_id, ',' ORDER BY router_id, qtx_group_id), '') FROM "
                 "router_states");
  }
  routerStates& StatesRepo() { return d_.RouterStates; }
};

TEST_F(RouterStatesTest, KeepOnlyAndDeletes) {
  struct Case {
    std::string name;
    std::function<Error(routerStates&)> call;
    std::string left;
  };
  // Group 9 in the keep list has no row and none is made for it. Keeping and deleting by router
  // leave router 2 alone, while deleting by group 4 takes rows of both routers and leaves "1:5".
  const Case cases[] = {
      {"keep none", [](routerStates& s) { return s.KeepOnlyQTXGroups(1, {}); }, "2:4"},
      {"keep 5", [](routerStates& s) { return s.KeepOnlyQTXGroups(1, {5, 9}); }, "1:5,2:4"},
      {"by router", [](routerStates& s) { return s.DeleteByRouterID(1); }, "2:4"},
      {"by group", [](routerStates& s) { return s.DeleteByQTXGroupID(4); }, "1:5"},
      {"one pair", [](routerStates& s) { return s.Delete({.QTXGroupID = 4, .RouterID = 1}); }, "1:5,2:4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStates();
    ASSERT_FALSE(c.call(StatesRepo()));
    EXPECT_EQ(States(), c.left);
  }

  counter_.statements = 0;
  // Each state lacks one half of the key, which counts as missing when it is 0. Refusing both
  // keeps a half-filled record from matching more rows than one.
  for (const ds::RouterState& s : {ds::RouterState{.QTXGroupID = 4}, ds::RouterState{.RouterID = 1}}) {
    const Error e = StatesRepo().Delete(s);
    EXPECT_TRUE(e.text().starts_with("cannot delete without primary key, {")) << e.text();
    EXPECT_TRUE(e.text().ends_with("}")) << e.text();
  }
  EXPECT_EQ(counter_.statements, 0);
}

TEST_F(RouterStatesTest, Upserts) {
  counter_.statements = 0;
  // An empty batch succeeds without a statement.
  ASSERT_FALSE(StatesRepo().UpsertBatch(1, {}));
  EXPECT_EQ(counter_.statements, 0);

  // PostgreSQL refuses with 21000 when one upsert would touch the same row twice. The batch fails
  // as a whole, so group 6 is not added even once; callers must pass distinct ids.
  const Error twice = StatesRepo().UpsertBatch(1, {6, 6});
  ASSERT_NE(twice.As<PgError>(), nullptr) << twice.text();
  EXPECT_EQ(twice.As<PgError>()->Code, "21000");
  EXPECT_EQ(States(), "1:4,1:5,2:4");

  // Group 4 exists and gets a new time, group 6 is added, and group 5 is left in place: a batch
  // does not remove what it does not list.
  ASSERT_FALSE(StatesRepo().UpsertBatch(1, {4, 6}));
  EXPECT_EQ(States(), "1:4,1:5,1:6,2:4");
  EXPECT_EQ(Value("SELECT count(DISTINCT deployed_at) FROM router_states WHERE router_id = 1 AND qtx_group_id IN "
                  "(4, 6) AND deployed_at > '2024-01-02T00:00:00Z'"),
            "1")
      << "one timestamp for the listed rows";
  // The two rows still at the old time are 1:5, which was not listed, and 2:4, which belongs to
  // another router.
  EXPECT_EQ(Value("SELECT count(*) FROM router_states WHERE deployed_at = '2024-01-01T00:00:00Z'"), "2");

  // Not const: Upsert writes the time it used back into the record.
  ds::RouterState s{.QTXGroupID = 5, .RouterID = 2};
  ASSERT_FALSE(StatesRepo().Upsert(s));
  EXPECT_GT(s.DeployedAt, testing::At("2024-01-02T00:00:00Z"));
  // Router 2's other row still has the old time, so the maximum is the new row's own value and the
  // comparison checks that it was stored.
  EXPECT_EQ(Value("SELECT deployed_at = (SELECT max(deployed_at) FROM router_states WHERE router_id = 2) FROM "
                  "router_states WHERE router_id = 2 AND qtx_group_id = 5"),
            "t");
  // The pair (2, 4) exists, so this takes the update path. Of the three seeded rows, 1:5 alone
  // keeps the old time.
  s.QTXGroupID = 4;
  ASSERT_FALSE(StatesRepo().Upsert(s));
  EXPECT_EQ(Value("SELECT count(*) FROM router_states WHERE deployed_at = '2024-01-01T00:00:00Z'"), "1");
}

TEST_F(RouterStatesTest, RoutingGeneration) {
  auto get = [&] { return d_.GetRoutingGeneration(); };
  auto bump = [&] { return d_.BumpRoutingGeneration(); };
  // The seed emptied the table, so this read meets no row: it returns 0 and leaves a row with id 1
  // behind, as the next query shows.
  auto zero = get();
  ASSERT_TRUE(zero.ok()) << zero.err().text();
  EXPECT_EQ(*zero, 0);
  EXPECT_EQ(Value("SELECT concat_ws('|', id, generation) FROM routing_generations"), "1|0");
  // The returned value is the one after the raise.
  EXPECT_EQ(*bump(), 1);
  EXPECT_EQ(*get(), 1);
  EXPECT_EQ(*bump(), 2);
  // Raising works on the same row, so the table does not grow.
  EXPECT_EQ(Value("SELECT concat_ws('|', count(*), max(generation)) FROM routing_generations"), "1|2");

  // A first raise on a missing row gives 1.
  Exec("TRUNCATE routing_generations");
  EXPECT_EQ(*bump(), 1);

  // A transaction-bound handle has no pool.
  testing::RunRolledBack(d_, [](DBL& tx) {
    // Both calls report an error instead of joining the transaction.
    EXPECT_FALSE(tx.GetRoutingGeneration().ok());
    EXPECT_FALSE(tx.BumpRoutingGeneration().ok());
  });
}

TEST_F(RouterStatesTest, ConcurrentGenerations) {
  // Matches the pool size, so the racing calls need not queue for a connection as they would on
  // the fixture's pool of 3.
  constexpr int kThreads = 20;
  auto pool = std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), kThreads));
  DBL d;
  ASSERT_FALSE(d.InitFromDB(pool, "", false));
  // Starts the calls together: each task waits on its own copy of a shared future, and go is set
  // once they are launched. Results are gathered in a multiset, as the finishing order is unknown
  // and repeated values must stay visible.
  auto race = [&](auto call) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<helpers::Res<int64_t>>> results;
    for (int i = 0; i < kThreads; ++i)
      results.push_back(std::async(std::launch::async, [&, start] {
        start.wait();
        return call(d);
      }));
    go.set_value();
    std::multiset<int64_t> out;
    for (auto& r : results) {
      auto v = r.get();
      EXPECT_TRUE(v.ok()) << v.err().text();
      // A failed call counts as -1, which the expected results do not contain.
      out.insert(v.ok() ? *v : -1);
    }
    return out;
  };

  // Readers of a missing row all end with the one row at 0.
  const std::multiset<int64_t> read = race([](DBL& h) { return h.GetRoutingGeneration(); });
  EXPECT_EQ(read.count(0), static_cast<size_t>(kThreads)) << "every reader sees 0";
  EXPECT_EQ(Value("SELECT concat_ws('|', count(*), max(generation)) FROM routing_generations"), "1|0");

  // Starting from 40 keeps the raised values apart from the reads of 0 above.
  Exec("UPDATE routing_generations SET generation = 40");
  const std::multiset<int64_t> raised = race([](DBL& h) { return h.BumpRoutingGeneration(); });
  // With 20 threads the results must be 41 to 60, once each. A lost raise would show as one number
  // twice and another absent.
  std::multiset<int64_t> want;
  for (int i = 1; i <= kThreads; ++i) want.insert(40 + i);
  EXPECT_EQ(raised, want);
  // Ends at 60, so the stored value agrees with the highest one handed out.
  EXPECT_EQ(*d.GetRoutingGeneration(), 40 + kThreads);
}

}  // namespace
}  // namespace tulmar::dbl
