// The private-token and ownership API through the server's own dispatch
// rows on the real bus and PostgreSQL: create, rename, list, read and
// delete with their refusals, audit rows and the deployment trigger of a
// delete; who sees a token text; the administrator-only ownership list; the
// key lookup of signed component messages.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "dbl/private_tokens.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tokens/tokens.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// acme (3) owns token 7 "edge"; dave writes private tokens in globex
// through session s-dave-globex.
constexpr std::string_view kPrivateTokenAPISQL = R"sql(
INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES
  (7, 'edge', 'PRIVATE-seven', NOW(), NOW());
SELECT setval(pg_get_serial_sequence('private_tokens', 'id'), 100);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 7, 7, 3);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (140, 's-dave-globex', 9, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES ('privatetoken', 9, 5, true, true);
)sql";

// Runs private-token and ownership requests through the bus and checks both the reply envelope and
// the rows left in PostgreSQL. The suite setup loads the seed once and then serves the five
// handlers; the per-test setup gives bob back his write right, which single tests change as they
// go. Most requests go through the shared Call helper, while the forced-failure test serves two
// handlers from a second database handle so that it can make chosen statements fail. Tests add
// rows to the same tables, so checks compare counts taken before and after, or look up ids,
// instead of expecting an empty database.
const char* const kPrivateTokenHandlers[] = {"apiHandler.AllPrivateTokens", "apiHandler.ReadPrivateToken",
                                             "apiHandler.CreateUpdatePrivateToken",
                                             "apiHandler.DeletePrivateToken", "apiHandler.AllOwnerships"};

// Carries a seeding failure from the static suite setup to each test through error_. An empty
// error_ means that the seed was loaded.
class PrivateTokenAPITest : public APIBusTest {
 protected:
  // The base setup comes first because the seed needs its database. A failed seed returns before
  // any handler is served, leaving the reason in error_.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kPrivateTokenAPISQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    for (const char* name : kPrivateTokenHandlers) ServeRow(name);
  }
  // A fatal assertion here makes gtest skip the test body, so a broken seed shows its SQL error
  // instead of a run of misleading reply mismatches. Bob then gets write without read on private
  // tokens, which resets whatever a previous test gave him.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    SetBobPerms(Rights({}, TypesIn<ds::PrivateToken>()));
  }

  // Sends id 0 and a body with nothing but the name, so both the id and the token text in the
  // reply come from the server. The trace is what a test later uses to find the audit row of this
  // one request.
  static nlohmann::json Create(std::string_view uid, const std::string& name, std::string_view trace) {
    return Call("apiHandler.CreateUpdatePrivateToken",
                Envelope(uid, "POST", 0, nlohmann::json{{"name", name}}.dump(), {}, trace));
  }

  static std::string error_;
};

std::string PrivateTokenAPITest::error_;

TEST_F(PrivateTokenAPITest, CreateIsBoundTwiceAndEveryHandlerHasItsRow) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  // A vector and not a set, because the create subject has to show up twice; a set would hide a
  // lost second binding.
  std::vector<std::string> rows;
  for (const Binding& row : DispatchTable(gens, "h18"))
    if (row.subject.starts_with("v1.tulmar.privatetoken.") || row.subject.starts_with("v1.tulmar.ownership."))
      rows.push_back(row.subject + " " + row.handler);
  // Sorting frees the comparison from the order of the dispatch table, and puts the two equal
  // create rows side by side.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "v1.tulmar.ownership.all apiHandler.AllOwnerships",
                      "v1.tulmar.privatetoken.all apiHandler.AllPrivateTokens",
                      "v1.tulmar.privatetoken.create apiHandler.CreateUpdatePrivateToken",
                      "v1.tulmar.privatetoken.create apiHandler.CreateUpdatePrivateToken",
                      "v1.tulmar.privatetoken.delete apiHandler.DeletePrivateToken",
                      "v1.tulmar.privatetoken.read apiHandler.ReadPrivateToken",
                  }));
}

TEST_F(PrivateTokenAPITest, CreateRenameAndWhoSeesTheText) {
  nlohmann::json got = Create("s-bob", "branch", "trace-pt-create");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  const int64_t id = got["RespData"]["id"];
  const std::string text = got["RespData"]["token"];
  ASSERT_TRUE(text.starts_with("PRIVATE-")) << text;
  // The text encodes the id of its own row, so it cannot be composed until the insert has produced
  // that id. This is why creation writes the token in a second statement, the one the
  // forced-failure test breaks.
  auto uid = tokens::DecodeUID(text);
  ASSERT_TRUE(uid.ok()) << uid.err().text();
  EXPECT_EQ(static_cast<int64_t>(uid->ID), id);
  // Ownership is taken from the session and not from the body: s-bob stands for account 7 in
  // organisation 3.
  EXPECT_EQ(Value(fmt::format("SELECT format('%s/%s/%s/%s', resource_type, resource_id, account_id, org_id) "
                              "FROM ownerships WHERE resource_type = 'privatetoken' AND resource_id = {}",
                              id)),
            fmt::format("privatetoken/{}/7/3", id));
  EXPECT_EQ(AuditTexts("trace-pt-create"), std::vector<std::string>{fmt::format("create new PrivateToken {}", id)});
  // Both timestamps are kept as text before the rename, to prove afterwards that created_at stood
  // still and updated_at moved.
  const std::string created = Value(fmt::format("SELECT created_at FROM private_tokens WHERE id = {}", id));
  const std::string updated = Value(fmt::format("SELECT updated_at FROM private_tokens WHERE id = {}", id));

  // A rename carrying another text and id changes neither.
  got = Call("apiHandler.CreateUpdatePrivateToken",
             Envelope("s-bob", "PUT", id, nlohmann::json{{"id", 7}, {"name", "branch-2"}, {"token", "PRIVATE-x"}}.dump(),
                      {}, "trace-pt-rename"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // An update answers with an empty string, unlike a create, which returns the stored token with
  // its id and text.
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(AuditTexts("trace-pt-rename"), std::vector<std::string>{fmt::format("update PrivateToken {}", id)});
  EXPECT_EQ(Value(fmt::format("SELECT format('%s/%s', name, token) FROM private_tokens WHERE id = {}", id)),
            "branch-2/" + text);
  // The body named id 7 while the request addressed the new token. The request's id wins, so token
  // 7 keeps its name.
  EXPECT_EQ(Value("SELECT name FROM private_tokens WHERE id = 7"), "edge");
  EXPECT_EQ(Value(fmt::format("SELECT created_at FROM private_tokens WHERE id = {}", id)), created);
  // PostgreSQL does the comparison, turning the saved text back into a timestamp. It is strict, so
  // an update that left the old value in place gives 'f'.
  EXPECT_EQ(Value(fmt::format("SELECT updated_at > '{}' FROM private_tokens WHERE id = {}", updated, id)), "t");

  // The text reaches writers and administrators only.
  struct Case {
    std::string name;
    // Rights live in shared state and not in the request, so each case applies its own just before
    // its calls. The administrator case changes nothing, and bob stays a reader once the loop
    // ends.
    std::function<void()> perms;
    std::string uid;
    bool shown;
  };
  const Case cases[] = {
      {"a writer", [] { SetBobPerms(Rights({}, TypesIn<ds::PrivateToken>())); }, "s-bob", true},
      {"a reader", [] { SetBobPerms(Rights(TypesIn<ds::PrivateToken>())); }, "s-bob", false},
      {"an administrator", [] {}, "s-root", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.perms();
    got = Call("apiHandler.ReadPrivateToken", Envelope(c.uid, "GET", id));
    ASSERT_TRUE(got["Error"].is_null()) << got.dump();
    // A reader is not refused: the reply still has the token field and the name, but the text is
    // blank. The writer case has no read right at all, which shows that write is enough to read.
    EXPECT_EQ(got["RespData"]["token"], c.shown ? text : "");
    EXPECT_EQ(got["RespData"]["name"], "branch-2");
    got = Call("apiHandler.AllPrivateTokens", Envelope(c.uid, "GET"));
    ASSERT_TRUE(got["Error"].is_null()) << got.dump();
    // Without this flag, a list that left the token out would pass, because the check on the text
    // sits inside the id match.
    bool listed = false;
    for (const nlohmann::json& t : got["RespData"])
      if (t["id"] == id) {
        listed = true;
        EXPECT_EQ(t["token"], c.shown ? text : "");
      }
    EXPECT_TRUE(listed) << got.dump();
  }

  // Another organisation neither lists nor reads it.
  got = Call("apiHandler.AllPrivateTokens", Envelope("s-dave-globex", "GET"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // The list is compared by count and by id, so the new token can neither be added to dave's two
  // nor take the place of one of them.
  EXPECT_EQ(got["Count"], 2);
  for (const nlohmann::json& t : got["RespData"]) EXPECT_NE(t["id"], id) << got.dump();
  got = Call("apiHandler.ReadPrivateToken", Envelope("s-dave-globex", "GET", id));
  // Dave holds read and write for this type in globex, so the refusal comes from the organisation
  // and not from missing rights, and it is a 404 instead of a 403.
  EXPECT_EQ(got["Error"]["errorCode"], 404) << got.dump();

  // No audit row carries the text.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM log_entries WHERE msg LIKE '%{}%'", text)), "0");
}

// Each case stops at a different check: name, organisation, rights, session or body parsing.
// Dave's case shows that a type right in globex does not reach a token of acme.
TEST_F(PrivateTokenAPITest, Refusals) {
  struct Case {
    std::string name, handler, uid, method;
    int64_t id;
    std::string body;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {"an empty name", "apiHandler.CreateUpdatePrivateToken", "s-bob", "POST", 0, R"({"name":""})", 400,
       "name cannot be empty"},
      {"another organisation's token", "apiHandler.CreateUpdatePrivateToken", "s-dave-globex", "PUT", 7,
       R"({"name":"x"})", 404, "id 7 not found"},
      {"a session without rights", "apiHandler.CreateUpdatePrivateToken", "s-carol", "POST", 0, R"({"name":"x"})",
       403, "access denied to privatetoken"},
      {"an unknown session", "apiHandler.DeletePrivateToken", "s-nobody", "DELETE", 7, "", 401, ""},
      {"a body that is no token", "apiHandler.CreateUpdatePrivateToken", "s-bob", "POST", 0, R"({"name":5})", 400,
       "req not valid, "},
  };
  // Tokens and ownerships are counted together, so that a refused create that left just one of the
  // two rows behind is still noticed.
  const std::string before = Value("SELECT count(*) FROM private_tokens") + "/" + Value("SELECT count(*) FROM ownerships");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty body string stands for a request without a body, which is what the delete case
    // needs.
    const nlohmann::json got =
        Call(c.handler, Envelope(c.uid, c.method, c.id, c.body.empty() ? std::nullopt : std::optional(c.body)));
    EXPECT_EQ(got["Error"]["errorCode"], c.code) << got.dump();
    // This is a prefix match because the parser's own wording follows "req not valid, ". For the
    // unknown session the expected text is empty, so there the code alone is checked.
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
  }
  // One comparison after the loop covers all the cases, since none of them may add or remove a
  // row.
  EXPECT_EQ(Value("SELECT count(*) FROM private_tokens") + "/" + Value("SELECT count(*) FROM ownerships"), before);
}

TEST_F(PrivateTokenAPITest, DeleteRefusesATokenInUseAndTriggersADeploymentOtherwise) {
  // The agents are inserted as 9 and then 4 but reported as 4 and then 9, so the message lists
  // them by id and not by insertion.
  const std::string inUseAgents =
      "PrivateToken (7)edge is used by 2 agent(s) ((4)edge-a,(9)edge-b). Please remove private-token from agents "
      "before deleting the private token.";
  struct Case {
    std::string name, seed, msg;
  };
  // The seeds build on each other, so the order of the cases matters. The router joins while both
  // agents still exist, and the unchanged message shows that agents are reported before routers.
  // The last case removes the agents and leaves router 3 as the one remaining user.
  const Case cases[] = {
      {"two agents", "INSERT INTO agents (id, name, private_token_id) VALUES (9, 'edge-b', 7), (4, 'edge-a', 7)",
       inUseAgents},
      {"agents and a router", "INSERT INTO routers (id, name, private_token_id) VALUES (3, 'r1', 7)", inUseAgents},
      {"a router only", "DELETE FROM agents",
       "PrivateToken (7)edge is used by 1 router(s) ((3)r1). Please remove private-token from routers before "
       "deleting the private token."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value(c.seed);
    const nlohmann::json got = Call("apiHandler.DeletePrivateToken", Envelope("s-bob", "DELETE", 7));
    EXPECT_EQ(got["Error"]["errorCode"], 400) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Value("SELECT count(*) FROM private_tokens WHERE id = 7"), "1");
  }
  // Removes the last user of token 7, without which the delete below would be refused again.
  Value("DELETE FROM routers");

  // Unused: its shared token with the organisation link and ownership go too.
  Value("INSERT INTO shared_tokens (id, name, token, private_token_id, owner_org_id) VALUES (60, 'to-globex', "
        "'st-60', 7, 3); INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (60, 5); "
        "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('sharedtoken', 60, 7, 3)");
  auto watcher = ConnectBus();
  ASSERT_NE(watcher, nullptr);
  // The subscription has to exist before the delete, because core NATS does not replay a message
  // to a subscriber that comes later.
  auto sub = watcher->SubscribeSync("v1.tulmar.deployment.change");
  ASSERT_TRUE(sub.ok()) << sub.err().text();
  // Flush returns an error value, so false means success. Its round trip makes sure the server
  // knows the subscription before the delete goes out on another connection.
  ASSERT_FALSE(watcher->Flush());
  const nlohmann::json got = Call("apiHandler.DeletePrivateToken", Envelope("s-bob", "DELETE", 7, std::nullopt, {},
                                                                            "trace-pt-delete"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // Three of the figures are limited to the rows tied to token 7 and must be 0. The second counts
  // the whole shared_tokens table, which is why it is 1.
  EXPECT_EQ(Value("SELECT format('%s/%s/%s/%s', (SELECT count(*) FROM private_tokens WHERE id = 7), "
                  "(SELECT count(*) FROM shared_tokens), (SELECT count(*) FROM sharedtoken_orgs WHERE "
                  "shared_token_id = 60), (SELECT count(*) FROM ownerships WHERE (resource_type, resource_id) IN "
                  "(('privatetoken', 7), ('sharedtoken', 60))))"),
            "0/1/0/0");
  EXPECT_EQ(AuditTexts("trace-pt-delete"), std::vector<std::string>{"delete PrivateToken 7"});
  bool triggered = false;
  // Other deployment changes may arrive on the same subject, so up to 20 messages are read until
  // one carries both this trace and trigger 23. A wait of five seconds without a message ends the
  // test.
  for (int i = 0; i < 20 && !triggered; ++i) {
    auto m = (*sub)->NextMsg(Duration{5 * Duration::kSecond});
    ASSERT_TRUE(m.ok()) << m.err().text();
    const nlohmann::json req = nlohmann::json::parse(m->Data, nullptr, false);
    triggered = req.value("traceId", "") == "trace-pt-delete" && req.value("trigger", 0) == 23;
  }
  EXPECT_TRUE(triggered);
}

// Failures forced on the statements: a failure after the insert rolls
// everything back, a row gone before the delete is the delete step's 404.
TEST_F(PrivateTokenAPITest, ForcedStatementFailures) {
  // Brings its own token 8 with an ownership in acme, so the test does not depend on token 7,
  // which the delete test removes.
  Value("INSERT INTO private_tokens (id, name, token) VALUES (8, 'late', 'PRIVATE-late'); "
        "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 8, 7, 3)");
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
  hooked->hookTransactions = true;
  dbl::DBL handle;
  ASSERT_FALSE(handle.InitFromDB(hooked, "test", false));
  // These two handlers run on the hooked handle, so the requests below must go through
  // served.Call; the fixture's Call would not meet the hook.
  OwnHandleServer served(handle, {"apiHandler.CreateUpdatePrivateToken", "apiHandler.DeletePrivateToken"});

  struct Case {
    std::string name, handler, envelope, failing;
    helpers::Error err;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {"the token text cannot be written", "apiHandler.CreateUpdatePrivateToken",
       Envelope("s-bob", "POST", 0, R"({"name":"doomed"})"), "UPDATE private_tokens SET token",
       helpers::Error::New("refused"), 500, "db error while creating PrivateToken doomed, refused"},
      {"the row went before the delete", "apiHandler.DeletePrivateToken", Envelope("s-bob", "DELETE", 8),
       "DELETE FROM private_tokens", dbl::ErrNoRows, 404, "id 8 not found, could not delete "},
  };
  // Taken after token 8 was added, so both cases must end with exactly this state.
  const std::string before =
      Value("SELECT count(*) FROM private_tokens") + "/" + Value("SELECT count(*) FROM ownerships");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Statements that do not start with the chosen prefix get an empty error and run as usual. In
    // the first case the insert therefore succeeds and the following token update fails.
    hooked->hook.fail = [&c](std::string_view sql) { return sql.starts_with(c.failing) ? c.err : helpers::Error(); };
    const nlohmann::json got = served.Call(c.handler, c.envelope);
    EXPECT_EQ(got["Error"]["errorCode"], c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    // In the first case a missing rollback would leave "doomed" behind and raise the token count
    // by one.
    EXPECT_EQ(Value("SELECT count(*) FROM private_tokens") + "/" + Value("SELECT count(*) FROM ownerships"), before);
  }
  // The hook refers to an element of cases, which is destroyed before served and handle because it
  // was declared after them. Clearing it keeps a late statement from reaching a dead case.
  hooked->hook = {};
}

TEST_F(PrivateTokenAPITest, OwnershipListIsForTheAdministratorAlone) {
  nlohmann::json got = Call("apiHandler.AllOwnerships", Envelope("s-root", "GET"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // The reply's count must equal the whole table, so the administrator's list is not narrowed to
  // one organisation.
  EXPECT_EQ(got["Count"].get<int64_t>(), std::stoll(Value("SELECT count(*) FROM ownerships")));
  std::set<int64_t> orgs;
  for (const nlohmann::json& o : got["RespData"]) orgs.insert(o["orgId"].get<int64_t>());
  EXPECT_TRUE(orgs.contains(3) && orgs.contains(5) && orgs.contains(0)) << got.dump();

  // The second case is the same administrator role while impersonating, and it is refused like an
  // ordinary organisation session.
  struct Case {
    std::string name, uid;
    std::map<std::string, std::string> query;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {"an organisation session", "s-bob", {}, 403, ""},
      {"an impersonating administrator", "s-root-imp", {}, 403, ""},
      {"a bad take", "s-root", {{"take", "x"}}, 400, "query failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got = Call("apiHandler.AllOwnerships", Envelope(c.uid, "GET", 0, std::nullopt, c.query));
    EXPECT_EQ(got["Error"]["errorCode"], c.code) << got.dump();
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
    // The prefix alone would also match a message with no reason after it, so the bad take must
    // add some text of its own.
    if (c.code == 400) EXPECT_GT(Msg(got).size(), c.msg.size());
  }
}

TEST_F(PrivateTokenAPITest, ValidateTokenGivesTheKeyOfTheStoredText) {
  // The text is generated for id 31 and stored in row 31, so the id inside the token and the id of
  // its row agree.
  auto text = tokens::NewUID(31, ds::TokenType::Private);
  ASSERT_TRUE(text.ok());
  Value(fmt::format("INSERT INTO private_tokens (id, name, token) VALUES (31, 'keyed', '{}')", *text));
  Tulmar t;
  // The fixture owns the database handle, so the shared pointer gets a deleter that does nothing;
  // the default one would delete an object it does not own.
  t.dbl = std::shared_ptr<dbl::DBL>(&db(), [](dbl::DBL*) {});
  auto key = t.ValidateToken(31);
  ASSERT_TRUE(key.ok()) << key.err().text();
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(*key, tokens::DecodeUID(*text)->PrivateKey);
  auto unknown = t.ValidateToken(999);
  // The error keeps its cause under the added text, so callers can still test for ErrNoRows while
  // the message names the id.
  EXPECT_TRUE(unknown.err().Is(dbl::ErrNoRows));
  EXPECT_EQ(unknown.err().text(), "could not get token 999 from DB (wrong token?), no rows in result set");
}

}  // namespace
}  // namespace tulmar::tulmar::testing
