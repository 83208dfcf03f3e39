// The automatic deploys of tracking groups on the real database and bus,
// with agents played by the test answering the compile requests and git
// repositories made by the test: what a pass redeploys, what it leaves
// alone, the audit entries of each outcome, and the runs of at most five
// groups.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "compile_agents.h"
#include "dbm/memdb.h"
#include "ds/groups.h"
#include "git/git.h"
#include "git_world.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

// Token 80 of globex (erin, 11) with agents 20 auto-a, 21 auto-b, 22 auto-c
// and 23 auto-fail, tagged 90, 91, 92 and 93. File 100 with versions 3 and
// 4, 101 and 102 with version 1, 110 a stale version of the git
// repository's main file. Groups, every one deployed with a domain of its
// own, none tracking until a test says: 60 track-web (100 v3 + 101 v1, tag
// 90), 61 track-same (102 v1), 62 track-fail (100 v3, tag 93), 63 track-git
// (repository 9, branch main, tag 91), 64 track-lonely (tag 94: no agent),
// 65 track-orphan (no ownership row), 66 track-gone (repository 10, which
// does not exist), 67 track-cleared; 70 to 81 (100 v3) for the runs, tagged
// 90 (70-74), 91 (75-79) and 92 (80, 81).
std::string AutomaticSeed() {
  std::string sql = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{{}}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO private_tokens (id, name, token) VALUES (80, 'globex-edge', 'pt-secret-80');
INSERT INTO tags (id, name, static) VALUES (90, 'run-a', false), (91, 'run-b', false), (92, 'run-c', false),
  (93, 'refusing', false), (94, 'nowhere', false);
INSERT INTO agents (id, name, private_token_id, state) VALUES (20, 'auto-a', 80, 1), (21, 'auto-b', 80, 1),
  (22, 'auto-c', 80, 1), (23, 'auto-fail', 80, 1);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (20, 90), (21, 91), (22, 92), (23, 93);
INSERT INTO files (id, name, dir, branch, git_repo_id, created_at, updated_at) VALUES
  (100, 'main.qtx', '', '', 0, NOW(), NOW()), (101, 'inc.qtx', 'conf', '', 0, NOW(), NOW()),
  (102, 'same.qtx', '', '', 0, NOW(), NOW()), (110, 'main.qtx', 'edge', 'main', 9, NOW(), NOW());
INSERT INTO file_versions (file_id, version, name, description, label, source, sha, dir, git_sha, created_at) VALUES
  (100, 3, 'main.qtx', '', '', 'bWFpbiB2Mw==', 's100-3', '', '', NOW()),
  (100, 4, 'main.qtx', '', '', 'bWFpbiB2NA==', 's100-4', '', '', NOW()),
  (101, 1, 'inc.qtx', '', '', 'aW5jIHYx', 's101-1', 'conf', '', NOW()),
  (102, 1, 'same.qtx', '', '', 'c2FtZSB2MQ==', 's102-1', '', '', NOW()),
  (110, 1, 'main.qtx', '', '', 'c3RhbGU=', 'stale', 'edge', 'c0ffee', NOW());
INSERT INTO git_repos (id, name, url, username, token, created_at, updated_at) VALUES
  (9, 'web-src', '{daemon}shop.git', '', '', NOW(), NOW()),
  (10, 'gone-src', '{daemon}missing.git', '', '', NOW(), NOW());
INSERT INTO git_configs (git_repo_id, qtx_group_id, dir, branch, exclude, main_qtx) VALUES
  (9, 63, 'edge', 'main', '', 'main.qtx'), (10, 66, 'edge', 'main', '', 'main.qtx');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 80, 11, 5), ('gitrepo', 9, 11, 5), ('gitrepo', 10, 11, 5), ('file', 100, 11, 5),
  ('file', 101, 11, 5), ('file', 102, 11, 5), ('file', 110, 11, 5), ('tag', 90, 11, 5), ('tag', 91, 11, 5),
  ('tag', 92, 11, 5), ('tag', 93, 11, 5), ('tag', 94, 11, 5), ('agent', 20, 11, 5), ('agent', 21, 11, 5),
  ('agent', 22, 11, 5), ('agent', 23, 11, 5);
)sql";
  struct group {
    int64_t id;
    std::string name;
    int64_t tag;
    std::vector<std::string> files;  // "file, version, is_main"
    bool owned = true;
  };
  std::vector<group> groups = {
      {60, "track-web", 90, {"100, 3, true", "101, 1, false"}},
      {61, "track-same", 90, {"102, 1, true"}},
      {62, "track-fail", 93, {"100, 3, true"}},
      {63, "track-git", 91, {"110, 1, true"}},
      {64, "track-lonely", 94, {"100, 3, true"}},
      {65, "track-orphan", 90, {"100, 3, true"}, false},
      {66, "track-gone", 91, {"100, 3, true"}},
      {67, "track-cleared", 90, {"100, 3, true"}},
  };
  for (int64_t id = 70; id <= 81; ++id)
    groups.push_back({id, fmt::format("run-{}", id), id < 75 ? 90 : id < 80 ? 91 : 92, {"100, 3, true"}});
  for (const group& g : groups) {
    sql += fmt::format(
        "INSERT INTO qtx_groups (id, name, root, deployed, track_latest) VALUES ({0}, '{1}', false, true, false);\n"
        "INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES ({0}, '{1}.test', NOW(), NOW());\n"
        "INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES ({0}, {0});\n"
        "INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES ({0}, '{{{{{2}}}}}');\n"
        "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('domain', {0}, 11, 5);\n",
        g.id, g.name, g.tag);
    for (const std::string& f : g.files)
      sql += fmt::format(
          "INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES ({}, {});\n", g.id, f);
    if (g.owned)
      sql += fmt::format(
          "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('qtxgroup', {}, 11, 5);\n",
          g.id);
  }
  return sql;
}

const std::vector<std::string> kAutomaticAgentKeys = {"80-auto-a", "80-auto-b", "80-auto-c", "80-auto-fail"};

class AutomaticDeploysTest : public GitWorldTest {
 protected:
  static void SetUpTestSuite() {
    SetUpWorld(AutomaticSeed(), {TypesIn<ds::QTXGroup>()}, {});
    if (!error_.empty()) return;
    agents_ = std::make_unique<compileAgents>();
    if (!agents_->Start(kAutomaticAgentKeys)) error_ = "fake agents did not start";
  }
  static void TearDownTestSuite() {
    agents_.reset();
    GitWorldTest::TearDownTestSuite();
  }
  void SetUp() override {
    GitWorldTest::SetUp();
    if (HasFatalFailure()) return;
    agents_->Reset();
    agents_->SetAnswer([](const std::string& key, const nlohmann::json&) -> std::optional<std::string> {
      if (key == "80-auto-fail") return R"({"errorCode":400,"errorMsg":"syntax error line 3"})";
      return "{}";
    });
    pool_ = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 16)));
    pool_->hookTransactions = true;
    pool_->hook.fail = [this](std::string_view sql) -> helpers::Error {
      std::function<void()> once;
      {
        std::lock_guard lock(mu_);
        if (!onNewest_ || sql.find("SELECT DISTINCT ON (file_id) * FROM file_versions") == std::string_view::npos)
          return {};
        once = std::move(onNewest_);
        onNewest_ = nullptr;
      }
      once();
      return {};
    };
    ASSERT_TRUE(WireServer(t_, pool_, ConnectBus(), store_));
    t_.gitClient = std::make_shared<git::GitService>();
    t_.pid = "4242";
  }
  void TearDown() override {
    if (t_.nc) t_.nc->Close();
  }

  // Only these groups track the latest files.
  static void Track(const std::vector<int64_t>& ids) {
    Value(fmt::format("UPDATE qtx_groups SET track_latest = (id = ANY('{{{}}}'))", fmt::join(ids, ",")));
  }
  // The commit the main file of a group was read from.
  static std::string MainCommit(int64_t id) {
    return Value(fmt::format(
        "SELECT v.git_sha FROM qtxgroup_files f JOIN file_versions v ON v.file_id = f.file_id AND v.version = "
        "f.file_version WHERE f.qtx_group_id = {} AND f.is_main",
        id));
  }
  // The pass's own audit entries about a group (the deploy routine writes
  // one of its own beside): "severity/account/org/msg".
  static std::vector<std::string> Audit(int64_t id) {
    const std::string all = Value(fmt::format(
        "SELECT COALESCE(string_agg(severity || '/' || account_id || '/' || org_id || '/' || msg, '|' ORDER BY id), "
        "'') FROM log_entries WHERE trace_id = 'Tulmar: 4242' AND key_type = 'qtxgroup' AND key_id = {} AND msg LIKE "
        "'%(automatic)%'",
        id));
    std::vector<std::string> out;
    for (size_t at = 0; !all.empty() && at <= all.size();) {
      const size_t bar = all.find('|', at);
      out.push_back(all.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
      at = bar + 1;
    }
    return out;
  }
  static size_t RequestsFor(int64_t groupID) {
    size_t n = 0;
    for (auto [key, r] : agents_->Requests())
      if (r.is_object() && r["QTXDeploy"]["QTXGroupID"] == groupID) ++n;
    return n;
  }

  static inline std::unique_ptr<compileAgents> agents_;
  dbm::MemoryDB store_;
  Tulmar t_;
  std::shared_ptr<dbl::testing::HookedPool> pool_;
  std::mutex mu_;
  std::function<void()> onNewest_;
};

// One pass over groups of every kind: the changed ones are redeployed, the
// others are left alone with the line or audit entry of their case, and
// no failure stops the others. The next pass tries the failed ones again.
TEST_F(AutomaticDeploysTest, APassRedeploysChangedGroupsAndAuditsEachOutcome) {
  Track({60, 61, 62, 63, 64, 65, 66, 67});
  world_->shop->Write("edge/main.qtx", "include a.inc\n# tracked\n");
  const std::string head = world_->shop->Commit("tracked edge");
  {
    std::lock_guard lock(mu_);
    onNewest_ = [] { Value("UPDATE qtx_groups SET track_latest = false WHERE id = 67"); };
  }
  LogCapture logs;
  t_.HandleAutomaticDeploys();
  logs.Settle();

  const std::string ok = "1/11/5/deploy qtxgroup {}({}) (automatic)";
  EXPECT_EQ(GroupFiles(60), "100:4,101:1");
  EXPECT_EQ(Audit(60), std::vector<std::string>{fmt::format(fmt::runtime(ok), "track-web", 60)});
  EXPECT_EQ(RequestsFor(61), 0u);
  EXPECT_TRUE(Audit(61).empty());
  EXPECT_EQ(GroupFiles(62), "100:3");
  EXPECT_EQ(Audit(62),
            std::vector<std::string>{"3/11/5/deploy failed for qtxgroup track-fail(62) (automatic)\nsyntax error line 3"});
  EXPECT_EQ(MainCommit(63), head);
  EXPECT_EQ(Audit(63), std::vector<std::string>{fmt::format(fmt::runtime(ok), "track-git", 63)});
  EXPECT_EQ(GroupFiles(64), "100:3");
  EXPECT_EQ(Audit(64), std::vector<std::string>{"3/11/5/deploy failed for qtxgroup track-lonely(64) (automatic) [QG "
                                                "64 has no matching agents to validate towards]"});
  EXPECT_TRUE(logs.WaitFor("^ERROR .*QG 64 has no matching agents to validate towards"));
  EXPECT_TRUE(logs.WaitFor("^ERROR .*failed to get owner for QG: 65"));
  EXPECT_EQ(GroupFiles(65), "100:3");
  EXPECT_TRUE(logs.WaitFor("^ERROR .*could not fetch repository with ID: 10, error: "));
  EXPECT_EQ(GroupFiles(66), "100:3");
  EXPECT_TRUE(logs.WaitFor("^INFO .*skipping automatic deploy of QG 67, no longer deployed and tracking"));
  EXPECT_EQ(GroupFiles(67), "100:3");
  for (int64_t id : {65, 66, 67}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(RequestsFor(id), 0u);
    EXPECT_TRUE(Audit(id).empty());
  }
  EXPECT_EQ(logs.Count("Could not process automatic deployments"), 0u);

  // The failed compile is tried again; a new commit on the branch is
  // stored and deployed; what was deployed stays.
  world_->shop->Write("edge/main.qtx", "include a.inc\n# tracked again\n");
  const std::string next = world_->shop->Commit("tracked edge again");
  t_.HandleAutomaticDeploys();
  EXPECT_EQ(RequestsFor(60), 1u);
  EXPECT_EQ(RequestsFor(62), 2u);
  EXPECT_EQ(Audit(62).size(), 2u);
  EXPECT_EQ(MainCommit(63), next);
  EXPECT_EQ(Audit(63).size(), 2u);
  EXPECT_EQ(Value("SELECT count(*) FROM file_versions WHERE file_id IN (SELECT file_id FROM qtxgroup_files WHERE "
                  "qtx_group_id = 63 AND is_main) AND git_sha <> 'c0ffee'"),
            "2");
}

TEST_F(AutomaticDeploysTest, UnchangedGroupsDoNothing) {
  Track({61});
  const std::string entries = Value("SELECT count(*) FROM log_entries");
  LogCapture logs;
  t_.HandleAutomaticDeploys();
  logs.Settle();
  EXPECT_TRUE(agents_->Requests().empty());
  EXPECT_EQ(Value("SELECT count(*) FROM log_entries"), entries);
  EXPECT_EQ(logs.Count("automatic"), 0u) << logs.Text();
  EXPECT_EQ(logs.Count("ERROR "), 0u) << logs.Text();
}

// Twelve changed groups: runs of 5, 5 and 2, each on its own task and
// agent, so that the first deployment of each run is out at once and no
// more than three are ever in flight.
TEST_F(AutomaticDeploysTest, TwelveGroupsRunAsFiveFiveAndTwo) {
  std::vector<int64_t> ids;
  for (int64_t id = 70; id <= 81; ++id) ids.push_back(id);
  Track(ids);
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  agents_->SetAnswer([&](const std::string&, const nlohmann::json&) -> std::optional<std::string> {
    std::unique_lock lock(gate);
    opened.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
    return "{}";
  });
  std::thread pass([this] { t_.HandleAutomaticDeploys(); });
  std::set<int64_t> first;
  for (int i = 0; i < 300 && agents_->Requests().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (auto [key, r] : agents_->Requests()) first.insert(r["QTXDeploy"]["QTXGroupID"].get<int64_t>());
  {
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  pass.join();
  EXPECT_EQ(first, (std::set<int64_t>{70, 75, 80}));
  EXPECT_EQ(agents_->MaxInFlightAll(), 3);
  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(GroupFiles(id), "100:4");
    EXPECT_EQ(RequestsFor(id), 1u);
  }
}

}  // namespace
}  // namespace tulmar::tulmar::testing
