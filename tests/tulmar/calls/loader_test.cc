// The related-record loader: option order and failure, the warnings of
// unfilled slots, and the deploy rule over a real single-row read.

#include "tulmar/calls/loader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include "dbl/pool.h"
#include "dbl/query.h"
#include "dbl/rows.h"
#include "log/log.h"
#include "schema_db.h"

namespace tulmar::tulmar {
namespace {

// The warnings the log history recorded, newest first.
std::vector<std::string> Warnings() {
  std::vector<std::string> out;
  // An absent warnings list counts as an empty one, and entries without text are skipped, so the
  // sizes the tests compare count only warnings that carry a message.
  for (const log::Msg& m : log::GetHistory().Warnings.value_or(std::vector<log::Msg>{}))
    if (!m.Msg.empty()) out.push_back(m.Msg);
  return out;
}

// Records warnings in the log history; the stack traces go to standard
// error, which the tests catch.
class LoaderTest : public ::testing::Test {
 protected:
  // The tests compare warning counts exactly, so each one sets up the shared log history for
  // itself, and TearDown puts it back to zero sizes at the quiet level.
  void SetUp() override { log::SetHistoryBuffer(64, 300, log::kWarning); }
  void TearDown() override { log::SetHistoryBuffer(0, 0, log::kQuiet); }

  // This handle is never connected to a database. The options used with this fixture only keep a
  // pointer or return a prepared result, so an option that reads belongs in LoaderDeployTest
  // instead.
  dbl::DBL db_;
};

// Pins the names against plain numbers rather than enumerators, so that renumbering the enum fails
// here. The values 0, -1 and 17 must give "unknown". The name for 3 starts with a lower-case
// letter, and the warnings checked in the next test depend on that spelling too.
TEST_F(LoaderTest, LoadTypeText) {
  struct Case {
    int value;
    const char* want;
  } cases[] = {
      {0, "unknown"},  {-1, "unknown"},   {17, "unknown"},          {1, "Agents"},
      {2, "QTXGroups"}, {3, "privateTokenOwners"}, {9, "Request"}, {12, "Deploy"},
      {14, "QTXGroupsForRouting"}, {16, "RollingUpgrades"},
  };
  for (const Case& c : cases) EXPECT_EQ(String(static_cast<LoadType>(c.value)), c.want) << c.value;
}

// With no options the loader still builds. The failure shows up later, in each getter, as a
// warning and an empty answer instead of an error.
TEST_F(LoaderTest, UnfilledSlotsWarnAndAnswerEmpty) {
  auto l = NewLoader(db_);
  ASSERT_TRUE(l.ok()) << l.err().text();
  // The first star unwraps the result and the second the pointer it holds. Going through a const
  // reference also requires the getters to stay callable on a loader that cannot be modified.
  const Loader& ld = **l;

  ::testing::internal::CaptureStderr();
  // List slots answer a list without a value and single-record slots answer nullptr. The order of
  // these calls matters: the expected names below are this sequence reversed, so a getter added
  // here needs its name at the mirrored place in that list.
  EXPECT_FALSE(ld.GetAgents().has_value());
  EXPECT_FALSE(ld.GetQTXGroups().has_value());
  EXPECT_FALSE(ld.GetPrivateTokenOwners().has_value());
  EXPECT_FALSE(ld.GetQTXGroupOwners().has_value());
  EXPECT_FALSE(ld.GetQGStates().has_value());
  EXPECT_FALSE(ld.GetSharedTokens().has_value());
  EXPECT_EQ(ld.GetQTXGroup(), nullptr);
  EXPECT_EQ(ld.GetSession(), nullptr);
  EXPECT_EQ(ld.GetReq(), nullptr);
  EXPECT_FALSE(ld.GetRouters().has_value());
  EXPECT_FALSE(ld.GetDeploys().has_value());
  EXPECT_EQ(ld.GetDeploy(), nullptr);
  EXPECT_FALSE(ld.GetReadOnly().has_value());
  EXPECT_FALSE(ld.GetTags().has_value());
  EXPECT_FALSE(ld.GetRollingUpgrades().has_value());
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  // One warning per getter, newest first, each naming its type.
  const std::vector<std::string> want = {
      "RollingUpgrades", "Tags",     "ReadOnly",     "Deploy",         "Deploys",
      "Routers",         "Request",  "Session",      "QTXGroup",       "SharedTokens",
      "QGStates",        "QTXGroupOwners", "privateTokenOwners", "QTXGroups", "Agents",
  };
  const std::vector<std::string> got = Warnings();
  // Stops the test on a mismatch, because the loop below indexes got with positions taken from
  // want.
  ASSERT_EQ(got.size(), want.size());
  // The text on both sides of the name makes the match exact: "Deploy" followed by " not
  // initialized [" cannot be satisfied by a warning about "Deploys".
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NE(got[i].find("Loader: " + want[i] + " not initialized ["), std::string::npos) << got[i];
  // A stack trace for each: frames with their addresses.
  size_t frames = 0;
  // Each search starts one character past the last match; starting at the match itself would find
  // it again forever.
  for (size_t at = stderr_text.find("[0x"); at != std::string::npos; at = stderr_text.find("[0x", at + 1)) ++frames;
  // A lower bound, since the depth of a stack trace varies. Fifteen getters warned, so at least
  // fifteen frames must have been printed.
  EXPECT_GE(frames, want.size()) << stderr_text;
}

TEST_F(LoaderTest, ArgumentOptionsFillTheirSlots) {
  // The loader hands back the very addresses it was given, so these records have to outlive it.
  // Declared before the loader, they are destroyed after it.
  const ds::QTXGroup group{.ID = 4};
  const ds::Session session{.ID = 5};
  const ds::Request req{.TraceID = "t-1"};
  auto l = NewLoader(db_, {QTXGroup(&group), Session(&session), Request(&req)});
  ASSERT_TRUE(l.ok()) << l.err().text();
  EXPECT_EQ((*l)->GetQTXGroup(), &group);
  EXPECT_EQ((*l)->GetSession(), &session);
  EXPECT_EQ((*l)->GetReq(), &req);
  EXPECT_TRUE((*l)->Has(LoadType::Request));
  // Has answers for the types the options reported, so a type that no option loaded stays false
  // even though other slots are filled.
  EXPECT_FALSE((*l)->Has(LoadType::Agents));
  EXPECT_TRUE(Warnings().empty());
}

// GetQTXGroups must accept either of two reported types as proof that its slot was loaded. The
// option here stores no groups at all, so the missing warning can come only from the type it
// returns, not from the content of the slot.
TEST_F(LoaderTest, RoutingGroupsSatisfyTheGroupsGetter) {
  // Stands in for the routing read, which reports type 14.
  const LoadOption routing = [](Loader&) -> helpers::Res<LoadType> { return LoadType::QTXGroupsForRouting; };
  auto l = NewLoader(db_, {routing});
  ASSERT_TRUE(l.ok());
  (void)(*l)->GetQTXGroups();
  EXPECT_TRUE(Warnings().empty());
}

// Options run in the order given, and the first error stops the construction. Nothing that was
// filled before the error is handed out.
TEST_F(LoaderTest, FailingOptionEndsConstruction) {
  const ds::Session session{.ID = 5};
  const helpers::Error boom = helpers::Error::New("read failed");
  std::vector<int> ran;
  // Wraps an option so that its number is noted before it runs, which means a failing option is
  // recorded as well. The inner option is captured by value because the parameter is gone by the
  // time the loader calls the wrapper.
  auto track = [&](int n, LoadOption inner) -> LoadOption {
    return [&ran, n, inner](Loader& l) {
      ran.push_back(n);
      return inner(l);
    };
  };
  // Returns a valid type together with an error, so the test also shows that the error decides and
  // the type does not rescue the result.
  const LoadOption failing = [&](Loader&) { return helpers::Res<LoadType>(LoadType::Agents, boom); };
  // Option 2 passes a null request and still counts as a success, since option 3 is reached after
  // it. Option 3 fails, so 4 must not run and the record ends as 1, 2, 3.
  auto l = NewLoader(db_, {track(1, Session(&session)), track(2, Request(nullptr)), track(3, failing),
                           track(4, Session(&session))});
  EXPECT_EQ(l.err(), boom);  // the same error, not a wrapped one
  EXPECT_EQ(l.partial(), nullptr);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// The deploy option's rule over the read of a group's deploy row.
class LoaderDeployTest : public testsupport::SchemaDatabaseTest {
 protected:
  // The base fixture goes first, then its connection string is parsed, turned into a pool and
  // handed to db_. Each step uses the result of the one before, so the first failure ends the
  // setup, and googletest then skips the test body.
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    log::SetHistoryBuffer(64, 300, log::kWarning);
    auto cfg = dbl::ParseConfig(Conninfo());
    ASSERT_TRUE(cfg.ok()) << cfg.err().text();
    auto pool = dbl::Pool::New(std::move(*cfg));
    ASSERT_TRUE(pool.ok()) << pool.err().text();
    ASSERT_TRUE(db_.InitFromDB(std::shared_ptr<dbl::Pool>(std::move(*pool)), "test", false).ok());
    // Empties the two tables that several tests here fill, so that their row counts depend on
    // nothing but their own inserts. Tests that count rows of other tables have to prepare those
    // themselves.
    ASSERT_TRUE(db_.db->Exec(dbl::Context(), "TRUNCATE deploys, rolling_upgrades").ok());
  }
  void TearDown() override {
    db_.Close();
    log::SetHistoryBuffer(0, 0, log::kQuiet);
  }

  dbl::DBL db_;
};

// The deploys table was just truncated, so group 41 has no row. The option must treat that as a
// normal outcome: construction succeeds, but kNoDeployRow is reported in place of
// LoadType::Deploy.
TEST_F(LoaderDeployTest, NoRowIsNoFailure) {
  auto l = NewLoader(db_, {Deploy(41)});
  ASSERT_TRUE(l.ok()) << l.err().text();
  EXPECT_FALSE((*l)->Has(LoadType::Deploy));
  EXPECT_TRUE((*l)->Has(kNoDeployRow));

  ::testing::internal::CaptureStderr();
  // Asking for the deploy after a read that found no row behaves like asking for a slot that was
  // never loaded: a null answer, one warning and a stack trace. A caller who expects a missing row
  // can ask Has first.
  EXPECT_EQ((*l)->GetDeploy(), nullptr);
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
  const auto warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Loader: Deploy not initialized ["), std::string::npos) << warnings[0];
}

TEST_F(LoaderDeployTest, RowFillsTheSlot) {
  // Status is written as the number 1 and is expected back as DeployStatus::Running, which ties
  // the stored value to the enum.
  ASSERT_TRUE(db_.db->Exec(dbl::Context(), "INSERT INTO deploys (qtx_group_id, git_sha, status) VALUES (42, 'abc', 1)")
                  .ok());
  auto l = NewLoader(db_, {Deploy(42)});
  ASSERT_TRUE(l.ok()) << l.err().text();
  EXPECT_TRUE((*l)->Has(LoadType::Deploy));
  // The two outcomes exclude each other: a row that was found must not leave the no-row marker set
  // as well.
  EXPECT_FALSE((*l)->Has(kNoDeployRow));
  const ds::Deploy* d = (*l)->GetDeploy();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->QTXGroupID, 42);
  EXPECT_EQ(d->GitSHA, "abc");
  EXPECT_EQ(d->Status, ds::DeployStatus::Running);
  EXPECT_TRUE(Warnings().empty());
}

// The counterpart of NoRowIsNoFailure. Only dbl::ErrNoRows is excused by the deploy option; a
// different read error has to end the construction.
TEST_F(LoaderDeployTest, OtherErrorsFail) {
  helpers::Error seen;
  // DeployFrom takes the read as a parameter, which lets the test put in a query on a table that
  // does not exist. The error is copied to seen so that it can be compared with the one the loader
  // returns.
  const LoadOption broken = DeployFrom([&seen](dbl::DBL& db) {
    auto r = dbl::queryRow<ds::Deploy>(*db.db, "SELECT qtx_group_id FROM no_such_table WHERE qtx_group_id = $1", {1});
    seen = r.err();
    return r;
  });
  auto l = NewLoader(db_, {broken});
  // Without this check, a read that never ran or did not fail would leave seen empty, and the
  // comparison below could pass on two empty errors.
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen.Is(dbl::ErrNoRows));
  EXPECT_EQ(l.err(), seen);
  EXPECT_EQ(l.partial(), nullptr);
}

TEST_F(LoaderDeployTest, AgentsOptionHoldsTheFullRead) {
  // Agent 2 is inserted before agent 1, so finding edge-1 at index 0 shows that the read sorts its
  // rows. Only agent 2 has a tag, linked through agent_tags.
  ASSERT_TRUE(db_.db->Exec(dbl::Context(),
                           "TRUNCATE agents, tags, agent_tags; "
                           "INSERT INTO agents (id, name) VALUES (2, 'edge-2'), (1, 'edge-1'); "
                           "INSERT INTO tags (id, name) VALUES (5, 'europe'); "
                           "INSERT INTO agent_tags (agent_id, tag_id) VALUES (2, 5)")
                  .ok());
  auto l = NewLoader(db_, {Agents()});
  ASSERT_TRUE(l.ok()) << l.err().text();
  EXPECT_TRUE((*l)->Has(LoadType::Agents));
  const ds::List<ds::Agent>& agents = (*l)->GetAgents();
  ASSERT_TRUE(agents.has_value());
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0].Name, "edge-1");
  ASSERT_TRUE((*agents)[1].Tags.has_value());
  ASSERT_EQ((*agents)[1].Tags->size(), 1u);
  EXPECT_EQ((*(*agents)[1].Tags)[0].Name, "europe");
  EXPECT_TRUE(Warnings().empty());

  // A failed read ends the loader with the repository's error.
  ASSERT_TRUE(db_.db->Exec(dbl::Context(), "ALTER TABLE agent_tags RENAME TO agent_tags_gone").ok());
  // The agents table is still there and only the link table is gone. The option must fail on that
  // part of the read instead of returning agents without their tags.
  auto failed = NewLoader(db_, {Agents()});
  // The table gets its name back before the result is checked, so the schema is whole again for
  // whatever runs next.
  ASSERT_TRUE(db_.db->Exec(dbl::Context(), "ALTER TABLE agent_tags_gone RENAME TO agent_tags").ok());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.partial(), nullptr);
}

TEST_F(LoaderDeployTest, QGStatesOptionHoldsEveryStateByAgent) {
  // The rows span two groups and arrive with agents 3, 1, 2. The expected order 1, 2, 3 shows that
  // states are sorted by agent across groups, not group by group.
  ASSERT_TRUE(db_.db->Exec(dbl::Context(),
                           "TRUNCATE qg_states; "
                           "INSERT INTO qg_states (qtx_group_id, agent_id, sha) VALUES (7, 3, 'c'), (7, 1, 'a'), "
                           "(8, 2, 'b')")
                  .ok());
  auto l = NewLoader(db_, {QGStates()});
  ASSERT_TRUE(l.ok()) << l.err().text();
  EXPECT_TRUE((*l)->Has(LoadType::QGStates));
  const ds::List<ds::QGState>& states = (*l)->GetQGStates();
  ASSERT_TRUE(states.has_value());
  std::vector<std::string> got;
  for (const ds::QGState& s : *states) got.push_back(std::to_string(s.AgentID) + ":" + s.SHA);
  EXPECT_EQ(got, (std::vector<std::string>{"1:a", "2:b", "3:c"}));
  EXPECT_TRUE(Warnings().empty());

  ASSERT_TRUE(db_.db->Exec(dbl::Context(), "ALTER TABLE qg_states RENAME TO qg_states_gone").ok());
  auto failed = NewLoader(db_, {QGStates()});
  ASSERT_TRUE(db_.db->Exec(dbl::Context(), "ALTER TABLE qg_states_gone RENAME TO qg_states").ok());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.partial(), nullptr);
}

TEST_F(LoaderDeployTest, TagsOptionHoldsEveryOrganisationsTags) {
  // The name asia appears under organisations 3 and 5, and europe under 0. All three rows must
  // come back, so the read neither filters by organisation nor merges equal names.
  ASSERT_TRUE(db_.db->Exec(dbl::Context(),
                           "TRUNCATE tags; "
                           "INSERT INTO tags (id, name, org_id) VALUES (5, 'europe', 0), (6, 'asia', 3), "
                           "(7, 'asia', 5)")
                  .ok());
  auto l = NewLoader(db_, {::tulmar::tulmar::Tags()});
  ASSERT_TRUE(l.ok()) << l.err().text();
  EXPECT_TRUE((*l)->Has(LoadType::Tags));
  const ds::List<ds::Tag>& tags = (*l)->GetTags();
  ASSERT_TRUE(tags.has_value());
  std::vector<std::string> got;
  for (const ds::Tag& t : *tags) got.push_back(std::to_string(t.ID) + ":" + t.Name + ":" + std::to_string(t.OrgID));
  // Sorted here because the order of the tags is not part of what this test checks. With one-digit
  // ids in front, the text order is also the id order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"5:europe:0", "6:asia:3", "7:asia:5"}));
  EXPECT_TRUE(Warnings().empty());

  ASSERT_TRUE(db_.db->Exec(dbl::Context(), "ALTER TABLE tags RENAME TO tags_gone").ok());
  auto failed = NewLoader(db_, {::tulmar::tulmar::Tags()});
  ASSERT_TRUE(db_.db->Exec(dbl::Context(), "ALTER TABLE tags_gone RENAME TO tags").ok());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.partial(), nullptr);
}

TEST_F(LoaderDeployTest, RoutersOptionHoldsFullRecords) {
  // The configs row belongs to router 2 through its id and type. Its flag is stored as the text 53
  // and must reach the record as the number in Config.DNSPort.
  ASSERT_TRUE(db_.db->Exec(dbl::Context(),
                           "TRUNCATE routers, tags, router_tags, configs; "
                           "INSERT INTO routers (id, name) VALUES (2, 'edge-2'), (1, 'edge-1'); "
                           "INSERT INTO tags (id, name) VALUES (5, 'europe'); "
                           "INSERT INTO router_tags (router_id, tag_id) VALUES (2, 5); "
                           "INSERT INTO configs (id, type, flag, value) VALUES (2, 'router', 'dns-port', '53')")
                  .ok());
  auto l = NewLoader(db_, {Routers()});
  ASSERT_TRUE(l.ok()) << l.err().text();
  EXPECT_TRUE((*l)->Has(LoadType::Routers));
  const ds::List<ds::Router>& routers = (*l)->GetRouters();
  ASSERT_TRUE(routers.has_value());
  ASSERT_EQ(routers->size(), 2u);
  EXPECT_EQ((*routers)[0].Name, "edge-1");
  const ds::Router& r = (*routers)[1];
  ASSERT_TRUE(r.Tags.has_value());
  ASSERT_EQ(r.Tags->size(), 1u);
  EXPECT_EQ((*r.Tags)[0].Name, "europe");
  EXPECT_EQ(r.Config.RouterID, 2);
  EXPECT_EQ(r.Config.DNSPort, 53);
  EXPECT_TRUE(Warnings().empty());

  ASSERT_TRUE(db_.db->Exec(dbl::Context(), "ALTER TABLE routers RENAME TO routers_gone").ok());
  auto failed = NewLoader(db_, {Routers()});
  ASSERT_TRUE(db_.db->Exec(dbl::Context(), "ALTER TABLE routers_gone RENAME TO routers").ok());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.partial(), nullptr);
}

TEST_F(LoaderDeployTest, DeploysAndRollingUpgradesOptions) {
  // The two deploys have different statuses, 2 and 1, and both are expected, so the Deploys option
  // does not select by status.
  ASSERT_TRUE(db_.db->Exec(dbl::Context(),
                           "INSERT INTO deploys (qtx_group_id, status) VALUES (42, 2), (44, 1); "
                           "INSERT INTO rolling_upgrades (qtx_group_id, git_sha) VALUES (43, 'c0ffee')")
                  .ok());
  auto l = NewLoader(db_, {Deploys(), RollingUpgrades()});
  ASSERT_TRUE(l.ok()) << l.err().text();
  EXPECT_TRUE((*l)->Has(LoadType::Deploys));
  EXPECT_TRUE((*l)->Has(LoadType::RollingUpgrades));
  ASSERT_TRUE((*l)->GetDeploys().has_value());
  EXPECT_EQ((*l)->GetDeploys()->size(), 2u);
  ASSERT_TRUE((*l)->GetRollingUpgrades().has_value());
  ASSERT_EQ((*l)->GetRollingUpgrades()->size(), 1u);
  EXPECT_EQ((*(*l)->GetRollingUpgrades())[0].GitSHA, "c0ffee");
  EXPECT_TRUE(Warnings().empty());

  // A failed read ends the loader with the repository's error.
  struct Case {
    const char* name;
    LoadOption option;
    // The table taken away while the option runs. Each is a side table rather than the one holding
    // the main rows, so losing part of a record must fail the whole load. Group 42 has a deploy
    // row by now, so the Deploy case gets past the no-row rule.
    const char* table;
  } cases[] = {
      {"Deploy", Deploy(42), "deploy_states"},
      {"Deploys", Deploys(), "deploy_files"},
      {"RollingUpgrades", RollingUpgrades(), "rolling_upgrade_agents"},
  };
  for (const Case& c : cases) {
    // The format uses its argument twice, so deploy_states becomes deploy_states_gone. The second
    // statement reverses it before the checks, which the next case needs.
    ASSERT_TRUE(db_.db->Exec(dbl::Context(), fmt::format("ALTER TABLE {0} RENAME TO {0}_gone", c.table)).ok());
    auto failed = NewLoader(db_, {c.option});
    ASSERT_TRUE(db_.db->Exec(dbl::Context(), fmt::format("ALTER TABLE {0}_gone RENAME TO {0}", c.table)).ok());
    EXPECT_FALSE(failed.ok()) << c.name;
    EXPECT_EQ(failed.partial(), nullptr) << c.name;
  }
}

TEST_F(LoaderDeployTest, GroupOptionsFillTheGroupsSlot) {
  // Group 60 is deployed and 61 is not. Certificate 8 is tied to domain 70, which hangs on group
  // 60, so one group leads through its domain to one certificate with a stored private key.
  ASSERT_TRUE(db_.db->Exec(dbl::Context(),
                           "INSERT INTO qtx_groups (id, name, root, track_latest, deployed, routing_rules_id) VALUES "
                           "  (60, 'web', false, false, true, 0), (61, 'idle', false, false, false, 0);"
                           "INSERT INTO domains (id, fqdn) VALUES (70, 'www.quellor.example');"
                           "INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (60, 70);"
                           "INSERT INTO certificates_tls (id, name, sha, location_type) VALUES (8, 'db', 'sha-db', 1);"
                           "INSERT INTO certificates_location_db VALUES (8, 'db-pem', 'db-key', true);"
                           "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES "
                           "  (8, 70, 'domain')")
                  .ok());
  struct Case {
    const char* name;
    LoadOption option;
    // Both options fill the slot behind GetQTXGroups but report different types, so Has can tell
    // which read took place.
    LoadType reports;
    const char* key;  // the domain certificate's private key as read
  } cases[] = {
      {"QTXGroupsLight", QTXGroupsLight(true), LoadType::QTXGroups, ""},
      {"QTXGroupsForRouting", QTXGroupsForRouting(true), LoadType::QTXGroupsForRouting, "db-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::SetHistoryBuffer(64, 300, log::kWarning);
    auto l = NewLoader(db_, {c.option});
    ASSERT_TRUE(l.ok()) << l.err().text();
    EXPECT_TRUE((*l)->Has(c.reports));
    const ds::List<ds::QTXGroup>& groups = (*l)->GetQTXGroups();
    EXPECT_TRUE(Warnings().empty());
    ASSERT_TRUE(groups.has_value());
    // Both options were called with true, and group 61, which is not deployed, is left out.
    ASSERT_EQ(groups->size(), 1u);
    const ds::QTXGroup& g = groups->front();
    EXPECT_EQ(g.ID, 60);
    ASSERT_EQ(g.Domains->size(), 1u);
    const ds::CertificateTLS& cert = g.Domains->front().Certificate;
    EXPECT_EQ(cert.SHA, "sha-db");
    auto details = cert.LocationDetails.Get<ds::DatabaseDetails>();
    ASSERT_TRUE(details.ok()) << details.err().text();
    // The light read still gives the certificate its SHA and database details but leaves the
    // private key empty; the routing read brings the key along.
    EXPECT_EQ(details->PrivateKey, c.key);
  }
}

}  // namespace
}  // namespace tulmar::tulmar
