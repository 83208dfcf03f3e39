// The system administrator's tasks, run through the built binary as an
// operator runs them: from the environment, or at the prompts with the
// password typed at a terminal that must not echo it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ds/json.h"
#include "ds/api.h"
#include "process_fixture.h"
#include "qnats/nats_wrapper.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "test_support.h"

namespace tulmar::tulmar {
namespace {

using testing::ServerProcess;
using testing::TempDir;

// Starts the real program with these variables or with typed input, then judges it by its exit
// code, its output and the rows it leaves. The variables travel in the map given to start(), which
// adds them to the service's usual environment. Each test has its own database, so a test that
// needs an existing account inserts it or runs the task twice. With -quit the process ends after
// the task; a run that finds both values in the environment otherwise goes on to serve.
constexpr char kAdminUserVar[] = "QUELLOR_ZARUZIVARA_SYSTEM_ADMIN_USER";
constexpr char kAdminPassVar[] = "QUELLOR_ZARUZIVARA_SYSTEM_ADMIN_PASS";

size_t adminCountOf(const std::string& all, std::string_view text) {
  size_t n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

class AdminTasksTest : public ::testing::Test {
 protected:
  // A new database for each test, so a test begins without the accounts of another. The ASSERTs
  // come before the values are used, because a failed result has nothing to take.
  void SetUp() override {
    auto db = testsupport::SchemaDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.err().text();
    db_ = std::move(*db);
    auto url = testsupport::IsolatedNatsUrl();
    ASSERT_TRUE(url.ok()) << url.err().text();
    nats_ = *url;
  }

  // merge keeps the entry that is already there, so a variable in vars can add to the service
  // environment but not replace one that it sets. Input is kNull unless the test has something to
  // type.
  std::unique_ptr<ServerProcess> start(std::vector<std::string> args, std::map<std::string, std::string> vars,
                                       ServerProcess::Options::Input input = ServerProcess::Options::Input::kNull) {
    auto env = testing::ServiceEnv(db_->conninfo(), nats_, dir_ / "base");
    env.merge(vars);
    return std::make_unique<ServerProcess>(ServerProcess::Options{std::move(args), std::move(env), false, input});
  }
  // A failed query marks the test as failed and gives "", so the test goes on. A text that only
  // writes ends in SELECT 1, so that there is a value to return.
  std::string sql(const std::string& text) {
    auto v = testsupport::QueryValue(db_->conninfo(), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // Puts type, password hash and salt into one text, such as "2:h:s", so that one comparison shows
  // whether any of them changed. No such account gives "".
  std::string account(const std::string& name) {
    return sql(fmt::format("SELECT coalesce((SELECT format('%s:%s:%s', account_type, password, salt) FROM accounts "
                           "WHERE name = '{}'), '')",
                           name));
  }

  // The processes are local variables of the test bodies, so they are gone before the database and
  // the directory they use are removed.
  std::unique_ptr<testsupport::SchemaDatabase> db_;
  std::string nats_;
  TempDir dir_;
};

TEST_F(AdminTasksTest, FromTheEnvironmentThenTheServerRuns) {
  // There is no -quit here, so waiting for the ping line shows that the server carried on once the
  // task was done.
  auto first = start({"-mod-admin-user"}, {{kAdminUserVar, "root"}, {kAdminPassVar, "first-pw"}});
  ASSERT_TRUE(first->WaitForOut("sending ping", std::chrono::seconds(60))) << first->All();
  EXPECT_NE(first->Out().find("Created new system admin: root.\n"), std::string::npos) << first->All();
  EXPECT_EQ(first->Out().find("Enter"), std::string::npos);
  // The password is read and gone: neither the environment nor its first
  // block in /proc shows it.
  EXPECT_EQ(testing::EnvironOf(first->pid()).count(kAdminPassVar), 0u);
  // The user name is still there, which shows that the environment was really read and that only
  // the password was taken out of it.
  EXPECT_EQ(testing::EnvironOf(first->pid()).count(kAdminUserVar), 1u);
  const std::string created = account("root");
  // The leading 1 is the account type of a system administrator, and $2a$10$ is how a bcrypt hash
  // of cost 10 begins, so the password was not stored as it was given.
  EXPECT_TRUE(created.starts_with("1:$2a$10$")) << created;
  first.reset();

  // MFA is switched on between the runs so that the last check can show that a new password leaves
  // it on.
  sql("INSERT INTO account_mfa_settings (account_id, mfa_secret) SELECT id, 'JBSWY3DPEHPK3PXP' FROM accounts "
      "WHERE name = 'root'; UPDATE accounts SET mfa_enabled = true WHERE name = 'root'; SELECT 1");
  auto again = start({"-mod-admin-user", "-quit"}, {{kAdminUserVar, "root"}, {kAdminPassVar, "second-pw"}});
  EXPECT_EQ(again->Wait(std::chrono::seconds(60)), 0) << again->All();
  EXPECT_NE(again->Out().find("User already exists. Updating password.\n\nUpdated system admin password for user "
                              "\"root\".\n"),
            std::string::npos)
      << again->All();
  EXPECT_NE(again->Out().find("Requested to quit."), std::string::npos);
  EXPECT_NE(account("root"), created);
  EXPECT_EQ(sql("SELECT mfa_enabled FROM accounts WHERE name = 'root'"), "t");
}

TEST_F(AdminTasksTest, RefusalsEndWithOne) {
  // Type 2 is an organisation account. The plain 'h' and 's' make it easy to see at the end that
  // no refused task wrote to the row.
  sql("INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES "
      "(12, 'alice', 2, 'h', 's', '{}'); SELECT 1");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    const char* error;
  };
  // No case sets a password, because each refusal has to come before one is asked for, which the
  // loop checks by the missing prompt. The closed input case gives no name either, so reading the
  // name finds nothing.
  const Case cases[] = {
      {"organisation account", {"-mod-admin-user"}, {{kAdminUserVar, "alice"}},
       "user already exists and is not a system administrator"},
      {"closed input", {"-mod-admin-user"}, {}, "no username given"},
      {"reset, unknown name", {"-reset-mfa"}, {{kAdminUserVar, "nobody-here"}},
       "failed to find user: no rows in result set"},
      {"reset, organisation account", {"-reset-mfa"}, {{kAdminUserVar, "alice"}}, "user is not a system administrator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = start(c.args, c.vars);
    EXPECT_EQ(p->Wait(std::chrono::seconds(60)), 1) << p->All();
    // The error output is compared as a whole, so a second line or a log entry there would fail
    // the test.
    EXPECT_EQ(p->Err(), std::string(c.error) + "\n") << p->All();
    EXPECT_EQ(p->Out().find("Enter password"), std::string::npos) << p->All();
  }
  EXPECT_EQ(account("alice"), "2:h:s");
}

TEST_F(AdminTasksTest, PasswordAtTheTerminalWithoutEcho) {
  auto p = start({"-mod-admin-user"}, {{kAdminUserVar, "root"}}, ServerProcess::Options::Input::kTerminal);
  // The prompt has to be seen before anything is typed: a terminal echoes what arrives while echo
  // is still on, and the password would then show for a reason that has nothing to do with the
  // task.
  ASSERT_TRUE(p->WaitForOut("Enter password: ", std::chrono::seconds(60))) << p->All();
  ASSERT_TRUE(p->Input("typed-pw\n"));
  EXPECT_EQ(p->Wait(std::chrono::seconds(60)), 0) << p->All();
  EXPECT_NE(p->Out().find("Created new system admin: root."), std::string::npos) << p->All();
  EXPECT_EQ(p->TerminalShown().find("typed-pw"), std::string::npos);
  EXPECT_TRUE(account("root").starts_with("1:$2a$10$"));

  // Both prompts on a pipe; the name is trimmed, and a pipe is no terminal
  // to read a password from.
  auto piped = start({"-mod-admin-user"}, {}, ServerProcess::Options::Input::kPipe);
  // root exists from the run above, so the message that the user already exists also proves that
  // the spaces around the name were dropped.
  ASSERT_TRUE(piped->Input("  root  \n"));
  piped->CloseInput();
  EXPECT_EQ(piped->Wait(std::chrono::seconds(60)), 1) << piped->All();
  EXPECT_NE(piped->Out().find("Create new Quellor Zaruzivara system admin user.\nEnter username: "
                              "User already exists. Updating password.\nEnter password: "),
            std::string::npos)
      << piped->All();
  EXPECT_EQ(piped->Err(), "no password given\n");
}

TEST_F(AdminTasksTest, ResetMFALeavesNoSecretNoSessions) {
  // Sets up all that a reset has to clear: a secret in use, a second one still pending with its
  // time, and an open session.
  sql("INSERT INTO accounts (id, name, account_type, password, salt, attributes, mfa_enabled) VALUES "
      "(1, 'root', 1, 'h', 's', '{}', true);"
      "INSERT INTO account_mfa_settings (account_id, mfa_secret, mfa_pending_secret, mfa_pending_since) VALUES "
      "(1, 'JBSWY3DPEHPK3PXP', 'KRSXG5CTMVRXEZLU', NOW());"
      "INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token, "
      "id_p_refresh_token, expire) VALUES (5, 's-root', 1, 0, 1, false, 0, '', '', NOW() + interval '1 day');"
      "SELECT 1");
  auto p = start({"-reset-mfa", "-quit"}, {{kAdminUserVar, "root"}});
  EXPECT_EQ(p->Wait(std::chrono::seconds(60)), 0) << p->All();
  EXPECT_NE(p->Out().find("Reset MFA for system admin \"root\".\n"), std::string::npos) << p->All();
  // format prints NULL as nothing, so "|||f" means that both secrets and the pending time are
  // empty and that MFA is off.
  EXPECT_EQ(sql("SELECT format('%s|%s|%s|%s', s.mfa_secret, s.mfa_pending_secret, s.mfa_pending_since, "
                "a.mfa_enabled) FROM accounts a JOIN account_mfa_settings s ON s.account_id = a.id"),
            "|||f");
  EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE account_id = 1"), "0");
}

// On a new database the very first login is answered with tokens: the
// signing key is there before the login handler takes calls.
TEST_F(AdminTasksTest, FirstLoginOnANewDatabaseSucceeds) {
  // Shows that the database starts without a signing key, so the one counted at the end was made
  // by this server.
  ASSERT_EQ(sql("SELECT count(*) FROM keys"), "0");
  auto server = start({"-mod-admin-user"}, {{kAdminUserVar, "root"}, {kAdminPassVar, "first-pw"}});
  auto gw = testing::ConnectBus(helpers::Res<std::string>(nats_));
  ASSERT_NE(gw, nullptr);
  ds::Request r;
  r.Method = "POST";
  r.TraceID = "trace-first-login";
  r.Headers.emplace()["Authorization"] = std::vector<std::string>{"Basic cm9vdDpmaXJzdC1wdw=="};  // root:first-pw
  const std::string envelope = *ds::Marshal(r);

  // Asked again and again from before the server subscribes: the first
  // answer is the one that counts.
  std::optional<qnats::Msg> first;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Request gives a false result when it succeeds. Until the server subscribes each try fails, is
  // followed by a 50 ms pause and is made again, for up to 120 seconds. The loop ends at the first
  // reply even if it carries an error, so a login refused during startup isn't hidden by a later
  // good one.
  while (!first && std::chrono::steady_clock::now() < deadline) {
    qnats::Msg m;
    if (!gw->Request("v1.tulmar.auth.login", envelope, &m, gw->NewRespInbox(),
                     helpers::Duration{2 * helpers::Duration::kSecond})) {
      first = std::move(m);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(first) << server->All();
  const auto reply = nlohmann::json::parse(first->Data, nullptr, false);
  EXPECT_TRUE(reply["Error"].is_null()) << reply.dump();
  EXPECT_EQ(sql("SELECT count(*) FROM keys"), "1");
}

// Started together, the tasks take turns: the later one finds the account
// the first one made.
TEST_F(AdminTasksTest, TasksStartedTogetherTakeTurns) {
  const std::map<std::string, std::string> vars{{kAdminUserVar, "root"}, {kAdminPassVar, "same-pw"}};
  auto a = start({"-mod-admin-user", "-quit"}, vars);
  // Started before the first is waited for, so the two really overlap.
  auto b = start({"-mod-admin-user", "-quit"}, vars);
  EXPECT_EQ(a->Wait(std::chrono::seconds(90)), 0) << a->All();
  EXPECT_EQ(b->Wait(std::chrono::seconds(90)), 0) << b->All();
  // Either process may come first, so the outputs are joined: together they must hold one creation
  // and one update. Two creations, or a failed exit, would mean that both had found no account.
  const std::string both = a->Out() + b->Out();
  EXPECT_EQ(adminCountOf(both, "Created new system admin: root."), 1u) << a->All() << b->All();
  EXPECT_EQ(adminCountOf(both, "Updated system admin password for user \"root\"."), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM accounts WHERE name = 'root'"), "1");
}

}  // namespace
}  // namespace tulmar::tulmar
