// The configuration push against the real database and bus, the test
// playing the component on its configure subject: config set selection by
// shared tags and weight, what the pushed list holds, the fingerprint on
// the component's row, the merge of the component's report, the replies
// that store nothing, and the failures that are returned or only logged,
// also on a transaction-bound handle.

#include "tulmar/config/configuration.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/config.h"
#include "dbl/configset.h"
#include "dbl/dbl.h"
#include "dbl/routers.h"
#include "ds/json.h"
#include "qnats/subject.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using dbl::testing::HookedPool;
using testing::LogCapture;
using nlohmann::json;

// Organisation 5 owns private token 12; agent 40 "edge1" and router 41
// "r1" run on it. Agent 40 carries tags a and b and the static tag c.
constexpr std::string_view kConfigurationSeed = R"sql(
TRUNCATE agents, routers, agent_tags, agent_static_tags, router_tags, configs, config_sets, config_values,
         config_set_tags, tags, ownerships, private_tokens RESTART IDENTITY CASCADE;
INSERT INTO private_tokens (id, name) VALUES (12, 'pt-twelve');
INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('privatetoken', 12, 5);
INSERT INTO tags (id, name, static, org_id, created_at, updated_at)
VALUES (1, 'a', false, 5, NOW(), NOW()), (2, 'b', false, 5, NOW(), NOW()), (3, 'c', false, 5, NOW(), NOW()),
       (4, 'd', false, 5, NOW(), NOW());
INSERT INTO agents (id, name, private_token_id) VALUES (40, 'edge1', 12);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (40, 1), (40, 2);
INSERT INTO agent_static_tags (agent_id, tag_id) VALUES (40, 3);
INSERT INTO routers (id, name, private_token_id) VALUES (41, 'r1', 12);
)sql";

// Fills in only the ID, the one field these tests set on a tag. The ids are those of the seed: 1
// is a, 2 is b, 3 is c and 4 is d.
ds::List<ds::Tag> Tags(std::vector<int64_t> ids) {
  std::vector<ds::Tag> out;
  for (int64_t id : ids) out.push_back(ds::Tag{.ID = id});
  return out;
}

// An unsaved set of type agent. Its ID is unset until StoreSet returns the one the database gave,
// and `values` pairs each option name with the value the set offers.
ds::ConfigSet Set(std::string name, int64_t weight, std::vector<int64_t> tags,
                  std::vector<std::pair<std::string, std::string>> values = {}) {
  ds::ConfigSet s;
  s.Name = std::move(name);
  s.Type = "agent";
  s.Weight = weight;
  s.Tags = Tags(std::move(tags));
  std::vector<ds::ConfigValue> vs;
  for (auto& [flag, value] : values) vs.push_back(ds::ConfigValue{.Flag = flag, .Value = value});
  s.Configs = std::move(vs);
  return s;
}

// A row of agent 40 as the database would hold it, used both for storing and as in-memory input of
// the merge. ConfigSetID is not filled in, so a row that stands for a set's value needs it
// assigned by the caller, as the merge test does with 8.
ds::Config Row(std::string flag, bool hasOverride, std::string override, std::string value, std::string setFrom) {
  ds::Config c;
  c.ID = 40;
  c.Type = "agent";
  c.Name = "edge1";
  c.Flag = std::move(flag);
  c.HasOverride = hasOverride;
  c.Override = std::move(override);
  c.Value = std::move(value);
  c.SetFrom = std::move(setFrom);
  return c;
}

// Plays a component: records every configure request and answers each with
// the reply set last (none while it is empty).
class Component {
 public:
  // The flush makes sure the bus has taken the subscription before a test pushes; without it the
  // request could go out while nobody listens. The callback holds `this`, so the object must stay
  // where it is while subscribed.
  Component(qnats::NatsWrapper& bus, const std::string& subject) : bus_(bus) {
    auto sub = bus.Subscribe(subject, [this](const qnats::Msg& m) {
      // Copied under the lock and published after it is released, so that Answer and Received are
      // not held up by the bus.
      std::string answer;
      {
        std::lock_guard lock(mu_);
        received_.push_back(m.Data);
        answer = reply_;
      }
      // With an empty reply the requester is left to run into its own timeout, which is how the
      // "no answer" case is played.
      if (!answer.empty()) EXPECT_FALSE(bus_.Publish(m.Reply, answer));
    });
    EXPECT_TRUE(sub.ok()) << sub.err().text();
    if (sub.ok()) sub_ = *sub;
    EXPECT_FALSE(bus.Flush());
  }
  // Tests build one Component per loop pass on the same subject. A subscription left over from the
  // pass before would answer the next request as well.
  ~Component() {
    if (sub_) sub_->Unsubscribe();
  }
  // The callback reads the reply when a request arrives, so this has to be called before the sync
  // it is meant for.
  void Answer(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The one request's entries by option name.
  std::map<std::string, json> Entries() {
    // Any number of requests other than one fails the expectation and gives an empty map, so
    // got[0] is not read when nothing arrived. An option sent twice would show up here as one
    // entry.
    std::map<std::string, json> out;
    auto got = Received();
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1u) return out;
    for (const json& e : json::parse(got[0])) out[e.at("flag").get<std::string>()] = e;
    return out;
  }

 private:
  qnats::NatsWrapper& bus_;
  std::shared_ptr<qnats::Subscription> sub_;
  std::mutex mu_;
  std::vector<std::string> received_;
  // Unless a test sets another reply, the component accepts the push and reports no rows, so the
  // sync stores the fingerprint and leaves the configs rows alone.
  std::string reply_ = R"({"ErrorMsg":"","Configs":[]})";
};

// The name on the bus is the private token's id, a dash and the component's name, so it has to
// match the seed's token 12 and agent edge1.
std::string AgentSubject() { return (*qnats::New("agent", "12-edge1"))->AgentConfigure(); }

// Bus, pool and DBL are shared by the whole suite, while server_ is new for each test and pointed
// at them in SetUp. What a test can leave behind in the shared parts (a hook, parsed flags, rows)
// is therefore put back before the next one starts.
class ConfigurationTest : public testsupport::SchemaDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    bus_ = testing::ConnectBus();
    pool_ = std::make_shared<HookedPool>(std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4)));
    // Statements inside a transaction have to pass through the hook too, because the fingerprint
    // test rewrites one that runs within Tx.Run.
    pool_->hookTransactions = true;
    db_ = std::make_shared<dbl::DBL>();
    if (helpers::Error e = db_->InitFromDB(pool_, "test", false)) ADD_FAILURE() << e.text();
  }
  // The handles are released before the base teardown, since their connections were opened on the
  // database the base fixture provides.
  static void TearDownTestSuite() {
    if (bus_) bus_->Close();
    bus_.reset();
    db_.reset();
    pool_.reset();
    SchemaDatabaseTest::TearDownTestSuite();
  }
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A failed connect in SetUpTestSuite leaves bus_ null and does not keep the tests from
    // starting, so it is caught here before one uses it.
    ASSERT_NE(bus_, nullptr);
    // A test that stopped at an assertion may have left its hook set, and it would then hit the
    // seeding or the reads of this test.
    pool_->hook = {};
    SetTimeout("20s");
    ASSERT_EQ(SQL(std::string(kConfigurationSeed)), "");
    server_.nc = bus_;
    server_.dbl = db_;
  }
  void TearDown() override { args::ResetForTesting(); }

  // Parses from a clean state each time, so it can be called again in the middle of a test, as the
  // "no answer" case does to shorten the wait to 1s.
  static void SetTimeout(const std::string& t) {
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar", "-nats-timeout=" + t}, {}));
  }
  // A statement without a result gives "", which is what the seeding asserts. A failed one gives
  // "<failed>", so it cannot be mistaken for that.
  static std::string SQL(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.ok() ? *v : "<failed>";
  }
  static dbl::DBL& db() { return *db_; }
  // Reads the agent with its tags from the database on each call. SyncConfiguration writes the new
  // ConfigSHA into the object it is given, so a fresh copy is needed for each sync.
  ds::Agent Agent() {
    auto a = db().Agents.GetByIDSecure(0, 40);
    EXPECT_TRUE(a.ok()) << a.err().text();
    return a.ok() ? *a : ds::Agent{};
  }
  // Returns the id the database assigned, or 0 after a failure. Organisation 0 owns the sets
  // looked at for token 0.
  int64_t StoreSet(const ds::ConfigSet& s, int64_t orgID = 5) {
    auto out = db().ConfigSets.Upsert(0, orgID, s);
    EXPECT_TRUE(out.ok()) << out.err().text();
    return out.ok() ? out->ID : 0;
  }
  // The assertion leaves only this helper: a failed write marks the test as failed, but the test
  // goes on.
  void StoreRows(const std::vector<ds::Config>& rows) { ASSERT_FALSE(db().Configs.Upsert(rows)); }
  // "flag=value/setFrom/override" of every stored row of agent 40.
  std::string StoredRows() {
    // Ordered by flag so that the whole text can be compared. A row without an override ends on
    // the slash, as in "hb-rate=10s/configset/".
    return SQL(
        "SELECT string_agg(format('%s=%s/%s/%s', flag, value, set_from, override), ' ' ORDER BY flag) FROM "
        "configs WHERE id = 40 AND type = 'agent'");
  }
  std::string StoredSHA() { return SQL("SELECT config_sha FROM agents WHERE id = 40"); }

  static inline std::shared_ptr<qnats::NatsWrapper> bus_;
  static inline std::shared_ptr<HookedPool> pool_;
  static inline std::shared_ptr<dbl::DBL> db_;
  Tulmar server_;
};

// Covers GetConfigSet alone, without a push: the number of shared tags decides first, the weight
// breaks a tie, and a set sharing no tag is not a candidate however heavy it is.
TEST_F(ConfigurationTest, SelectionBySharedTagsThenWeight) {
  struct Case {
    std::string name;
    std::vector<ds::ConfigSet> sets;
    std::vector<int64_t> tags;
    std::string want;  // the chosen set's name; "" for the empty set
  };
  // In the first case X shares one tag with {1, 2}, Y two and Z none, so Y wins with weight 1
  // against 10. In the second, Y's tag 3 is not asked for, so X and Y both score one and X wins by
  // its weight.
  const std::vector<Case> cases = {
      {"two shared tags beat one", {Set("X", 10, {1}), Set("Y", 1, {1, 2}), Set("Z", 5, {3})}, {1, 2}, "Y"},
      {"equal scores go by weight", {Set("X", 10, {1}), Set("Y", 1, {1, 3}), Set("Z", 5, {3})}, {1, 2}, "X"},
      {"no shared tag", {Set("X", 10, {1}), Set("Z", 5, {3})}, {4}, ""},
      {"a set without tags is never chosen", {Set("none", 50, {})}, {1, 2}, ""},
  };
  for (const Case& c : cases) {
    // Seeding again truncates config_sets, so the sets of the case before cannot compete.
    ASSERT_EQ(SQL(std::string(kConfigurationSeed)), "");
    for (const ds::ConfigSet& s : c.sets) StoreSet(s);
    // Token 12 leads to organisation 5 through the ownerships row, and that is the organisation
    // StoreSet uses by default.
    auto got = GetConfigSet(db(), Tags(c.tags), 12, "agent");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().text();
    EXPECT_EQ(got->Name, c.want) << c.name;
    // An ID of 0 is how a caller tells the empty set from a chosen one.
    if (c.want.empty()) EXPECT_EQ(got->ID, 0) << c.name;
  }

  // Token 0 looks only at the sets of organisation 0.
  ASSERT_EQ(SQL(std::string(kConfigurationSeed)), "");
  // org5 would beat org0 both on shared tags (two against one) and on weight (10 against 1), so
  // its absence for token 0 can only come from the organisation.
  StoreSet(Set("org5", 10, {1, 2}));
  StoreSet(Set("org0", 1, {1}), 0);
  auto system = GetConfigSet(db(), Tags({1, 2}), 0, "agent");
  ASSERT_TRUE(system.ok()) << system.err().text();
  EXPECT_EQ(system->Name, "org0");
  auto owned = GetConfigSet(db(), Tags({1, 2}), 12, "agent");
  ASSERT_TRUE(owned.ok()) << owned.err().text();
  EXPECT_EQ(owned->Name, "org5");
  auto router = GetConfigSet(db(), Tags({1, 2}), 12, "router");
  ASSERT_TRUE(router.ok()) << router.err().text();
  EXPECT_EQ(router->ID, 0) << "sets are of one component type";
}

// Follows one push from stored rows and sets to the list on the bus. An override in the
// component's own row beats the set's value, the set's value is sent as an override, and an option
// with neither is sent with hasOverride false.
TEST_F(ConfigurationTest, PushedListSetValuesUnderOwnOverrides) {
  const int64_t setID = StoreSet(Set("edge", 1, {1}, {{"hb-rate", "10s"}, {"read-only", "true"}}));
  // A set of the static tag c only: static tags never count.
  StoreSet(Set("static", 99, {3}, {{"stats-interval", "5m"}}));
  // A precondition of the check below: if quellor-port were overridable, its absence from the list
  // would say nothing.
  ASSERT_FALSE(args::GetArgForName("quellor-port", "agent")->Overridable);
  StoreRows({Row("hb-rate", false, "", "3s", "file"), Row("read-only", true, "false", "false", "override"),
             Row("quellor-port", true, "7090", "7081", "override"),
             Row("private-token", true, "pt-new-text", "pt-old-text", "file"),
             Row("stats-interval", false, "", "1m", "default")});

  Component edge(*bus_, AgentSubject());
  // Started before the sync so that the lines the push logs are captured; the token texts are
  // searched for in them afterwards.
  LogCapture log;
  ds::Agent a = Agent();
  ASSERT_FALSE(SyncConfiguration(server_, db(), a));
  auto entries = edge.Entries();

  // The whole object is compared, so a field added, renamed or lost fails the test. The stored
  // value 3s is not sent: value is empty and the set's 10s travels in override, with the set's id
  // beside it. The doubled braces are the format string's escapes.
  EXPECT_EQ(entries["hb-rate"], json::parse(fmt::format(
                                    R"({{"id":40,"configSetID":{},"hasOverride":true,"type":"agent","name":"edge1",
      "flag":"hb-rate","override":"10s","value":"","fallbackConfigSetID":0,"fallbackSetFrom":"",
      "dataType":"time.duration","setFrom":"configset","detected":null}})",
                                    setID)));
  // Set "edge" offers true for read-only as well. The row's own false wins, so configSetID is 0
  // and setFrom names the override.
  EXPECT_EQ(entries["read-only"], json::parse(R"({"id":40,"configSetID":0,"hasOverride":true,"type":"agent",
      "name":"edge1","flag":"read-only","override":"false","value":"","fallbackConfigSetID":0,"fallbackSetFrom":"",
      "dataType":"bool","setFrom":"override","detected":null})"));
  EXPECT_EQ(entries["private-token"]["override"], "pt-new-text");
  EXPECT_EQ(entries["private-token"]["configSetID"], 0);
  // Set "static" offers 5m, but it matches only through tag c, which agent 40 holds as a static
  // tag. Its weight of 99 does not help it.
  EXPECT_EQ(entries["stats-interval"]["hasOverride"], false) << "no set offers it: the row goes";
  EXPECT_EQ(entries["stats-interval"]["setFrom"], "default");
  EXPECT_FALSE(entries.contains("quellor-port")) << "not overridable";
  // Five rows are stored and quellor-port is held back, which leaves four. The lookups above
  // insert a missing name, so this count catches an extra entry, while a missing one has already
  // failed there.
  EXPECT_EQ(entries.size(), 4u);
  for (const char* secret : {"pt-new-text", "pt-old-text"})
    EXPECT_EQ(log.Count(secret), 0u) << "no option value in the log: " << secret;

  // The fingerprint is that of the list sent, in whatever order.
  auto sent = ds::Unmarshal<ds::List<ds::Config>>(edge.Received()[0]);
  ASSERT_TRUE(sent.ok() && sent->has_value()) << sent.err().text();
  // Recomputed from the list as it was received, so the test needs no fixed hash and would notice
  // a fingerprint taken from something other than what was sent.
  std::vector<ds::Config> inOrder = **sent;
  std::vector<ds::Config> reversed(inOrder.rbegin(), inOrder.rend());
  const std::string sha = args::SHAForConfig(inOrder).partial();
  EXPECT_EQ(args::SHAForConfig(reversed).partial(), sha);
  EXPECT_EQ(StoredSHA(), sha);
  // The caller's object carries the new fingerprint too, without reading the row again.
  EXPECT_EQ(a.ConfigSHA, sha);
}

// A component with nothing to override still gets a push, an empty JSON list, and its fingerprint
// is stored like that of any other list.
TEST_F(ConfigurationTest, NewRouterWithoutRowsOrSetReceivesAnEmptyList) {
  Component r1(*bus_, (*qnats::New("router", "12-r1"))->RouterConfigure());
  auto router = db().Routers.GetByIDSecure(0, 41);
  ASSERT_TRUE(router.ok()) << router.err().text();
  ds::Router r = *router;
  ASSERT_FALSE(SyncConfiguration(server_, db(), r));
  EXPECT_EQ(r1.Received(), std::vector<std::string>{"[]"});
  // An empty list has a fingerprint of its own, so the column is not left empty after such a push.
  EXPECT_EQ(SQL("SELECT config_sha FROM routers WHERE id = 41"), "cbf29ce484222325");
  EXPECT_EQ(r.ConfigSHA, "cbf29ce484222325");

  // Something that is neither an agent nor a router is refused at run time with an error.
  ds::Tag notAComponent;
  EXPECT_EQ(SyncConfiguration(server_, db(), notAComponent).text(), "not a valid type for syncing configuration");
}

// Calls the merge directly, without a bus or database. It changes the reported list in place,
// looking up each flag among the stored rows and the set's entries. Every case starts from the
// same report: override 9s, value 5s, fallback old/file/3.
TEST_F(ConfigurationTest, MergeOfTheReportedRows) {
  struct Case {
    std::string name;
    std::string flag;
    std::optional<ds::Config> stored;  // the stored row
    std::string reportedFrom;
    bool setEntry;  // set 8 offers "10s"
    // Expected: override, has override, value, set from, fallback "value/from/set".
    std::string override;
    bool hasOverride;
    std::string value, setFrom, fallback;
  };
  const ds::Config withOverride = Row("hb-rate", true, "20s", "20s", "override");
  const ds::Config plain = Row("hb-rate", false, "", "3s", "file");
  // In the first case the row's 20s replaces the reported override and, as the component still ran
  // on its file, becomes the value as well. In the second the override was already in force, so
  // the reported 5s stays. In the third the row has no override, so the reported 9s is dropped
  // while value and origin stay as reported.
  const std::vector<Case> cases = {
      {"stored override put in force", "hb-rate", withOverride, "file", false, "20s", true, "20s", "override",
       "old/file/3"},
      {"stored override already in force", "hb-rate", withOverride, "override", false, "20s", true, "5s", "override",
       "old/file/3"},
      {"reported override the rows do not hold", "hb-rate", plain, "override", false, "", false, "5s", "override",
       "old/file/3"},
      {"no stored row, set offers a fallback", "hb-rate", std::nullopt, "file", true, "9s", true, "5s", "file",
       "10s/configset/8"},
      {"set value in force keeps its reported fallback", "hb-rate", plain, "configset", true, "9s", true, "5s",
       "configset", "old/file/3"},
      {"stored override beats a reported set value", "hb-rate", withOverride, "configset", true, "20s", true, "20s",
       "override", "old/file/3"},
  };
  for (const Case& c : cases) {
    ds::Config reported;
    reported.Flag = c.flag;
    reported.Override = "9s";
    reported.HasOverride = true;
    reported.Value = "5s";
    reported.SetFrom = c.reportedFrom;
    reported.FallbackValue = "old";
    reported.FallbackSetFrom = "file";
    reported.FallbackConfigSetID = 3;
    reported.DataType = "time.duration";
    reported.Detected = std::vector<std::string>{"4s"};
    std::map<std::string, ds::Config> stored, set;
    // Without a stored row the map is left empty. That differs from a row without an override:
    // here the reported 9s survives, there it is removed.
    if (c.stored) stored[c.flag] = *c.stored;
    if (c.setEntry) {
      ds::Config e = Row(c.flag, true, "10s", "", "configset");
      // Set 8 differs from the reported fallback's set 3, so the fallback text shows which of the
      // two was kept. The set's 10s becomes the fallback when the value in force came from the
      // file, but not when it came from the set itself.
      e.ConfigSetID = 8;
      set[c.flag] = e;
    }
    std::vector<ds::Config> list{reported};
    mergeSyncedConfigs(list, stored, set, 40, "agent", "edge1");
    const ds::Config& got = list[0];
    EXPECT_EQ(got.Override, c.override) << c.name;
    EXPECT_EQ(got.HasOverride, c.hasOverride) << c.name;
    EXPECT_EQ(got.Value, c.value) << c.name;
    EXPECT_EQ(got.SetFrom.value, c.setFrom) << c.name;
    EXPECT_EQ(fmt::format("{}/{}/{}", got.FallbackValue, got.FallbackSetFrom.value, got.FallbackConfigSetID),
              c.fallback)
        << c.name;
    // The report carries none of the three; they are filled in from the arguments.
    EXPECT_EQ(fmt::format("{}/{}/{}", got.ID, got.Type.value, got.Name), "40/agent/edge1") << c.name;
    // Both times come from one reading of the clock, so they are equal and not merely close.
    EXPECT_TRUE(got.CreatedAt.has_value() && got.CreatedAt == got.UpdatedAt) << c.name;
    EXPECT_TRUE(got.Overridable) << c.name << ": hb-rate is overridable";
    EXPECT_EQ(got.Detected, reported.Detected) << c.name;
    EXPECT_EQ(got.DataType, "time.duration") << c.name;
  }

  // Overridable comes from the registry and is never cleared.
  for (bool reportedMark : {false, true}) {
    // quellor-port is not overridable in the registry, so the merge does not set the mark, and a
    // mark that was reported true stays true.
    ds::Config port;
    port.Flag = "quellor-port";
    port.Overridable = reportedMark;
    std::vector<ds::Config> list{port};
    mergeSyncedConfigs(list, {}, {}, 40, "agent", "edge1");
    EXPECT_EQ(list[0].Overridable, reportedMark);
  }
}

// The whole round: push, report, merge, store. Rows the component does not report are left as they
// were.
TEST_F(ConfigurationTest, ReportedRowsAreMergedAndStored) {
  StoreSet(Set("edge", 1, {1}, {{"hb-rate", "10s"}}));
  StoreRows({Row("read-only", true, "true", "false", "file"), Row("stats-interval", false, "", "1m", "default")});
  Component edge(*bus_, AgentSubject());
  // The component says read-only=false from its file, but the stored row overrides it with true,
  // so true/override is written. hb-rate has no row yet and gets one from the report, with an
  // empty override.
  edge.Answer(R"({"ErrorMsg":"","Configs":[
      {"flag":"read-only","value":"false","setFrom":"file"},
      {"flag":"hb-rate","value":"10s","setFrom":"configset","dataType":"time.duration"}]})");
  ds::Agent a = Agent();
  ASSERT_FALSE(SyncConfiguration(server_, db(), a));
  EXPECT_EQ(StoredRows(), "hb-rate=10s/configset/ read-only=true/override/true stats-interval=1m/default/")
      << "stats-interval was not reported and keeps its row";
  // The reply gave neither a name nor an overridable mark, so both columns show what the merge
  // added.
  EXPECT_EQ(SQL("SELECT format('%s/%s', name, overridable) FROM configs WHERE flag = 'hb-rate'"), "edge1/t");
}

TEST_F(ConfigurationTest, RepliesThatStoreNothingOrOnlyTheFingerprint) {
  StoreRows({Row("read-only", true, "true", "true", "override")});
  // Taken once before the loop: no reply in the table may change the rows.
  const std::string rows = StoredRows();
  struct Case {
    std::string name;
    std::string reply;    // "" for none
    std::string wantErr;  // RE2, full match; "" for success
    bool shaStored;
  };
  // The refusal also carries a row with value x, which must not be stored. An accepted reply
  // without rows is a success and is the one case that writes the fingerprint.
  const std::vector<Case> cases = {
      {"refusal", R"({"ErrorMsg":"boom","Configs":[{"flag":"read-only","value":"x","setFrom":"file"}]})", "boom",
       false},
      {"no reported rows", R"({"ErrorMsg":"","Configs":[]})", "", true},
      {"not a reply", R"({"ErrorMsg":"","Configs":"pt-secret-bytes"})", ".*Configs.*", false},
      {"no answer", "", R"(timeout waiting for reply on subject _INBOX\.zaruzivara\.[0-9A-Za-z]{22})", false},
  };
  for (const Case& c : cases) {
    // Emptied before each case, so a fingerprint found afterwards was written by this sync.
    SQL("UPDATE agents SET config_sha = '' WHERE id = 40");
    // The shorter timeout stays set for the rest of the loop, which is why the silent case comes
    // last. At 20s it would only take longer.
    if (c.reply.empty()) SetTimeout("1s");
    Component edge(*bus_, AgentSubject());
    edge.Answer(c.reply);
    ds::Agent a = Agent();
    const helpers::Error err = SyncConfiguration(server_, db(), a);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_TRUE(RE2::FullMatch(err.text(), c.wantErr)) << c.name << ": " << err.text();
      // The error for an unparsable reply may name the field but must not quote its content, which
      // can hold option values.
      EXPECT_EQ(err.text().find("pt-secret-bytes"), std::string::npos) << c.name;
    }
    EXPECT_EQ(StoredSHA().empty(), !c.shaStored) << c.name;
    EXPECT_EQ(StoredRows(), rows) << c.name;
  }
}

// Makes one statement fail at a time, in the order the sync runs them. The first three come before
// the push, so the component must see nothing; the last comes after its reply, so the push has
// already gone out.
TEST_F(ConfigurationTest, FailedReadsAndWritesAreReturned) {
  StoreSet(Set("edge", 1, {1}, {{"hb-rate", "10s"}}));
  const helpers::Error injected = helpers::Error::New("injected");
  struct Case {
    std::string name;
    std::string statement;   // the first statement holding this fails
    std::string wantPrefix;  // "" for the injected error itself
    bool pushed;
  };
  const std::vector<Case> cases = {
      {"token owner", "FROM ownerships", "failed to get token owner from db, ", false},
      {"config sets", "FROM config_sets", "failed to get config sets from db, ", false},
      {"component rows", "FROM configs", "", false},
      {"reported rows", "INSERT INTO configs", "", true},
  };
  for (const Case& c : cases) {
    // Matches by substring, and "FROM configs" does not occur in "FROM config_sets", so the cases
    // stay apart. The hook refers to the loop's `c` and is cleared within the same pass.
    pool_->hook.fail = [&](std::string_view sql) {
      return sql.find(c.statement) != std::string_view::npos ? injected : helpers::Error();
    };
    Component edge(*bus_, AgentSubject());
    edge.Answer(R"({"ErrorMsg":"","Configs":[{"flag":"read-only","value":"false","setFrom":"file"}]})");
    // Built by hand instead of read through Agent(), so that the failing hook meets only the
    // statements of the sync itself.
    ds::Agent a;
    a.ID = 40;
    a.Name = "edge1";
    a.PrivateTokenID = 12;
    a.Tags = Tags({1});
    const helpers::Error err = SyncConfiguration(server_, db(), a);
    pool_->hook = {};
    // Is() finds the injected error under the added prefix as well; the comparison further down
    // then asks for it unchanged where no prefix is expected.
    EXPECT_TRUE(err.Is(injected)) << c.name << ": " << err.text();
    if (c.wantPrefix.empty())
      EXPECT_EQ(err, injected) << c.name << ": unchanged";
    else
      EXPECT_EQ(err.text(), c.wantPrefix + "injected") << c.name;
    EXPECT_EQ(edge.Received().size(), c.pushed ? 1u : 0u) << c.name;
  }
}

// A failed fingerprint write must not cost the reported rows. Run once on the plain handle and
// once inside a caller's transaction, where PostgreSQL would refuse every later statement if the
// failure were not contained.
TEST_F(ConfigurationTest, FailedFingerprintWriteIsLoggedAndTheRowsStillWritten) {
  for (bool inTransaction : {false, true}) {
    ASSERT_EQ(SQL(std::string(kConfigurationSeed)), "");
    // Fails in the server, so that inside a transaction it would abort it.
    pool_->hook.rewrite = [](std::string_view sql) -> std::optional<std::string> {
      // Both parameters stay in use, so the replaced statement accepts the same arguments and
      // fails on the division alone.
      if (sql.starts_with("UPDATE agents SET config_sha"))
        return "UPDATE agents SET config_sha = (1/0)::text || $1, updated_at = NOW() WHERE id = $2";
      return std::nullopt;
    };
    Component edge(*bus_, AgentSubject());
    edge.Answer(R"({"ErrorMsg":"","Configs":[{"flag":"read-only","value":"false","setFrom":"file"}]})");
    LogCapture log;
    ds::Agent a = Agent();
    helpers::Error err;
    if (inTransaction) {
      // The empty outcome asks for a commit. The rows found afterwards show that the failed update
      // did not leave the transaction aborted.
      const dbl::Outcome o = db().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
        err = SyncConfiguration(server_, tx, a);
        return {};
      });
      EXPECT_FALSE(o.err) << "the caller's transaction commits: " << o.err.text();
    } else {
      err = SyncConfiguration(server_, db(), a);
    }
    pool_->hook = {};
    EXPECT_FALSE(err) << inTransaction << ": " << err.text();
    EXPECT_TRUE(log.WaitFor(R"(Agent edge1\(ID: 40\) failed to update db .*division by zero)")) << log.Text();
    // The failure reaches the log only: the sync reports success and the column keeps its empty
    // value.
    EXPECT_EQ(StoredSHA(), "") << inTransaction;
    EXPECT_EQ(StoredRows(), "read-only=false/file/") << inTransaction;
  }
}

}  // namespace
}  // namespace tulmar::tulmar
