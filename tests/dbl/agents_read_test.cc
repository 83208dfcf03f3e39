// The full reads of the agents repository on the migrated schema: the
// configuration fold, organisation scope, the counted list, certificates
// with their location details (secure and insecure), the heartbeat overlay,
// the invalidation targets and the narrow reads.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dbl/agents.h"
#include "dbl/config_fold.h"
#include "dbl/dbl.h"
#include "dbl/rows.h"
#include "dbl/sqlquery.h"
#include "dbl_test_util.h"
#include "dbm/memdb.h"
#include "helpers/time.h"
#include "log/log.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Duration;
using testing::ByID;
using testing::IDs;
using testing::Warnings;
using helpers::Time;

// The heartbeat store of these tests' handles.
dbm::MemoryDB& AgentsReadStore() {
  static dbm::MemoryDB store;
  return store;
}

class AgentsReadTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    log::SetHistoryBuffer(64, 400, log::kWarning);
    (void)AgentsReadStore().KeepOnlyAgents({});
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 2, &counter_));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false, &AgentsReadStore()));
    Exec(
        "TRUNCATE agents, tags, agent_tags, agent_static_tags, loaded_qtxs, configs, certificates_tls, "
        "certificates_resources, certificates_location_db, certificates_location_disk, "
        "certificates_location_db_acme, ownerships, private_tokens, shared_tokens, sharedtoken_orgs, "
        "deployment_histories, qg_states, qtx_groups, qtxgroup_domains, domains");
  }
  void TearDown() override { log::SetHistoryBuffer(0, 0, log::kQuiet); }

  void Exec(const std::string& sql) {
    auto r = testsupport::QueryValue(Conninfo(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err().text();
  }
  agents& Repo() { return d_.Agents; }


  std::shared_ptr<Pool> pool_;
  testing::StatementCounter counter_;
  DBL d_;
};

// Installs a clock the test controls for its lifetime.
class AgentsReadClock {
 public:
  explicit AgentsReadClock(Time t) : clock_(t) { helpers::SetClockForTesting(&clock_); }
  ~AgentsReadClock() { helpers::SetClockForTesting(nullptr); }

 private:
  helpers::FakeClock clock_;
};

// An agent with configs rows reads every flag it lacks at its default.
ds::AgentConfig AgentsReadFoldDefaults(int64_t id) {
  ds::AgentConfig c;
  c.AgentID = id;
  c.SecureCreateFSPerms = true;
  c.SecureCreateFSGroup = "quellor";
  return c;
}

TEST_F(AgentsReadTest, ConfigurationFold) {
  struct Case {
    int64_t id;
    std::string rows;  // "(flag, value)" pairs of configs rows
    ds::AgentConfig want;
    std::vector<std::string> badFlags;  // warned about
  };
  auto with = [](int64_t id, auto change) {
    ds::AgentConfig c = AgentsReadFoldDefaults(id);
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {1, "", ds::AgentConfig{}, {}},
      {2,
       "('base-url', 'https://edge-2.quellor.example')",
       with(2, [](ds::AgentConfig& c) { c.BaseURL = "https://edge-2.quellor.example"; }),
       {}},
      {3,
       "('utilization-probe-tls-verify', 'true')",
       with(3, [](ds::AgentConfig& c) { c.UtilizationProbeTLSVerify = true; }),
       {}},
      {4, "('utilization-probe-tls-verify', 'false')", AgentsReadFoldDefaults(4), {}},
      {5, "('util-nics', 'eth0,eth1')", with(5, [](ds::AgentConfig& c) { c.NICs = "eth0,eth1"; }), {}},
      {6,
       "('latitude', ' 52.52 '), ('longitude', '-1.5e1'), ('quellor-port', '8080'), ('max-mbps-hard', '10000'), "
       "('utilization-probe-timeout', '1m30s'), ('secure-create-fs-perms', 'off'), ('secure-create-fs-group', '')",
       with(6,
            [](ds::AgentConfig& c) {
              c.Latitude = 52.52;
              c.Longitude = -15;
              c.QuellorPort = 8080;
              c.MaxMbpsHard = 10000;
              c.UtilizationProbeTimeout = Duration{90 * Duration::kSecond};
              c.SecureCreateFSPerms = false;
              c.SecureCreateFSGroup = "";
            }),
       {}},
      // Values their cast refuses read as the field's zero value.
      {7,
       "('latitude', 'abc'), ('quellor-port', '2147483648'), ('utilization-probe-interval', 'soon'), "
       "('secure-create-fs-perms', 'maybe'), ('base-url', 'https://edge-7.quellor.example')",
       with(7,
            [](ds::AgentConfig& c) {
              c.SecureCreateFSPerms = false;
              c.BaseURL = "https://edge-7.quellor.example";
            }),
       {"latitude", "quellor-port", "utilization-probe-interval", "secure-create-fs-perms"}},
  };
  std::string seed;
  for (const Case& c : cases) {
    seed += fmt::format("INSERT INTO agents (id, name) VALUES ({0}, 'edge-{0}');", c.id);
    if (!c.rows.empty())
      seed += fmt::format(
          "INSERT INTO configs (id, type, flag, value) SELECT {}, 'agent', f, v FROM (VALUES {}) AS r(f, v);", c.id,
          c.rows);
  }
  // A row of another component type with the same id is not folded in.
  seed += "INSERT INTO configs (id, type, flag, value) VALUES (1, 'router', 'base-url', 'https://router-1');";
  Exec(seed);

  auto all = Repo().GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  auto got = ByID(*all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(got[c.id].Config, c.want);
  }

  std::vector<std::string> warned = Warnings();
  ASSERT_EQ(warned.size(), cases.back().badFlags.size());
  for (size_t i = 0; i < warned.size(); ++i) {
    EXPECT_NE(warned[i].find("agent 7"), std::string::npos) << warned[i];
    EXPECT_NE(warned[i].find(cases.back().badFlags[i]), std::string::npos) << warned[i];
    for (const char* value : {"abc", "2147483648", "soon", "maybe"})
      EXPECT_EQ(warned[i].find(value), std::string::npos) << "the value is never logged: " << warned[i];
  }

  // The single reads fold alike, and so does the read of rows with their
  // configuration, which joins the folds of all agents at once.
  auto one = Repo().GetByIDSecure(0, 6);
  ASSERT_TRUE(one.ok()) << one.err().text();
  EXPECT_EQ(one->Config, cases[5].want);
  auto rows = Repo().GetAllWithConfig();
  ASSERT_TRUE(rows.ok()) << rows.err().text();
  ASSERT_EQ(rows->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ((*rows)[i].ID, cases[i].id) << "id ascending";
    EXPECT_EQ((*rows)[i].Config, cases[i].want);
  }
}

// The fold converts texts by the database's own casts: each text is cast by
// the server too, and both must agree on whether it converts and to what.
TEST_F(AgentsReadTest, FoldCastsAgreeWithTheDatabase) {
  auto serverCast = [&](const std::string& text, const std::string& type) -> std::optional<std::string> {
    auto v = testsupport::QueryValue(Conninfo(), fmt::format("SELECT ($${}$$::{})::text", text, type));
    if (!v.ok()) return std::nullopt;
    return *v;
  };
  for (const char* text : {"t",     "TRUE", " yes ", "y",  "on", "of",    "off", "o", "1", "0",   "00",
                           "false", "fals", "f",     "no", "n",  "truex", "",    " ", "2", "ON\t"}) {
    SCOPED_TRACE(std::string("boolean '") + text + "'");
    bool v = false;
    const auto want = serverCast(text, "boolean");
    ASSERT_EQ(castBoolean(text, &v), want.has_value());
    if (want) {
      EXPECT_EQ(v ? "true" : "false", *want);
    }
  }
  for (const char* text : {"0", " 8080 ", "+7", "-7", "2147483647", "2147483648", "-2147483648", "-2147483649", "1.0",
                           "1e3", "", "-", "+-1", "0x10", "99999999999999999999", " - 1"}) {
    SCOPED_TRACE(std::string("int '") + text + "'");
    int64_t v = 0;
    const auto want = serverCast(text, "int");
    ASSERT_EQ(castInt(text, &v), want.has_value());
    if (want) {
      EXPECT_EQ(std::to_string(v), *want);
    }
  }
  for (const char* text : {"0.0", " 52.52 ", "-1.5e1", "+.5", "5.", ".", "1e", "1e+3", "1E-3", "1e 3", "abc", "", "1,5",
                           "12abc", "000123.4500"}) {
    SCOPED_TRACE(std::string("numeric '") + text + "'");
    double v = 0;
    const auto want = serverCast(text, "numeric");
    ASSERT_EQ(castNumeric(text, &v), want.has_value());
    if (want) {
      EXPECT_EQ(v, std::stod(*want));
    }
  }
  // Accepted by the server, but no record holding them could be encoded.
  double v = 0;
  for (const char* text : {"NaN", "Infinity", "-inf", "1e400", "1e1001"}) EXPECT_FALSE(castNumeric(text, &v)) << text;
}

TEST_F(AgentsReadTest, OrganisationScope) {
  // Organisation 10 owns private token 1; 20 owns 2 and 3 and shares 2 with
  // 10 through shared token 5. Agent 2 uses the system token.
  Exec(
      "INSERT INTO private_tokens (id, name) VALUES (1, 'pt-a'), (2, 'pt-b'), (3, 'pt-b2');"
      "INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('privatetoken', 1, 10), "
      "  ('privatetoken', 2, 20), ('privatetoken', 3, 20), ('agent', 1, 10), ('tag', 9, 10);"
      "INSERT INTO shared_tokens (id, name, private_token_id, owner_org_id) VALUES (5, 'st', 2, 20);"
      "INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (5, 10), (5, 30);"
      "INSERT INTO agents (id, name, private_token_id) VALUES (1, 'own', 1), (2, 'system', 0), "
      "  (3, 'shared', 2), (4, 'unshared', 3);");
  const struct {
    int64_t org;
    std::vector<int64_t> sees;
  } cases[] = {{10, {1, 2, 3}}, {20, {2, 3, 4}}, {30, {2, 3}}, {0, {1, 2, 3, 4}}, {-1, {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.org);
    auto page = Repo().GetByQuery(c.org, NewQuery());
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(IDs(*page->Items), c.sees);
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.sees.size())) << "agents are counted once";
    for (int64_t id = 1; id <= 4; ++id) {
      auto one = Repo().GetByIDSecure(c.org, id);
      const bool visible = std::find(c.sees.begin(), c.sees.end(), id) != c.sees.end();
      if (visible) {
        EXPECT_TRUE(one.ok()) << id << ": " << one.err().text();
        EXPECT_EQ(one.partial().ID, id);
      } else {
        EXPECT_TRUE(one.err().Is(ErrNoRows)) << id << ": " << one.err().text();
      }
    }
  }

  auto own = Repo().GetPrivateForOrg(10);
  ASSERT_TRUE(own.ok()) << own.err().text();
  EXPECT_EQ(IDs(*own), (std::vector<int64_t>{1}));
  auto own20 = Repo().GetPrivateForOrg(20);
  ASSERT_TRUE(own20.ok()) << own20.err().text();
  EXPECT_EQ(IDs(*own20), (std::vector<int64_t>{3, 4}));
  auto noOrg = Repo().GetPrivateForOrg(0);
  EXPECT_FALSE(noOrg.ok()) << "the filter names a join only a positive organisation adds";
  EXPECT_FALSE(noOrg.err().Is(ErrNoRows)) << noOrg.err().text();

  auto byToken = Repo().GetByPrivateTokenID(2);
  ASSERT_TRUE(byToken.ok()) << byToken.err().text();
  EXPECT_EQ(IDs(*byToken), (std::vector<int64_t>{3}));
}

TEST_F(AgentsReadTest, CountedListPagesAndCountsAgents) {
  // Agents 1 to 25 are "edge-<n>", 26 to 30 "core-<n>"; 1 to 3 carry tags
  // blue and green.
  Exec(
      "INSERT INTO agents (id, name) SELECT n, 'edge-' || n FROM generate_series(1, 25) n;"
      "INSERT INTO agents (id, name) SELECT n, 'core-' || n FROM generate_series(26, 30) n;"
      "INSERT INTO tags (id, name) VALUES (1, 'blue'), (2, 'green');"
      "INSERT INTO agent_tags (agent_id, tag_id) SELECT a, t FROM generate_series(1, 3) a, (VALUES (1), (2)) AS x(t);");
  const struct {
    QueryParams params;
    size_t items;
    int64_t total;
  } cases[] = {
      {{{"take", "10"}, {"name", "edge-*"}}, 10, 25},
      {{{"take", "10,20"}, {"name", "edge-*"}}, 5, 25},
      {{{"name", "nobody"}}, 0, 0},
      {{{"tags.name", "blue,green"}}, 3, 3},
      {{{"tags.name[all]", "blue,green"}, {"sort", "id:desc"}}, 3, 3},
  };
  for (const auto& c : cases) {
    Query q = NewQuery();
    QueryParams params = c.params;
    ASSERT_FALSE(q.PopulateFromRequest(params, ds::Agent{}));
    counter_.statements = 0;
    auto page = Repo().GetByQuery(0, q);
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(counter_.statements, 1);
    EXPECT_EQ(page->Items->size(), c.items);
    EXPECT_EQ(page->Total, c.total);
    std::vector<int64_t> ids;
    for (const ds::Agent& a : *page->Items) ids.push_back(a.ID);
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size()) << "each agent once";
    if (c.params.count("tags.name") != 0) {
      EXPECT_EQ(IDs(*page->Items), (std::vector<int64_t>{1, 2, 3}));
      for (const ds::Agent& a : *page->Items) EXPECT_EQ(a.Tags->size(), 2u) << "all of an agent's tags";
    }
  }
}

// The row read selects exactly what the counted full read selects, in its
// order and with the same row fields and live state, for scoped and
// unscoped queries and for filters whose joins give several rows per agent;
// the read of every agent with its configuration keeps the full read's rows
// and configuration.
TEST_F(AgentsReadTest, RowsByQueryMatchTheFullRead) {
  AgentsReadClock clock(*Time::ParseRFC3339("2026-03-05T14:07:09Z"));
  // Organisation 10 owns private token 1; 20 owns 2 and shares it with 10.
  // Agents 1 to 3 carry tags blue and green; 1 has a certificate and
  // configs rows, 2 a fresh heartbeat of state Failing, 3 a stale one.
  Exec(
      "INSERT INTO private_tokens (id, name) VALUES (1, 'pt-a'), (2, 'pt-b');"
      "INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('privatetoken', 1, 10), "
      "  ('privatetoken', 2, 20);"
      "INSERT INTO shared_tokens (id, name, private_token_id, owner_org_id) VALUES (5, 'st', 2, 20);"
      "INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (5, 10);"
      "INSERT INTO agents (id, name, private_token_id, state, quellor_version, sha, stop_routing) VALUES "
      "  (1, 'edge-1', 1, 1, '7.2.1', 'a1b2', true), (2, 'edge-2', 2, 1, '', '', false), "
      "  (3, 'edge-3', 0, 2, '', '', false), (4, 'edge-4', 3, 1, '', '', false), (5, 'core-5', 1, 3, '', '', false);"
      "INSERT INTO tags (id, name) VALUES (1, 'blue'), (2, 'green');"
      "INSERT INTO agent_tags (agent_id, tag_id) SELECT a, t FROM generate_series(1, 3) a, (VALUES (1), (2)) AS x(t);"
      "INSERT INTO certificates_tls (id, name, sha, location_type) VALUES (1, 'db', 'sha-db', 1);"
      "INSERT INTO certificates_location_db VALUES (1, 'pem', 'key', true);"
      "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (1, 1, 'agent');"
      "INSERT INTO configs (id, type, flag, value) VALUES (1, 'agent', 'base-url', 'https://edge.example');");
  const Time now = helpers::Now();
  AgentsReadStore().WriteAgentHB("edge-2", 2, 12, ds::NodeState::Failing, now, 2.5);
  AgentsReadStore().WriteAgentHB("edge-3", 0, 13, ds::NodeState::Running, now.Add(-3600 * Duration::kSecond), 3.5);

  const struct {
    int64_t org;
    QueryParams params;
    std::vector<int64_t> ids;
  } cases[] = {
      {0, {}, {1, 2, 3, 4, 5}},
      {10, {}, {1, 2, 3, 5}},
      {20, {}, {2, 3}},
      {0, {{"tags.name", "blue,green"}, {"sort", "id:desc"}}, {3, 2, 1}},
      {10, {{"tags.name[all]", "blue,green"}, {"sort", "id:desc"}, {"take", "2,1"}}, {2, 1}},
      {0, {{"name", "edge-*"}, {"state", "1"}}, {1, 2, 4}},
      {0, {{"certificate.name", "db"}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.params) + " org " + std::to_string(c.org));
    Query q = NewQuery();
    QueryParams params = c.params;
    ASSERT_FALSE(q.PopulateFromRequest(params, ds::Agent{}));
    auto full = Repo().GetByQuery(c.org, q);
    ASSERT_TRUE(full.ok()) << full.err().text();
    counter_.statements = 0;
    auto rows = Repo().GetRowsByQuery(c.org, q);
    ASSERT_TRUE(rows.ok()) << rows.err().text();
    EXPECT_EQ(counter_.statements, 1);
    // Without a sort key no order is promised.
    const bool sorted = c.params.count("sort") != 0;
    std::vector<int64_t> ids;
    for (const ds::Agent& a : *rows) ids.push_back(a.ID);
    EXPECT_EQ(sorted ? ids : IDs(*rows), c.ids);
    ASSERT_EQ(rows->size(), full->Items->size());
    auto fullByID = ByID(*full->Items);
    for (size_t i = 0; i < rows->size(); ++i) {
      ds::Agent want = sorted ? (*full->Items)[i] : fullByID[(*rows)[i].ID];
      want.Tags = {};
      want.StaticTags = {};
      want.LoadedQTXs = {};
      want.Certificate = {};
      want.Config = {};
      EXPECT_EQ((*rows)[i], want) << "agent " << want.ID;
    }
  }
  auto live = ByID(*Repo().GetRowsByQuery(0, NewQuery()));
  EXPECT_EQ(live[2].State, ds::NodeState::Failing) << "the heartbeat's state";
  EXPECT_EQ(live[2].Mbps, 2.5);
  EXPECT_EQ(live[3].State, ds::NodeState::Down) << "a stale heartbeat";

  // Every agent with its configuration: the full read's rows in id order
  // with the row columns as stored and the folded configuration, but no
  // tags, loaded configurations, certificate or heartbeat data.
  auto all = Repo().GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  counter_.statements = 0;
  auto withConfig = Repo().GetAllWithConfig();
  ASSERT_TRUE(withConfig.ok()) << withConfig.err().text();
  EXPECT_EQ(counter_.statements, 1);
  const std::map<int64_t, ds::NodeState> stored = {{1, ds::NodeState::Running}, {2, ds::NodeState::Running},
                                                   {3, ds::NodeState::Failing}, {4, ds::NodeState::Running},
                                                   {5, ds::NodeState::Down}};
  ASSERT_EQ(withConfig->size(), all->size());
  for (size_t i = 0; i < all->size(); ++i) {
    ds::Agent want = (*all)[i];
    want.Tags = {};
    want.StaticTags = {};
    want.LoadedQTXs = {};
    want.Certificate = {};
    want.State = stored.at(want.ID);
    want.LastHB = {};
    want.UptimeSeconds = 0;
    want.Mbps = 0;
    EXPECT_EQ((*withConfig)[i], want) << "agent " << want.ID;
  }
  EXPECT_EQ((*withConfig)[0].Config.BaseURL, "https://edge.example");
}

TEST_F(AgentsReadTest, SubRecordsInOneStatement) {
  Exec(
      "INSERT INTO tags (id, name, static, org_id) VALUES (3, 'edge', false, 0), (1, 'europe', false, 10), "
      "  (2, 'quellor-7', true, 0);"
      "INSERT INTO agents (id, name, private_token_id, state, quellor_version, sha, stop_routing) VALUES "
      "  (1, 'edge-1', 4, 1, '7.2.1', 'a1b2', true), (2, 'edge-2', 4, 1, '', '', false);"
      "INSERT INTO agent_tags (agent_id, tag_id) VALUES (1, 3), (1, 1);"
      "INSERT INTO agent_static_tags (agent_id, tag_id) VALUES (1, 2);"
      "INSERT INTO loaded_qtxs (agent_id, name, label, qtx_name, status, state, busy) VALUES "
      "  (1, 'www', false, 'www-v2', 'ok', 'loaded', 0.25), (1, 'api', true, 'api-v1', 'ok', 'loaded', 0);");
  counter_.statements = 0;
  auto all = Repo().GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  EXPECT_EQ(counter_.statements, 1);
  ASSERT_EQ(all->size(), 2u);
  const ds::Agent& a = (*all)[0];
  EXPECT_EQ(a.Name, "edge-1");
  EXPECT_EQ(a.QuellorVersion, "7.2.1");
  EXPECT_EQ(a.SHA, "a1b2");
  EXPECT_TRUE(a.StopRouting);
  ASSERT_TRUE(a.Tags.has_value());
  ASSERT_EQ(a.Tags->size(), 2u);
  EXPECT_EQ((*a.Tags)[0].ID, 1) << "ordered by tag id";
  EXPECT_EQ((*a.Tags)[0].OrgID, 10);
  EXPECT_EQ((*a.Tags)[1].Name, "edge");
  ASSERT_EQ(a.StaticTags->size(), 1u);
  EXPECT_TRUE((*a.StaticTags)[0].Static);
  ASSERT_EQ(a.LoadedQTXs->size(), 2u);
  EXPECT_EQ((*a.LoadedQTXs)[0].Name, "api") << "ordered by name";
  EXPECT_TRUE((*a.LoadedQTXs)[0].Label);
  EXPECT_EQ((*a.LoadedQTXs)[1].Busy, 0.25);
  const ds::Agent& b = (*all)[1];
  ASSERT_TRUE(b.Tags.has_value() && b.StaticTags.has_value() && b.LoadedQTXs.has_value()) << "[] rather than null";
  EXPECT_TRUE(b.Tags->empty() && b.StaticTags->empty() && b.LoadedQTXs->empty());
  EXPECT_EQ(b.Certificate.ID, 0);

  // One statement for many agents, too.
  Exec("INSERT INTO agents (id, name) SELECT n, 'bulk-' || n FROM generate_series(3, 60) n;");
  counter_.statements = 0;
  auto many = Repo().GetAll();
  ASSERT_TRUE(many.ok()) << many.err().text();
  EXPECT_EQ(many->size(), 60u);
  EXPECT_EQ(counter_.statements, 1);
}

TEST_F(AgentsReadTest, Certificates) {
  // 1 on disk, 2 in the database, 3 obtained by ACME (some columns NULL).
  Exec(
      "INSERT INTO certificates_tls (id, name, sha, location_type, san) VALUES "
      "  (1, 'disk', 'sha-disk', 2, '{edge.quellor.example}'), (2, 'db', 'sha-db', 1, NULL), "
      "  (3, 'acme', 'sha-acme', 3, NULL);"
      "INSERT INTO certificates_location_disk VALUES (1, '/etc/quellor/tls/edge.crt', '/etc/quellor/tls/edge.key', "
      "true);"
      "INSERT INTO certificates_location_db VALUES (2, '-----BEGIN CERTIFICATE-----\nZWRnZQ==\n-----END "
      "CERTIFICATE-----\n', '-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n', true);"
      "INSERT INTO certificates_location_db_acme (certificate_id, acme_id, certificate, private_key, "
      "  separate_private_key, fqdns, valid, state) VALUES (3, 4, 'acme-pem', 'acme-key', true, "
      "  '{www.quellor.example}', true, 3);"
      "INSERT INTO agents (id, name, private_token_id) VALUES (10, 'none', 1), (11, 'disk', 1), (12, 'db', 1), "
      "  (13, 'acme', 1);"
      "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES "
      "  (1, 11, 'agent'), (2, 12, 'agent'), (3, 13, 'agent'), (1, 10, 'router');");

  auto none = Repo().GetByIDSecure(0, 10);
  ASSERT_TRUE(none.ok()) << none.err().text();
  EXPECT_EQ(none->Certificate, ds::CertificateTLS{});
  EXPECT_FALSE(none->Certificate.LocationDetails.HasDetails());

  auto disk = Repo().GetByIDSecure(0, 11);
  ASSERT_TRUE(disk.ok()) << disk.err().text();
  EXPECT_EQ(disk->Certificate.ID, 1);
  EXPECT_EQ(disk->Certificate.Name, "disk");
  EXPECT_EQ(disk->Certificate.SAN, (std::vector<std::string>{"edge.quellor.example"}));
  EXPECT_EQ(disk->Certificate.LocationType, ds::CertificateLocation::Disk);
  EXPECT_EQ(disk->Certificate.SHA, "");
  auto paths = disk->Certificate.LocationDetails.Get<ds::DiskDetails>();
  ASSERT_TRUE(paths.ok()) << paths.err().text();
  EXPECT_EQ(*paths, (ds::DiskDetails{"/etc/quellor/tls/edge.crt", "/etc/quellor/tls/edge.key", true}));

  const ds::DatabaseDetails stored{"-----BEGIN CERTIFICATE-----\nZWRnZQ==\n-----END CERTIFICATE-----\n",
                                   "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n", true};
  const struct {
    const char* read;
    helpers::Res<ds::Agent> got;
    bool material;
  } reads[] = {
      {"GetByIDSecure", Repo().GetByIDSecure(0, 12), false},
      {"GetByNamePrivateSecure", Repo().GetByNamePrivateSecure("db", 1), false},
      {"GetByIDInsecure", Repo().GetByIDInsecure(0, 12), true},
      {"GetByNamePrivateInsecure", Repo().GetByNamePrivateInsecure("db", 1), true},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.read);
    ASSERT_TRUE(r.got.ok()) << r.got.err().text();
    const ds::CertificateTLS& c = r.got.partial().Certificate;
    EXPECT_EQ(c.ID, 2);
    EXPECT_EQ(c.LocationType, ds::CertificateLocation::Database);
    EXPECT_EQ(c.SHA, r.material ? "sha-db" : "");
    auto details = c.LocationDetails.Get<ds::DatabaseDetails>();
    ASSERT_TRUE(details.ok()) << details.err().text();
    EXPECT_EQ(*details, r.material ? stored : ds::DatabaseDetails{});
  }

  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure);
    auto acme = insecure ? Repo().GetByIDInsecure(0, 13) : Repo().GetByIDSecure(0, 13);
    ASSERT_TRUE(acme.ok()) << acme.err().text();
    auto details = acme->Certificate.LocationDetails.Get<ds::DatabaseACMEDetails>();
    ASSERT_TRUE(details.ok()) << details.err().text();
    EXPECT_EQ(details->Certificate, insecure ? "acme-pem" : "");
    EXPECT_EQ(details->PrivateKey, insecure ? "acme-key" : "");
    EXPECT_EQ(details->SeparatePrivateKey, insecure);
    EXPECT_EQ(details->FQDNs, (std::vector<std::string>{"www.quellor.example"}));
    EXPECT_EQ(details->AcmeID, 4);
    EXPECT_TRUE(details->Valid);
    EXPECT_EQ(details->State, ds::AcmeState::Obtained);
    EXPECT_FALSE(details->RenewCheck.has_value()) << "NULL reads empty";
    EXPECT_EQ(details->Error, "");
  }

  // A location type without a detail record fails every read of the agent.
  Exec(
      "INSERT INTO certificates_tls (id, name, location_type) VALUES (4, 'zero', 0), (5, 'seven', 7);"
      "INSERT INTO agents (id, name, private_token_id) VALUES (14, 'zero', 1), (15, 'seven', 1);"
      "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES "
      "  (4, 14, 'agent'), (5, 15, 'agent');");
  AgentsReadStore().WriteAgentHB("zero", 1, 5, ds::NodeState::Running, helpers::Now(), 1);
  const struct {
    int64_t id;
    const char* message;
  } bad[] = {{14, "no certificate location type found"}, {15, "unknown certificate location type"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.id);
    auto one = Repo().GetByIDSecure(0, b.id);
    ASSERT_FALSE(one.ok());
    EXPECT_NE(one.err().text().find(b.message), std::string::npos) << one.err().text();
    EXPECT_FALSE(one.partial().LastHB.has_value()) << "a failed read gets no heartbeat data";
  }
  auto all = Repo().GetAll();
  ASSERT_FALSE(all.ok());
  EXPECT_NE(all.err().text().find("no certificate location type found"), std::string::npos) << all.err().text();
  auto page = Repo().GetByQuery(0, NewQuery());
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.partial().Items->empty());
}

TEST_F(AgentsReadTest, HeartbeatOverlay) {
  AgentsReadClock clock(*Time::ParseRFC3339("2026-03-05T14:07:09Z"));
  const Time now = helpers::Now();
  const Time stale = now.Add(-3600 * Duration::kSecond);
  // 1 Running with a stale heartbeat; 2 with a fresh one of state 0; 3 with
  // none (row Failing); 4 Down in the row with a fresh Running heartbeat; 5
  // Down in the row with a stale one.
  Exec(
      "INSERT INTO agents (id, name, private_token_id, state) VALUES (1, 'stale', 7, 1), (2, 'zero', 7, 1), "
      "  (3, 'silent', 7, 2), (4, 'back', 7, 3), (5, 'gone', 7, 3);");
  AgentsReadStore().WriteAgentHB("stale", 7, 11, ds::NodeState::Running, stale, 1.5);
  AgentsReadStore().WriteAgentHB("zero", 7, 12, ds::NodeState{}, now, 2.5);
  AgentsReadStore().WriteAgentHB("back", 7, 14, ds::NodeState::Running, now, 4.5);
  AgentsReadStore().WriteAgentHB("gone", 7, 15, ds::NodeState::Running, stale, 5.5);
  AgentsReadStore().WriteAgentHB("silent", 8, 13, ds::NodeState::Running, now, 3.5);  // another token

  const struct {
    int64_t id;
    ds::NodeState state;
    std::optional<Time> last;
    int64_t uptime;
    double mbps;
  } want[] = {
      {1, ds::NodeState::Down, stale, 11, 1.5},        {2, ds::NodeState::Down, now, 12, 2.5},
      {3, ds::NodeState::Failing, std::nullopt, 0, 0}, {4, ds::NodeState::Running, now, 14, 4.5},
      {5, ds::NodeState::Down, stale, 15, 5.5},
  };
  auto all = Repo().GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  auto got = ByID(*all);
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(got[w.id].State, w.state);
    EXPECT_EQ(got[w.id].LastHB, w.last);
    EXPECT_EQ(got[w.id].UptimeSeconds, w.uptime);
    EXPECT_EQ(got[w.id].Mbps, w.mbps);
    auto one = Repo().GetByIDSecure(0, w.id);
    ASSERT_TRUE(one.ok()) << one.err().text();
    EXPECT_EQ(one->State, w.state);
  }

  auto down = Repo().GetAllDown();
  ASSERT_TRUE(down.ok()) << down.err().text();
  auto downByID = ByID(*down);
  EXPECT_EQ(IDs(*down), (std::vector<int64_t>{4, 5})) << "by the row";
  EXPECT_EQ(downByID[4].State, ds::NodeState::Running) << "overlaid";
  EXPECT_EQ(downByID[5].State, ds::NodeState::Down);
  EXPECT_EQ(downByID[4].Mbps, 4.5);

  auto count = Repo().CountExcludingState(ds::NodeState::Down);
  ASSERT_TRUE(count.ok()) << count.err().text();
  EXPECT_EQ(*count, 3) << "the stored states count, not the overlaid ones";
}

TEST_F(AgentsReadTest, InvalidationTargets) {
  // Tags 1 (a) and 2 (b). Agents 1 (a, b), 2 (a), 3 (b) have a deployment
  // history with group 7 (domain 100); agent 4 with group 8 (domain 101).
  Exec(
      "INSERT INTO tags (id, name) VALUES (1, 'a'), (2, 'b');"
      "INSERT INTO agents (id, name) VALUES (1, 'i1'), (2, 'i2'), (3, 'i3'), (4, 'i4');"
      "INSERT INTO agent_tags (agent_id, tag_id) VALUES (1, 1), (1, 2), (2, 1), (3, 2);"
      "INSERT INTO qtx_groups (id, name) VALUES (7, 'www'), (8, 'api');"
      "INSERT INTO domains (id, fqdn) VALUES (100, 'www.quellor.example'), (101, 'api.quellor.example');"
      "INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (7, 100), (8, 101);"
      "INSERT INTO deployment_histories (agent_id, qtx_group_id) VALUES (1, 7), (2, 7), (3, 7), (4, 8);");
  const ds::Tag a{.ID = 1, .Name = "a"}, b{.ID = 2, .Name = "b"};
  const ds::Domain zero{}, www{.ID = 100}, api{.ID = 101};
  const ds::QTXGroup root{.ID = 7, .Root = true};
  const struct {
    const char* what;
    int64_t group;
    const ds::QTXGroup* record;
    std::vector<ds::Tag> tags;
    std::vector<ds::Domain> domains;
    std::vector<int64_t> want;
  } cases[] = {
      {"both tags", 7, nullptr, {a, b}, {}, {1}},
      {"one tag", 7, nullptr, {b}, {}, {1, 3}},
      {"a tag twice", 7, nullptr, {a, a}, {}, {}},
      {"domain ids all 0", 7, nullptr, {}, {zero, zero}, {1, 2, 3}},
      {"a domain of another group", 7, nullptr, {}, {api}, {}},
      {"the group's domain", 7, nullptr, {a}, {zero, www}, {1, 2}},
      {"root group ignores domains", 7, &root, {}, {api}, {1, 2, 3}},
      {"no group id", 0, nullptr, {}, {api}, {4}},
      {"the group through deployment histories", 8, nullptr, {}, {}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Repo().GetForInvalidation(c.group, c.record, c.tags, c.domains);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(IDs(*got), c.want);
  }
}

TEST_F(AgentsReadTest, BasicInvalidationAndNames) {
  // Agent 1 has group states of deployed groups 7 and 9, which share a
  // domain; agent 2 only of group 8, which is not deployed.
  Exec(
      "INSERT INTO agents (id, name, private_token_id) VALUES (1, 'b1', 3), (2, 'b2', 3);"
      "INSERT INTO qtx_groups (id, name, deployed) VALUES (7, 'www', true), (8, 'api', false), (9, 'img', true);"
      "INSERT INTO domains (id, fqdn) VALUES (100, 'www.quellor.example'), (101, 'cdn.quellor.example'), "
      "  (102, 'api.quellor.example');"
      "INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (7, 100), (7, 101), (9, 100), (8, 102);"
      "INSERT INTO qg_states (qtx_group_id, agent_id, deployed) VALUES (7, 1, false), (9, 1, true), (8, 2, true);");
  auto rows = Repo().GetForBasicInvalidation();
  ASSERT_TRUE(rows.ok()) << rows.err().text();
  ASSERT_EQ(rows->size(), 1u);
  ds::BasicInvalidationDB row = (*rows)[0];
  EXPECT_EQ(row.AgentID, 1);
  EXPECT_EQ(row.AgentName, "b1");
  EXPECT_EQ(row.AgentPrivateTokenID, 3);
  ASSERT_TRUE(row.Domains.has_value());
  std::sort(row.Domains->begin(), row.Domains->end());
  EXPECT_EQ(*row.Domains,
            (std::vector<std::string>{"cdn.quellor.example", "www.quellor.example", "www.quellor.example"}));

  auto none = Repo().GetNamesByIds({});
  ASSERT_TRUE(none.ok()) << none.err().text();
  EXPECT_TRUE(none->empty());
  auto names = Repo().GetNamesByIds({1, 99});
  ASSERT_TRUE(names.ok()) << names.err().text();
  EXPECT_EQ(*names, (std::map<int64_t, std::string>{{1, "b1"}}));
}

TEST_F(AgentsReadTest, SingleReadsPassNoRowsThrough) {
  Exec("INSERT INTO agents (id, name, private_token_id) VALUES (1, 'edge-1', 2);");
  const struct {
    const char* read;
    helpers::Res<ds::Agent> got;
  } reads[] = {
      {"GetByIDSecure", Repo().GetByIDSecure(0, 2)},
      {"GetByIDInsecure", Repo().GetByIDInsecure(0, 2)},
      {"GetByNamePrivateSecure", Repo().GetByNamePrivateSecure("edge-1", 3)},
      {"GetByNamePrivateInsecure", Repo().GetByNamePrivateInsecure("edge-2", 2)},
  };
  for (const auto& r : reads) EXPECT_TRUE(r.got.err().Is(ErrNoRows)) << r.read << ": " << r.got.err().text();
  auto found = Repo().GetByNamePrivateSecure("edge-1", 2);
  ASSERT_TRUE(found.ok()) << found.err().text();
  EXPECT_EQ(found->ID, 1);
}

}  // namespace
}  // namespace tulmar::dbl
