// Stored deploys: the replacement of a group's deploy with its files and
// states, the nested reads, the running window with the server's clock and
// the database's, the running-deploy queries and the deletes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbl/deploys.h"
#include "dbl/keys.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"
#include "ds/json.h"
#include "helpers/time.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using testing::FileAt;
using testing::FileSetText;

// The error text and the 7 s compile time are there to be dropped: AddDeploy has to store a new
// state with neither, and the tests look for an empty error and 0.
ds::DeployState RunningState(int64_t group, int64_t agent) {
  return {.QTXGroupID = group,
          .AgentID = agent,
          .Status = ds::DeployStatus::Running,
          .Error = "left over",
          .CompileTime = helpers::Duration{7 * helpers::Duration::kSecond}};
}

// Flags and the clock are global to the process, so both are put back around each test, while the
// seeded file set is shared by the whole suite.
class DeploysRepoTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded(testing::kFileSetSeed, 4); }
  // Parsing an empty command line puts the flags at their defaults, which the deploy window
  // depends on. Only the three deploy tables are emptied; the file versions the deploys refer to
  // stay.
  void SetUp() override {
    SeededReposTest::SetUp();
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
    SQL("TRUNCATE deploys, deploy_files, deploy_states");
  }
  // Also covers a test that an ASSERT ends early. The fake clock in RunningWindow is a local
  // variable, so the global pointer must not outlast the test.
  void TearDown() override {
    helpers::SetClockForTesting(nullptr);
    args::ResetForTesting();
  }

  // agent:status:error:compile ns of the read's states, "|" apart.
  static std::string States(const ds::Deploy& d) {
    // A missing list and an empty one both give "", so tests that care about the difference check
    // has_value() themselves. As an example, agent 3 running with no error and no compile time
    // reads "3:1::0".
    std::vector<std::string> out;
    for (const ds::DeployState& s : d.DeployStates.value_or(std::vector<ds::DeployState>{}))
      out.push_back(fmt::format("{}:{}:{}:{}", s.AgentID, static_cast<int>(s.Status), s.Error, s.CompileTime.ns));
    return fmt::format("{}", fmt::join(out, "|"));
  }
  // Row counts of deploys, deploy_files and deploy_states in that order, so "1,3,3" is one deploy
  // with three files and three states.
  static std::string Rows(int64_t group) {
    return SQL(
        fmt::format("SELECT (SELECT count(*) FROM deploys WHERE qtx_group_id = {0}) || ',' || "
                    "(SELECT count(*) FROM deploy_files WHERE qtx_group_id = {0}) || ',' || "
                    "(SELECT count(*) FROM deploy_states WHERE qtx_group_id = {0})",
                    group));
  }
};

TEST_F(DeploysRepoTest, AddDeployReplacesTheGroupsDeploy) {
  // This deploy exists to be replaced. Its agents 9 and 8 and its include 3 do not occur in the
  // second deploy of group 5, so any row left behind would show.
  ASSERT_FALSE(db().Deploys.AddDeploy({.QTXGroupID = 5,
                                       .DeployMethod = ds::DeployMethod::Random,
                                       .Status = ds::DeployStatus::Running,
                                       .DeployStates = std::vector{RunningState(5, 9), RunningState(5, 8)},
                                       .MainQTX = FileAt(1, 1),
                                       .Includes = std::vector{FileAt(3, 1)}}));
  // Group 6 is the control: replacing group 5's deploy must not touch it.
  ASSERT_FALSE(db().Deploys.AddDeploy({.QTXGroupID = 6,
                                       .Status = ds::DeployStatus::Running,
                                       .DeployStates = std::vector{RunningState(6, 9)},
                                       .MainQTX = FileAt(1, 1)}));
  // Written out of order: states 7, 3, 5 and includes 4, 2.
  ASSERT_FALSE(
      db().Deploys.AddDeploy({.QTXGroupID = 5,
                              .GitSHA = "4f2a",
                              .DeployMethod = ds::DeployMethod::Tag,
                              .Detached = true,
                              .Status = ds::DeployStatus::Running,
                              .DeployStates = std::vector{RunningState(5, 7), RunningState(5, 3), RunningState(5, 5)},
                              .MainQTX = FileAt(1, 2),
                              .Includes = std::vector{FileAt(4, 1), FileAt(2, 1)}}));
  // One main file with two includes, and three states. Had the first deploy's rows stayed, there
  // would be five files and five states.
  EXPECT_EQ(Rows(5), "1,3,3");
  EXPECT_EQ(Rows(6), "1,1,1");

  auto d = db().Deploys.GetDeploy(5);
  ASSERT_TRUE(d.ok()) << d.err().text();
  // The casts pin the stored numbers of the enums as well: Tag is 4 and Running is 1.
  EXPECT_EQ(fmt::format("{}|{}|{}|{}", d->GitSHA, static_cast<int>(d->DeployMethod), d->Detached,
                        static_cast<int>(d->Status)),
            "4f2a|4|true|1");
  // The main file comes first and the includes follow by file id, although they were given as 4,
  // 2. The states below are likewise ordered by agent, not as written.
  EXPECT_EQ(FileSetText(d->MainQTX, d->Includes), "1:2|2:1|4:1");
  // Stored as running with no error and no compile time.
  EXPECT_EQ(States(*d), "3:1::0|5:1::0|7:1::0");
  EXPECT_EQ(d->MainQTX.Source, "MS4y");
  EXPECT_EQ(d->MainQTX.Name, "main.qtx");
  EXPECT_TRUE(d->MainQTX.CreatedAt.has_value());
  EXPECT_TRUE(d->CreatedAt.has_value());

  auto all = db().Deploys.GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  std::vector<std::string> got;
  for (const ds::Deploy& x : **all)
    got.push_back(fmt::format("{}={}", x.QTXGroupID, FileSetText(x.MainQTX, x.Includes)));
  // The order of the deploys in GetAll is left open, so the texts are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"5=1:2|2:1|4:1", "6=1:1"}));

  Query q = NewQuery();
  q.Where("deploys.qtx_group_id = ?", 6);
  auto page = db().Deploys.GetByQuery(q);
  ASSERT_TRUE(page.ok()) << page.err().text();
  // Total counts the deploys that match the filter, one here, not the two in the table.
  EXPECT_EQ(page->Total, 1);
  ASSERT_EQ(page->Items->size(), 1u);
  EXPECT_EQ(States((*page->Items)[0]), "9:1::0");
}

TEST_F(DeploysRepoTest, DeployWithoutIncludes) {
  ASSERT_FALSE(db().Deploys.AddDeploy({.QTXGroupID = 8, .Status = ds::DeployStatus::Running, .MainQTX = FileAt(3, 1)}));
  EXPECT_EQ(Rows(8), "1,1,0");
  auto d = db().Deploys.GetDeploy(8);
  ASSERT_TRUE(d.ok()) << d.err().text();
  // The lists must be present and empty, not absent, so that the JSON checked below carries [] for
  // both.
  ASSERT_TRUE(d->Includes.has_value());
  EXPECT_TRUE(d->Includes->empty());
  ASSERT_TRUE(d->DeployStates.has_value());
  EXPECT_TRUE(d->DeployStates->empty());
  auto json = ds::Marshal(*d);
  ASSERT_TRUE(json.ok()) << json.err().text();
  EXPECT_NE(json->find("\"includes\":[]"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"deployStates\":[]"), std::string::npos) << *json;
  EXPECT_EQ(d->MainQTX.Dir, "inc");
}

TEST_F(DeploysRepoTest, RunningWindow) {
  struct Case {
    std::vector<std::string> flags;
    // Seconds from the server's time to expire_at. The window is the compile timeout plus 5 s: 2m
    // gives 120 + 5 = 125, and the default of one minute gives 65.
    int64_t wantSeconds;
  } cases[] = {{{}, 65}, {{"-compile-timeout=2m"}, 125}};
  // An hour ahead of the database, so the server's clock alone can set it.
  const helpers::Time serverNow =
      helpers::SystemClock().Now().Truncate(helpers::Duration::kSecond).Add(helpers::Duration::kHour);
  helpers::FakeClock clock(serverNow);
  for (const Case& c : cases) {
    // SetUp has already parsed the flags, so they are reset before each case parses its own.
    args::ResetForTesting();
    std::vector<std::string> argv = {"tulmar"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    ASSERT_FALSE(args::ParseFlags("tulmar", argv, {}));
    helpers::SetClockForTesting(&clock);
    // The fake clock is in place only for this call. Each pass replaces group 5's deploy, so the
    // query below always finds a single row.
    ASSERT_FALSE(
        db().Deploys.AddDeploy({.QTXGroupID = 5, .Status = ds::DeployStatus::Running, .MainQTX = FileAt(1, 1)}));
    helpers::SetClockForTesting(nullptr);
    // Allows one second of difference. A window counted from the database's time would be off by
    // about an hour and fail.
    const std::string ahead =
        SQL(fmt::format("SELECT abs(extract(epoch FROM expire_at) - {}) <= 1 FROM deploys WHERE qtx_group_id = 5",
                        serverNow.Unix() + c.wantSeconds));
    EXPECT_EQ(ahead, "t") << c.wantSeconds;
  }

  // Finishing a deploy closes its window at once: expire_at was more than an hour ahead and must
  // now be no later than the database's NOW().
  ASSERT_FALSE(db().Deploys.UpdateDeploy(5, ds::DeployStatus::Success));
  EXPECT_EQ(SQL("SELECT status || ',' || (expire_at <= NOW()) FROM deploys WHERE qtx_group_id = 5"), "2,true");

  ASSERT_FALSE(db().Deploys.AddDeploy({.QTXGroupID = 6,
                                       .Status = ds::DeployStatus::Running,
                                       .DeployStates = std::vector{RunningState(6, 1), RunningState(6, 2)},
                                       .MainQTX = FileAt(1, 1)}));
  // Changes only the state of agent 2 in group 6. The 1500 ms come back as 1500000000 ns, Fail is
  // stored as 3, and agent 1 keeps "1:1::0".
  ASSERT_FALSE(
      db().Deploys.UpdateDeployState({.QTXGroupID = 6,
                                      .AgentID = 2,
                                      .Status = ds::DeployStatus::Fail,
                                      .Error = "compile failed",
                                      .CompileTime = helpers::Duration{1500 * helpers::Duration::kMillisecond}}));
  auto d = db().Deploys.GetDeploy(6);
  ASSERT_TRUE(d.ok()) << d.err().text();
  EXPECT_EQ(States(*d), "1:1::0|2:3:compile failed:1500000000");
}

TEST_F(DeploysRepoTest, MissingDeploys) {
  EXPECT_TRUE(db().Deploys.GetDeploy(5).err().Is(ErrNoRows));
  ASSERT_FALSE(db().Deploys.AddDeploy({.QTXGroupID = 5,
                                       .Status = ds::DeployStatus::Running,
                                       .DeployStates = std::vector{RunningState(5, 1)},
                                       .MainQTX = FileAt(1, 1),
                                       .Includes = std::vector{FileAt(2, 1)}}));
  // Deleting the deploy has to take its files and states along, hence zero in all three counts.
  ASSERT_FALSE(db().Deploys.Delete(5));
  EXPECT_EQ(Rows(5), "0,0,0");
  EXPECT_TRUE(db().Deploys.GetDeploy(5).err().Is(ErrNoRows));
  // Deleting a group that has no deploy is not an error.
  EXPECT_FALSE(db().Deploys.Delete(77));
}

TEST_F(DeploysRepoTest, AddDeployStopsAtTheFirstFailure) {
  ASSERT_FALSE(db().Deploys.AddDeploy({.QTXGroupID = 5, .Status = ds::DeployStatus::Success, .MainQTX = FileAt(1, 1)}));
  const Error boom = Error::New("states refused");
  // Fails the insert of the states and lets the other statements through with an empty error. The
  // lambda refers to the local boom, so the hook must be cleared before the test ends.
  pool().hook.fail = [&](std::string_view sql) {
    return sql.find("INSERT INTO deploy_states") != std::string_view::npos ? boom : Error();
  };
  // AddDeploy runs on the transaction's own handle and must pass the hook's error on unchanged.
  // The replacement has several steps, so a caller needs the transaction to undo those done before
  // the failure.
  RolledBack([&](DBL& tx) {
    const Error e = tx.Deploys.AddDeploy({.QTXGroupID = 5,
                                          .Status = ds::DeployStatus::Running,
                                          .DeployStates = std::vector{RunningState(5, 1)},
                                          .MainQTX = FileAt(1, 2),
                                          .Includes = std::vector{FileAt(2, 1)}});
    EXPECT_EQ(e, boom);
  });
  // Cleared before the checks, which then read through an undisturbed pool. Group 5 must still
  // have version 1 of its main file, not the 1:2 of the failed attempt.
  pool().hook = {};
  // The earlier deploy is what stays.
  EXPECT_EQ(Rows(5), "1,1,0");
  auto d = db().Deploys.GetDeploy(5);
  ASSERT_TRUE(d.ok()) << d.err().text();
  EXPECT_EQ(d->Status, ds::DeployStatus::Success);
  EXPECT_EQ(FileSetText(d->MainQTX, d->Includes), "1:1");
}

TEST_F(DeploysRepoTest, RunningDeploysUsingFiles) {
  // Group 11 runs with versions 1 and 2 of file 20, 12 and 13 are done, 14
  // was left running past its window, 15 runs with file 21.
  SQL("INSERT INTO deploys (qtx_group_id, status, expire_at) VALUES "
      "(11, 1, NOW() + interval '1 hour'), (12, 2, NOW() + interval '1 hour'), (13, 3, NOW() + interval '1 hour'), "
      "(14, 1, NOW() - interval '1 hour'), (15, 1, NOW() + interval '1 hour');"
      "INSERT INTO deploy_files (qtx_group_id, file_id, file_version, is_main) VALUES "
      "(11, 20, 1, true), (11, 20, 2, false), (12, 20, 1, true), (13, 20, 1, true), (14, 20, 1, true), "
      "(15, 21, 1, true)");
  // The file form gives one entry per matching file row, so group 11 appears twice for file 20,
  // once for each version. Naming version 1 or 2 gives it once. Groups 12 and 13 fail on status,
  // and 14 on its window although its status is still running.
  struct Case {
    int64_t file;
    int64_t version;  // 0: the file form
    std::vector<int64_t> want;
  } cases[] = {
      {20, 0, {11, 11}}, {20, 1, {11}}, {20, 2, {11}}, {20, 3, {}}, {21, 0, {15}}, {21, 2, {}}, {22, 0, {}},
  };
  for (const Case& c : cases) {
    auto got = c.version == 0 ? db().Deploys.GetRunningDeploysUsingFile({.ID = c.file})
                              : db().Deploys.GetRunningDeploysUsingFileVersion(FileAt(c.file, c.version));
    ASSERT_TRUE(got.ok()) << got.err().text();
    std::vector<int64_t> ids;
    for (const ds::Deploy& d : **got) {
      ids.push_back(d.QTXGroupID);
      // The rows do have an expire_at, but these queries leave the field unset, so callers cannot
      // read the window from the result.
      EXPECT_FALSE(d.ExpireAt.has_value());
    }
    EXPECT_EQ(ids, c.want) << c.file << ":" << c.version;
  }
}

}  // namespace
}  // namespace tulmar::dbl
