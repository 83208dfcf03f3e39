// The shared deploy steps on their own, over a migrated clone and the real
// bus: file versions resolved and checked, agents chosen by deploy method,
// and the compile message and outcomes with in-test agents answering on
// their validate subjects.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "helpers/base64.h"
#include "qnats/gzip.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/deploy/steps.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;
using ds::DeployMethod;
using ds::DeployStatus;

// Agents without private token, so every group of globex may use them:
// 1 run (eu, ssd, set 42), 2 lock (Locked; eu, 41, 42), 3 down (Down; eu,
// 40), 4 fail (Failing; eu, 40), 5 both (eu, ssd, hdd, 42), 6 upper (EU,
// ssd), 7 only-eu (eu, 42). Files 200 (versions 1, 2), 201 (1, 2) and 202
// (no version).
constexpr std::string_view kStepsSQL = R"sql(
INSERT INTO orgs (id, name) VALUES (5, 'globex');
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES
  (30, 'eu', false, 5, NOW(), NOW()), (31, 'ssd', false, 5, NOW(), NOW()), (32, 'EU', false, 5, NOW(), NOW()),
  (33, 'hdd', false, 5, NOW(), NOW()), (40, 'dead', false, 5, NOW(), NOW()), (41, 'lock', false, 5, NOW(), NOW()),
  (42, 'four', false, 5, NOW(), NOW());
INSERT INTO agents (id, name, private_token_id, state) VALUES (1, 'run', 0, 1), (2, 'lock', 0, 5),
  (3, 'down', 0, 3), (4, 'fail', 0, 2), (5, 'both', 0, 1), (6, 'upper', 0, 1), (7, 'only-eu', 0, 1);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (1, 30), (1, 31), (1, 42), (2, 30), (2, 41), (2, 42), (3, 30),
  (3, 40), (4, 30), (4, 40), (5, 30), (5, 31), (5, 33), (5, 42), (6, 32), (6, 31), (7, 30), (7, 42);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('qtxgroup', 50, 1, 5), ('qtxgroup', 51, 1, 5), ('qtxgroup', 52, 1, 5), ('qtxgroup', 53, 1, 5);
INSERT INTO files (id, name, dir, branch, git_repo_id, created_at, updated_at) VALUES
  (200, 'main.qtx', '', '', 0, NOW(), NOW()), (201, 'inc.qtx', 'conf', '', 0, NOW(), NOW()),
  (202, 'none.qtx', '', '', 0, NOW(), NOW());
INSERT INTO file_versions (file_id, version, name, description, label, source, sha, dir, git_sha, created_at) VALUES
  (200, 1, 'main.qtx', '', '', 'bWFpbiB2MQ==', 's200-1', '', '', NOW()),
  (200, 2, 'main.qtx', '', '', 'bWFpbiB2Mg==', 's200-2', '', '', NOW()),
  (201, 1, 'inc.qtx', '', '', 'aW5jIHYx', 's201-1', 'conf', '', NOW()),
  (201, 2, 'inc.qtx', '', '', 'aW5jIHYy', 's201-2', 'conf', '', NOW());
)sql";

// Source, name and dir default to empty, so a test that passes only an id and a version leaves the
// step to find the source in the database.
ds::FileVersion File(int64_t id, int64_t version, std::string source = "", std::string name = "",
                     std::string dir = "") {
  ds::FileVersion f;
  f.FileID = id;
  f.Version = version;
  f.Source = std::move(source);
  f.Name = std::move(name);
  f.Dir = std::move(dir);
  return f;
}

// `TagSets` stays unset unless at least one set is given. `{{}}` is one set without tags, which is
// not the same as no sets: group 52 uses it to match every agent of the organisation.
ds::QTXGroup Group(int64_t id, std::vector<std::vector<int64_t>> sets = {}) {
  ds::QTXGroup g;
  g.ID = id;
  g.Name = "qg-" + std::to_string(id);
  if (!sets.empty()) {
    g.TagSets = std::vector<ds::List<ds::Tag>>{};
    for (const auto& s : sets) {
      std::vector<ds::Tag> tags;
      for (int64_t t : s) tags.push_back(ds::Tag{.ID = t});
      g.TagSets->push_back(tags);
    }
  }
  return g;
}

// Keeps the order of the refs, because the agent-choice cases compare order as well as membership.
std::vector<int64_t> IDs(const AgentRefs& agents) {
  std::vector<int64_t> out;
  for (const ds::Agent* a : agents) out.push_back(a->ID);
  return out;
}

// An unset state list and an empty one both read as no ids, which lets the error cases check with
// one call that no state was added.
std::vector<int64_t> StateIDs(const ds::Deploy& d) {
  std::vector<int64_t> out;
  if (d.DeployStates)
    for (const ds::DeployState& s : *d.DeployStates) out.push_back(s.AgentID);
  return out;
}

// One seeded database, one bus connection and one handler serve all tests of the suite. Suite
// setup only records a failure in `seedError_`. `SetUp` then asserts on that text, so each test
// stops before it dereferences a `db_`, `bus_` or `api_` that was never made.
class DeploymentStepsTest : public testsupport::SchemaDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    // The base class must have set up the suite before this, since the seed goes to the database
    // that `Conninfo()` names.
    auto seeded = testsupport::QueryValue(Conninfo(), std::string(kStepsSQL));
    if (!seeded.ok()) seedError_ = seeded.err().text();
    db_ = std::make_shared<dbl::DBL>();
    if (helpers::Error e = db_->InitFromDB(std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4)),
                                           "steps", false))
      seedError_ = e.text();
    bus_ = ConnectBus();
    // The handler is built from `*db_` and `*bus_`, so without a bus it is not built at all and
    // `api_` stays null.
    if (bus_ == nullptr) seedError_ = "no bus at TULMAR_TEST_NATS";
    else api_ = std::make_unique<apiHandler>(*db_, *bus_);
  }
  static void TearDownTestSuite() {
    // Reverse of the build order: the handler goes before the bus and the database it was
    // constructed from, and the base class comes last.
    api_.reset();
    if (bus_) bus_->Close();
    bus_.reset();
    db_.reset();
    SchemaDatabaseTest::TearDownTestSuite();
  }
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    ASSERT_TRUE(seedError_.empty()) << seedError_;
    // Every test starts from the default options, whatever flags the one before it parsed. The
    // compile message test relies on this when it expects a timeout of 60 s.
    ASSERT_EQ(Timeout({}), "");
  }
  void TearDown() override { (void)Timeout({}); }

  // The options with `extra` on top of the defaults.
  static std::string Timeout(std::vector<std::string> extra) {
    // The options are process-wide, so they are reset before parsing and only `extra` differs from
    // the defaults. The result is the parse error's text, or an empty string when the flags were
    // accepted.
    args::ResetForTesting();
    std::vector<std::string> argv{"tulmar"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    helpers::Error err = args::ParseFlags("tulmar", argv, {});
    return err ? err.text() : "";
  }

  // A failed load is recorded as a test failure and gives null rather than ending the test, so
  // callers assert on the pointer before using it.
  static std::unique_ptr<Loader> Load(std::vector<LoadOption> options) {
    auto l = NewLoader(*db_, options);
    EXPECT_TRUE(l.ok()) << l.err().text();
    return l.ok() ? std::move(l).value() : nullptr;
  }

  static inline std::string seedError_;
  static inline std::shared_ptr<dbl::DBL> db_;
  static inline std::shared_ptr<qnats::NatsWrapper> bus_;
  static inline std::unique_ptr<apiHandler> api_;
};

// Version -1 asks for the latest, 0 also ends at the newest stored one but fails with another
// text, and a positive number names exactly that version. File 202 has no version and so drives
// the failures. For file 201, 0 gives the source of version 2 and 1 that of version 1, while 4 is
// an error.
TEST_F(DeploymentStepsTest, PreparationResolvesTheThreeMeaningsOfAVersion) {
  // The git-backed group is paired below with include 202 at -1, which is an error for group 60.
  // Here it passes with an empty source, which shows that the include was never looked up.
  ds::QTXGroup git = Group(61);
  git.GitConfig.emplace();
  git.GitConfig->GitRepoID = 9;
  struct Case {
    const char* what;
    ds::QTXGroup group;
    ds::FileVersion main;
    std::vector<ds::FileVersion> includes;
    std::string err;
    std::string mainSource;                   // when no error
    std::vector<std::string> includeSources;  // when no error
  };
  const Case cases[] = {
      {"main -1 without stored version", Group(60), File(202, -1), {},
       "could not get latest version for main QTX of QG: 60"},
      {"main 0 without stored version", Group(60), File(202, 0), {}, "no existing main QTX provided for QG: 60"},
      {"include -1 without stored version", Group(60), File(200, -1), {File(201, 1), File(202, -1)},
       "could not get latest version for included QTX(202) of QG: 60"},
      {"include at a version that does not exist", Group(60), File(200, -1), {File(201, 4)},
       "no existing include QTX provided for QG: 60"},
      {"main -1 and include 0: the newest of both", Group(60), File(200, -1), {File(201, 0)}, "", "bWFpbiB2Mg==",
       {"aW5jIHYy"}},
      {"a named version", Group(60), File(200, 1), {File(201, 1)}, "", "bWFpbiB2MQ==", {"aW5jIHYx"}},
      {"a saved group's given source is replaced", Group(60), File(200, 1, "Z2l2ZW4="), {}, "", "bWFpbiB2MQ=="},
      {"an unsaved group keeps its uploaded main file and reads the include", Group(0),
       File(0, 0, "dXA=", "up.qtx"), {File(201, 1)}, "", "dXA=", {"aW5jIHYx"}},
      {"a git-backed group with a main source reads no include", git, File(0, 0, "Z2l0", "main.qtx"),
       {File(202, -1)}, "", "Z2l0", {""}},
  };
  // `prepareDeployment` fills the deploy in place, so each case builds a fresh one and reads the
  // results back from it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ds::Deploy d;
    d.MainQTX = c.main;
    d.Includes = c.includes;
    helpers::Error err = prepareDeployment(*db_, c.group, d);
    // After an error only its text is compared; the content of the deploy is left unchecked in
    // that case.
    if (!c.err.empty()) {
      EXPECT_EQ(err.text(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(d.MainQTX.Source, c.mainSource);
    // The sizes must match before the loop below, which indexes both lists with the same counter.
    ASSERT_EQ(d.Includes->size(), c.includeSources.size());
    for (size_t i = 0; i < c.includeSources.size(); ++i) EXPECT_EQ((*d.Includes)[i].Source, c.includeSources[i]);
    EXPECT_EQ(d.QTXGroupID, c.group.ID);
    EXPECT_EQ(d.Status, DeployStatus::Running);
  }
}

// `validateDeployment` gets no database, only the group, the deploy and a flag, so the file ids
// here need not be seeded; 203 is not.
TEST_F(DeploymentStepsTest, ValidationOfDomainsNamesAndWhatIsDeployed) {
  ds::QTXGroup noDomain = Group(60);
  ds::QTXGroup root = Group(60);
  root.Root = true;
  ds::QTXGroup deployed = Group(60);
  deployed.Domains = std::vector<ds::Domain>{ds::Domain{.ID = 1, .FQDN = "web.test"}};
  deployed.Deployed = true;
  deployed.MainQTX = File(200, 2, "", "main.qtx");
  deployed.Includes = std::vector<ds::FileVersion>{File(201, 1, "", "a.qtx"), File(203, 1, "", "b.qtx")};
  // Copied once `deployed` is complete, so that the two groups differ in the `Deployed` flag
  // alone.
  ds::QTXGroup undeployed = deployed;
  undeployed.Deployed = false;

  auto deploy = [](ds::FileVersion main, std::vector<ds::FileVersion> includes) {
    ds::Deploy d;
    d.MainQTX = std::move(main);
    d.Includes = std::move(includes);
    return d;
  };
  // The same ids and versions as the group's own files, but with the includes swapped: the
  // comparison must not depend on include order.
  const ds::Deploy same = deploy(File(200, 2, "", "main.qtx"), {File(203, 1, "", "b.qtx"), File(201, 1, "", "a.qtx")});
  struct Case {
    const char* what;
    ds::QTXGroup group;
    ds::Deploy d;
    bool checkDeployed;
    std::string err;
  };
  // In the name clash, dir "a" with name "/b.qtx" and dir "a/" with name "b.qtx" both give
  // "a/b.qtx", although neither part is equal. In the last case the deploy has two includes like
  // the group, but they are 201 at versions 1 and 2 instead of 201 and 203, so it must not count
  // as already deployed.
  const Case cases[] = {
      {"saved non-root group without domains", noDomain, deploy(File(200, 1), {}), false,
       "QTXGroup requires a domain if not root deployed"},
      {"root group without domains", root, deploy(File(200, 1), {}), false, ""},
      {"unsaved group without domains", Group(0), deploy(File(200, 1), {}), false, ""},
      {"dir and name join to one text", deployed,
       deploy(File(200, 1, "", "/b.qtx", "a"), {File(201, 1, "", "b.qtx", "a/")}), false,
       "multiple files with the same name, only unique filenames per deployment is allowed."},
      {"same files in another order on a deployed group", deployed, same, true,
       "QTXGroup already deployed with specified files."},
      {"same files on an undeployed group", undeployed, same, true, ""},
      {"same files without the check", deployed, same, false, ""},
      {"another include version", deployed,
       deploy(File(200, 2, "", "main.qtx"), {File(203, 1, "", "b.qtx"), File(201, 2, "", "a.qtx")}), true, ""},
      {"an include named twice hides the group's version", deployed,
       deploy(File(200, 2, "", "main.qtx"), {File(201, 1, "", "a.qtx"), File(201, 2, "", "c.qtx")}), true, ""},
  };
  // A passing validation has an empty error text, so one comparison covers both the accepted and
  // the refused cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validateDeployment(c.group, c.d, c.checkDeployed).text(), c.err);
  }
}

// Checks which agents are eligible, how each method picks among them, and that the deploy gains
// one Running state per chosen agent in the same order. Agents 3 (Down) and 4 (Failing) are never
// eligible, while agent 2 (Locked) is.
TEST_F(DeploymentStepsTest, AgentChoiceByDeployMethod) {
  ds::Session session;
  // Organisation 5 owns the seeded tags and groups. The unsaved group has no ownership row of its
  // own, and its case expects the agents of this organisation.
  session.OrgID = 5;
  std::unique_ptr<Loader> l =
      Load({Agents(), QTXGroupOwners(), PrivateTokenOwners(), SharedTokens(), Session(&session), ReadOnly()});
  ASSERT_NE(l, nullptr);
  // Tag 40 is held only by agents 3 and 4, so this group matches agents by tag but has none that
  // is eligible. Tag 41 of the next group is held by agent 2 alone.
  const ds::QTXGroup dead = Group(50, {{40}});
  const ds::QTXGroup locked = Group(51, {{41}});
  const ds::QTXGroup any = Group(52, {{}});
  struct Case {
    const char* what;
    ds::QTXGroup group;
    int64_t method;
    std::vector<int64_t> requested;
    std::optional<std::vector<std::string>> filter;
    std::string err;
    std::vector<std::vector<int64_t>> oneOf;  // the choices allowed
  };
  // For the filter "eu" and "ssd", agents 1 and 5 hold both tags. Agent 7 has only "eu", and agent
  // 6 has "ssd" but "EU" in capitals, so both drop out. An unset filter and an empty one give the
  // same error. Method 3 keeps the order of the request, not id order: 5, 1, 5 becomes 5, 1.
  const Case cases[] = {
      {"only Down or Failing tagged agents", dead, 2, {}, {}, "QG 50 has no matching agents to validate towards"},
      {"a Locked agent is eligible", locked, 2, {}, {}, "", {{2}}},
      {"method 0 chooses exactly one", any, 0, {}, {}, "", {{1}, {2}, {5}, {6}, {7}}},
      {"method 2 every eligible agent in id order", any, 2, {}, {}, "", {{1, 2, 5, 6, 7}}},
      {"method 3 with a Down agent", any, 3, {5, 3}, {}, "QTXGroup cannot run on agent(3)"},
      {"method 3 with no agents", any, 3, {}, {}, "", {{}}},
      {"method 3 with an agent twice: once, at its first place", any, 3, {5, 1, 5}, {}, "", {{5, 1}}},
      {"method 4 without filter tags", any, 4, {}, {}, "filterTags must be specified for tag-based deployment"},
      {"method 5 with an empty filter", any, 5, {}, std::vector<std::string>{},
       "filterTags must be specified for tag-based deployment"},
      {"method 4: one agent holding both tags", any, 4, {}, std::vector<std::string>{"eu", "ssd"}, "", {{1}, {5}}},
      {"method 5: every agent holding both tags", any, 5, {}, std::vector<std::string>{"eu", "ssd"}, "", {{1, 5}}},
      {"letter case matters", any, 5, {}, std::vector<std::string>{"EU"}, "", {{6}}},
      {"no agent holds both", locked, 5, {}, std::vector<std::string>{"eu", "ssd"},
       "QG 51 has no matching agents for tags [eu ssd]"},
      {"an unsaved group: the organisation's agents", Group(0), 2, {}, {}, "", {{1, 2, 5, 6, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ds::Deploy d;
    d.DeployMethod = static_cast<DeployMethod>(c.method);
    std::vector<ds::Agent> requested;
    // Only the id is set, so what makes agent 3 unusable, its Down state, has to come from the
    // loader and not from the request.
    for (int64_t id : c.requested) requested.push_back(ds::Agent{.ID = id});
    d.Agents = requested;
    d.FilterTags = c.filter;
    auto got = agentsForDeployment(*l, c.group, d);
    if (!c.err.empty()) {
      EXPECT_EQ(got.err().text(), c.err);
      // A refused choice must leave no states behind in the deploy.
      EXPECT_TRUE(StateIDs(d).empty());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().text();
    const std::vector<int64_t> ids = IDs(*got);
    // The whole list has to equal one of the allowed choices, order included. For a random method
    // several lists are allowed, and any one of them passes.
    EXPECT_NE(std::find(c.oneOf.begin(), c.oneOf.end(), ids), c.oneOf.end()) << fmt::format("{}", ids);
    EXPECT_EQ(StateIDs(d), ids);
    for (const ds::DeployState& s : eligibilityItems(d.DeployStates)) {
      EXPECT_EQ(s.Status, DeployStatus::Running);
      EXPECT_EQ(s.QTXGroupID, c.group.ID);
    }
  }

  // States already in the deploy stay first.
  ds::Deploy d;
  d.DeployMethod = DeployMethod::All;
  // Agent 99 is not seeded and its status is already Success, so the checks show that existing
  // states are neither dropped nor reset. Agent 2, the only match of the locked group, is appended
  // after it.
  d.DeployStates = std::vector<ds::DeployState>{ds::DeployState{.AgentID = 99, .Status = DeployStatus::Success}};
  ASSERT_TRUE(agentsForDeployment(*l, locked, d).ok());
  EXPECT_EQ(StateIDs(d), (std::vector<int64_t>{99, 2}));
  EXPECT_EQ((*d.DeployStates)[0].Status, DeployStatus::Success);

  // A slot the caller did not fill reads empty.
  std::unique_ptr<Loader> noAgents = Load({QTXGroupOwners(), PrivateTokenOwners(), SharedTokens(), ReadOnly()});
  ASSERT_NE(noAgents, nullptr);
  // Without the `Agents()` option the loader has no agents to offer, and even the group that
  // matches everyone ends in the ordinary "no matching agents" error instead of a crash.
  ds::Deploy e;
  EXPECT_EQ(agentsForDeployment(*noAgents, any, e).err().text(), "QG 52 has no matching agents to validate towards");
}

// Draws 10000 times from four eligible agents and applies a chi-square test to the counts, since
// no single draw can show that the choice is even.
TEST_F(DeploymentStepsTest, TheRandomChoiceIsUniform) {
  std::unique_ptr<Loader> l = Load({Agents(), QTXGroupOwners(), PrivateTokenOwners(), SharedTokens(), ReadOnly()});
  ASSERT_NE(l, nullptr);
  const ds::QTXGroup four = Group(53, {{42}});  // agents 1, 2, 5 and 7
  std::map<int64_t, int> seen;
  constexpr int kDraws = 10000;
  for (int i = 0; i < kDraws; ++i) {
    ds::Deploy d;
    d.DeployMethod = DeployMethod::Random;
    auto got = agentsForDeployment(*l, four, d);
    ASSERT_TRUE(got.ok()) << got.err().text();
    ASSERT_EQ(got->size(), 1u);
    ++seen[(*got)[0]->ID];
  }
  // An agent that was never drawn has no entry in the map and would add nothing to the sum below,
  // so all four must be present first.
  ASSERT_EQ(seen.size(), 4u);
  double chi = 0;
  // Each agent is expected 2500 times. Counts of 2550, 2450, 2500 and 2500 would give 1 + 1 + 0 +
  // 0 = 2. A fair choice exceeds the limit of 30 about once in a million runs.
  for (const auto& [id, n] : seen) chi += (n - kDraws / 4.0) * (n - kDraws / 4.0) / (kDraws / 4.0);
  // Three degrees of freedom: 30 is far beyond any honest draw.
  EXPECT_LT(chi, 30.0) << fmt::format("{}", seen);
}

// In-test agents on v1.agent.0-<name>.agent.validate, each request
// answered on a thread of its own.
class stepAgents {
 public:
  using Answer = std::function<std::optional<std::string>(const nlohmann::json& request)>;
  // `raw` keeps the message as received, because the compile message test checks the order of its
  // keys, which a parsed `nlohmann::json` would sort.
  struct Seen {
    std::string name;
    std::string raw;
    std::chrono::steady_clock::time_point at;
  };

  // The threads use this object, and destroying a joinable `std::thread` ends the process, so all
  // are joined here. They are swapped out under the lock but joined without it: each takes `mu_`
  // to lower `inFlight_`, and joining while holding it would deadlock.
  ~stepAgents() {
    if (bus_) bus_->Close();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  // Names are made unique per process so that suites sharing the bus do
  // not answer each other.
  static std::string Unique(const std::string& name) { return fmt::format("steps{}-{}", getpid(), name); }

  // The handler copies name and answer, since it outlives the loop and the caller's map. The final
  // flush pushes the subscriptions to the server before a test sends its first request, which
  // might otherwise find nobody listening. False means that connecting, subscribing or flushing
  // failed.
  bool Start(const std::map<std::string, Answer>& answers) {
    bus_ = ConnectBus();
    if (bus_ == nullptr) return false;
    for (const auto& [name, answer] : answers) {
      auto sub = bus_->Subscribe(fmt::format("v1.agent.0-{}.agent.validate", Unique(name)),
                                 [this, name = name, answer = answer](const qnats::Msg& m) { received(name, answer, m); });
      if (!sub.ok()) return false;
      subs_.push_back(*sub);
    }
    return !bus_->Flush();
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The highest number of requests that were open at the same time, not the number open now.
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }
  // Waits up to 30 s until `n` requests arrived in all.
  bool WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
  }

 private:
  // Records the request and hands the answer to a new thread, so a slow answer does not hold up
  // the next delivery. Without that, overlapping requests would arrive one by one and
  // `MaxInFlight` could not tell them apart from serial ones.
  void received(const std::string& name, const Answer& answer, const qnats::Msg& m) {
    std::lock_guard lock(mu_);
    seen_.push_back(Seen{name, m.Data, std::chrono::steady_clock::now()});
    // Counted on arrival, before the thread exists, so the time a thread takes to start cannot
    // hide an overlap.
    maxInFlight_ = std::max(maxInFlight_, ++inFlight_);
    cv_.notify_all();
    threads_.emplace_back([this, answer, m] {
      // Parsing with exceptions off turns malformed input into a discarded value; a throw on this
      // thread would end the process.
      std::optional<std::string> out = answer(nlohmann::json::parse(m.Data, nullptr, false));
      {
        // The count drops before the reply goes out. The reply may free the agent for the next
        // request at once, and with the opposite order that request could be counted as
        // overlapping this one. The lock is released before publishing.
        std::lock_guard lock(mu_);
        --inFlight_;
      }
      // An answer without a value sends nothing, so the requester runs into its timeout. An empty
      // string is still a reply.
      if (out) (void)bus_->Publish(m.Reply, *out);
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int inFlight_ = 0, maxInFlight_ = 0;
  std::vector<std::thread> threads_;
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::vector<std::shared_ptr<qnats::Subscription>> subs_;
};

// The name goes through `Unique` just as in `Start`; otherwise the request would go to a subject
// that nobody here subscribes to.
ds::Agent StepAgent(int64_t id, const std::string& name) {
  ds::Agent a;
  a.ID = id;
  a.Name = stepAgents::Unique(name);
  return a;
}

// A prepared deploy of one main file and one include, a state per agent.
ds::Deploy Prepared(const std::vector<const ds::Agent*>& agents) {
  // Built by hand in the shape the earlier steps leave behind, so the compile tests need neither a
  // stored group nor real agents.
  ds::Deploy d;
  d.QTXGroupID = 60;
  d.Status = DeployStatus::Running;
  d.MainQTX = File(200, 2, "bWFpbiB2Mg==", "main.qtx");
  d.Includes = std::vector<ds::FileVersion>{File(201, 1, "aW5jIHYx", "inc.qtx", "conf")};
  // Makes the list present even when there are no agents; the case without agents reads it as an
  // empty list.
  d.DeployStates.emplace();
  for (const ds::Agent* a : agents)
    d.DeployStates->push_back(ds::DeployState{.QTXGroupID = 60, .AgentID = a->ID, .Status = DeployStatus::Running});
  return d;
}

// A saved group with one domain, which is the domain the compile message is expected to carry.
ds::QTXGroup Served() {
  ds::QTXGroup g = Group(60);
  g.Domains = std::vector<ds::Domain>{ds::Domain{.ID = 1, .FQDN = "web.test"}};
  return g;
}

// Pins the exact message an agent gets, down to the order of its keys, and then how a compressed
// reply is read back into the deploy.
TEST_F(DeploymentStepsTest, TheCompileMessage) {
  // The reply is sent gzipped, so the note can only reach the agent's state if `compile` unpacks
  // it.
  auto gz = qnats::gzipData(R"({"errorMsg":"compiled with notes"})");
  ASSERT_TRUE(gz.ok());
  stepAgents agents;
  ASSERT_TRUE(agents.Start({{"msg", [&](const nlohmann::json&) { return std::optional<std::string>(*gz); }}}));
  const ds::Agent a = StepAgent(901, "msg");
  ds::Deploy d = Prepared({&a});
  ds::Request req;
  req.TraceID = "trace-msg";
  ASSERT_FALSE(compile(*api_, req, d, Served(), {&a}, nullptr));

  ASSERT_EQ(agents.Requests().size(), 1u);
  // The ordered variant keeps keys as they were sent; the plain one would sort them and the
  // comparisons of key order would mean nothing.
  const nlohmann::ordered_json sent = nlohmann::ordered_json::parse(agents.Requests()[0].raw);
  std::vector<std::string> top, keys;
  for (const auto& [k, v] : sent.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"TraceID", "QTXDeploy"}));
  EXPECT_EQ(sent["TraceID"], "trace-msg");
  const nlohmann::ordered_json& q = sent["QTXDeploy"];
  for (const auto& [k, v] : q.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"TraceID", "MainQTX", "Includes", "Domains", "Reloads", "Root",
                                            "Deployed", "QTXGroupID", "QTXGroupName", "Error", "Status",
                                            "CompileTimeout", "UID", "Signature", "SHA"}));
  EXPECT_EQ(q["TraceID"], "trace-msg");
  EXPECT_EQ(q["Reloads"], 0);
  EXPECT_EQ(q["Deployed"], false);
  EXPECT_EQ(q["Root"], false);
  EXPECT_EQ(q["QTXGroupID"], 60);
  EXPECT_EQ(q["CompileTimeout"], 60 * Duration::kSecond);
  // These go out empty although the group has a name, "qg-60", and the deploy has a status.
  for (const char* k : {"QTXGroupName", "Error", "Status", "UID", "Signature", "SHA"}) EXPECT_EQ(q[k], "") << k;
  EXPECT_EQ(q["Domains"][0]["fqdn"], "web.test");
  // Undoes the layers of a sent source from the outside in: base64, gzip, then the base64 in which
  // sources are stored. Each failure returns its own text, so a failed comparison shows which
  // layer was wrong.
  auto unpack = [](const std::string& packed) {
    auto zipped = helpers::DecodeStdBase64(packed);
    if (!zipped.ok()) return std::string("bad base64");
    auto text = qnats::gunzipData(*zipped);
    if (!text.ok()) return std::string("bad gzip");
    auto bytes = helpers::DecodeStdBase64(*text);
    return bytes.ok() ? *bytes : std::string("bad inner base64");
  };
  EXPECT_EQ(unpack(q["MainQTX"]["source"]), "main v2");
  EXPECT_EQ(unpack(q["Includes"][0]["source"]), "inc v1");
  EXPECT_EQ(q["Includes"][0]["dir"], "conf");

  // The deploy keeps its sources; the gzip reply was read.
  EXPECT_EQ(d.MainQTX.Source, "bWFpbiB2Mg==");
  EXPECT_EQ((*d.Includes)[0].Source, "aW5jIHYx");
  ASSERT_EQ(d.DeployStates->size(), 1u);
  EXPECT_EQ((*d.DeployStates)[0].Status, DeployStatus::Success);
  // A message without an error code is a note: the text is stored in `Error`, yet the state and
  // the deploy still count as Success.
  EXPECT_EQ((*d.DeployStates)[0].Error, "compiled with notes");
  EXPECT_EQ(d.Status, DeployStatus::Success);
}

// One agent refuses, one sends an empty reply and one never answers. `compile` itself returns no
// error for any of this; the failures show only in the states and in the status of the deploy.
TEST_F(DeploymentStepsTest, OutcomesOfTheAgents) {
  // Shortened so that the silent agent costs about a second instead of the default minute.
  ASSERT_EQ(Timeout({"-compile-timeout", "1s"}), "");
  stepAgents agents;
  ASSERT_TRUE(agents.Start({
      {"refuse",
       [](const nlohmann::json&) {
         return std::optional<std::string>(R"({"errorCode":400,"errorMsg":"syntax error line 3"})");
       }},
      {"empty", [](const nlohmann::json&) { return std::optional<std::string>(""); }},
      {"silent", [](const nlohmann::json&) { return std::optional<std::string>(); }},
  }));
  const ds::Agent refuse = StepAgent(911, "refuse"), empty = StepAgent(912, "empty"),
                  silent = StepAgent(913, "silent");
  ds::Deploy d = Prepared({&refuse, &empty, &silent});
  ASSERT_FALSE(compile(*api_, ds::Request{}, d, Served(), {&refuse, &empty, &silent}, nullptr));
  const std::vector<ds::DeployState>& s = *d.DeployStates;
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Status, DeployStatus::Fail);
  EXPECT_EQ(s[0].Error, "syntax error line 3");
  EXPECT_EQ(s[1].Status, DeployStatus::Success);
  EXPECT_EQ(s[1].Error, "");
  EXPECT_EQ(s[2].Status, DeployStatus::Fail);
  // The reply subject ends in 22 characters that differ per request, so the text is matched by
  // pattern rather than compared.
  EXPECT_TRUE(std::regex_match(s[2].Error, std::regex("failed to validate QTXGroup: timeout waiting for reply on "
                                                      "subject _INBOX\\.zaruzivara\\.[A-Za-z0-9]{22}")))
      << s[2].Error;
  // The lower bound leaves a tenth of the 1 s timeout for clock differences. The upper one
  // tolerates a slow machine but still rules out the default of 60 s.
  EXPECT_GE(s[2].CompileTime.ns, 900 * Duration::kMillisecond);
  EXPECT_LT(s[2].CompileTime.ns, 20 * Duration::kSecond);
  // One failed agent is enough to fail the whole deploy, even though the empty reply counted as a
  // success.
  EXPECT_EQ(d.Status, DeployStatus::Fail);

  // All success, and no agent at all.
  ds::Deploy ok = Prepared({&empty});
  ASSERT_FALSE(compile(*api_, ds::Request{}, ok, Served(), {&empty}, nullptr));
  EXPECT_EQ(ok.Status, DeployStatus::Success);
  // With nobody to ask, nothing can fail: the deploy ends as Success and its state list stays
  // empty.
  ds::Deploy none = Prepared({});
  ASSERT_FALSE(compile(*api_, ds::Request{}, none, Served(), {}, nullptr));
  EXPECT_EQ(none.Status, DeployStatus::Success);
  EXPECT_TRUE(none.DeployStates->empty());
}

// Requests to one agent must wait for each other, requests to different agents must not, and a
// results queue must deliver each state as soon as it is known.
TEST_F(DeploymentStepsTest, CompileSlotsAndTheResultsChannel) {
  constexpr auto kHold = std::chrono::seconds(3);
  // Declared before `agents` and therefore destroyed after it: the answers hold references to
  // these variables and may run until the destructor of `agents` has joined their threads. They
  // are atomic because several of those threads use them.
  std::atomic<bool> firstTaken{false};
  std::atomic<int> pairArrived{0};
  stepAgents agents;
  ASSERT_TRUE(agents.Start({
      {"slow",
       [&](const nlohmann::json&) {
         std::this_thread::sleep_for(kHold);
         return std::optional<std::string>("{}");
       }},
      // Each of the pair answers only once both are asked.
      {"pair-a",
       [&](const nlohmann::json&) {
         ++pairArrived;
         // Waits at most 300 times 100 ms, or 30 s, so a missing partner cannot hang the test, and
         // the limit stays below the default compile timeout of 60 s.
         for (int i = 0; i < 300 && pairArrived.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return std::optional<std::string>("{}");
       }},
      {"pair-b",
       [&](const nlohmann::json&) {
         ++pairArrived;
         for (int i = 0; i < 300 && pairArrived.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return std::optional<std::string>("{}");
       }},
      // Answers at once; "late" only once the first state was taken.
      {"early", [](const nlohmann::json&) { return std::optional<std::string>("{}"); }},
      {"late",
       [&](const nlohmann::json&) {
         // Holding back this answer until the collector has taken a state fixes the order of
         // arrival without depending on thread timing.
         for (int i = 0; i < 300 && !firstTaken.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return std::optional<std::string>(R"({"errorCode":1,"errorMsg":"late"})");
       }},
  }));

  // Two deployments on one agent: one after the other, each clock from
  // its own slot.
  const ds::Agent slow = StepAgent(921, "slow");
  // Each thread works on its own deploy, and both are read only after the joins, so they need no
  // lock.
  ds::Deploy d1 = Prepared({&slow}), d2 = Prepared({&slow});
  std::thread t1([&] { (void)compile(*api_, ds::Request{}, d1, Served(), {&slow}, nullptr); });
  std::thread t2([&] { (void)compile(*api_, ds::Request{}, d2, Served(), {&slow}, nullptr); });
  t1.join();
  t2.join();
  EXPECT_EQ(agents.Requests().size(), 2u);
  // Both requests arrived, but never together: the second was sent only after the first had been
  // answered.
  EXPECT_EQ(agents.MaxInFlight(), 1);
  // The deploy that waited needs about 6 s from start to end, 3 s for the other's hold and 3 s for
  // its own. The limit of 5.5 s therefore fails if its clock also counts the wait.
  for (const ds::Deploy* d : {&d1, &d2}) {
    EXPECT_EQ(d->Status, DeployStatus::Success);
    // Counted from the slot: about one hold, never two.
    EXPECT_LT((*d->DeployStates)[0].CompileTime.ns, 5500 * Duration::kMillisecond);
  }

  // Two agents: both out at once.
  const ds::Agent pa = StepAgent(922, "pair-a"), pb = StepAgent(923, "pair-b");
  ds::Deploy pair = Prepared({&pa, &pb});
  ASSERT_FALSE(compile(*api_, ds::Request{}, pair, Served(), {&pa, &pb}, nullptr));
  EXPECT_EQ(pair.Status, DeployStatus::Success);
  EXPECT_EQ(pairArrived.load(), 2);

  // With a results channel each state arrives as its agent answers.
  const ds::Agent early = StepAgent(924, "early"), late = StepAgent(925, "late");
  // The late agent is listed first, so receiving the early one first proves that states come in
  // order of answer, not in order of the list.
  ds::Deploy both = Prepared({&late, &early});
  BoundedQueue<ds::DeployState> results(0);
  std::vector<ds::DeployState> got;
  // `compile` runs on the test's own thread, so the states are received on another one, started
  // before the call. It ends after two states, or earlier if the queue is closed and gives
  // nothing.
  std::thread collector([&] {
    for (int i = 0; i < 2; ++i) {
      std::optional<ds::DeployState> s = results.Receive();
      if (!s) return;
      got.push_back(*s);
      firstTaken.store(true);
    }
  });
  ASSERT_FALSE(compile(*api_, ds::Request{}, both, Served(), {&late, &early}, &results));
  // Closing after `compile` has returned releases the collector if fewer than two states came;
  // without it the join could wait forever. `got` has no lock and is read only after that join.
  results.Close();
  collector.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].AgentID, 924);
  EXPECT_EQ(got[0].Status, DeployStatus::Success);
  EXPECT_EQ(got[1].AgentID, 925);
  EXPECT_EQ(got[1].Error, "late");
  EXPECT_EQ(both.Status, DeployStatus::Fail);
}

}  // namespace
}  // namespace tulmar::tulmar::testing
