// Git repositories through the server's own dispatch rows, played as the
// gateway against real remotes (git daemon, a Basic-auth HTTP front), and
// the git sources of a group read and stored through a transaction: the
// token never shown, kept on update only for its own host, the remote
// checked before anything is stored, the deployed groups that hold a
// repository back, and the file versions reused at one commit.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "dbl/git_repos.h"
#include "git_world.h"
#include "server_fixture.h"
#include "tulmar/qtx/git_sources.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// erin (11) of globex with rights on repositories and groups. Repositories:
// 7 "shop" of globex on the daemon, 8 of acme, 9 "web-src" of globex used by
// the deployed group 3 "web" and by the undeployed group 4, 10 "private" of
// globex on the front with the front's credentials.
constexpr std::string_view kGitReposSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{{}}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO git_repos (id, name, url, username, token, created_at, updated_at) VALUES
  (7, 'shop', '{daemon}shop.git', '', '', NOW(), NOW()),
  (8, 'acme-repo', '{daemon}shop.git', '', '', NOW(), NOW()),
  (9, 'web-src', '{daemon}shop.git', 'reader', 'tok-of-web', NOW(), NOW()),
  (10, 'private', '{front}shop.git', 'deploy', 'tok-7c1e-s3cr3t', NOW(), NOW());
SELECT setval('git_repos_id_seq', 100);
INSERT INTO qtx_groups (id, name, root, deployed) VALUES (3, 'web', false, true), (4, 'web-draft', false, false);
INSERT INTO git_configs (git_repo_id, qtx_group_id, dir, branch, exclude, main_qtx) VALUES
  (9, 3, 'edge', 'main', '', 'main.qtx'), (9, 4, 'edge', 'main', '', 'main.qtx');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('gitrepo', 7, 11, 5), ('gitrepo', 8, 7, 3), ('gitrepo', 9, 11, 5), ('gitrepo', 10, 11, 5),
  ('qtxgroup', 3, 11, 5), ('qtxgroup', 4, 11, 5);
)sql";

const char* const kGitRepoRows[] = {"apiHandler.AllGitRepos", "apiHandler.ReadGitRepo",
                                    "apiHandler.CreateUpdateGitRepo", "apiHandler.DeleteGitRepo"};

nlohmann::json RepoBody(const std::string& name, const std::string& url, const std::string& user = "",
                        const std::string& token = "") {
  return {{"name", name}, {"url", url}, {"username", user}, {"authToken", token}};
}

class GitReposAPITest : public GitWorldTest {
 protected:
  static void SetUpTestSuite() {
    SetUpWorld(std::string(kGitReposSQL), {TypesIn<ds::GitRepo>(), TypesIn<ds::QTXGroup>()},
               {std::begin(kGitRepoRows), std::end(kGitRepoRows)});
  }

  static std::string Stored(int64_t id) {
    return Value(fmt::format(
        "SELECT COALESCE((SELECT name || '|' || url || '|' || username || '|' || token FROM git_repos WHERE id = "
        "{0}), 'none') || '/' || (SELECT count(*) FROM ownerships WHERE resource_type = 'gitrepo' AND "
        "resource_id = {0})",
        id));
  }
  static std::string Counts() {
    return Value(
        "SELECT (SELECT count(*) FROM git_repos) || '/' || (SELECT count(*) FROM ownerships WHERE "
        "resource_type = 'gitrepo')");
  }
  static std::string Front(const std::string& name) { return world_->front->URL(name); }
  static std::string Daemon(const std::string& name) { return world_->daemon->URL(name); }

  // The ls-remote calls the wrapper saw.
  static std::vector<gittest::GitCall> LsRemotes() {
    std::vector<gittest::GitCall> out;
    for (gittest::GitCall& c : world_->Calls())
      if (c.argvHas("ls-remote")) out.push_back(std::move(c));
    return out;
  }
};

TEST_F(GitReposAPITest, EveryReplyHidesTheToken) {
  LogCapture log;
  const nlohmann::json created = Call(
      "apiHandler.CreateUpdateGitRepo",
      Envelope("s-erin", "POST", 0, RepoBody("new-private", Front("shop"), "deploy", std::string(kGitToken)).dump(),
               {}, "gr-create"));
  ASSERT_EQ(ReplyCode(created), 0) << created.dump();
  const int64_t id = created["RespData"]["id"];
  EXPECT_GT(id, 100);
  EXPECT_EQ(created["RespData"]["authToken"], "");
  EXPECT_EQ(created["RespData"]["username"], "deploy");
  EXPECT_EQ(Stored(id), fmt::format("new-private|{}|deploy|{}/1", Front("shop"), kGitToken));
  EXPECT_EQ(AuditTexts("gr-create"), std::vector<std::string>{fmt::format("create new GitRepo {}", id)});
  EXPECT_EQ(Value(fmt::format("SELECT org_id::text FROM ownerships WHERE resource_type = 'gitrepo' AND "
                              "resource_id = {}",
                              id)),
            "5");

  const nlohmann::json read = Call("apiHandler.ReadGitRepo", Envelope("s-erin", "GET", id, {}, {}, "gr-read"));
  EXPECT_EQ(read["RespData"]["authToken"], "") << read.dump();
  EXPECT_EQ(read["RespData"]["url"], Front("shop"));
  const nlohmann::json all = Call("apiHandler.AllGitRepos", Envelope("s-root", "GET", 0, {}, {}, "gr-all"));
  ASSERT_TRUE(all["RespData"].is_array()) << all.dump();
  EXPECT_EQ(all["Count"], all["RespData"].size());
  for (const nlohmann::json& r : all["RespData"]) EXPECT_EQ(r["authToken"], "") << r.dump();
  const nlohmann::json page =
      Call("apiHandler.AllGitRepos", Envelope("s-erin", "GET", 0, {}, {{"sort", "id"}, {"take", "1"}}, "gr-page"));
  EXPECT_EQ(page["Count"], 4) << page.dump();  // 7, 9, 10 and the new one
  ASSERT_EQ(page["RespData"].size(), 1u);
  EXPECT_EQ(page["RespData"][0]["id"], 7);

  // An update naming another repository of the same front keeps the token
  // and checks with it; the token reaches git only through the environment.
  world_->Forget();
  const nlohmann::json updated =
      Call("apiHandler.CreateUpdateGitRepo",
           Envelope("s-erin", "PUT", id, RepoBody("renamed", Front("shop"), "deploy").dump(), {}, "gr-keep"));
  ASSERT_EQ(ReplyCode(updated), 0) << updated.dump();
  EXPECT_EQ(updated["RespData"], "");
  EXPECT_EQ(Stored(id), fmt::format("renamed|{}|deploy|{}/1", Front("shop"), kGitToken));
  const std::vector<gittest::GitCall> calls = LsRemotes();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].envHas(std::string(kGitToken)));
  EXPECT_FALSE(calls[0].argvHas(std::string(kGitToken)));
  for (const std::string& a : calls[0].argv) EXPECT_EQ(a.find(kGitToken), std::string::npos) << a;
  EXPECT_EQ(AuditTexts("gr-keep"), std::vector<std::string>{fmt::format("update GitRepo {}", id)});

  // Nothing the server wrote holds the token.
  EXPECT_EQ(Value(fmt::format("SELECT count(*)::text FROM log_entries WHERE log_entries::text LIKE '%{}%'", kGitToken)),
            "0");
  EXPECT_EQ(log.Count(kGitToken), 0u);
  EXPECT_EQ(created.dump().find(kGitToken), std::string::npos);
}

TEST_F(GitReposAPITest, UpdatesMergeIntoTheStoredRecord) {
  struct Case {
    std::string name;
    int64_t id;
    nlohmann::json body;
    int code;  // 0: success
    std::string msg;
    std::string stored;  // Stored(id) afterwards
  };
  const std::string web = Daemon("shop");
  const Case cases[] = {
      {"an empty user name clears it, the token stays", 9, RepoBody("web-src", web, ""), 0, "",
       fmt::format("web-src|{}||tok-of-web/1", web)},
      {"another host without the token", 10, RepoBody("private", Daemon("shop"), "deploy"), 400,
       "a new repository host needs its token again",
       fmt::format("private|{}|deploy|{}/1", Front("shop"), kGitToken)},
      {"another port of the same host without the token", 10,
       RepoBody("private", "http://127.0.0.1:1/shop.git", "deploy"), 400,
       "a new repository host needs its token again",
       fmt::format("private|{}|deploy|{}/1", Front("shop"), kGitToken)},
      {"no URL although one is stored", 10, RepoBody("private", "", "deploy"), 400, "URL is required, but was empty",
       fmt::format("private|{}|deploy|{}/1", Front("shop"), kGitToken)},
      {"another organisation's", 8, RepoBody("taken", web), 404, "id 8 not found",
       fmt::format("acme-repo|{}||/1", web)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = "gr-merge-" + std::to_string(&c - cases);
    const nlohmann::json got =
        Call("apiHandler.CreateUpdateGitRepo", Envelope("s-erin", "PUT", c.id, c.body.dump(), {}, trace));
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Stored(c.id), c.stored);
    if (c.code != 0) {
      const std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(static_cast<int>(rows[0].Severity), 3);
    }
  }
}

TEST_F(GitReposAPITest, RefusedCreatesStoreNothing) {
  struct Case {
    std::string name;
    nlohmann::json body;
    std::string msgPart;  // a part of the message; the whole when exact
    bool exact;
  };
  const Case cases[] = {
      {"no URL", RepoBody("none", ""), "URL is required, but was empty", true},
      {"a repository the daemon does not export", RepoBody("missing", Daemon("missing")), "not exported", false},
      {"the front with a wrong token", RepoBody("wrong", Front("shop"), "deploy", "tok-wrong"), "fatal:", false},
      {"a transport the client refuses", RepoBody("local", "file:///srv/shop.git"),
       "refusing git URL of scheme \"file\", only http, https, git and ssh are allowed", true},
  };
  const std::string before = Counts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = "gr-refused-" + std::to_string(&c - cases);
    const nlohmann::json got =
        Call("apiHandler.CreateUpdateGitRepo", Envelope("s-erin", "POST", 0, c.body.dump(), {}, trace));
    EXPECT_EQ(ReplyCode(got), 400) << got.dump();
    if (c.exact)
      EXPECT_EQ(Msg(got), c.msgPart);
    else
      EXPECT_NE(Msg(got).find(c.msgPart), std::string::npos) << Msg(got);
    EXPECT_EQ(Msg(got).find("tok-wrong"), std::string::npos);
    EXPECT_EQ(Counts(), before);
    EXPECT_EQ(AuditRows(trace, 1).size(), 1u);
  }
}

TEST_F(GitReposAPITest, PutWithoutIDCreates) {
  const std::string raw =
      CallRaw("apiHandler.CreateUpdateGitRepo",
              Envelope("s-erin", "PUT", 0, RepoBody("by-put", Daemon("shop")).dump(), {}, "gr-put"));
  EXPECT_EQ(raw, R"({"Count":null,"Error":null,"Format":"","RespData":""})");
  const std::string id = Value("SELECT id::text FROM git_repos WHERE name = 'by-put'");
  EXPECT_EQ(AuditTexts("gr-put"), std::vector<std::string>{"update GitRepo " + id});
}

TEST_F(GitReposAPITest, TheTokenIsNeitherFilterNorSortKey) {
  using Q = std::map<std::string, std::string>;
  for (const Q& q : {Q{{"token", "tok-of-web"}}, Q{{"sort", "token"}}, Q{{"token[neq]", "x"}}}) {
    SCOPED_TRACE(q.begin()->first);
    const nlohmann::json got = Call("apiHandler.AllGitRepos", Envelope("s-root", "GET", 0, {}, q, "gr-filter"));
    EXPECT_EQ(ReplyCode(got), 400) << got.dump();
    EXPECT_EQ(Msg(got), "query failed: invalid filter specified");
  }
}

TEST_F(GitReposAPITest, DeployedGroupsHoldTheRepositoryBack) {
  // A clone as a preparation leaves it; the delete does not touch it.
  const std::string clone = world_->clones.path() + "/gitrepos/9";
  gittest::WriteFile(clone + "/HEAD", "ref: refs/heads/main\n");
  const nlohmann::json held = Call("apiHandler.DeleteGitRepo", Envelope("s-erin", "DELETE", 9, {}, {}, "gr-held"));
  EXPECT_EQ(ReplyCode(held), 400) << held.dump();
  EXPECT_EQ(Msg(held), "QTXGroups using git repo, please undeploy them first ((3)web)");
  EXPECT_EQ(Stored(9).substr(0, 8), "web-src|");

  const nlohmann::json other = Call("apiHandler.DeleteGitRepo", Envelope("s-erin", "DELETE", 8, {}, {}, "gr-other"));
  EXPECT_EQ(ReplyCode(other), 404) << other.dump();

  ASSERT_EQ(Value("UPDATE qtx_groups SET deployed = false WHERE id = 3; SELECT 'ok'"), "ok");
  const std::string raw = CallRaw("apiHandler.DeleteGitRepo", Envelope("s-erin", "DELETE", 9, {}, {}, "gr-gone"));
  EXPECT_EQ(raw, R"({"Count":null,"Error":null,"Format":"","RespData":""})");
  EXPECT_EQ(Stored(9), "none/1");
  EXPECT_TRUE(std::filesystem::exists(clone + "/HEAD"));
  EXPECT_EQ(AuditTexts("gr-gone"), std::vector<std::string>{"delete GitRepo 9"});
  EXPECT_EQ(Value("SELECT git_repo_id::text FROM git_configs WHERE qtx_group_id = 4"), "9");
}

// The sources of a group read through the server's git client, in a
// transaction the test rolls back or commits.
class GitSourcesTest : public GitWorldTest {
 protected:
  static void SetUpTestSuite() { SetUpWorld(std::string(kGitReposSQL), {TypesIn<ds::GitRepo>()}, {}); }

  static ds::QTXGroup Group(int64_t repo) {
    ds::QTXGroup g;
    g.ID = 3;
    g.Name = "web";
    g.GitConfig = ds::GitConfig{.GitRepoID = repo, .Dir = "edge", .Branch = "main", .MainQTX = "main.qtx"};
    return g;
  }
  static std::string Rows() {
    return Value(
        "SELECT (SELECT count(*) FROM files) || '/' || (SELECT count(*) FROM file_versions) || '/' || (SELECT "
        "count(*) FROM ownerships WHERE resource_type = 'file')");
  }

  struct Read {
    helpers::Error err;
    bool changed = false;
    ds::Deploy deploy;
  };
  // getDeploymentForGit on `handle`, committed unless `rollback`.
  static Read ReadSources(dbl::DBL& handle, const ds::QTXGroup& g, bool save, const std::string& sha = "",
                          bool rollback = false) {
    Read out;
    out.deploy.GitSHA = sha;
    apiHandler h(handle, *server_->nc, server_.get());
    const ds::Session s = Session("s-erin");
    const dbl::Outcome o = handle.Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
      auto r = getDeploymentForGit(h, tx, s, out.deploy, save, g);
      out.changed = r.partial();
      out.err = r.err();
      if (out.err) return {500, nullptr, out.err};
      if (rollback) return {500, nullptr, helpers::Error::New("rolled back")};
      return {};
    });
    if (!out.err && !rollback) EXPECT_FALSE(o.err) << o.err.text();
    return out;
  }
  static std::vector<std::string> Keys(const ds::Deploy& d) {
    std::vector<std::string> out = {fmt::format("{}:{}:{}", d.MainQTX.FilePath(), d.MainQTX.FileID, d.MainQTX.Version)};
    if (d.Includes)
      for (const ds::FileVersion& v : *d.Includes) out.push_back(fmt::format("{}:{}:{}", v.FilePath(), v.FileID, v.Version));
    return out;
  }
};

TEST_F(GitSourcesTest, SavedVersionsAreReusedAtOneCommit) {
  const std::string before = Rows();
  const Read dry = ReadSources(db(), Group(7), false);
  ASSERT_FALSE(dry.err) << dry.err.text();
  EXPECT_EQ(Keys(dry.deploy),
            (std::vector<std::string>{"main.qtx:0:0", "a.inc:0:0", "b.inc:0:0", "c.inc:0:0"}));
  EXPECT_EQ(Rows(), before);

  const Read first = ReadSources(db(), Group(7), true);
  ASSERT_FALSE(first.err) << first.err.text();
  const std::string after = Rows();
  const Read again = ReadSources(db(), Group(7), true);
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_EQ(Keys(again.deploy), Keys(first.deploy));
  EXPECT_EQ(Rows(), after);
  EXPECT_NE(after, before);
  EXPECT_GT(first.deploy.MainQTX.FileID, 0);
  EXPECT_EQ(first.deploy.MainQTX.Version, 1);
  EXPECT_EQ(first.deploy.MainQTX.GitSHA, again.deploy.MainQTX.GitSHA);

  // A named commit is read at that commit.
  const Read old = ReadSources(db(), Group(7), false, world_->mainCommit);
  ASSERT_FALSE(old.err) << old.err.text();
  EXPECT_EQ(old.deploy.MainQTX.GitSHA, world_->mainCommit);
  EXPECT_EQ(old.deploy.MainQTX.Description, "first edge");

  // A new commit with the same contents: new versions with its hash and
  // message, while the files count as unchanged.
  ds::QTXGroup current = Group(7);
  current.MainQTX = first.deploy.MainQTX;
  current.Includes = first.deploy.Includes;
  world_->shop->Write("README", "not part of the group\n");
  const std::string hash = world_->shop->Commit("touch readme");
  const Read next = ReadSources(db(), current, true);
  ASSERT_FALSE(next.err) << next.err.text();
  EXPECT_FALSE(next.changed);
  EXPECT_EQ(next.deploy.MainQTX.GitSHA, hash);
  EXPECT_EQ(next.deploy.MainQTX.Description, "touch readme");
  EXPECT_EQ(next.deploy.MainQTX.FileID, first.deploy.MainQTX.FileID);
  EXPECT_EQ(next.deploy.MainQTX.Version, 2);
}

TEST_F(GitSourcesTest, FailuresNameTheirStep) {
  const Read foreign = ReadSources(db(), Group(8), true);
  EXPECT_EQ(foreign.err.text(), "failed to get git repo, no rows in result set");

  // A preparation of repository 7 that waits inside git holds it.
  gittest::TempDir slow;
  const std::string gate = slow.path() + "/gate", entered = slow.path() + "/entered";
  gittest::WriteFile(gate, "");
  gittest::InstallFakeGit(slow.path(), fmt::format("touch {}; while [ -e {} ]; do sleep 0.05; done; exec "
                                                   "/usr/bin/git \"$@\"",
                                                   gittest::ShQuote(entered), gittest::ShQuote(gate)));
  std::future<helpers::Error> held;
  {
    gittest::PathScope path(slow.path(), false);
    ds::GitRepo repo7;
    repo7.ID = 7;
    repo7.URL = world_->daemon->URL("shop");
    held = std::async(std::launch::async, [repo7] {
      return server_->gitClient->PrepareRepository(repo7, GitClonesDir(), Duration{Duration::kMinute});
    });
    for (int i = 0; i < 1200 && !std::filesystem::exists(entered); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(std::filesystem::exists(entered));
  }
  const Read busy = ReadSources(db(), Group(7), true);
  EXPECT_EQ(busy.err.text(),
            "could not fetch repository with ID: 7, error: Repo with ID:7 already processing, try again later");
  std::filesystem::remove(gate);
  EXPECT_FALSE(held.get());
}

TEST_F(GitSourcesTest, AFailedThirdIncludeLeavesNothing) {
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
  hooked->hookTransactions = true;
  auto versions = std::make_shared<std::atomic<int>>(0);
  hooked->hook.fail = [versions](std::string_view sql) {
    if (sql.find("INSERT INTO file_versions") == std::string_view::npos) return helpers::Error();
    return ++*versions == 4 ? helpers::Error::New("disk full") : helpers::Error();
  };
  dbl::DBL handle;
  ASSERT_FALSE(handle.InitFromDB(hooked, "git-failing", false));
  world_->shop->Write("edge/c.inc", "c changed\n");
  world_->shop->Commit("change c");
  const std::string before = Rows();
  const Read r = ReadSources(handle, Group(7), true, "", true);
  EXPECT_EQ(r.err.text(), "failed to save include QTX from git to DB, disk full");
  EXPECT_EQ(versions->load(), 4);
  EXPECT_EQ(r.deploy.MainQTX.FileID, 0) << "the deploy keeps what it had";
  EXPECT_EQ(Rows(), before);
}

}  // namespace
}  // namespace tulmar::tulmar::testing
