// The writes of the agents repository on the migrated schema: updates of
// named fields and links, inserts with the private token's ownership,
// creation once under the creation lock, the delete with what hangs off an
// agent, and the replaced-token rows.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/locks.h"
#include "dbl/stmtgen.h"
#include "dbl_test_util.h"
#include "dbm/memdb.h"
#include "helpers/time.h"
#include "log/log.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;

// The heartbeat store of these tests' handles.
dbm::MemoryDB& AgentsWriteStore() {
  // Function-local, so it is built on the first call and then shared by the tests of this process.
  // Heartbeats written by one test would be seen by the next, which is why SetUp empties it.
  static dbm::MemoryDB store;
  return store;
}

// The text of private token 12 as the fixture stores it.
constexpr std::string_view kAgentsWriteToken12 = "PRIVATE-AEBQAAAAAAAAAAGQ2MZ5EZ3XWJ6EYB7QNUC4FUSKAOBPH3HHY6GXKA";

// Agent 1 web1/12: Running, updated 2024-01-02, tag 1, static tag 3, loaded
// configuration "old", the database certificate 2. Tags 1 to 3; disk
// certificate 1 and database certificate 2. Private tokens 12, 13 and 14;
// 12 owned by (account 3, org 5), 13 by (account 4, org 6), 14 by nobody.
constexpr std::string_view kAgentsWriteSeed =
    "TRUNCATE agents, tags, agent_tags, agent_static_tags, loaded_qtxs, certificates_tls, certificates_resources, "
    "  certificates_location_db, certificates_location_disk, ownerships, private_tokens, old_tokens, "
    "  deployment_histories, configs, quellor_stat RESTART IDENTITY;"
    "INSERT INTO tags (id, name, static) VALUES (1, 'europe', false), (2, 'edge', false), (3, 'quellor-7', true);"
    "INSERT INTO certificates_tls (id, name, sha, location_type) VALUES (1, 'disk', 'sha-disk', 2), "
    "  (2, 'db', 'sha-db', 1);"
    "INSERT INTO certificates_location_disk VALUES (1, '/etc/quellor/tls/edge.crt', '/etc/quellor/tls/edge.key', "
    "  true);"
    "INSERT INTO certificates_location_db VALUES (2, 'db-pem', 'db-key', true);"
    "INSERT INTO private_tokens (id, name, token) VALUES (12, 'edge', '{0}'), (13, 'lab', 'PRIVATE-OTHER'), "
    "  (14, 'orphan', 'PRIVATE-ORPHAN');"
    "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 12, 3, 5), "
    "  ('privatetoken', 13, 4, 6);"
    "INSERT INTO agents (id, name, private_token_id, quellor_version, quellor_state, agent_version, state, "
    "  stop_routing, sha, config_sha, last_state_change, created_at, updated_at) VALUES (1, 'web1', 12, '7.2.0', "
    "  'stopped', '2.0.0', 1, false, 'sha-old', 'cfg-old', NULL, '2024-01-02T03:04:05Z', '2024-01-02T03:04:05Z');"
    "SELECT setval('agents_id_seq', 1);"
    "INSERT INTO agent_tags VALUES (1, 1); INSERT INTO agent_static_tags VALUES (1, 3);"
    "INSERT INTO loaded_qtxs (agent_id, name, busy) VALUES (1, 'old', 0);"
    "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (2, 1, 'agent');";

// The handle under test, d_, sends its SQL through pool_, where a test can record, rewrite or fail
// statements. Exec and Value instead open the database by its connection string, so seeding and
// checking are neither touched by those hooks nor counted in counter_.
class AgentsWriteTest : public testsupport::SchemaDatabaseTest {
 protected:
  // The base fixture runs first because the connection string is needed for both the pool and the
  // seed. The tests' shared heartbeat store is emptied here, since Seed resets only database
  // tables.
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    (void)AgentsWriteStore().KeepOnlyAgents({});
    pool_ = std::make_shared<testing::HookedPool>(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 3, &counter_)));
    pool_->hookTransactions = true;
    // An error object tests true when it holds a failure, so ASSERT_FALSE demands success, here
    // and in the other checks of a bare error.
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false, &AgentsWriteStore()));
    Seed();
  }
  // Can be called again in the middle of a test to return to the known rows, whatever was written
  // before: the tables are truncated first. The agents sequence is set to 1 as already used, so
  // the next inserted agent gets id 2.
  void Seed() { Exec(fmt::format(fmt::runtime(kAgentsWriteSeed), kAgentsWriteToken12)); }

  void Exec(const std::string& sql) {
    // ASSERT in a helper leaves only the helper. The calling test goes on after a failed
    // statement, with the failure recorded.
    auto r = testsupport::QueryValue(Conninfo(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err().text();
  }
  // A failed query is reported and gives "?", which then also fails the caller's comparison. NULL
  // reads as "", so an aggregate over no rows compares equal to an empty string.
  std::string Value(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.ok() ? *v : "?";
  }
  // The ids of a link table's rows for agent 1, "," joined.
  std::string Links(const std::string& table, const std::string& column) {
    // The cast to text lets the same query serve integer ids and configuration names.
    return Value(fmt::format("SELECT string_agg({}::text, ',' ORDER BY 1) FROM {} WHERE agent_id = 1", column, table));
  }
  // Every SQL text the handle sends, in order, while it lives.
  std::vector<std::string>& RecordStatements() {
    // Replaces a rewrite hook set before. Returning nullopt lets each statement go out unchanged,
    // so recording does not alter what the database does.
    pool_->hook.rewrite = [this](std::string_view sql) -> std::optional<std::string> {
      std::lock_guard lock(mu_);
      sent_.emplace_back(sql);
      return std::nullopt;
    };
    // The reference is to the live list, read without the mutex, so callers look at it after the
    // calls under test have returned.
    return sent_;
  }
  agents& Repo() { return d_.Agents; }

  std::shared_ptr<testing::HookedPool> pool_;
  // Given to the pool by address. A test sets its count to 0 just before a call and reads it just
  // after, to prove that a refused call sent no SQL.
  testing::StatementCounter counter_;
  DBL d_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

ds::Tag AgentsWriteTag(int64_t id) {
  ds::Tag t;
  t.ID = id;
  return t;
}

// The agent id is a parameter so that a test can give one that disagrees with the record holding
// the entry. Busy values such as 0.25 and 0.75 are exact in binary, which lets the tests compare
// them with plain equality.
ds::LoadedQTX AgentsWriteLoaded(int64_t agentID, std::string name, std::string qtxName, double busy) {
  ds::LoadedQTX l;
  l.AgentID = agentID;
  l.Name = std::move(name);
  l.Label = true;
  l.QTXName = std::move(qtxName);
  l.Temp = "warm";
  l.Status = "ok";
  l.State = "loaded";
  l.Busy = busy;
  return l;
}

// Agent 1 with every plain field and link changed from the fixture's.
ds::Agent AgentsWriteChanged() {
  ds::Agent a;
  a.ID = 1;
  a.Name = "web1-renamed";
  a.PrivateTokenID = 13;
  a.QuellorVersion = "7.3.0";
  a.QuellorState = "running";
  a.AgentVersion = "2.1.0";
  a.State = ds::NodeState::Failing;
  a.StopRouting = true;
  a.SHA = "sha-new";
  a.ConfigSHA = "cfg-new";
  a.LastStateChange = testing::At("2024-05-06T07:08:09Z");
  a.Tags = std::vector<ds::Tag>{AgentsWriteTag(2)};
  // A present but empty list, which makes a link update clear the static tags: the fixture's tag 3
  // is gone afterwards.
  a.StaticTags = ds::EmptyList<ds::Tag>();
  a.LoadedQTXs = std::vector<ds::LoadedQTX>{AgentsWriteLoaded(1, "www", "www-v2", 0.25)};
  // Only the id is set, with no location details. That is enough to write the link, and it also
  // decides how the record is read back.
  a.Certificate.ID = 1;
  return a;
}

// The bar-joined columns of the untouched row. The empty part near the end is the NULL
// last_state_change, turned into an empty string by coalesce because concat_ws would drop a NULL
// and shift the columns. The final t says that updated_at still has its seeded value.
constexpr std::string_view kAgentsWritePlainOld =
    "web1|12|7.2.0|stopped|2.0.0|1|f|sha-old|cfg-old||t";
// The sixth part is the stored number of the state: 1 for Running before, 2 for Failing now. The
// final f says that updated_at moved.
constexpr std::string_view kAgentsWritePlainNew =
    "web1-renamed|13|7.3.0|running|2.1.0|2|t|sha-new|cfg-new|2024-05-06 07:08:09+00|f";

// The given record differs from the fixture in every compared part, so anything written beyond the
// named fields shows up. Naming links alone leaves the agent row and its updated_at as they were,
// naming a plain column moves updated_at, and an empty list writes everything.
TEST_F(AgentsWriteTest, UpdateWritesTheNamedPartsOnly) {
  struct Case {
    std::vector<std::string> fields;
    std::string_view plain;  // the ten columns, then whether updated_at is as seeded
    std::string tags, staticTags, loaded, certificate;
  };
  const Case cases[] = {
      // Either tag name rewrites both tables from the record: no static tags.
      {{"Tags"}, kAgentsWritePlainOld, "2", "", "old", "2"},
      {{"StaticTags"}, kAgentsWritePlainOld, "2", "", "old", "2"},
      {{"Certificate"}, kAgentsWritePlainOld, "1", "3", "old", "1"},
      {{"LoadedQTXs"}, kAgentsWritePlainOld, "1", "3", "www", "2"},
      {{"Tags", "Certificate", "LoadedQTXs"}, kAgentsWritePlainOld, "2", "", "www", "1"},
      {{"StopRouting"}, "web1|12|7.2.0|stopped|2.0.0|1|t|sha-old|cfg-old||f", "1", "3", "old", "2"},
      {{}, kAgentsWritePlainNew, "2", "", "www", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("[{}]", fmt::join(c.fields, ",")));
    // Each case starts from the seeded rows, otherwise a part left by the case before could pass
    // for one written by this case.
    Seed();
    auto got = Repo().Update(AgentsWriteChanged(), c.fields);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->ID, 1);
    EXPECT_EQ(Value("SELECT concat_ws('|', name, private_token_id, quellor_version, quellor_state, agent_version, "
                    "state, stop_routing, sha, config_sha, coalesce(last_state_change::text, ''), "
                    "updated_at = '2024-01-02T03:04:05Z') FROM agents WHERE id = 1"),
              c.plain);
    EXPECT_EQ(Links("agent_tags", "tag_id"), c.tags);
    EXPECT_EQ(Links("agent_static_tags", "tag_id"), c.staticTags);
    EXPECT_EQ(Links("loaded_qtxs", "name"), c.loaded);
    EXPECT_EQ(Value("SELECT string_agg(certificate_id::text, ',') FROM certificates_resources WHERE resource_id = 1 "
                    "AND resource_type = 'agent'"),
              c.certificate);
    // The record handed back is the stored one.
    std::vector<int64_t> tagIDs;
    for (const ds::Tag& t : got->Tags.value_or(std::vector<ds::Tag>{})) tagIDs.push_back(t.ID);
    EXPECT_EQ(fmt::format("{}", fmt::join(tagIDs, ",")), c.tags);
    EXPECT_EQ(got->Certificate.ID, std::stoll(c.certificate));
  }

  // A certificate id below 1 removes the link.
  ds::Agent unlinked = AgentsWriteChanged();
  unlinked.Certificate.ID = 0;
  // The loop's last case left agent 1 linked to certificate 1, so there is one row to remove and
  // the whole table must end up empty.
  ASSERT_TRUE(Repo().Update(unlinked, {"Certificate"}).ok());
  EXPECT_EQ(Value("SELECT count(*) FROM certificates_resources"), "0");
}

// Both cases keep the link to certificate 2 and differ only in what the given record carries. If
// it came with location details, the result has the SHA and key again; if it had the bare id, they
// stay empty.
TEST_F(AgentsWriteTest, UpdateReReadsAsTheRecordWasRead) {
  auto stored = Repo().GetByIDSecure(0, 1);
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  ASSERT_TRUE(stored->Certificate.LocationDetails.HasDetails());
  // The same link given by id alone: no details.
  ds::Agent byID = *stored;
  // A fresh certificate drops the SHA and the details that were copied from the stored record.
  byID.Certificate = ds::CertificateTLS{};
  byID.Certificate.ID = 2;

  const struct {
    const char* name;
    ds::Agent given;
    std::string sha, key;
  } cases[] = {
      {"read with details", *stored, "sha-db", "db-key"},
      {"certificate by id", byID, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Repo().Update(c.given, {"StopRouting", "Certificate"});
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->Certificate.ID, 2);
    EXPECT_EQ(got->Certificate.SHA, c.sha);
    // Get succeeds even where no details were read and then yields an empty key, so both cases can
    // go through the same checks.
    auto details = got->Certificate.LocationDetails.Get<ds::DatabaseDetails>();
    ASSERT_TRUE(details.ok()) << details.err().text();
    EXPECT_EQ(details->PrivateKey, c.key);
  }
}

TEST_F(AgentsWriteTest, LoadedConfigurationsFirstOfANameWins) {
  // Two entries named "www" go out in one INSERT. ON CONFLICT DO NOTHING also covers a row
  // inserted earlier by the same statement, so the second is skipped and busy stays 0.25. DO
  // UPDATE would make PostgreSQL reject the statement for touching a row twice.
  ds::Agent a = AgentsWriteChanged();
  // Neither entry's own agent id counts: the rows are agent 1's.
  a.LoadedQTXs = std::vector<ds::LoadedQTX>{AgentsWriteLoaded(99, "www", "www-v2", 0.25),
                                            AgentsWriteLoaded(98, "www", "www-v3", 0.75)};
  std::vector<std::string>& sent = RecordStatements();
  auto got = Repo().Update(a, {"LoadedQTXs"});
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(Value("SELECT string_agg(concat_ws('|', agent_id, name, label, qtx_name, temp, status, state, busy), "
                  "',') FROM loaded_qtxs"),
            "1|www|t|www-v2|warm|ok|loaded|0.25");
  // Stays empty if no such INSERT was sent, and the search below then fails.
  std::string insert;
  for (const std::string& s : sent)
    if (s.starts_with("INSERT INTO loaded_qtxs")) insert = s;
  // The agent id is bound once as $1 and shared by the rows; each entry adds seven parameters. Two
  // entries therefore use 1 + 2 * 7 = 15, the first taking $2 to $8 and the second $9 to $15.
  EXPECT_NE(insert.find("VALUES ($1, $2, $3, $4, $5, $6, $7, $8), ($1, $9, $10, $11, $12, $13, $14, $15) "
                        "ON CONFLICT (agent_id, name) DO NOTHING"),
            std::string::npos)
      << insert;
  ASSERT_EQ(got->LoadedQTXs->size(), 1u);
  EXPECT_EQ((*got->LoadedQTXs)[0].AgentID, 1);
  EXPECT_EQ((*got->LoadedQTXs)[0].Busy, 0.25);
}

// Refusals come before any SQL, even when a valid name stands beside the unknown one. A failure
// midway is different: outside a transaction, the steps already done stay.
TEST_F(AgentsWriteTest, UpdateRefusalsAndFailures) {
  const Error hookErr = Error::New("connection lost");
  const struct {
    const char* name;
    int64_t id;
    std::vector<std::string> fields;
    const char* failing;  // statement made to fail, by its start
    std::string err;
    int statements;  // sent, -1: not checked
    std::string tags, staticTags, loaded;
  } cases[] = {
      {"no id", 0, {"StopRouting"}, nullptr, "missing primary key", 0, "1", "3", "old"},
      {"unknown field", 1, {"Foo"}, nullptr, "struct field(s) not found: Foo", 0, "1", "3", "old"},
      {"unknown beside links", 1, {"Tags", "Foo"}, nullptr, "struct field(s) not found: Foo", 0, "1", "3", "old"},
      // The tag links are rewritten when the static insert fails; the
      // loaded configurations are not reached.
      {"failing step", 1, {}, "INSERT INTO agent_static_tags", "connection lost", -1, "2", "", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    ds::Agent given = AgentsWriteChanged();
    given.ID = c.id;
    // The changed record has no static tags. One is given here so that there is a static insert
    // for the hook to fail.
    given.StaticTags = std::vector<ds::Tag>{AgentsWriteTag(3)};
    // An empty Error lets the statement pass. The lambda holds the loop's case by reference, so it
    // must not outlive the iteration.
    pool_->hook.fail = [&](std::string_view sql) {
      return c.failing != nullptr && sql.starts_with(c.failing) ? hookErr : Error();
    };
    counter_.statements = 0;
    auto got = Repo().Update(given, c.fields);
    // Clears the hook before the case it refers to goes away, and lets later updates run
    // unhindered.
    pool_->hook = {};
    EXPECT_EQ(got.err().text(), c.err);
    // A failed result still carries a record, here the given one unchanged, not a half-updated or
    // re-read one.
    EXPECT_EQ(got.partial(), given) << "the given record comes back";
    if (c.statements >= 0) {
      EXPECT_EQ(counter_.statements, c.statements);
    }
    EXPECT_EQ(Links("agent_tags", "tag_id"), c.tags);
    EXPECT_EQ(Links("agent_static_tags", "tag_id"), c.staticTags);
    EXPECT_EQ(Links("loaded_qtxs", "name"), c.loaded);
  }
  // The texts were compared above; these two check that callers can match the errors by their
  // sentinel values.
  EXPECT_TRUE(Repo().Update(ds::Agent{}, {}).err().Is(ErrMissingPrimaryKey));
  EXPECT_TRUE(Repo().Update(AgentsWriteChanged(), {"Nope"}).err().Is(ErrStructFieldNotFound));

  // The same tag twice breaks the link table's key; in a transaction the
  // whole update goes with it.
  Seed();
  ds::Agent twice = AgentsWriteChanged();
  twice.Tags = std::vector<ds::Tag>{AgentsWriteTag(2), AgentsWriteTag(2)};
  const Outcome o = d_.Tx.Run([&](DBL& tx) -> Outcome {
    auto r = tx.Agents.Update(twice, {"StopRouting", "Tags"});
    // The error in the outcome makes Run roll back, which the seeded values read below confirm. In
    // the failing-step case, with no transaction around it, the new tag link stayed.
    return {r.ok() ? 0 : 500, nullptr, r.err()};
  });
  EXPECT_NE(o.err.text().find("agent_tags_pkey"), std::string::npos) << o.err.text();
  EXPECT_EQ(Value("SELECT stop_routing FROM agents WHERE id = 1"), "f");
  EXPECT_EQ(Links("agent_tags", "tag_id"), "1");
  EXPECT_EQ(Links("agent_static_tags", "tag_id"), "3");
}

// A new agent takes the account and org of its private token's ownership row. With token 12, owned
// by account 3 and org 5, agent 2 gets "agent/2/3/5". No token, or a token without an owner, gives
// no ownership row and is not an error.
TEST_F(AgentsWriteTest, UpsertInheritsThePrivateTokensOwnership) {
  const std::string agentOwnerships =
      "SELECT coalesce(string_agg(concat_ws('/', resource_type, resource_id, account_id, org_id), ',' ORDER BY id), "
      "'') FROM ownerships WHERE resource_type = 'agent'";
  const struct {
    std::string name;
    int64_t token;
    bool owned;  // by the private token's account 3 and org 5
  } cases[] = {
      {"web2", 12, true},
      {"web3", 0, false},
      {"web4", 14, false},  // the token has no ownership row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    ds::Agent a = AgentsWriteChanged();
    a.ID = 0;
    a.Name = c.name;
    a.PrivateTokenID = c.token;
    a.Certificate.ID = 2;
    auto got = Repo().Upsert(a);
    ASSERT_TRUE(got.ok()) << got.err().text();
    // Seed sets the sequence back for each case, so the new agent's id is 2 every time.
    EXPECT_EQ(got->ID, 2);
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(Value(agentOwnerships), c.owned ? "agent/2/3/5" : "");
    EXPECT_EQ(Value("SELECT concat_ws('|', quellor_version, state, stop_routing, created_at = updated_at, "
                    "created_at IS NOT NULL) FROM agents WHERE id = 2"),
              "7.3.0|2|t|t|t");
    EXPECT_EQ(Value("SELECT string_agg(tag_id::text, ',') FROM agent_tags WHERE agent_id = 2"), "2");
    EXPECT_EQ(Value("SELECT string_agg(name, ',') FROM loaded_qtxs WHERE agent_id = 2"), "www");
    // Read back securely.
    EXPECT_EQ(got->Certificate.ID, 2);
    // Certificate 2 has the SHA "sha-db" in the database, so an empty one shows that the read-back
    // left it out.
    EXPECT_EQ(got->Certificate.SHA, "");
  }

  // An existing name and token: nothing inserted, no-rows.
  Seed();
  // With id 0 the record goes the insert way, and the existing pair of name and token stops it.
  // The result is ErrNoRows with id 0, and the record's tags are not applied: agent 1 keeps tag 1
  // although tag 2 was given.
  ds::Agent again = AgentsWriteChanged();
  again.ID = 0;
  again.Name = "web1";
  again.PrivateTokenID = 12;
  auto dup = Repo().Upsert(again);
  EXPECT_TRUE(dup.err().Is(ErrNoRows)) << dup.err().text();
  EXPECT_EQ(dup.partial().ID, 0);
  EXPECT_EQ(Value("SELECT count(*) FROM agents"), "1");
  EXPECT_EQ(Value(agentOwnerships), "");
  EXPECT_EQ(Links("agent_tags", "tag_id"), "1");

  // A known id updates every field.
  auto updated = Repo().Upsert(AgentsWriteChanged());
  ASSERT_TRUE(updated.ok()) << updated.err().text();
  EXPECT_EQ(updated->Name, "web1-renamed");
  EXPECT_EQ(Links("loaded_qtxs", "name"), "www");
}

// The creation lock's key computed here from zlib's CRC-32.
int64_t AgentsWriteCreateKey(const std::string& text) {
  // An independent calculation, so that a changed lock base or hash in the code under test is
  // noticed.
  const uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(text.data()), text.size());
  // The product is taken in 64 bits, where a 32-bit CRC times this factor cannot overflow, and
  // then cut to its low 32 bits. A CRC of 3 gives 4459092465, which is cut to 164125169, and the
  // key is 165225369. Adding the base can pass 32 bits, hence int64_t.
  return 1100200 + static_cast<int64_t>((static_cast<uint64_t>(crc) * 1486364155ULL) % (1ULL << 32));
}

TEST_F(AgentsWriteTest, CreateIfNotExistsCreatesOnceUnderTheLock) {
  ds::Agent a;
  a.Name = "web1";
  a.PrivateTokenID = 12;
  a.QuellorVersion = "7.3.0";

  // Outside a transaction the lock would protect nothing: refused.
  counter_.statements = 0;
  auto outside = Repo().CreateIfNotExists(a);
  EXPECT_EQ(outside.err().text(), "agent creation must run inside a transaction");
  EXPECT_EQ(outside.partial(), a);
  EXPECT_EQ(counter_.statements, 0);

  // An existing agent is found.
  auto create = [&](DBL& d, int64_t& id) {
    return d.Tx.Run([&](DBL& tx) -> Outcome {
      auto r = tx.Agents.CreateIfNotExists(a);
      id = r.partial().ID;
      return {r.ok() ? 0 : 500, nullptr, r.err()};
    });
  };
  int64_t id = 0;
  const Outcome existing = create(d_, id);
  ASSERT_FALSE(existing.err) << existing.err.text();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(Value("SELECT count(*) FROM agents"), "1");

  // Two creators at once of a new one: the second waits for the first's
  // lock, then finds its row.
  Exec("TRUNCATE agents");
  // The locked text is the agent's name and private token id joined by a dash, so creators of
  // other pairs normally use another key.
  const std::string key = std::to_string(AgentsWriteCreateKey("web1-12"));
  ASSERT_EQ(key, std::to_string(LockAgentCreate + GenerateAdvisoryLockID("web1-12")));
  auto locks = [&](bool granted) {
    // PostgreSQL shows a 64-bit advisory key as two halves, the high one in classid and the low
    // one in objid, so they are put together again. pg_locks covers the whole server, hence the
    // filter on the current database.
    return Value(fmt::format("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                             "WHERE d.datname = current_database() AND l.locktype = 'advisory' AND l.granted = {} "
                             "AND ((l.classid::bigint << 32) | l.objid::bigint) = {}",
                             granted, key));
  };
  // Polls, since a lock is taken or waited for at no fixed moment. The deadline of 60 seconds
  // turns a lock that never shows up into a failed check instead of a hang.
  auto eventually = [&](bool granted) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (locks(granted) != "1" && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return locks(granted) == "1";
  };

  // The two promises fix the order: created says that the first creator has its row but has not
  // committed, and release keeps its transaction, and with it the lock, open until the second is
  // seen waiting.
  std::promise<void> created, release;
  int64_t firstID = 0, secondID = 0;
  std::thread first([&] {
    const Outcome o = d_.Tx.Run([&](DBL& tx) -> Outcome {
      auto r = tx.Agents.CreateIfNotExists(a);
      firstID = r.partial().ID;
      created.set_value();
      release.get_future().wait();
      return {r.ok() ? 0 : 500, nullptr, r.err()};
    });
    EXPECT_FALSE(o.err) << o.err.text();
  });
  created.get_future().wait();
  EXPECT_TRUE(eventually(true)) << "the first holds key " << key;
  // The async policy is needed. A deferred task would start only at get(), and the wait for its
  // ungranted lock would run into the deadline.
  auto second = std::async(std::launch::async, [&] { return create(d_, secondID); });
  EXPECT_TRUE(eventually(false)) << "the second waits on key " << key;
  // Released only after the second was looked for among the waiters. Earlier, the first could
  // commit before the second asked for the lock, and the test would pass without any contention.
  release.set_value();
  first.join();
  const Outcome o = second.get();
  EXPECT_FALSE(o.err) << o.err.text();
  EXPECT_GT(firstID, 0);
  EXPECT_EQ(secondID, firstID);
  EXPECT_EQ(Value("SELECT count(*) FROM agents WHERE name = 'web1' AND private_token_id = 12"), "1");
  // A second insert would have added its own ownership row, so one row means the later creator
  // only found the agent.
  EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE resource_type = 'agent'"), "1");
  EXPECT_EQ(locks(true), "0") << "the lock ends with the transactions";
}

TEST_F(AgentsWriteTest, DeleteRemovesLoadedConfigurationsAndOwnOldTokens) {
  // Agent 2 and the 'router' token of the name web1 are there to show a delete that reaches too
  // far. Both agents also share private token 12, so matching by token alone would not tell them
  // apart.
  Exec("INSERT INTO agents (id, name, private_token_id) VALUES (2, 'web2', 12);"
       "INSERT INTO loaded_qtxs (agent_id, name) VALUES (1, 'www'), (2, 'www');"
       "INSERT INTO old_tokens (name, private_token, token_origin) VALUES ('web1', 'd1', 'agent'), "
       "  ('web1', 'd2', 'router'), ('web2', 'd3', 'agent');"
       "INSERT INTO quellor_stat (id, name, agent_id, qtx_group_id) VALUES (1, 's', 1, 0), (2, 's', 2, 0);");
  AgentsWriteStore().WriteAgentHB("web1", 12, 5, ds::NodeState::Running, helpers::Now(), 1);
  // Only the id is given. Delete reads the name and the token id itself, and needs both to find
  // the heartbeat.
  ds::Agent byID;
  byID.ID = 1;

  // One batch: a failing last statement leaves every other one undone, and
  // the heartbeat and statistics alone.
  pool_->hook.rewrite = [](std::string_view sql) -> std::optional<std::string> {
    // Points the batch's last statement at a table that does not exist, so the database itself
    // refuses it after the others have run. It keeps $1 so that the bound argument still fits.
    if (sql.starts_with("DELETE FROM loaded_qtxs")) return "DELETE FROM loaded_qtxs_gone WHERE agent_id = $1;";
    return std::nullopt;
  };
  EXPECT_NE(Repo().Delete(byID).text().find("loaded_qtxs_gone"), std::string::npos);
  EXPECT_EQ(Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM agents"), "1,2");
  EXPECT_EQ(Value("SELECT count(*) FROM old_tokens"), "3");
  EXPECT_TRUE(AgentsWriteStore().ReadAgentHB("web1", 12).Last.has_value());
  EXPECT_EQ(Value("SELECT count(*) FROM quellor_stat"), "2");

  // Recording takes the place of the failing rewrite, so this second delete goes through.
  std::vector<std::string>& sent = RecordStatements();
  ASSERT_FALSE(Repo().Delete(byID));
  // The order matters at the start: the old tokens are found by joining agents on the name, so
  // they must go before the agent row does. Once that row is gone the join would match nothing and
  // the tokens would stay.
  const std::vector<std::string> batch = {
      "DELETE FROM old_tokens o USING agents a WHERE o.name = a.name AND o.token_origin = $1 AND a.id = $2;",
      "DELETE FROM agents WHERE id = $1;",
      "DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;",
      "DELETE FROM agent_tags WHERE agent_id = $1;",
      "DELETE FROM agent_static_tags WHERE agent_id = $1;",
      "DELETE FROM deployment_histories WHERE agent_id = $1;",
      "DELETE FROM certificates_resources WHERE resource_type = $1 AND resource_id = $2;",
      "DELETE FROM configs WHERE id = $1 AND type = $2;",
      "DELETE FROM loaded_qtxs WHERE agent_id = $1;",
  };
  // Guards the indexing below: the lookup, the nine statements of the batch and at least one more
  // must have been sent.
  ASSERT_GT(sent.size(), batch.size() + 1);
  EXPECT_TRUE(sent[0].starts_with("SELECT name, private_token_id FROM agents")) << sent[0];
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.begin() + 1 + batch.size()), batch);
  EXPECT_NE(sent[batch.size() + 1].find("pg_advisory_xact_lock"), std::string::npos) << "statistics after";

  EXPECT_EQ(Value("SELECT string_agg(concat_ws(':', agent_id, name), ',') FROM loaded_qtxs"), "2:www");
  EXPECT_EQ(Value("SELECT string_agg(concat_ws(':', name, token_origin), ',' ORDER BY id) FROM old_tokens"),
            "web1:router,web2:agent");
  EXPECT_FALSE(AgentsWriteStore().ReadAgentHB("web1", 12).Last.has_value());
  EXPECT_EQ(Value("SELECT string_agg(id::text, ',') FROM quellor_stat"), "2");
}

TEST_F(AgentsWriteTest, ReplacedTokens) {
  testing::DebugLog logged;
  const std::string text(kAgentsWriteToken12);
  // Hashed by PostgreSQL and not by the code under test. The 32 bytes of SHA-256 make 64 hex
  // digits.
  const std::string digest = Value(fmt::format("SELECT encode(sha256('{}'::bytea), 'hex')", text));
  ASSERT_EQ(digest.size(), 64u);
  // A row of the same name and digest but of another origin, which must neither block the agent's
  // row nor be counted as one.
  Exec(fmt::format("INSERT INTO old_tokens (name, private_token, token_origin) VALUES ('web1', '{}', 'router')",
                   digest));

  // The token goes in as plain text and is stored as its digest. The second call succeeds and adds
  // nothing, so one agent row stands beside the router's.
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(Repo().InsertToOldPrivToken("web1", text));
  EXPECT_EQ(Value("SELECT string_agg(concat_ws(':', name, private_token, token_origin, created_at IS NOT NULL), "
                  "',' ORDER BY token_origin) FROM old_tokens"),
            fmt::format("web1:{0}:agent:t,web1:{0}:router:t", digest));

  const struct {
    std::string name;
    int64_t token;
    bool want;
  } cases[] = {
      {"web1", 12, true},
      {"web2", 12, false},
      {"web1", 13, false},  // another token's text
      {"web1", 99, false},  // no token row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + std::to_string(c.token));
    // The lookup takes the token's id, so it depends on that token's current text. For id 99,
    // which has no row, the answer is a plain false and not an error.
    auto found = Repo().HasNameOldPrivToken(c.name, c.token);
    ASSERT_TRUE(found.ok()) << found.err().text();
    EXPECT_EQ(*found, c.want);
    EXPECT_TRUE(logged.Debugged(fmt::format("searching for old agent token, name: {} , PT ID: {}", c.name, c.token)));
  }
  // Two rows match web1 and the digest, yet the count is 1: the router's row is left out.
  EXPECT_TRUE(logged.Debugged("number of old agent tokens found: 1"));
  EXPECT_TRUE(logged.Debugged("number of old agent tokens found: 0"));

  // Rows 1 and 2 are one second past 24 hours and go, whichever their origin. Rows 3 and 4 are an
  // hour short of it, which leaves room for a slow run.
  Exec("TRUNCATE old_tokens;"
       "INSERT INTO old_tokens (id, name, private_token, token_origin, created_at) VALUES "
       "  (1, 'web1', 'd', 'agent', now() - interval '24 hours 1 second'), "
       "  (2, 'web2', 'd', 'router', now() - interval '24 hours 1 second'), "
       "  (3, 'web3', 'd', 'agent', now() - interval '23 hours'), "
       "  (4, 'web4', 'd', 'router', now() - interval '23 hours');");
  ASSERT_FALSE(Repo().CleanOldPrivToken());
  EXPECT_EQ(Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM old_tokens"), "3,4");
  EXPECT_TRUE(logged.Debugged("cleaning old_tokens"));

  // Goes over everything logged since the start of the test, inserts and lookups included, as each
  // of them handles the token's plain text.
  for (const auto& [level, line] : logged.Lines())
    EXPECT_EQ(line.find(text), std::string::npos) << "a token text logged: " << line;
}

}  // namespace
}  // namespace tulmar::dbl
