// GitService against real repositories served by git daemon and by a
// Basic-auth HTTP front, with a recording wrapper first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "bus_support.h"
#include "git/git.h"
#include "git_fixture.h"
#include "log/log.h"

namespace tulmar::git {
namespace {

using gittest::GitCall;
using gittest::GitDaemon;
using gittest::HttpFront;
using gittest::PathScope;
using gittest::ReadFile;
using gittest::ReadGitCalls;
using gittest::Repo;
using gittest::Sh;
using gittest::ShOut;
using gittest::ShQuote;
using gittest::TempDir;
using gittest::WriteFile;
using helpers::Duration;
using helpers::Error;
using qnats::testing::LogCapture;

// Long enough for real clones on a loaded machine; the tests about waiting or hanging pass shorter
// limits.
constexpr Duration kSvcLimit{120 * Duration::kSecond};

std::string svcTrim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

ds::QTXGroup svcGroup(int64_t repoID, const std::string& dir, const std::string& main, const std::string& exclude = "",
                      const std::string& branch = "main") {
  ds::QTXGroup g;
  g.ID = 1;
  g.GitConfig = ds::GitConfig{};
  g.GitConfig->GitRepoID = repoID;
  g.GitConfig->Dir = dir;
  g.GitConfig->MainQTX = main;
  g.GitConfig->Exclude = exclude;
  g.GitConfig->Branch = branch;
  return g;
}

// Every file below `dir` holding `text`.
std::vector<std::string> svcFilesHolding(const std::string& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && ReadFile(e.path()).find(text) != std::string::npos) found.push_back(e.path());
  }
  return found;
}

// Gives each test fresh folders, a GitService of its own and the recording wrapper first on PATH,
// so that calls() shows which git commands the service ran and with what environment. Scripts run
// through Sh and ShOut use another PATH and leave no entry in the log.
class GitServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gittest::IsolateGitHome(); }
  void SetUp() override {
    base_ = work_.path() + "/gitrepos";
    log_ = work_.path() + "/calls.log";
    gittest::InstallRecordingGit(bin_.path(), log_);
  }
  ds::GitRepo repoAt(int64_t id, const std::string& url) {
    ds::GitRepo r;
    r.ID = id;
    r.URL = url;
    return r;
  }
  std::vector<GitCall> calls() { return ReadGitCalls(log_); }
  void clearCalls() { std::filesystem::remove(log_); }
  std::string clone(int64_t id) { return base_ + "/" + std::to_string(id); }

  TempDir repos_, work_, bin_;
  std::string base_, log_;
  // Refers to bin_, so it must be declared after it. The folder is still empty at this point;
  // SetUp adds the wrapper before the test looks for git.
  PathScope path_{bin_.path(), false};
  GitService svc_;
};

TEST_F(GitServiceTest, WithoutGitOnPath) {
  TempDir empty;
  PathScope only(empty.path(), true);
  const Error err = svc_.PrepareRepository(repoAt(7, "git://127.0.0.1:1/r.git"), base_, kSvcLimit);
  EXPECT_EQ(err.text(), "git is not installed, cannot deploy using git.");
  EXPECT_EQ(VerifyGitRepo(kSvcLimit, repoAt(7, "git://127.0.0.1:1/r.git")).text(), "git: \"ls-remote\" failed,  ");
}

TEST_F(GitServiceTest, PrepareClonesOnceThenFetches) {
  Repo a(repos_.path(), "a"), b(repos_.path(), "b");
  a.Write("main.qtx", "a");
  a.Commit("first");
  b.Write("main.qtx", "b");
  b.Commit("first");
  GitDaemon daemon(repos_.path());
  auto repo = repoAt(7, daemon.URL("a"));
  {
    LogCapture logs;
    ASSERT_TRUE(svc_.PrepareRepository(repo, base_, kSvcLimit).ok());
    EXPECT_TRUE(logs.WaitFor("cloning repository 7"));
  }
  auto first = calls();
  ASSERT_EQ(first.size(), 3u);
  // The "--" keeps git from taking a URL or path for an option. The clone is followed by the same
  // two fetches that a kept clone gets.
  EXPECT_EQ(first[0].argv, (std::vector<std::string>{"clone", "--", daemon.URL("a"), clone(7)}));
  EXPECT_EQ(first[1].argv, (std::vector<std::string>{"-C", clone(7), "fetch", "origin"}));
  EXPECT_EQ(first[2].argv, (std::vector<std::string>{"-C", clone(7), "fetch", "--tags"}));

  // A changed user name or token keeps the clone.
  clearCalls();
  repo.Username = "bob";
  repo.Token = "other";
  ASSERT_TRUE(svc_.PrepareRepository(repo, base_, kSvcLimit).ok());
  for (const GitCall& c : calls()) EXPECT_NE(c.argv[0], "clone");
  EXPECT_EQ(calls().size(), 3u);  // origin check and two fetches

  // Another URL: removed and cloned again.
  clearCalls();
  repo.URL = daemon.URL("b");
  {
    LogCapture logs;
    ASSERT_TRUE(svc_.PrepareRepository(repo, base_, kSvcLimit).ok());
    EXPECT_TRUE(logs.WaitFor("removing " + clone(7) + " as repo URL has changed"));
  }
  EXPECT_EQ(svcTrim(ShOut("git -C " + ShQuote(clone(7)) + " remote get-url origin")), daemon.URL("b"));
  EXPECT_EQ(ReadFile(clone(7) + "/main.qtx"), "b");

  // A folder that is no clone is replaced.
  WriteFile(clone(8) + "/stray", "x");
  ASSERT_TRUE(svc_.PrepareRepository(repoAt(8, daemon.URL("a")), base_, kSvcLimit).ok());
  EXPECT_EQ(ReadFile(clone(8) + "/main.qtx"), "a");
  EXPECT_NE(::access((clone(8) + "/stray").c_str(), F_OK), 0);
}

TEST_F(GitServiceTest, OnePreparationPerRepository) {
  const std::string hold = work_.path() + "/hold", started = work_.path() + "/started";
  WriteFile(hold, "");
  TempDir fakeBin;
  // Only commands naming folder 7 hang, until the hold file goes; others succeed at once without
  // doing anything. That keeps repository 7 busy for as long as the test wants while 8 stays free.
  gittest::InstallFakeGit(fakeBin.path(), "case \"$*\" in *gitrepos/7*) touch " + ShQuote(started) +
                                              "; while [ -e " + ShQuote(hold) +
                                              " ]; do sleep 0.05; done;; esac; exit 0");
  PathScope fakeFirst(fakeBin.path(), false);
  auto running = std::async(std::launch::async, [&] {
    return svc_.PrepareRepository(repoAt(7, "git://127.0.0.1:1/a.git"), base_, kSvcLimit);
  });
  // Up to 1200 * 50 ms = 60 s. Once the file exists the first preparation is inside a git command,
  // so the second call below surely meets it.
  for (int i = 0; i < 1200 && ::access(started.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(svc_.PrepareRepository(repoAt(7, "git://127.0.0.1:1/a.git"), base_, kSvcLimit).text(),
            "Repo with ID:7 already processing, try again later");
  EXPECT_TRUE(svc_.PrepareRepository(repoAt(8, "git://127.0.0.1:1/a.git"), base_, kSvcLimit).ok());
  // A read waits for the preparation up to its limit.
  auto read = svc_.GetDeployment(svcGroup(7, "", "main.qtx"), repoAt(7, "git://127.0.0.1:1/a.git"), "", base_,
                                 Duration{Duration::kSecond});
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.err().text(), "Repo with ID:7 already processing, try again later");
  // Must come before get(), which otherwise waits for a script that is still waiting for this file
  // to go.
  std::filesystem::remove(hold);
  EXPECT_TRUE(running.get().ok());

  // Another instance on this host sharing the base directory holds the lock file.
  const int other = ::open((base_ + "/8.lock").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  // flock locks belong to the open file, not to the process, so a second open in the same process
  // conflicts as another instance would.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(svc_.PrepareRepository(repoAt(8, "git://127.0.0.1:1/a.git"), base_, kSvcLimit).text(),
            "Repo with ID:8 already processing, try again later");
  ::close(other);
  EXPECT_TRUE(svc_.PrepareRepository(repoAt(8, "git://127.0.0.1:1/a.git"), base_, kSvcLimit).ok());
}

TEST_F(GitServiceTest, HungFetchTimesOut) {
  Repo a(repos_.path(), "a");
  a.Write("main.qtx", "a");
  a.Commit("first");
  GitDaemon daemon(repos_.path());
  TempDir fakeBin;
  // Commands inside a clone start with -C and the folder, so the third argument marks the fetch;
  // the clone before it passes through to the real git.
  gittest::InstallFakeGit(fakeBin.path(), "[ \"$3\" = fetch ] && sleep 100; exec /usr/bin/git \"$@\"");
  PathScope fakeFirst(fakeBin.path(), false);
  // Ten seconds must cover the real clone and then expire in the sleep. The error names the first
  // argument, which is -C here.
  const Error err = svc_.PrepareRepository(repoAt(7, daemon.URL("a")), base_, Duration{10 * Duration::kSecond});
  EXPECT_EQ(err.text(), "git: \"-C\" timeout reached");
}

TEST_F(GitServiceTest, CredentialsStayOutOfArgumentsFilesAndLogs) {
  Repo a(repos_.path(), "a");
  a.Write("main.qtx", "a");
  a.Commit("first");
  HttpFront front(repos_.path(), "bob", "s3cr3t");
  // A helper of the service user that would store what it is given.
  WriteFile(gittest::GitHome() + "/.gitconfig", "[credential]\n\thelper = store\n");
  const std::string plain = front.URL("a");
  ds::GitRepo repo = repoAt(9, "http://bob:s3cr3t@" + plain.substr(7));
  repo.Username = "bob";
  repo.Token = "s3cr3t";
  {
    LogCapture logs;
    ASSERT_TRUE(VerifyGitRepo(kSvcLimit, repo).ok());
    Error err = svc_.PrepareRepository(repo, base_, kSvcLimit);
    ASSERT_TRUE(err.ok()) << err.text();
    err = svc_.PrepareRepository(repo, base_, kSvcLimit);  // the fetches of a kept clone
    ASSERT_TRUE(err.ok()) << err.text();
    auto d = svc_.GetDeployment(svcGroup(9, "", "main.qtx"), repo, "", base_, kSvcLimit);
    ASSERT_TRUE(d.ok()) << d.err().text();

    // Another ID forces a fresh clone, so the wrong token has to be presented. The URL still
    // carries the right one, which must not be used in its place.
    ds::GitRepo wrong = repo;
    wrong.ID = 10;
    wrong.Token = "wr0ngt0ken";
    const int refusedBefore = front.refused();
    err = svc_.PrepareRepository(wrong, base_, kSvcLimit);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text().find("wr0ngt0ken"), std::string::npos) << err.text();
    EXPECT_GT(front.refused(), refusedBefore);
    EXPECT_FALSE(VerifyGitRepo(kSvcLimit, wrong).ok());
    ASSERT_TRUE(logs.WaitFor("cloning repository 10"));
    EXPECT_EQ(logs.Text().find("s3cr3t"), std::string::npos);
  }
  EXPECT_GT(front.refused(), 0);  // the front asked, the helper answered
  // Git writes the clone's URL into its configuration, so the service must hand it over without
  // user name and token.
  EXPECT_EQ(svcTrim(ShOut("git -C " + ShQuote(clone(9)) + " remote get-url origin")), plain);
  EXPECT_TRUE(svcFilesHolding(clone(9) + "/.git", "s3cr3t").empty());
  EXPECT_NE(::access((gittest::GitHome() + "/.git-credentials").c_str(), F_OK), 0);
  // HOME is shared by all tests of the process, so this helper must not outlive the test.
  std::filesystem::remove(gittest::GitHome() + "/.gitconfig");

  int remote = 0;
  for (const GitCall& c : calls()) {
    EXPECT_FALSE(c.argvHas("s3cr3t"));
    // clone and ls-remote stand first in argv; a fetch comes after -C and the folder, hence index
    // 2.
    const bool contacts = c.argv[0] == "clone" || c.argv[0] == "ls-remote" || (c.argv.size() > 2 && c.argv[2] == "fetch");
    remote += contacts;
    // The token may travel in the environment, but only for commands that contact the server: a
    // checkout must not see it. Calls with the wrong token must not hold the right one either,
    // though it stands in the URL they were given.
    EXPECT_EQ(c.envHas("s3cr3t"), contacts && !c.envHas("wr0ngt0ken")) << c.argv[0] << " " << c.argv.back();
  }
  // One ls-remote, then a clone with two fetches, then two fetches again: 1 + 3 + 2 = 6. The
  // attempts with the wrong token come on top.
  EXPECT_GE(remote, 6);
}

TEST_F(GitServiceTest, RefusedURLsReachNoGit) {
  Repo a(repos_.path(), "a");
  a.Commit("first");
  const std::string marker = work_.path() + "/marker";
  const std::string script = work_.path() + "/pack.sh";
  // Leaves the marker if a git were to run it as the upload-pack program.
  WriteFile(script, "#!/bin/sh\ntouch " + ShQuote(marker) + "\n", 0755);
  // The first two name a real repository that git itself could clone, so the error shows a refusal
  // and not a failed command. https:opaque has an allowed scheme but no host.
  const std::pair<std::string, std::string> cases[] = {
      {a.bare(), "refusing git URL of scheme \"\", only http, https, git and ssh are allowed"},
      {"file://" + a.bare(), "refusing git URL of scheme \"file\", only http, https, git and ssh are allowed"},
      {"ext::sh -c x", "refusing git URL of scheme \"ext\", only http, https, git and ssh are allowed"},
      {"--upload-pack=" + script, "refusing git URL of scheme \"\", only http, https, git and ssh are allowed"},
      {"https:opaque", "refusing git URL without a host"},
      {"https://bob:%zz@h/r.git", "parse url: net/url: invalid userinfo"},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(VerifyGitRepo(kSvcLimit, repoAt(7, url)).text(), want) << url;
    EXPECT_EQ(svc_.PrepareRepository(repoAt(7, url), base_, kSvcLimit).text(), want) << url;
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

// Adds one served repository, r, which the tests fill through repo_, bring in with prepare and
// then read with read, both under ID 7. The order matters: a push shows up in a read only after
// another prepare.
class GitDeploymentTest : public GitServiceTest {
 protected:
  void SetUp() override {
    GitServiceTest::SetUp();
    repo_ = std::make_unique<Repo>(repos_.path(), "r");
    daemon_ = std::make_unique<GitDaemon>(repos_.path());
  }
  // Prepares repository 7 and clears the wrapper's log.
  void prepare(const std::string& dir = "") {
    const Error err = svc_.PrepareRepository(repoAt(7, daemon_->URL("r")), dir.empty() ? base_ : dir, kSvcLimit);
    ASSERT_TRUE(err.ok()) << err.text();
    clearCalls();
  }
  helpers::Res<Deployment> read(const ds::QTXGroup& g, const std::string& commit = "", const std::string& dir = "") {
    return svc_.GetDeployment(g, repoAt(7, daemon_->URL("r")), commit, dir.empty() ? base_ : dir, kSvcLimit);
  }
  std::unique_ptr<Repo> repo_;
  // Declared last so that it is destroyed first: the daemon stops before the folders it serves are
  // removed.
  std::unique_ptr<GitDaemon> daemon_;
};

TEST_F(GitDeploymentTest, CommitOrBranchHead) {
  repo_->Write("main.qtx", "v1");
  const std::string first = repo_->Commit("first version");
  repo_->Write("main.qtx", "v2");
  const std::string second = repo_->Commit("second version");
  prepare();

  // Text that could be read as an option, a range of commits, and one holding a newline, which the
  // message shows escaped; the expression below picks that form by the first letter x.
  for (const char* bad : {"-x", "a..b", "x\ny"}) {
    auto d = read(svcGroup(7, "", "main.qtx"), bad);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.err().text(), std::string("refusing git commit ") + (bad[0] == 'x' ? "\"x\\ny\"" : "\"" + std::string(bad) + "\""));
  }
  auto badBranch = read(svcGroup(7, "", "main.qtx", "", "--orphan=x"));
  ASSERT_FALSE(badBranch.ok());
  EXPECT_EQ(badBranch.err().text(), "refusing git branch \"--orphan=x\"");
  EXPECT_TRUE(calls().empty());

  auto d = read(svcGroup(7, "", "main.qtx"), first);
  ASSERT_TRUE(d.ok()) << d.err().text();
  EXPECT_EQ(d->main.Source, "djE=");  // "v1"
  EXPECT_EQ(d->main.GitSHA, first);
  EXPECT_EQ(d->main.Description, "first version");
  EXPECT_EQ(d->main.Name, "main.qtx");
  EXPECT_EQ(d->main.Dir, "/");
  // No name means a detached HEAD: the commit itself is checked out, not a branch.
  EXPECT_EQ(svcTrim(ShOut("git -C " + ShQuote(clone(7)) + " branch --show-current")), "");
  const auto c = calls();
  ASSERT_FALSE(c.empty());
  // The closing "--" makes git take the word before it as a revision, even if a file bears the
  // same name.
  EXPECT_EQ(c[0].argv, (std::vector<std::string>{"-C", clone(7), "checkout", first, "--"}));

  // With no commit given the branch is checked out again, which also has to work from the detached
  // state left above.
  auto head = read(svcGroup(7, "", "main.qtx"));
  ASSERT_TRUE(head.ok()) << head.err().text();
  EXPECT_EQ(head->main.GitSHA, second);
  EXPECT_EQ(head->main.Source, "djI=");
  EXPECT_EQ(svcTrim(ShOut("git -C " + ShQuote(clone(7)) + " branch --show-current")), "main");

  // A commit pushed after the last preparation is not seen until the next.
  repo_->Write("main.qtx", "v3");
  const std::string third = repo_->Commit("third");
  EXPECT_EQ(read(svcGroup(7, "", "main.qtx"))->main.GitSHA, second);
  prepare();
  EXPECT_EQ(read(svcGroup(7, "", "main.qtx"))->main.GitSHA, third);
}

TEST_F(GitDeploymentTest, RelativeBaseDirectory) {
  repo_->Write("main.qtx", "m");
  repo_->Write("conf/a.qtx", "a");
  repo_->Commit("first");
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(work_.path().c_str()), 0);
  prepare("rel/gitrepos");
  auto d = read(svcGroup(7, "", "main.qtx"), "", "rel/gitrepos");
  // Restored before the checks of the result, which can end the test, since the current folder is
  // about to be removed with work_. prepare and read both have to run inside it, as the base is
  // relative.
  ASSERT_EQ(::chdir(saved), 0);
  ASSERT_TRUE(d.ok()) << d.err().text();
  ASSERT_EQ(d->includes.size(), 1u);
  EXPECT_EQ(d->includes[0].Dir, "/conf");
}

TEST_F(GitDeploymentTest, WalkOfTheGroupsDirectory) {
  repo_->Write("main.qtx", "main");
  repo_->Write("conf/inc1.qtx", "1");
  repo_->Write("conf/sub/inc2.qtx", "2");
  repo_->Write("etc/e.qtx", "e");
  // Names beginning with a dot are passed over, files and whole folders alike; the expected lists
  // below do not contain them.
  repo_->Write(".main.qtx", "hidden");
  repo_->Write(".dir/x.qtx", "hidden");
  repo_->Write("links/main.qtx", "m");
  repo_->Write("links/d/f.qtx", "f");
  repo_->Write("loop/main.qtx", "m");
  repo_->Write("loop/inc.qtx", "i");
  repo_->Write("dangling/main.qtx", "m");
  const std::string w = repo_->work();
  // Repo writes plain files only, so the links are made by hand. l1 and l2 lead to the same folder
  // d, which must be read once; out leaves the clone, again leads back to its own folder and
  // broken leads nowhere.
  ASSERT_EQ(Sh("cd " + ShQuote(w) + " && ln -s d links/l1 && ln -s d links/l2 && ln -s /usr links/out && "
                "ln -s . loop/again && ln -s nowhere dangling/broken"),
            0);
  // 201 includes: passing when the 201st is the last entry, failing when one follows.
  ASSERT_EQ(Sh("cd " + ShQuote(w) + " && mkdir last more two && for i in $(seq 100 300); do echo $i > last/a$i; "
                "echo $i > more/a$i; done && for i in $(seq 100 299); do echo $i > two/a$i; done && "
                "echo m > last/0main && echo m > more/zmain && echo m > two/zmain && echo x > two/zz"),
            0);
  repo_->Commit("layout");
  prepare();

  struct Case {
    const char* name;
    const char* dir;
    const char* main;
    const char* exclude;
    const char* err;  // nullptr: success
    const char* mainDir;
    std::vector<std::string> includes;  // Dir/Name in order
  };
  // The cases for the top folder exclude the special folders, which would add hundreds of files or
  // fail on the broken link. In /loop the link is followed once: again sorts before inc.qtx, and
  // main.qtx reached through it counts as an include because only the configured path is the main
  // file.
  const Case cases[] = {
      {"top, empty dir", "", "main.qtx", "links|loop|last|more|two|dangling", nullptr, "/",
       {"/conf/inc1.qtx", "/conf/sub/inc2.qtx", "/etc/e.qtx"}},
      {"top, slash", "/", "main.qtx", "links|loop|last|more|two|dangling", nullptr, "/",
       {"/conf/inc1.qtx", "/conf/sub/inc2.qtx", "/etc/e.qtx"}},
      {"sub dir", "/conf", "inc1.qtx", "", nullptr, "/", {"/sub/inc2.qtx"}},
      {"main in a sub dir", "/conf", "sub/inc2.qtx", "", nullptr, "/sub", {"/inc1.qtx"}},
      {"/etc stays in the clone", "/etc", "e.qtx", "", nullptr, "/", {}},
      {"dot main never found", "", ".main.qtx", "links|loop|last|more|two|dangling", "failed to get main QTX", "", {}},
      {"blank element leaves only the main file", "", "main.qtx", " ", nullptr, "/", {}},
      {"empty element skipped", "/conf", "inc1.qtx", ",,inc2", nullptr, "/", {}},
      {"invalid element ignored", "/conf", "inc1.qtx", "[", nullptr, "/", {"/sub/inc2.qtx"}},
      {"patterns see the base name", "/conf", "inc1.qtx", "conf/sub,^sub/", nullptr, "/", {"/sub/inc2.qtx"}},
      {"excluded dir not entered", "/conf", "inc1.qtx", "^sub$", nullptr, "/", {}},
      {"main is a directory", "", "conf", "links|loop|last|more|two|dangling", "main QTX path is a directory", "", {}},
      {"missing main", "", "none.qtx", "", "main QTX does not exists: stat ", "", {}},
      {"main outside, existing", "", "../../../../../../../etc/passwd", "", "main QTX resolves outside the repository", "", {}},
      {"main outside, missing", "", "../../nowhere", "", "main QTX resolves outside the repository", "", {}},
      {"links: outside skipped, one dir read once", "/links", "main.qtx", "", nullptr, "/", {"/d/f.qtx"}},
      {"link back to the start", "/loop", "main.qtx", "", nullptr, "/",
       {"/again/inc.qtx", "/again/main.qtx", "/inc.qtx"}},
      {"dangling link", "/dangling", "main.qtx", "", "stat ", "", {}},
      {"201 includes, the last entry", "/last", "0main", "", nullptr, "/", {}},
      {"201 includes, one more entry", "/more", "zmain", "",
       "Maximum allowed files: 201. Use the exclude option to ignore unnecessary files.", "", {}},
      {"200 includes and more entries", "/two", "zmain", "", nullptr, "/", {}},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = read(svcGroup(7, c.dir, c.main, c.exclude));
    if (c.err != nullptr) {
      ASSERT_FALSE(d.ok());
      EXPECT_TRUE(d.err().text().starts_with(c.err)) << d.err().text();
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.err().text();
    EXPECT_EQ(d->main.Dir, c.mainDir);
    std::vector<std::string> got;
    for (const auto& inc : d->includes) got.push_back((inc.Dir == "/" ? "" : inc.Dir) + "/" + inc.Name);
    // The table leaves these two lists empty rather than spelling out 201 names; count and order
    // stand in for them.
    if (std::string(c.dir) == "/last" || std::string(c.dir) == "/two") {
      EXPECT_EQ(got.size(), 201u);  // in /two the 201st (zz) follows the main file
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    } else {
      EXPECT_EQ(got, c.includes);
    }
  }
  // A broken pattern is only reported in the log; its case above expects the read to go on without
  // it.
  EXPECT_TRUE(logs.WaitFor("invalid regexp for git exclude: \"\\[\", error: "));
  EXPECT_TRUE(logs.WaitFor("git: skipping \"" + clone(7) + "/links/out\", it resolves outside the clone root"));
}

TEST_F(GitDeploymentTest, ChangedFlag) {
  repo_->Write("main.qtx", "m");
  repo_->Write("a.qtx", "a");
  repo_->Write("sub/b.qtx", "b");
  repo_->Commit("first");
  prepare();
  auto base = read(svcGroup(7, "", "main.qtx"));
  ASSERT_TRUE(base.ok()) << base.err().text();
  // Makes the group look as if the first read had been stored, the state that changed is measured
  // against.
  ds::QTXGroup current = svcGroup(7, "", "main.qtx");
  current.MainQTX = base->main;
  current.Includes = base->includes;
  EXPECT_FALSE(read(current)->changed);

  repo_->Commit("same files, new commit");
  prepare();
  auto again = read(current);
  ASSERT_TRUE(again.ok());
  // The empty commit gives a new GitSHA while the files stay the same, so changed must follow the
  // files and not the commit.
  EXPECT_NE(again->main.GitSHA, base->main.GitSHA);
  EXPECT_FALSE(again->changed);

  // What the group holds against the same files read again.
  struct Mutation {
    const char* name;
    std::function<void(ds::QTXGroup&)> apply;
  };
  // Each one alters the stored group, not the repository, so the effect runs backwards: dropping a
  // stored include makes the repository appear to have gained one, and an extra stored name looks
  // like a file since removed.
  const Mutation mutations[] = {
      {"an include changed", [](ds::QTXGroup& g) { (*g.Includes)[0].SHA = "x"; }},
      {"an include added", [](ds::QTXGroup& g) { g.Includes->pop_back(); }},
      {"an include removed", [](ds::QTXGroup& g) { g.Includes->push_back((*g.Includes)[0]); g.Includes->back().Name = "gone"; }},
      {"an include moved", [](ds::QTXGroup& g) { (*g.Includes)[1].Dir = "/other"; }},
      {"the main file moved", [](ds::QTXGroup& g) { g.MainQTX.Dir = "/sub"; }},
      {"the main file changed", [](ds::QTXGroup& g) { g.MainQTX.SHA = "x"; }},
  };
  for (const Mutation& m : mutations) {
    ds::QTXGroup g = current;
    m.apply(g);
    auto d = read(g);
    ASSERT_TRUE(d.ok()) << d.err().text();
    EXPECT_TRUE(d->changed) << m.name;
  }
}

}  // namespace
}  // namespace tulmar::git
