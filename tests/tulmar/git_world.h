#pragma once
// What the git repository, git source and group save suites stand on:
// bare repositories made by the test, served by git daemon and by a
// Basic-auth HTTP front on 127.0.0.1, the recording git wrapper first on
// PATH, the clones under a base-dir of the suite's own, and a server object
// with the real git client, serving the server's own dispatch rows.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "args/args.h"
#include "args/options.h"
#include "git/git.h"
#include "git_fixture.h"
#include "tags_fixture.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {

// The access token of the HTTP front; no reply, audit row or log line may
// ever hold it.
inline constexpr std::string_view kGitToken = "tok-7c1e-s3cr3t";
inline constexpr std::string_view kGitUser = "deploy";

// Repository "shop": edge/main.qtx with the includes edge/a.inc, edge/b.inc
// and edge/c.inc on branch main, the same main file on branch next.
struct GitWorld {
  gittest::TempDir repos, clones, bin;
  std::string log = bin.path() + "/calls.log";
  std::unique_ptr<gittest::Repo> shop;
  std::string mainCommit;
  std::unique_ptr<gittest::GitDaemon> daemon;
  std::unique_ptr<gittest::HttpFront> front;
  std::unique_ptr<gittest::PathScope> path;

  GitWorld() {
    gittest::IsolateGitHome();
    shop = std::make_unique<gittest::Repo>(repos.path(), "shop");
    shop->Write("edge/main.qtx", "include a.inc\n");
    shop->Write("edge/a.inc", "a\n");
    shop->Write("edge/b.inc", "b\n");
    shop->Write("edge/c.inc", "c\n");
    mainCommit = shop->Commit("first edge");
    shop->Commit("next edge", "next");
    shop->Commit("back on main", "main");
    daemon = std::make_unique<gittest::GitDaemon>(repos.path());
    front = std::make_unique<gittest::HttpFront>(repos.path(), std::string(kGitUser), std::string(kGitToken));
    gittest::InstallRecordingGit(bin.path(), log);
    path = std::make_unique<gittest::PathScope>(bin.path(), false);
  }

  // The calls the wrapper recorded since the last Forget.
  std::vector<gittest::GitCall> Calls() const { return gittest::ReadGitCalls(log); }
  void Forget() const { gittest::WriteFile(log, ""); }
};

class GitWorldTest : public APIBusTest {
 protected:
  // The suite's seed rows, with {daemon} and {front} standing for the URL
  // prefixes of both servers ("git://127.0.0.1:<port>/").
  static void SetUpWorld(const std::string& seed, const std::vector<std::vector<std::string>>& rights,
                         const std::vector<std::string>& rows) {
    APIBusTest::SetUpTestSuite();
    world_ = std::make_unique<GitWorld>();
    args::ResetForTesting();
    if (auto err = args::ParseFlags("tulmar", {"tulmar", "-base-dir", world_->clones.path()}, {})) {
      error_ = err.text();
      return;
    }
    const std::string sql = fmt::format(fmt::runtime(seed), fmt::arg("daemon", Prefix(world_->daemon->URL("x"))),
                                        fmt::arg("front", Prefix(world_->front->URL("x"))));
    if (auto done = testsupport::QueryValue(Conninfo(), sql); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    if (auto err = GrantRights({21}, rights)) {
      error_ = err.text();
      return;
    }
    server_ = SuiteServer();
    server_->gitClient = std::make_shared<git::GitService>();
    UseServer(server_.get());
    for (const std::string& name : rows) ServeRow(name);
  }
  static void TearDownTestSuite() {
    CloseServer(server_);
    world_.reset();
    args::ResetForTesting();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    world_->Forget();
  }

  // Files of a group as "file:version" with the main file first.
  static std::string GroupFiles(int64_t id) {
    return Value(fmt::format(
        "SELECT COALESCE(string_agg(file_id || ':' || file_version, ',' ORDER BY is_main DESC, file_id), '') "
        "FROM qtxgroup_files WHERE qtx_group_id = {}",
        id));
  }

  // "git://127.0.0.1:<port>/" of "git://127.0.0.1:<port>/x.git".
  static std::string Prefix(const std::string& url) { return url.substr(0, url.size() - std::string("x.git").size()); }

  static inline std::string error_;
  static inline std::unique_ptr<GitWorld> world_;
  static inline std::unique_ptr<Tulmar> server_;
};

}  // namespace tulmar::tulmar::testing
