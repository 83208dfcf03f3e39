// The agents and routers repositories on the migrated schema: state reads,
// heartbeat data merged from the heartbeat store the handle was given,
// column updates and the delete of a component with everything that hangs
// off it; and the group state update of an agent.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbl/agents.h"
#include "dbl/config.h"
#include "dbl/dbl.h"
#include "dbl/qg_states.h"
#include "dbl/routers.h"
#include "dbl/shared_tokens.h"
#include "dbl/stmtgen.h"
#include "dbl_test_util.h"
#include "dbm/memdb.h"
#include "helpers/time.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Time;

// The store the tests hand to their handles: one of their own, not the
// process-wide one, so a repository reaching any other store shows.
dbm::MemoryDB& Store() {
  static dbm::MemoryDB store;
  return store;
}

using testing::StatementCounter;

class RepoFixture : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 2, &counter_));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false, &Store()));
  }
  void Exec(const std::string& sql) {
    auto r = testsupport::QueryValue(Conninfo(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err().text();
  }
  std::string Value(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.value();
  }

  std::shared_ptr<Pool> pool_;
  StatementCounter counter_;
  DBL d_;
};

// Installs a fake process clock for its lifetime.
class FakeClockScope {
 public:
  explicit FakeClockScope(Time t) : clock_(t) { helpers::SetClockForTesting(&clock_); }
  ~FakeClockScope() { helpers::SetClockForTesting(nullptr); }

 private:
  helpers::FakeClock clock_;
};

// What differs between agents and routers, for one set of typed tests.
struct AgentKind {
  using Record = ds::Agent;
  static constexpr std::string_view kType = "agent", kOther = "router";
  // The table of the component's deployment rows, and its insert.
  static constexpr std::string_view kDeployTable = "deployment_histories";
  static constexpr std::string_view kDeploySQL = "INSERT INTO deployment_histories (agent_id, qtx_group_id) VALUES";
  static agents& Repo(DBL& d) { return d.Agents; }
  static std::string& Version(Record& r) { return r.AgentVersion; }
  static const std::optional<Time>& LastHB(const Record& r) { return r.LastHB; }
  static void WriteHB(std::string_view name, int64_t token, ds::NodeState s, Time last) {
    Store().WriteAgentHB(name, token, 77, s, last, 9.5);
  }
  static std::optional<Time> StoredLast(std::string_view name, int64_t token) {
    return Store().ReadAgentHB(name, token).Last;
  }
  static void ClearStore() { (void)Store().KeepOnlyAgents({}); }
  static void ExpectMerged(const Record& r) {
    EXPECT_EQ(r.UptimeSeconds, 77);
    EXPECT_EQ(r.Mbps, 9.5);
  }
  // Marking down, as the liveness pass does.
  static std::vector<std::string> DownFields() { return {"State", "QuellorState", "LastStateChange"}; }
  static void SetDown(Record& r) { r.QuellorState = "unknown"; }
  static constexpr std::string_view kDownCheck = "quellor_state = 'unknown'";
};

struct RouterKind {
  using Record = ds::Router;
  static constexpr std::string_view kType = "router", kOther = "agent";
  static constexpr std::string_view kDeployTable = "router_states";
  static constexpr std::string_view kDeploySQL = "INSERT INTO router_states (router_id, qtx_group_id) VALUES";
  static routers& Repo(DBL& d) { return d.Routers; }
  static std::string& Version(Record& r) { return r.RouterVersion; }
  static const std::optional<Time>& LastHB(const Record& r) { return r.LastHb; }
  static void WriteHB(std::string_view name, int64_t token, ds::NodeState s, Time last) {
    Store().WriteRouterHB(name, token, 77, s, last);
  }
  static std::optional<Time> StoredLast(std::string_view name, int64_t token) {
    return Store().ReadRouterHB(name, token).Last;
  }
  static void ClearStore() { (void)Store().KeepOnlyRouters({}); }
  static void ExpectMerged(const Record& r) { EXPECT_EQ(r.UptimeSeconds, 77); }
  static std::vector<std::string> DownFields() { return {"State", "LastStateChange"}; }
  static void SetDown(Record&) {}
  static constexpr std::string_view kDownCheck = "true";
};

template <class K>
class ComponentReposTest : public RepoFixture {
 protected:
  // Components 1 edge-1/12 Running, 2 edge-2/12 Down, 3 edge-1/13 Down,
  // 4 keep-me/12 Running. Components 2 and 4 have a row in every linked
  // table, and the other component type has rows for its own id 2 there.
  void SetUp() override {
    RepoFixture::SetUp();
    K::ClearStore();
    const std::string t(K::kType), o(K::kOther);
    Exec(fmt::format(
        "TRUNCATE {0}s, old_tokens, ownerships, {0}_tags, {0}_static_tags, certificates_resources, configs, {3}, "
        "quellor_stat, quellor_stat_values_1m;"
        "INSERT INTO {0}s (id, name, private_token_id, state, {0}_version) VALUES "
        "  (1, 'edge-1', 12, 1, 'v1'), (2, 'edge-2', 12, 3, 'v2'), (3, 'edge-1', 13, 3, 'v3'), "
        "  (4, 'keep-me', 12, 1, 'v4');"
        "INSERT INTO old_tokens (name, private_token, token_origin) VALUES "
        "  ('edge-2', 'old', '{0}'), ('keep-me', 'old', '{0}'), ('edge-2', 'old', '{1}');"
        "INSERT INTO ownerships (resource_type, resource_id) VALUES ('{0}', 2), ('{0}', 4), ('{1}', 2);"
        "INSERT INTO {0}_tags VALUES (2, 1), (4, 1);"
        "INSERT INTO {0}_static_tags VALUES (2, 1), (4, 1);"
        "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES "
        "  (1, 2, '{0}'), (1, 4, '{0}'), (1, 2, '{1}');"
        "INSERT INTO configs (id, type, flag) VALUES (2, '{0}', 'f'), (4, '{0}', 'f'), (2, '{1}', 'f');"
        "{2} (2, 7), (4, 7);"
        // Series 3 belongs to a group: it outlives the component.
        "INSERT INTO quellor_stat (id, name, {0}_id, qtx_group_id) VALUES (1, 's', 2, 0), (2, 's', 4, 0), "
        "  (3, 's', 2, 7);"
        "INSERT INTO quellor_stat_values_1m (quellor_stat_id, sum) VALUES (1, 1), (2, 1), (3, 1);",
        t, o, K::kDeploySQL, K::kDeployTable));
  }

  // Each linked table as "<type><id>" (or the id alone) of its rows.
  std::vector<std::string> Linked() {
    const std::string t(K::kType);
    const std::string id = t + "_id";
    return {
        Value(fmt::format("SELECT string_agg(id::text, ',' ORDER BY id) FROM {}s", t)),
        Value("SELECT string_agg(name || ':' || token_origin, ',' ORDER BY id) FROM old_tokens"),
        Value("SELECT string_agg(resource_type || resource_id, ',' ORDER BY id) FROM ownerships"),
        Value(fmt::format("SELECT string_agg({}::text, ',' ORDER BY 1) FROM {}_tags", id, t)),
        Value(fmt::format("SELECT string_agg({}::text, ',' ORDER BY 1) FROM {}_static_tags", id, t)),
        Value("SELECT string_agg(resource_type || resource_id, ',' ORDER BY resource_id) FROM certificates_resources"),
        Value("SELECT string_agg(type || id, ',' ORDER BY id) FROM configs"),
        Value(fmt::format("SELECT string_agg({}::text, ',' ORDER BY 1) FROM {}", id, K::kDeployTable)),
        Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM quellor_stat"),
        Value("SELECT string_agg(quellor_stat_id::text, ',' ORDER BY 1) FROM quellor_stat_values_1m"),
    };
  }
};

using Kinds = ::testing::Types<AgentKind, RouterKind>;
class KindNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::string(T::kType);
  }
};
TYPED_TEST_SUITE(ComponentReposTest, Kinds, KindNames);

TYPED_TEST(ComponentReposTest, StateReads) {
  using K = TypeParam;
  auto& repo = K::Repo(this->d_);

  auto all = repo.GetAllStates();
  ASSERT_TRUE(all.ok()) << all.err().text();
  std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[2].Name, "edge-1");
  EXPECT_EQ((*all)[2].PrivateTokenID, 13);
  EXPECT_EQ((*all)[2].State, ds::NodeState::Down);
  EXPECT_EQ(K::Version((*all)[2]), "") << "only the four identity columns are read";

  const struct {
    std::string name;
    int64_t token;
    int64_t id;  // 0: no row
    std::string version;
    ds::NodeState state;
  } cases[] = {
      {"edge-1", 12, 1, "v1", ds::NodeState::Running},
      {"edge-1", 13, 3, "v3", ds::NodeState::Down},
      {"edge-1", 14, 0, "", {}},
      {"nobody", 12, 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + std::to_string(c.token));
    typename K::Record into;
    into.Name = "untouched";
    helpers::Error err = repo.GetStateByNamePrivToken(c.name, c.token, into);
    if (c.id == 0) {
      EXPECT_TRUE(err.Is(ErrNoRows)) << err.text();
      EXPECT_EQ(into.ID, 0);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(into.ID, c.id);
    EXPECT_EQ(K::Version(into), c.version);
    EXPECT_EQ(into.State, c.state);
    EXPECT_EQ(into.Name, "untouched");
  }
}

TYPED_TEST(ComponentReposTest, HeartbeatDataMerged) {
  using K = TypeParam;
  auto& repo = K::Repo(this->d_);
  // The heartbeats and the timeout check read one clock that stands still:
  // seconds passing on a loaded machine never age row 2 past the timeout.
  FakeClockScope clock(*Time::ParseRFC3339("2024-03-05T14:07:09Z"));
  const Time now = helpers::Now();
  // Row 2 is Down in the table but reports again; row 1 is Running in the
  // table but its heartbeat is older than the timeout; rows 3 and 4 have no
  // entry and keep their stored state.
  K::WriteHB("edge-2", 12, ds::NodeState::Running, now);
  K::WriteHB("edge-1", 12, ds::NodeState::Running, now.Add(-3600 * helpers::Duration::kSecond));

  auto down = repo.GetAllDown();
  ASSERT_TRUE(down.ok()) << down.err().text();
  std::sort(down->begin(), down->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  ASSERT_EQ(down->size(), 2u);
  EXPECT_EQ((*down)[0].ID, 2);
  EXPECT_EQ((*down)[0].State, ds::NodeState::Running);
  EXPECT_EQ(K::LastHB((*down)[0]), now);
  K::ExpectMerged((*down)[0]);
  EXPECT_EQ((*down)[1].ID, 3);
  EXPECT_EQ((*down)[1].State, ds::NodeState::Down);
  EXPECT_FALSE(K::LastHB((*down)[1]).has_value());

  auto all = repo.GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  std::vector<int64_t> ids;
  std::vector<ds::NodeState> states;
  for (const auto& r : *all) {
    ids.push_back(r.ID);
    states.push_back(r.State);
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(states, (std::vector<ds::NodeState>{ds::NodeState::Down, ds::NodeState::Running, ds::NodeState::Down,
                                                ds::NodeState::Running}));
  EXPECT_EQ(K::Version((*all)[3]), "v4");

  // A handle bound to a transaction reads the same store.
  std::vector<ds::NodeState> inTx;
  const Outcome o = this->d_.Tx.Run([&](DBL& tx) -> Outcome {
    auto rows = K::Repo(tx).GetAll();
    if (!rows.ok()) return {500, nullptr, rows.err()};
    for (const auto& r : *rows) inTx.push_back(r.State);
    return {};
  });
  ASSERT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(inTx, states);

  // A handle made without a store merges nothing: the stored states stand.
  DBL bare;
  ASSERT_FALSE(bare.InitFromDB(this->pool_, "", false));
  auto stored = K::Repo(bare).GetAll();
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  ASSERT_EQ(stored->size(), 4u);
  EXPECT_EQ((*stored)[0].State, ds::NodeState::Running);
  EXPECT_EQ((*stored)[1].State, ds::NodeState::Down);
  EXPECT_FALSE(K::LastHB((*stored)[1]).has_value());
}

TYPED_TEST(ComponentReposTest, UpdateColumns) {
  using K = TypeParam;
  auto& repo = K::Repo(this->d_);
  typename K::Record r;
  r.ID = 1;
  r.State = ds::NodeState::Down;
  r.LastStateChange = Time::ParseRFC3339("2024-05-06T07:08:09Z");
  K::Version(r) = "not listed";
  K::SetDown(r);
  const std::string table = std::string(K::kType) + "s";

  this->counter_.statements = 0;
  auto noID = repo.UpdateColumns(typename K::Record{}, K::DownFields());
  EXPECT_TRUE(noID.err().Is(ErrMissingPrimaryKey)) << noID.err().text();
  auto none = repo.UpdateColumns(r, {});
  ASSERT_TRUE(none.ok()) << none.err().text();
  EXPECT_EQ(*none, 0);
  auto unknown = repo.UpdateColumns(r, {"State", "Nope"});
  EXPECT_TRUE(unknown.err().Is(ErrStructFieldNotFound)) << unknown.err().text();
  EXPECT_EQ(this->counter_.statements, 0) << "none of these runs a statement";

  auto n = repo.UpdateColumns(r, K::DownFields());
  ASSERT_TRUE(n.ok()) << n.err().text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(this->Value(fmt::format("SELECT state = 3 AND last_state_change = '2024-05-06T07:08:09Z' AND {} "
                                    "AND {}_version = 'v1' AND updated_at IS NOT NULL FROM {} WHERE id = 1",
                                    K::kDownCheck, K::kType, table)),
            "t");
  EXPECT_EQ(this->Value(fmt::format("SELECT count(*) FROM {} WHERE updated_at IS NOT NULL", table)), "1");

  r.ID = 99;
  auto gone = repo.UpdateColumns(r, K::DownFields());
  ASSERT_TRUE(gone.ok()) << gone.err().text();
  EXPECT_EQ(*gone, 0);
}

TYPED_TEST(ComponentReposTest, DeleteRemovesTheComponentAndWhatHangsOffIt) {
  using K = TypeParam;
  auto& repo = K::Repo(this->d_);
  const std::string t(K::kType), o(K::kOther);
  const Time now = helpers::Now();
  for (const auto& [name, token] : std::vector<std::pair<std::string, int64_t>>{
           {"edge-2", 12}, {"keep-me", 12}, {"edge-1", 12}, {"edge-1", 13}})
    K::WriteHB(name, token, ds::NodeState::Running, now);

  this->counter_.statements = 0;
  EXPECT_TRUE(repo.Delete(typename K::Record{}).Is(ErrMissingPrimaryKey));
  EXPECT_EQ(this->counter_.statements, 0);

  typename K::Record known;
  known.ID = 2;
  known.Name = "edge-2";
  known.PrivateTokenID = 12;
  ASSERT_FALSE(repo.Delete(known));
  EXPECT_EQ(this->Linked(), (std::vector<std::string>{
                                "1,3,4", "keep-me:" + t + ",edge-2:" + o, t + "4," + o + "2", "4", "4",
                                o + "2," + t + "4", o + "2," + t + "4", "4", "2,3", "2,3"}));
  EXPECT_FALSE(K::StoredLast("edge-2", 12).has_value());
  EXPECT_TRUE(K::StoredLast("keep-me", 12).has_value());

  // Only the id given: the name and token are read from the row, so the
  // entry of edge-1 under token 13 goes and the one under token 12 stays.
  typename K::Record byID;
  byID.ID = 3;
  ASSERT_FALSE(repo.Delete(byID));
  EXPECT_EQ(this->Value(fmt::format("SELECT string_agg(id::text, ',' ORDER BY id) FROM {}s", t)), "1,4");
  EXPECT_FALSE(K::StoredLast("edge-1", 13).has_value());
  EXPECT_TRUE(K::StoredLast("edge-1", 12).has_value());

  // A row already gone is no error.
  byID.ID = 99;
  EXPECT_FALSE(repo.Delete(byID));
}

// The organisation scopes of the lists: organisation 10 owns private tokens
// 1 to 20, their shared tokens 1 to 200 and 400 rows of other kinds;
// organisation 20 owns private tokens 30 and 31 and the shared tokens 201 to
// 220 of token 30, attached to 10, and 221 to 260 of token 31, attached to
// nobody. Components 1 to 400 use tokens 1 to 20, 401 to 420 the system
// token, 421 to 440 token 30 and 441 to 480 token 31; each agent and router
// has a configuration row.
constexpr std::string_view kScopeSeed = R"sql(
TRUNCATE agents, routers, private_tokens, ownerships, shared_tokens, sharedtoken_orgs;
INSERT INTO private_tokens (id, name) SELECT n, 'pt-' || n FROM generate_series(1, 20) n;
INSERT INTO private_tokens (id, name) VALUES (30, 'pt-30'), (31, 'pt-31');
INSERT INTO ownerships (resource_type, resource_id, org_id)
  SELECT 'privatetoken', n, 10 FROM generate_series(1, 20) n
  UNION ALL SELECT 'sharedtoken', n, 10 FROM generate_series(1, 200) n
  UNION ALL SELECT 'tag', n, 10 FROM generate_series(1, 400) n
  UNION ALL SELECT 'privatetoken', n, 20 FROM (VALUES (30), (31)) AS t(n)
  UNION ALL SELECT 'sharedtoken', n, 20 FROM generate_series(201, 260) n;
INSERT INTO shared_tokens (id, name, token, private_token_id, owner_org_id)
  SELECT n, 'st-' || n, 'st-text-' || n, CASE WHEN n <= 200 THEN 1 + n % 20 WHEN n <= 220 THEN 30 ELSE 31 END,
    CASE WHEN n <= 200 THEN 10 ELSE 20 END
  FROM generate_series(1, 260) n;
INSERT INTO sharedtoken_orgs (shared_token_id, org_id) SELECT n, 10 FROM generate_series(201, 220) n;
INSERT INTO agents (id, name, private_token_id) SELECT n, 'c-' || n,
  CASE WHEN n <= 400 THEN 1 + n % 20 WHEN n <= 420 THEN 0 WHEN n <= 440 THEN 30 ELSE 31 END
  FROM generate_series(1, 480) n;
INSERT INTO routers (id, name, private_token_id) SELECT id, name, private_token_id FROM agents;
TRUNCATE configs;
INSERT INTO configs (id, type, flag, name, value, created_at, updated_at)
  SELECT id, t, 'log-level', name, 'info', NOW(), NOW() FROM agents, (VALUES ('agent'), ('router')) AS k(t);
ANALYZE agents, routers, private_tokens, ownerships, shared_tokens, sharedtoken_orgs, configs;
)sql";

class ScopeTest : public RepoFixture {
 protected:
  void SetUp() override {
    RepoFixture::SetUp();
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 2, &log_));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false, &Store()));
    Exec(std::string(kScopeSeed));
  }
  testing::StatementLog log_;
};

// The scoped lists give an organisation the rows of its own tokens, the
// system token's and those shared with it (configurations: of its own
// tokens only), each once, and their plans cost
// about the rows there are, never those rows times the organisation's
// ownership rows (480 x 620 here) or its tokens.
TEST_F(ScopeTest, ListsReturnTheScopedRowsAtTheCostOfTheRows) {
  auto ids = [](auto page) {
    std::vector<int64_t> out;
    EXPECT_TRUE(page.ok()) << page.err().text();
    if (page.ok())
      for (const auto& r : *page->Items) out.push_back(r.ID);
    std::sort(out.begin(), out.end());
    return std::make_pair(out, page.ok() ? page->Total : -1);
  };
  std::vector<int64_t> components(440), tokens(220), configs;
  for (int64_t i = 0; i < 440; ++i) components[i] = i + 1;
  for (int64_t i = 0; i < 220; ++i) tokens[i] = i + 1;
  // Configurations only of the components of the organisation's own
  // tokens, an agent's and a router's by id.
  for (int64_t id = 1; id <= 400; ++id) configs.insert(configs.end(), {id, id});
  struct Case {
    std::string name;
    std::function<std::pair<std::vector<int64_t>, int64_t>(Query)> read;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"agents", [&](Query q) { return ids(d_.Agents.GetByQuery(10, std::move(q))); }, components},
      {"routers", [&](Query q) { return ids(d_.Routers.GetByQuery(10, std::move(q))); }, components},
      {"shared tokens", [&](Query q) { return ids(d_.SharedTokens.GetByQuery(10, std::move(q))); }, tokens},
      {"configurations", [&](Query q) { return ids(d_.Configs.GetByQuery(10, std::move(q))); }, configs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(NewQuery()), std::make_pair(c.want, static_cast<int64_t>(c.want.size())));
    Query page = NewQuery();
    page.Limit(10);
    std::pair<std::vector<int64_t>, int64_t> got;
    const std::vector<testing::SentStatement> sent = log_.During([&] { got = c.read(page); });
    EXPECT_EQ(got.first.size(), 10u);
    EXPECT_EQ(got.second, static_cast<int64_t>(c.want.size()));
    ASSERT_EQ(sent.size(), 1u);
    const int64_t rows = testing::PlanRows(*pool_, sent[0]);
    EXPECT_GE(rows, 0);
    EXPECT_LE(rows, 2000) << sent[0].sql;
  }
}

class QGStatesTest : public RepoFixture {};

TEST_F(QGStatesTest, UpdateAgentStateTouchesOnlyThatAgent) {
  Exec("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, deployed_at, error) VALUES "
       "(1, 5, true, now(), ''), (2, 5, true, now(), ''), (1, 6, true, now(), '')");
  const std::string agent5 =
      "SELECT string_agg(format('%s:%s:%s:%s:%s', qtx_group_id, deployed, error, deployed_at IS NULL, "
      "last_failed IS NULL), ',' ORDER BY qtx_group_id) FROM qg_states WHERE agent_id = ";

  ASSERT_FALSE(d_.QGStates.UpdateAgentState(false, 5, "Agent Down"));
  EXPECT_EQ(Value(agent5 + "5"), "1:f:Agent Down:t:f,2:f:Agent Down:t:f");
  EXPECT_EQ(Value(agent5 + "6"), "1:t::f:t");

  ASSERT_FALSE(d_.QGStates.UpdateAgentState(true, 5, ""));
  EXPECT_EQ(Value(agent5 + "5"), "1:t::f:t,2:t::f:t");
}

}  // namespace
}  // namespace tulmar::dbl
