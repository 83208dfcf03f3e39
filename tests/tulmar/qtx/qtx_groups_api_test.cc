// The QTX group list, read, available agents, add domain and delete
// through the server's own dispatch rows on the real bus and PostgreSQL,
// played as the gateway: organisation scoping, the eligible agents of a
// group, the writes with their triggers and audit, and what a refusal or a
// failing statement leaves behind.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "qnats/subject.h"
#include "tags_fixture.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy and the tags: erin (11) of globex with rights on
// groups and domains; acme's private token 60. Groups: 9 of acme, 70-74
// and 80 (deployed) of globex; tag sets [30] on 9, 70 and 80, one empty set
// on 72, none on 71. Domains 4 a.test and 5 b.test of globex. Agents 301-312
// (see AvailableAgentsAreEligibleAndMatchATagSet); 302 is configured
// read-only "true", 309 "TRUE". Deploy logs 600-601 of 73, 602 of 74, 603
// of 80.
constexpr std::string_view kQTXGroupsSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO private_tokens (id, name, token) VALUES (60, 'acme-own', 'pt-secret-60');
INSERT INTO qtx_groups (id, name, root, deployed) VALUES
  (9, 'acme-edge', false, false), (70, 'shop-eu', false, false), (71, 'untagged', false, false),
  (72, 'any-tag', false, false), (73, 'retired', false, false), (74, 'retired-too', false, false),
  (80, 'shop-live', false, true);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (9, '{30}'), (70, '{30}'), (72, '{}'), (80, '{30}');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('qtxgroup', 9, 1, 3), ('qtxgroup', 70, 11, 5), ('qtxgroup', 71, 11, 5), ('qtxgroup', 72, 11, 5),
  ('qtxgroup', 73, 11, 5), ('qtxgroup', 74, 11, 5), ('qtxgroup', 80, 11, 5), ('privatetoken', 60, 1, 3),
  ('domain', 4, 11, 5), ('domain', 5, 11, 5);
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES (4, 'a.test', NOW(), NOW()), (5, 'b.test', NOW(), NOW());
INSERT INTO agents (id, name, private_token_id, state) VALUES
  (301, 'edge-run', 0, 1), (302, 'edge-ro', 0, 1), (303, 'edge-down', 0, 3), (304, 'edge-locked', 0, 5),
  (305, 'edge-notag', 0, 1), (306, 'edge-other', 0, 1), (307, 'edge-globex', 41, 1), (308, 'edge-acme', 60, 1),
  (309, 'edge-ro-upper', 0, 1), (310, 'edge-shared', 40, 1), (311, 'edge-failing', 0, 2),
  (312, 'edge-readonly', 0, 4);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (301, 30), (302, 30), (303, 30), (304, 30), (306, 32), (307, 30),
  (308, 30), (309, 30), (310, 30), (311, 30), (312, 30);
INSERT INTO configs (id, type, name, flag, has_override, override, value, data_type, set_from, created_at,
                     updated_at) VALUES
  (302, 'agent', 'edge-ro', 'read-only', true, 'true', 'true', 'bool', 'override', NOW(), NOW()),
  (309, 'agent', 'edge-ro-upper', 'read-only', true, 'TRUE', 'TRUE', 'bool', 'override', NOW(), NOW());
INSERT INTO deploy_logs (id, qtx_group_id, created_at) VALUES (600, 73, NOW()), (601, 73, NOW()),
  (602, 74, NOW()), (603, 80, NOW());
INSERT INTO deploy_log_files (deploy_log_id, file_id, file_version, is_main) VALUES (600, 1, 1, true);
)sql";

// Suite setup serves these names on the bus, and FiveDispatchRows filters the dispatch table by
// them. A name added here therefore also needs its subject in that test's expected map.
const char* const kQTXGroupHandlers[] = {"apiHandler.AllQTXGroups", "apiHandler.ReadQTXGroup",
                                         "apiHandler.AvailableAgentsQTXGroups", "apiHandler.AddDomain",
                                         "apiHandler.DeleteQTXGroup"};

constexpr Duration kQGLongWait{60 * Duration::kSecond};
// The full reply text of a write that returns no payload. It is compared with the raw reply, so
// key order and the difference between null and an empty string both count; AddDomain answers with
// this, while DeleteQTXGroup puts "" in RespData.
constexpr std::string_view kQGEmptyReply = R"({"Count":null,"Error":null,"Format":"","RespData":null})";

// Keeps the order of the reply instead of sorting, so a comparison with a literal list also checks
// the order of the rows. Each item must carry an id, because operator[] on a const object requires
// the key to exist.
std::vector<int64_t> QGIDs(const nlohmann::json& items) {
  std::vector<int64_t> out;
  for (const nlohmann::json& i : items) out.push_back(i["id"]);
  return out;
}

// One seeded database and one server serve the whole suite, while the trigger watcher is new for
// each test. Rows written by one test stay for the next, so the tests that expect a group
// unchanged take their own snapshot first, and the delete tests use groups 73 and 74, which no
// other test writes to.
class QTXGroupsAPITest : public APIBusTest {
 protected:
  // A failure here is kept as text in error_ and the rest of the setup is skipped, which leaves
  // server_ null. SetUp then fails each test with that text. The server is handed to the base
  // fixture before the rows are served.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kQTXGroupsSQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    if (auto err = GrantRights({21}, {TypesIn<ds::QTXGroup>(), TypesIn<ds::Domain>()})) {
      error_ = err.text();
      return;
    }
    server_ = SuiteServer();
    UseServer(server_.get());
    for (const char* name : kQTXGroupHandlers) ServeRow(name);
  }
  // Undoes the setup in reverse: the suite's own server is closed before the base class takes down
  // what it was built on.
  static void TearDownTestSuite() {
    CloseServer(server_);
    APIBusTest::TearDownTestSuite();
  }
  // The error check comes first because the next line dereferences server_, which is null after a
  // failed setup. The dirty counter is cleared because the server outlives a test and an earlier
  // AddDomain may have raised it.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    server_->rh->routingDirty.store(0);
    triggers_ = WatchTriggers();
    ASSERT_TRUE(triggers_);
  }
  void TearDown() override { triggers_.reset(); }

  // For calls whose triggers matter. The result holds the parsed reply, its raw text and, in
  // before, the triggers that were already queued when the reply came.
  TriggeredReply Send(const std::string& name, const std::string& payload) {
    return CallWatching(*triggers_, name, payload, kQGLongWait);
  }

  // The failure's audit: one row at severity 3 naming the group.
  static void ExpectFailureAudit(std::string_view trace, int64_t groupID) {
    std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
    // An ASSERT in a helper ends the helper and not the calling test. It is needed here because
    // the lines below read rows[0].
    ASSERT_EQ(rows.size(), 1u) << trace;
    EXPECT_EQ(static_cast<int>(rows[0].Severity), 3) << trace;
    EXPECT_EQ(rows[0].KeyType, "qtxgroup") << trace;
    EXPECT_EQ(rows[0].KeyID, groupID) << trace;
  }

  // What a write could have changed of one group.
  static std::string Stored(int64_t group) {
    // Five fields joined by slashes: group rows, ownership rows, tag set rows, linked domain ids
    // and deploy log ids. Group 74 gives "1/1/0//602": the group, its owner, no tag set, no domain
    // and log 602. The COALESCE calls matter because string_agg over no rows is NULL, and NULL
    // joined with || would turn the whole text into NULL.
    return Value(fmt::format(
        "SELECT (SELECT count(*) FROM qtx_groups WHERE id = {0}) || '/' || (SELECT count(*) FROM ownerships WHERE "
        "resource_type = 'qtxgroup' AND resource_id = {0}) || '/' || (SELECT count(*) FROM qtx_group_tags WHERE "
        "qtx_group_id = {0}) || '/' || (SELECT COALESCE(string_agg(domain_id::text, ',' ORDER BY domain_id), '') "
        "FROM qtxgroup_domains WHERE qtx_group_id = {0}) || '/' || (SELECT COALESCE(string_agg(id::text, ',' "
        "ORDER BY id), '') FROM deploy_logs WHERE qtx_group_id = {0})",
        group));
  }

  // The reply of handler `name`, served over a handle of the suite's pool
  // whose statements containing `fragment` fail with `failure`,
  // transactions included.
  static nlohmann::json CallFailing(const std::string& name, const std::string& payload, std::string fragment,
                                    std::string failure) {
    // The hook sits on a pool of its own that wraps the suite's, so the failure is confined to
    // this call and later tests query the same database undisturbed.
    auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
    hooked->hookTransactions = true;
    // A plain, case-sensitive substring search over the SQL text. Returning an empty Error lets
    // the statement run, so the handler's other queries still reach the real database. If a
    // handler's SQL is reworded and the fragment no longer occurs, nothing fails and the test sees
    // a normal reply.
    hooked->hook.fail = [fragment, failure](std::string_view sql) {
      return sql.find(fragment) != std::string_view::npos ? helpers::Error::New(failure) : helpers::Error();
    };
    dbl::DBL handle;
    // InitFromDB returns an error that converts to true when it is set, so false means the handle
    // is ready.
    EXPECT_FALSE(handle.InitFromDB(hooked, "qg-failing", false));
    // Serves the one handler over the hooked handle. The object is local, so it lasts until the
    // reply has been taken.
    OwnHandleServer served(handle, {name});
    return served.Call(name, payload);
  }

  // Empty means the suite was seeded. It is static because SetUpTestSuite runs before there is a
  // fixture object.
  static inline std::string error_;
  // Shared by all tests of the suite. They read rh->routingDirty from it to see whether a write
  // asked for new routing.
  static inline std::unique_ptr<Tulmar> server_;
  std::shared_ptr<qnats::NatsSubHelper> triggers_;
};

TEST_F(QTXGroupsAPITest, FiveDispatchRows) {
  // The table is built directly from generators, so this test sends nothing over the bus.
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  std::map<std::string, std::string> rows;
  // The rows are collected by subject and the whole map is compared. A missing row fails, and so
  // does an additional subject bound to one of the five handlers.
  for (const Binding& row : DispatchTable(gens, "h47"))
    for (const char* name : kQTXGroupHandlers)
      if (row.handler == name) rows[row.subject] = name;
  const std::map<std::string, std::string> want = {
      {"v1.tulmar.qtxgroup.all", "apiHandler.AllQTXGroups"},
      {"v1.tulmar.qtxgroup.read", "apiHandler.ReadQTXGroup"},
      {"v1.tulmar.qtxgroup.agents", "apiHandler.AvailableAgentsQTXGroups"},
      {"v1.tulmar.qtxgroup.domaintask", "apiHandler.AddDomain"},
      {"v1.tulmar.qtxgroup.delete", "apiHandler.DeleteQTXGroup"},
  };
  EXPECT_EQ(rows, want);
  // A dispatch row refers to its handler by name, so a row can exist without a function behind it.
  // A fresh registry is filled and asked for such rows; those of other handlers are ignored.
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "h47")))
    for (const char* name : kQTXGroupHandlers) EXPECT_NE(m.handler, name);
}

TEST_F(QTXGroupsAPITest, ListAndRead) {
  using Q = std::map<std::string, std::string>;
  // Counted at run time because the number depends on which tests ran before: the seed gives
  // globex 70 to 74 and 80, and DeleteQTXGroup removes 73.
  const int64_t globexGroups = std::stoll(
      Value("SELECT count(*)::text FROM ownerships WHERE resource_type = 'qtxgroup' AND org_id = 5"));
  // For a list, ids holds the expected page in reply order; for a read it holds the one id. A
  // refusal leaves count and ids at their defaults and is judged by code and msg.
  struct Case {
    std::string name, handler, envelope;
    int code;  // 0: success
    std::string msg;
    int64_t count = -1;  // -1: not checked
    std::vector<int64_t> ids;
  };
  // Count is the total and not the page size: with take "2" the page is 70 and 71 while Count
  // covers all of globex's groups. The administrator's total is one higher because acme's group 9
  // joins, and sorted by id it comes first.
  const Case cases[] = {
      {"a page with the total", "apiHandler.AllQTXGroups",
       Envelope("s-erin", "GET", 0, {}, Q{{"sort", "id"}, {"take", "2"}}, "qg-l1"), 0, "", globexGroups, {70, 71}},
      {"a page past the end", "apiHandler.AllQTXGroups",
       Envelope("s-erin", "GET", 0, {}, Q{{"sort", "id"}, {"take", "10,50"}}, "qg-l2"), 0, "", -1, {}},
      {"every organisation for the administrator", "apiHandler.AllQTXGroups",
       Envelope("s-root", "GET", 0, {}, Q{{"sort", "id"}, {"take", "1"}}, "qg-l3"), 0, "", globexGroups + 1, {9}},
      {"take that is no number", "apiHandler.AllQTXGroups",
       Envelope("s-erin", "GET", 0, {}, Q{{"take", "abc"}}, "qg-l4"), 400, "query failed: invalid take input: abc"},
      {"read", "apiHandler.ReadQTXGroup", Envelope("s-erin", "GET", 70, {}, {}, "qg-r1"), 0, "", -1, {70}},
      {"read of another organisation's", "apiHandler.ReadQTXGroup", Envelope("s-erin", "GET", 9, {}, {}, "qg-r2"),
       404, "id 9 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json got = Call(c.handler, c.envelope);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    // A refusal must carry the exact message and leave one audit row. The trace id is read back
    // from the envelope because the case does not hold it separately.
    if (c.code != 0) {
      EXPECT_EQ(Msg(got), c.msg);
      const std::string trace = nlohmann::json::parse(c.envelope)["traceId"];
      EXPECT_EQ(AuditRows(trace, 1).size(), 1u);
      continue;
    }
    // A read answers with a single object instead of an array and is checked on its own.
    if (c.handler == "apiHandler.ReadQTXGroup") {
      EXPECT_EQ(got["RespData"]["id"], c.ids[0]);
      EXPECT_EQ(got["RespData"]["name"], "shop-eu");
      continue;
    }
    // This also covers the page past the end, which must be an empty array and not null.
    ASSERT_TRUE(got["RespData"].is_array()) << got.dump();
    EXPECT_EQ(QGIDs(got["RespData"]), c.ids);
    if (c.count >= 0) {
      EXPECT_EQ(got["Count"], c.count);
    }
  }
  // A read the database refuses.
  const nlohmann::json refused = CallFailing("apiHandler.AllQTXGroups", Envelope("s-erin", "GET", 0, {}, {}, "qg-l5"),
                                             "FROM qtx_groups", "relation is gone");
  EXPECT_EQ(ReplyCode(refused), 500) << refused.dump();
  // The driver's text, "relation is gone", stays out of the reply; the client gets a general
  // message. An invalid take value, by contrast, is a 400 that quotes the input.
  EXPECT_EQ(Msg(refused), "query failed, wrong query parameters?");
  EXPECT_EQ(AuditRows("qg-l5", 1).size(), 1u);
}

TEST_F(QTXGroupsAPITest, AnotherOrganisationsGroupIsNotFound) {
  // Erin belongs to globex and group 9 to acme. The answer is 404 and not 403, so it does not
  // confirm that the group exists. Domain 4 in the AddDomain body is globex's own and group 9 is
  // not deployed, so neither of those can be the cause of the refusal.
  const std::string before = Stored(9);
  struct Case {
    const char* handler;
    const char* method;
    std::optional<std::string> body;
  } cases[] = {{"apiHandler.ReadQTXGroup", "GET", std::nullopt},
               {"apiHandler.AvailableAgentsQTXGroups", "GET", std::nullopt},
               {"apiHandler.AddDomain", "POST", R"({"id":4})"},
               {"apiHandler.DeleteQTXGroup", "DELETE", std::nullopt}};
  for (const Case& c : cases) {
    const std::string trace = fmt::format("qg-other-{}", c.handler);
    const nlohmann::json got = Call(c.handler, Envelope("s-erin", c.method, 9, c.body, {}, trace));
    EXPECT_EQ(ReplyCode(got), 404) << c.handler << " " << got.dump();
    EXPECT_EQ(Msg(got), "id 9 not found") << c.handler;
    EXPECT_EQ(AuditRows(trace, 1).size(), 1u) << c.handler;
  }
  EXPECT_EQ(Stored(9), before);
}

// Of agents 301-312 with tag 30 unless said: 301 Running on the system
// token; 302 read-only "true"; 303 Down; 304 Locked; 305 without tags; 306
// with tag 32 only; 307 on globex's own token 41; 308 on acme's token 60;
// 309 read-only "TRUE"; 310 on globex's token 40, shared with acme; 311
// Failing; 312 ReadOnly.
TEST_F(QTXGroupsAPITest, AvailableAgentsAreEligibleAndMatchATagSet) {
  // For group 70, tag 30 rules out 305 and 306, the state rules out 303, 304, 311 and 312, the
  // flag rules out 302 and the foreign token rules out 308. 309 stays, since "TRUE" is not the
  // exact text "true". For group 9 the tokens swap: 308 comes in, 307 drops out, and 310 stays
  // through the shared token.
  struct Case {
    const char* name;
    const char* uid;
    int64_t group;
    std::vector<int64_t> want;
  } cases[] = {
      {"globex's group", "s-erin", 70, {301, 307, 309, 310}},
      {"acme's group, through the shared token", "s-root", 9, {301, 308, 309, 310}},
      {"a group without tag sets", "s-erin", 71, {}},
      {"one empty tag set", "s-erin", 72, {301, 306, 307, 309, 310}},
      {"deployed or not alike", "s-erin", 80, {301, 307, 309, 310}},
  };
  // Groups 71 and 72 show that no tag set and an empty one differ. Without a set nothing matches.
  // An empty set accepts any tag, so 306 with tag 32 appears, but 305, which has no tags at all,
  // is still left out.
  for (const Case& c : cases) {
    const nlohmann::json got =
        Call("apiHandler.AvailableAgentsQTXGroups", Envelope(c.uid, "GET", c.group, {}, {}, "qg-agents"));
    ASSERT_EQ(ReplyCode(got), 0) << c.name << " " << got.dump();
    ASSERT_TRUE(got["RespData"].is_array()) << c.name << " " << got.dump();
    // Unlike the group list, this reply carries no total.
    EXPECT_TRUE(got["Count"].is_null()) << c.name;
    EXPECT_EQ(QGIDs(got["RespData"]), c.want) << c.name;
  }
  // Reads write no audit entry.
  EXPECT_TRUE(AuditRows("qg-agents").empty());
}

TEST_F(QTXGroupsAPITest, AvailableAgentsLoaderFailure) {
  // The read-only flags come from configs. If they cannot be read the call has to fail, since
  // treating them as absent would offer agent 302. The driver's text becomes the message here, and
  // the failure is audited although a successful read is not.
  const nlohmann::json got = CallFailing("apiHandler.AvailableAgentsQTXGroups",
                                         Envelope("s-erin", "GET", 70, {}, {}, "qg-loader"), "FROM configs",
                                         "configs unreachable");
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_EQ(Msg(got), "configs unreachable");
  ExpectFailureAudit("qg-loader", 70);
}

TEST_F(QTXGroupsAPITest, AddDomain) {
  // Taken before the two refusals and compared after both, so neither may leave a link behind.
  const std::string before = Stored(70);
  // An unknown domain: the administrator reaches the read, erin is stopped
  // by the permission walk over the body.
  TriggeredReply unknown =
      Send("apiHandler.AddDomain", Envelope("s-root", "POST", 70, R"({"id":14})", {}, "qg-add-unknown"));
  EXPECT_EQ(ReplyCode(unknown.reply), 400) << unknown.raw;
  EXPECT_EQ(Msg(unknown.reply), "domain with ID: 14 not found");
  EXPECT_TRUE(unknown.before.empty());
  ExpectFailureAudit("qg-add-unknown", 70);
  TriggeredReply denied =
      Send("apiHandler.AddDomain", Envelope("s-erin", "POST", 70, R"({"id":14})", {}, "qg-add-denied"));
  EXPECT_EQ(ReplyCode(denied.reply), 403) << denied.raw;
  // Only the start is compared; what follows the id in the message is left open.
  EXPECT_TRUE(Msg(denied.reply).starts_with("access denied to type domain with id 14 ")) << Msg(denied.reply);
  ExpectFailureAudit("qg-add-denied", 70);
  EXPECT_EQ(Stored(70), before);
  // A refused write must not ask for new routing either.
  EXPECT_EQ(server_->rh->routingDirty.load(), 0u);

  // Twice the same domain: both succeed, one link, two audit entries that
  // name the stored FQDN, not the body's.
  for (const char* trace : {"qg-add-1", "qg-add-2"}) {
    // Cleared in each round, so the second add has to raise the counter by itself even though the
    // link already exists.
    server_->rh->routingDirty.store(0);
    TriggeredReply r = Send("apiHandler.AddDomain",
                              Envelope("s-erin", "POST", 70, R"({"id":4,"fqdn":"forged.test"})", {}, trace));
    EXPECT_EQ(r.raw, kQGEmptyReply) << trace;
    // Trigger 8 is already queued when the reply arrives. It is published for the repeated add as
    // well.
    EXPECT_EQ(r.before, std::vector<int>{8}) << trace;
    EXPECT_EQ(AuditTexts(trace), std::vector<std::string>{"add domain a.test(4) to qtxgroup shop-eu(70)"}) << trace;
    EXPECT_EQ(server_->rh->routingDirty.load(), 1u) << trace;
  }
  // A second link row would make this "4,4".
  EXPECT_EQ(Value("SELECT string_agg(domain_id::text, ',') FROM qtxgroup_domains WHERE qtx_group_id = 70"), "4");

  // A deployed group is not refused.
  TriggeredReply deployed =
      Send("apiHandler.AddDomain", Envelope("s-erin", "POST", 80, R"({"id":5})", {}, "qg-add-deployed"));
  // Deployment blocks the delete of a group but not the adding of a domain.
  EXPECT_EQ(ReplyCode(deployed.reply), 0) << deployed.raw;
  EXPECT_EQ(Value("SELECT count(*)::text FROM qtxgroup_domains WHERE qtx_group_id = 80 AND domain_id = 5"), "1");
}

TEST_F(QTXGroupsAPITest, AFailingLinkInsertLeavesTheGroup) {
  // Domain 5 belongs to globex, so the permission walk passes and the call gets as far as the
  // insert that fails. Group 71 is not written to by any other test.
  const std::string before = Stored(71);
  const nlohmann::json got = CallFailing("apiHandler.AddDomain",
                                         Envelope("s-erin", "POST", 71, R"({"id":5})", {}, "qg-add-fails"),
                                         "INSERT INTO qtxgroup_domains", "link refused");
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  // The message names the domain id, the group with its id, and the driver's text.
  EXPECT_EQ(Msg(got), "db error while trying to add a new domain(id: 5) to the QG: untagged(71), error: link refused");
  EXPECT_EQ(Stored(71), before);
  ExpectFailureAudit("qg-add-fails", 71);
}

TEST_F(QTXGroupsAPITest, DeleteQTXGroup) {
  // A deployed group stays, with its deploy log.
  const std::string deployed = Stored(80);
  TriggeredReply refused =
      Send("apiHandler.DeleteQTXGroup", Envelope("s-erin", "DELETE", 80, {}, {}, "qg-del-deployed"));
  EXPECT_EQ(ReplyCode(refused.reply), 400) << refused.raw;
  EXPECT_EQ(Msg(refused.reply), "QTXGroup is deployed, please undeploy before deleting");
  // The check for deployment comes before any change, so no trigger goes out and Stored stays the
  // same.
  EXPECT_TRUE(refused.before.empty());
  EXPECT_EQ(Stored(80), deployed);
  ExpectFailureAudit("qg-del-deployed", 80);

  // An undeployed one goes with its deploy logs; then trigger 6 and "".
  TriggeredReply gone = Send("apiHandler.DeleteQTXGroup", Envelope("s-erin", "DELETE", 73, {}, {}, "qg-del"));
  ASSERT_EQ(ReplyCode(gone.reply), 0) << gone.raw;
  EXPECT_EQ(gone.reply["RespData"], "");
  EXPECT_EQ(gone.before, std::vector<int>{6});
  // All five fields are empty: no group, ownership, tag set, domain link or deploy log. Logs 600
  // and 601 were there before.
  EXPECT_EQ(Stored(73), "0/0/0//");
  // Stored does not look at the files of a deploy log, so the one seeded under log 600 is checked
  // here.
  EXPECT_EQ(Value("SELECT count(*)::text FROM deploy_log_files WHERE deploy_log_id = 600"), "0");
  // The entry still has the name, although the row it came from is gone.
  EXPECT_EQ(AuditTexts("qg-del"), std::vector<std::string>{"delete qtxgroup retired(73)"});
}

TEST_F(QTXGroupsAPITest, AFailingDeployLogDeleteKeepsEverything) {
  // Group 74 has one deploy log, 602, so the failing statement has something to delete.
  const std::string before = Stored(74);
  const nlohmann::json got =
      CallFailing("apiHandler.DeleteQTXGroup", Envelope("s-erin", "DELETE", 74, {}, {}, "qg-del-fails"),
                  "DELETE FROM deploy_logs", "deploy logs locked");
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_EQ(Msg(got), "db error while deleting deploylogs for QG retired-too(74), deploy logs locked");
  EXPECT_EQ(Stored(74), before);
  // Pins the starting state. Without it the comparison above would also hold for a group that had
  // nothing to lose.
  EXPECT_EQ(before, "1/1/0//602");
  ExpectFailureAudit("qg-del-fails", 74);
}

}  // namespace
}  // namespace tulmar::tulmar::testing
