// The invalidations API and the gateways' basic invalidation data through
// the server's own dispatch rows on the real bus and PostgreSQL, played as
// the gateway: the create checks in their order and what a refusal leaves,
// the stored form of a create, the agents a run is given, the reply-only
// counts, exec and delete by state, delete-all, and the data the gateways
// get on request and by broadcast.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <libpq-fe.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "ds/invalidations.h"
#include "qnats/nats_wrapper.h"
#include "tags_fixture.h"
#include "tulmar/invalidation/invalidations.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy and the tags: erin (11) of globex with rights on
// invalidations. Domains of globex: 40 a.shop.test, 41 b.shop.test, 42
// *.shop.test. Groups: 4 of acme; of globex 60 (42 and 40), 61 (40 and 41)
// and 62 (root). Tags of globex: 90 eu (and the global 91 eu), 92 ta, 93
// tb, 94 tc. Agents 201 a1 (ta), 202 a2 (tb, tc), 203 a3 (tb), 204 a4 (ta,
// tb, tc), each with a history of group 61. Invalidations of globex: 7
// running, 9 failed with errors, 10 succeeded with rows of a1 (3 and 4
// objects, one 500), 11 retrying, 12 waiting; of acme 20-23, and 24 of
// globex, for delete-all.
constexpr std::string_view kInvalidationsSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES
  (40, 'a.shop.test', NOW(), NOW()), (41, 'b.shop.test', NOW(), NOW()), (42, '*.shop.test', NOW(), NOW());
INSERT INTO qtx_groups (id, name, root, deployed) VALUES
  (4, 'acme-edge', false, false), (60, 'shop-wild', false, false), (61, 'shop-plain', false, false),
  (62, 'everything', true, false);
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (60, 42), (60, 40), (61, 40), (61, 41);
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES
  (90, 'eu', false, 5, NOW(), NOW()), (91, 'eu', false, 0, NOW(), NOW()), (92, 'ta', false, 5, NOW(), NOW()),
  (93, 'tb', false, 5, NOW(), NOW()), (94, 'tc', false, 5, NOW(), NOW());
INSERT INTO agents (id, name, private_token_id, state) VALUES
  (201, 'a1', 0, 1), (202, 'a2', 0, 1), (203, 'a3', 0, 1), (204, 'a4', 0, 1);
INSERT INTO agent_tags (agent_id, tag_id) VALUES
  (201, 92), (202, 93), (202, 94), (203, 93), (204, 92), (204, 93), (204, 94);
INSERT INTO deployment_histories (agent_id, qtx_group_id) VALUES (201, 61), (202, 61), (203, 61), (204, 61);
INSERT INTO invalidations (id, execute_ttl, qtx_group_id, method, domains, paths, state, tulmar_errors, keep,
                           created_at, updated_at) VALUES
  (7, 120000000000, 0, 'PURGE', '[{"id":40,"fqdn":"a.shop.test"}]', '{/x}', 1, '{}', false,
   NOW(), NOW()),
  (9, 120000000000, 0, 'PURGE', '[{"id":40,"fqdn":"a.shop.test"}]', '{/x}', 3, '{"Execute TTL reached"}', false,
   NOW() - interval '2 hours', NOW() - interval '1 hour'),
  (10, 120000000000, 0, 'PURGE', '[{"id":40,"fqdn":"a.shop.test"}]', '{/x}', 2, '{}', true,
   NOW() - interval '2 hours', NOW() - interval '1 hour'),
  (11, 120000000000, 0, 'PURGE', '[]', '{/x}', 4, '{}', false, NOW(), NOW()),
  (12, 120000000000, 0, 'PURGE', '[]', '{/x}', 5, '{}', false, NOW(), NOW()),
  (20, 1, 0, 'PURGE', '[]', '{/x}', 2, '{}', false, NOW(), NOW()),
  (21, 1, 0, 'PURGE', '[]', '{/x}', 3, '{}', true, NOW(), NOW()),
  (22, 1, 0, 'PURGE', '[]', '{/x}', 1, '{}', false, NOW(), NOW()),
  (23, 1, 0, 'PURGE', '[]', '{/x}', 4, '{}', false, NOW(), NOW()),
  (24, 1, 0, 'PURGE', '[]', '{/x}', 3, '{}', false, NOW(), NOW());
SELECT setval('invalidations_id_seq', 100);
INSERT INTO invalidation_errors (invalidation_id, agent_name, host, path, status_code, error, obj_invalidated,
                                 created_at, updated_at) VALUES
  (9, 'a1', 'a.shop.test', '/x', 500, 'boom', 0, NOW(), NOW()),
  (10, 'a1', 'a.shop.test', '/x', 200, '', 3, NOW(), NOW()),
  (10, 'a1', 'a.shop.test', '/y', 200, '', 4, NOW(), NOW()),
  (10, 'a1', 'a.shop.test', '/z', 500, 'upstream refused', 0, NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('domain', 40, 11, 5), ('domain', 41, 11, 5), ('domain', 42, 11, 5), ('qtxgroup', 4, 1, 3),
  ('qtxgroup', 8, 11, 5), ('qtxgroup', 60, 11, 5), ('qtxgroup', 61, 11, 5), ('qtxgroup', 62, 11, 5), ('tag', 90, 11, 5),
  ('invalidation', 7, 11, 5), ('invalidation', 9, 11, 5), ('invalidation', 10, 11, 5),
  ('invalidation', 11, 11, 5), ('invalidation', 12, 11, 5), ('invalidation', 20, 8, 3),
  ('invalidation', 21, 8, 3), ('invalidation', 22, 8, 3), ('invalidation', 23, 8, 3),
  ('invalidation', 24, 11, 5);
)sql";

// The API suite serves every name listed here and looks the same names up in the dispatch table,
// so a handler added here also needs its subject in the expected map of
// EightDispatchRowsOnTheQueue. The gateways' data handler is left out: the second suite serves
// that one by itself.
const char* const kInvalidationHandlers[] = {
    "apiHandler.AllInvalidations",       "apiHandler.ReadInvalidation",   "apiHandler.ReadInvalidationErrors",
    "apiHandler.ReadInvalidationErrorsGrouped", "apiHandler.CreateInvalidation", "apiHandler.ExecInvalidation",
    "apiHandler.DeleteInvalidation",     "apiHandler.DeleteAllInvalidation"};

// The whole reply of a delete that went through, compared as dumped text. The dump writes object
// keys in alphabetical order, so the members must stand in that order here too.
constexpr std::string_view kInvEmptyReply = R"({"Count":null,"Error":null,"Format":"","RespData":null})";

// Both suites' statements, on a connection of their own.
class InvalidationSuite : public APIBusTest {
 protected:
  // Returns void because the fatal assertions of gtest need it. A failed statement ends only this
  // function: the failure is recorded, but the calling test goes on with its next line.
  static void SQL(const std::string& sql) {
    auto done = testsupport::QueryValue(Conninfo(), sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.err().text();
  }
  // True when handler `name` leaves `payload` unanswered for 2 s.
  static bool Unanswered(const std::string& name, const std::string& payload) {
    // The error that Request returns is the result here, so the expected outcome costs the full 2
    // s wait. A handler that does answer gives an empty error and therefore false.
    qnats::Msg m;
    return static_cast<bool>(
        Bus().Request(SubjectOf(name), payload, &m, Bus().NewRespInbox(), Duration{2 * Duration::kSecond}));
  }
};

// One server and one database serve all tests of this suite, and what a test changes stays for the
// next. The order of declaration matters: the read test needs invalidation 12, which
// ExecAndDeleteByState later deletes, and the last test adds deployed states that would make
// earlier creates send to agents. A new test should use rows of its own or put back what it
// changes.
class InvalidationsAPITest : public InvalidationSuite {
 protected:
  // The steps depend on each other: the base suite first, then the rows, then the rights, then the
  // server and its handlers. A failure is kept as text in error_ instead of being asserted here,
  // and SetUp reports it in each test.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // The runs wait for agents up to nats-timeout per batch.
    error_ = SeedWithNatsTimeout(std::string(kInvalidationsSQL), "5s");
    // From here server_ stays null, which is why the wait in TearDownTestSuite tests the pointer
    // before it reads the counters.
    if (!error_.empty()) return;
    // Role 21 is the one the seed gives erin. Without these rights her calls would be refused
    // before they reached the checks that the tests are about.
    if (auto err = GrantRights({20, 21}, {TypesIn<ds::Invalidation>()})) {
      error_ = err.text();
      return;
    }
    server_ = SuiteServer();
    UseServer(server_.get());
    for (const char* name : kInvalidationHandlers) ServeRow(name);
  }
  // Polls 6000 times at 10 ms, so about 60 s at the longest, until both counters are 0, and closes
  // the server after that in either case. The server is closed before the base suite takes down
  // what it works on.
  static void TearDownTestSuite() {
    // The runs use the server object until they end.
    for (int i = 0; i < 6000 && server_ && (server_->invalidationRuns.load() != 0 ||
                                            server_->invalidationFanOuts.load() != 0);
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    CloseServer(server_);
    APIBusTest::TearDownTestSuite();
  }
  // A fatal failure in SetUp makes gtest skip the test body, so a broken seed shows up as its own
  // error text and not as a row of misleading failures.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
  }

  // The envelope addresses record 0, meaning none, because a create that addresses a record is
  // refused as an update. Tests that want this refusal build their envelope themselves.
  static std::string Create(std::string_view uid, const std::string& body, std::string_view trace = "trace-c") {
    return Envelope(uid, "POST", 0, body, {}, trace);
  }

  // Static, so that the suite-level setup can fill it once. Tests also hand it to the helpers that
  // repeat a call with one statement refused.
  static inline std::unique_ptr<Tulmar> server_;
  static inline std::string error_;
};

// Both sides are maps from subject to handler name and are compared whole, so a missing row, a
// changed subject and a swapped handler each fail. The ninth entry is the gateways' data request,
// which is added to the eight API names.
TEST_F(InvalidationsAPITest, EightDispatchRowsOnTheQueue) {
  std::vector<std::string> names(std::begin(kInvalidationHandlers), std::end(kInvalidationHandlers));
  names.push_back("Tulmar.BasicInvalidationRequest");
  const std::map<std::string, std::string> rows = RegisteredRows(names);
  const std::map<std::string, std::string> want = {
      {"v1.tulmar.invalidation.all", "apiHandler.AllInvalidations"},
      {"v1.tulmar.invalidation.read", "apiHandler.ReadInvalidation"},
      {"v1.tulmar.invalidation.errors", "apiHandler.ReadInvalidationErrors"},
      {"v1.tulmar.invalidation.errorsgrouped", "apiHandler.ReadInvalidationErrorsGrouped"},
      {"v1.tulmar.invalidation.create", "apiHandler.CreateInvalidation"},
      {"v1.tulmar.invalidation.exec", "apiHandler.ExecInvalidation"},
      {"v1.tulmar.invalidation.delete", "apiHandler.DeleteInvalidation"},
      {"v1.tulmar.invalidation.deleteall", "apiHandler.DeleteAllInvalidation"},
      {"v1.tulmar.invalidationbasic.all", "Tulmar.BasicInvalidationRequest"}};
  EXPECT_EQ(rows, want);
}

// The refusals come from different stages: the addressed or named id, the presence of a target,
// the paths, then the lookup of domains, tags and group. The row counts are compared once at the
// end, so a row left by any of the cases is noticed, though not which case left it.
TEST_F(InvalidationsAPITest, CreateRefusalsLeaveNoRow) {
  struct Case {
    std::string uid;
    // Sent in the envelope, apart from the id in the body. Either one being 10 is enough to be
    // refused as an update, as the first two cases show.
    int64_t id;  // the addressed record
    std::string body;
    std::string msg;
  };
  const std::string paths = R"("paths":["/a"])";
  // Some texts need the seed to be understood. Tags alone pass the check for a target but not the
  // one for a domain. Path indexes start at 0, so the empty path after "/a" is index 1. A wildcard
  // is refused in lower case even if sent as "*.Shop.test", and group 60 is refused for its domain
  // 42 although 40 is concrete. A domain given by name only is reported with id 0. The name "eu"
  // fits both tag 90 of globex and the global tag 91.
  const std::vector<Case> cases = {
      {"s-erin", 10, R"({"paths":["/a"],"domains":[{"id":40}]})", "update of invalidations not supported"},
      {"s-erin", 0, R"({"id":10,"paths":["/a"],"domains":[{"id":40}]})", "update of invalidations not supported"},
      {"s-erin", 0, R"({"paths":["/a"]})", "invalid parameters, tags, domains or qtxgroup required"},
      {"s-erin", 0, R"({"paths":["/a"],"tags":[[{"id":92}]]})", "one domain is required"},
      {"s-erin", 0, R"({"paths":["/a",""],"domains":[{"id":40}]})", "path with index(1) cannot be empty"},
      {"s-erin", 0, R"({"paths":["/a"],"domains":[{"fqdn":"*.Shop.test"}]})",
       R"(cannot invalidate by wildcard FQDN "*.shop.test"; specify a concrete subdomain)"},
      {"s-erin", 0, R"({"paths":["/a"],"qtxGroup":{"id":60}})",
       R"(cannot invalidate by wildcard FQDN "*.shop.test"; specify a concrete subdomain)"},
      {"s-erin", 0, R"({"paths":["/a"],"domains":[{"fqdn":"x.test"}]})",
       "domain not found or no access to domain (0)x.test"},
      {"s-erin", 0, R"({"paths":["/a"],"domains":[{"id":40}],"tags":[[{"name":"eu"}]]})",
       R"(multiple tags with same name("eu") found, please specify tags using IDs instead)"},
      // Owned by globex, but gone.
      {"s-erin", 0, R"({"paths":["/a"],"qtxGroup":{"id":8}})", "qtxgroup not found or no access to id 8"},
      // Another organisation's domain is not found for this one.
      {"s-carol", 0, R"({"paths":["/a"],"domains":[{"fqdn":"a.shop.test"}]})",
       "domain not found or no access to domain (0)a.shop.test"},
  };
  // A stored create has two parts, the record and its ownership row, so both tables are counted
  // before the first call.
  const std::string before = Value("SELECT count(*) FROM invalidations");
  const std::string owned = Value("SELECT count(*) FROM ownerships WHERE resource_type = 'invalidation'");
  for (const Case& c : cases) {
    const nlohmann::json r = Call("apiHandler.CreateInvalidation", Envelope(c.uid, "POST", c.id, c.body));
    EXPECT_EQ(ReplyCode(r), 400) << c.body << " " << r.dump();
    EXPECT_EQ(Msg(r), c.msg) << c.body;
  }
  // What the body names is checked with the call first: another
  // organisation's group or invalidation is refused there.
  for (const std::string& body : {std::string(R"({"paths":["/a"],"qtxGroup":{"id":4}})"),
                                  std::string(R"({"id":20,"paths":["/a"],"domains":[{"id":40}]})")}) {
    // The code is what tells this apart from the cases above: naming globex's own invalidation 10
    // in the body gives 400, naming acme's 20 gives 403.
    const nlohmann::json r = Call("apiHandler.CreateInvalidation", Envelope("s-erin", "POST", 0, body));
    EXPECT_EQ(ReplyCode(r), 403) << body << " " << r.dump();
  }
  EXPECT_EQ(Value("SELECT count(*) FROM invalidations"), before);
  EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE resource_type = 'invalidation'"), owned);
}

// Reads the stored columns back from the database and does not rely on the reply alone, since the
// reply could show resolved values that were not written.
TEST_F(InvalidationsAPITest, CreateStoresTheResolvedRecord) {
  struct Case {
    std::string body;
    std::string ttl;      // execute_ttl as stored
    std::string group;    // qtx_group_id
    std::string domains;  // "id:fqdn" in order
  };
  // The lifetime is stored in nanoseconds. Absent, 0 and negative all become 120000000000, which
  // is two minutes, while "90s" becomes 90000000000. A domain given by name is matched without
  // regard to case and stored with its id and lower-case name. With the root group 62 an unknown
  // domain is accepted and keeps id 0. A group without domains in the body, here 61, supplies its
  // own, 40 and 41.
  const std::vector<Case> cases = {
      {R"({"paths":["/a"],"domains":[{"id":40}]})", "120000000000", "0", "40:a.shop.test"},
      {R"({"paths":["/a"],"domains":[{"id":40}],"executeTTL":0})", "120000000000", "0", "40:a.shop.test"},
      {R"({"paths":["/a"],"domains":[{"id":40}],"executeTTL":-5})", "120000000000", "0", "40:a.shop.test"},
      {R"({"paths":["/a"],"domains":[{"id":40}],"executeTTL":"90s"})", "90000000000", "0", "40:a.shop.test"},
      {R"({"paths":["/a"],"domains":[{"fqdn":"A.Shop.TEST"}]})", "120000000000", "0", "40:a.shop.test"},
      {R"({"paths":["/a"],"qtxGroup":{"id":62},"domains":[{"fqdn":"new.test"}]})", "120000000000", "62",
       "0:new.test"},
      {R"({"paths":["/a"],"qtxGroup":{"id":61}})", "120000000000", "61", "40:a.shop.test 41:b.shop.test"},
  };
  for (const Case& c : cases) {
    const nlohmann::json r = Call("apiHandler.CreateInvalidation", Create("s-erin", c.body));
    ASSERT_EQ(ReplyCode(r), 0) << c.body << " " << r.dump();
    const nlohmann::json& inv = r["RespData"];
    const int64_t id = inv["id"];
    // The seed moves the id sequence to 100, so a higher id shows that the row is new and not one
    // of the seeded ones.
    EXPECT_GT(id, 100) << c.body;
    EXPECT_EQ(inv["state"], 1);
    EXPECT_TRUE(inv["createdAt"].is_string() && inv["updatedAt"].is_string()) << r.dump();
    EXPECT_EQ(Value(fmt::format("SELECT execute_ttl FROM invalidations WHERE id = {}", id)), c.ttl) << c.body;
    EXPECT_EQ(Value(fmt::format("SELECT qtx_group_id FROM invalidations WHERE id = {}", id)), c.group) << c.body;
    // The domains column is a JSON array. The query unfolds it and joins each element as id:fqdn
    // with a space between, which gives one comparable string such as "40:a.shop.test
    // 41:b.shop.test".
    EXPECT_EQ(Value(fmt::format("SELECT string_agg(format('%s:%s', d->>'id', d->>'fqdn'), ' ') FROM invalidations, "
                                "jsonb_array_elements(domains) d WHERE id = {}",
                                id)),
              c.domains)
        << c.body;
    // The new record must belong to the organisation of the caller's session, here 5 for erin, or
    // she could not read it afterwards.
    EXPECT_EQ(Value(fmt::format("SELECT org_id FROM ownerships WHERE resource_type = 'invalidation' AND "
                                "resource_id = {}",
                                id)),
              "5");
  }
}

// Calls the selection directly, without the bus. Within a set an agent must hold every tag; each
// set is matched on its own. Set 0 asks for ta and finds a1 and a4. Set 1 asks for tb and tc and
// finds a2 and a4, while a3 has only tb and stays out. a4 fits both sets and so appears twice,
// once per position.
TEST_F(InvalidationsAPITest, TagSetsChooseTheirAgentsWithTheSetsPosition) {
  ds::Invalidation inv;
  inv.ID = 55;
  inv.Domains = std::vector<ds::Domain>{ds::Domain{.ID = 40, .FQDN = "a.shop.test"}};
  inv.Tags = std::vector<ds::List<ds::Tag>>{std::vector<ds::Tag>{ds::Tag{.ID = 92}},
                                            std::vector<ds::Tag>{ds::Tag{.ID = 93}, ds::Tag{.ID = 94}}};
  auto agents = getAgentInvalidations(db(), ds::QTXGroup{}, inv);
  ASSERT_TRUE(agents.ok()) << agents.err().text();
  // Collected into a set because the order in which the agents come back is not part of what is
  // checked.
  std::set<std::string> got;
  for (const ds::AgentInvalidation& a : *agents) {
    EXPECT_EQ(a.InvalidationID, 55);
    EXPECT_EQ(a.AgentID, a.Agent.ID);
    got.insert(fmt::format("{}:{}", a.SequenceNumber, a.Agent.Name));
  }
  EXPECT_EQ(got, (std::set<std::string>{"0:a1", "0:a4", "1:a2", "1:a4"}));

  // Without tag sets: every agent holding the domain, at 0.
  inv.Tags = std::nullopt;
  agents = getAgentInvalidations(db(), ds::QTXGroup{}, inv);
  ASSERT_TRUE(agents.ok()) << agents.err().text();
  got.clear();
  for (const ds::AgentInvalidation& a : *agents) got.insert(fmt::format("{}:{}", a.SequenceNumber, a.Agent.Name));
  EXPECT_EQ(got, (std::set<std::string>{"0:a1", "0:a2", "0:a3", "0:a4"}));
}

// The record, its ownership and the selection of agents share one transaction, so an error in the
// last must take back the first two. The test refuses just that one read and lets every other
// statement through to the real database.
TEST_F(InvalidationsAPITest, AFailedAgentSelectionLeavesNoInvalidation) {
  const std::string before = Value("SELECT count(*) FROM invalidations");
  const std::string owned = Value("SELECT count(*) FROM ownerships WHERE resource_type = 'invalidation'");
  // The agents' read refused inside the create's transaction.
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
  // The read to be refused runs inside the create's transaction. Without this switch the hook
  // would not see it and the create would succeed.
  hooked->hookTransactions = true;
  // The statement is recognised by a piece of its join condition. If that text changes in the
  // server's query, nothing is refused any more and the expected code 500 below fails, so the test
  // cannot pass by accident. An empty error lets a statement through.
  hooked->hook.fail = [](std::string_view sql) {
    return sql.find("deployment_histories.agent_id=agents.id") != std::string_view::npos
               ? helpers::Error::New("statement refused for the test")
               : helpers::Error();
  };
  dbl::DBL handle;
  ASSERT_FALSE(handle.InitFromDB(hooked, "failing-agents", false));
  nlohmann::json r;
  {
    // Serves the create handler on the failing handle for this block only; it is gone again before
    // the rows are counted.
    OwnHandleServer served(handle, {"apiHandler.CreateInvalidation"}, server_.get());
    r = served.Call("apiHandler.CreateInvalidation",
                    Create("s-erin", R"({"paths":["/a"],"domains":[{"id":40}],"name":"doomed"})", "trace-doomed"));
  }
  EXPECT_EQ(ReplyCode(r), 500) << r.dump();
  EXPECT_TRUE(Msg(r).starts_with("db error while retrieving agents for invalidation, ")) << Msg(r);
  EXPECT_EQ(Value("SELECT count(*) FROM invalidations"), before);
  EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE resource_type = 'invalidation'"), owned);
  // No entry under this trace may have the form of a successful create, whose text ends in the
  // invalidation's id, with 0 as that id.
  for (const ds::LogEntry& e : AuditRows("trace-doomed", 1)) EXPECT_NE(e.Msg, "create new invalidation 0");
}

// Invalidation 10 has three rows, all of a1. Their objects add up to 3 + 4 + 0 = 7, and only the
// row with status 500 counts as an error, so the counters are 7 and 1. Both ways of reading, the
// single record and the list, must arrive at the same numbers.
TEST_F(InvalidationsAPITest, ReadsCountObjectsAndErrorsOfTheirOwnRows) {
  nlohmann::json r = Call("apiHandler.ReadInvalidation", Envelope("s-erin", "GET", 10));
  ASSERT_EQ(ReplyCode(r), 0) << r.dump();
  EXPECT_EQ(r["RespData"]["objectsInvalidated"], nlohmann::json::parse(R"({"a1":7})"));
  EXPECT_EQ(r["RespData"]["agentErrorsCount"], 1);
  // The time from creation to the last update. The seed sets them to two hours and one hour before
  // the same NOW(), so the difference is exactly one hour.
  EXPECT_EQ(r["RespData"]["duration"], "1h0m0s");

  r = Call("apiHandler.AllInvalidations", Envelope("s-erin", "GET"));
  ASSERT_EQ(ReplyCode(r), 0) << r.dump();
  // Keyed by id, so the order of the list does not matter and the checks can name their record.
  std::map<int64_t, nlohmann::json> byID;
  for (const nlohmann::json& inv : r["RespData"]) byID[inv["id"]] = inv;
  ASSERT_TRUE(byID.contains(10) && byID.contains(9)) << r.dump();
  EXPECT_FALSE(byID.contains(20)) << "acme's";
  EXPECT_EQ(byID[10]["objectsInvalidated"], nlohmann::json::parse(R"({"a1":7})"));
  EXPECT_EQ(byID[10]["agentErrorsCount"], 1);
  // Invalidation 12 has no rows at all. It must show an empty object and 0, not null and not the
  // figures of another record in the list.
  EXPECT_EQ(byID[12]["objectsInvalidated"], nlohmann::json::object());
  EXPECT_EQ(byID[12]["agentErrorsCount"], 0);

  r = Call("apiHandler.ReadInvalidationErrors", Envelope("s-erin", "GET", 10));
  ASSERT_EQ(ReplyCode(r), 0) << r.dump();
  // The two rows with status 200 belong to the same table but are results, not errors, so only
  // "/z" is listed and counted.
  EXPECT_EQ(r["Count"], 1);
  ASSERT_EQ(r["RespData"].size(), 1u) << r.dump();
  EXPECT_EQ(r["RespData"][0]["statusCode"], 500);
  EXPECT_EQ(r["RespData"][0]["path"], "/z");
  // The seeded error rows carry no method; PURGE is the one of invalidation 10.
  EXPECT_EQ(r["RespData"][0]["method"], "PURGE");

  r = Call("apiHandler.ReadInvalidationErrorsGrouped", Envelope("s-erin", "GET", 10));
  ASSERT_EQ(ReplyCode(r), 0) << r.dump();
  EXPECT_EQ(r["Count"], 1);
  ASSERT_EQ(r["RespData"].size(), 1u) << r.dump();
  EXPECT_EQ(r["RespData"][0]["agentName"], "a1");
  EXPECT_EQ(r["RespData"][0]["statusCode"], 500);
  EXPECT_EQ(r["RespData"][0]["errorCount"], 1);

  // Another organisation's invalidation is not there.
  r = Call("apiHandler.ReadInvalidation", Envelope("s-carol", "GET", 10));
  EXPECT_EQ(ReplyCode(r), 404) << r.dump();
}

// Covers failures of three kinds: a query parameter that is not accepted, a database statement
// that is refused, and a caller or record that is not found. Each case has its own code, and the
// start of the text is compared because the rest can come from the library or the database.
TEST_F(InvalidationsAPITest, ReadFailuresKeepTheirTexts) {
  struct Case {
    std::string handler;
    std::string payload;
    std::string fragment;  // refused statement; empty: none
    int code;
    // An empty text matches any message, so for the unknown session only the code is checked.
    std::string msg;  // the start of the text
  };
  const std::vector<Case> cases = {
      {"apiHandler.AllInvalidations", Envelope("s-erin", "GET", 0, std::nullopt, {{"bogus", "1"}}), "", 400,
       "query failed: "},
      {"apiHandler.ReadInvalidationErrors", Envelope("s-erin", "GET", 10, std::nullopt, {{"bogus", "1"}}), "", 400,
       "query failed: "},
      {"apiHandler.AllInvalidations", Envelope("s-erin", "GET"), "GROUP BY invalidation_errors.id", 500,
       "count of errors failed, "},
      {"apiHandler.ReadInvalidation", Envelope("s-erin", "GET", 10), "GROUP BY invalidation_errors.id", 500,
       "count of errors failed"},
      {"apiHandler.ReadInvalidation", Envelope("s-nobody", "GET", 10), "", 401, ""},
      {"apiHandler.ReadInvalidation", Envelope("s-erin", "GET", 0), "", 404, "id 0 not found"},
  };
  for (const Case& c : cases) {
    // A case with a fragment runs on a handle that refuses the statement containing it; the others
    // go to the suite's own server.
    const nlohmann::json r = c.fragment.empty() ? Call(c.handler, c.payload)
                                                : CallFailing(c.handler, c.payload, c.fragment, server_.get());
    EXPECT_EQ(ReplyCode(r), c.code) << c.handler << " " << r.dump();
    EXPECT_TRUE(Msg(r).starts_with(c.msg)) << c.handler << " " << Msg(r);
  }
  // The comparison by prefix cannot show that a text ends there. In the list the cause follows
  // after a comma, but the read of a single record gives the bare text, which only an exact
  // comparison can prove.
  EXPECT_EQ(Msg(CallFailing("apiHandler.ReadInvalidation", Envelope("s-erin", "GET", 10),
                            "GROUP BY invalidation_errors.id", server_.get())),
            "count of errors failed");
}

TEST_F(InvalidationsAPITest, ExecAndDeleteByState) {
  struct Case {
    std::string handler;
    int64_t id;
    int code;
    std::string msg;
  };
  // Invalidations 7 and 22 are both in state 1, but 22 is acme's. For erin it is answered as not
  // found and not as already running, so the ownership is looked at before the state.
  const std::vector<Case> refused = {
      {"apiHandler.ExecInvalidation", 7, 400, "invalidation is already running 7"},
      {"apiHandler.DeleteInvalidation", 7, 400, "invalidation is still running and cannot be deleted 7"},
      {"apiHandler.ExecInvalidation", 22, 404, "id 22 not found"},
  };
  for (const Case& c : refused) {
    const nlohmann::json r = Call(c.handler, Envelope("s-erin", "POST", c.id));
    EXPECT_EQ(ReplyCode(r), c.code) << c.handler << " " << r.dump();
    EXPECT_EQ(Msg(r), c.msg);
  }
  // The refused delete and exec must have left the running record as it was.
  EXPECT_EQ(Value("SELECT state FROM invalidations WHERE id = 7"), "1");

  // A failed one starts again: no errors, a new start, state 1.
  nlohmann::json r = Call("apiHandler.ExecInvalidation", Envelope("s-erin", "POST", 9, std::nullopt, {}, "trace-x9"));
  ASSERT_EQ(ReplyCode(r), 0) << r.dump();
  EXPECT_EQ(r["RespData"]["id"], 9);
  EXPECT_EQ(r["RespData"]["state"], 1);
  EXPECT_EQ(r["RespData"]["tulmarErrors"], nlohmann::json::array());
  const std::string created = r["RespData"]["createdAt"];
  EXPECT_TRUE(created.ends_with("Z")) << created;
  // The seed gave invalidation 9 one error row and the text "Execute TTL reached". A new start
  // must clear both, or the counts of the old run would mix with those of the new one.
  EXPECT_EQ(Value("SELECT count(*) FROM invalidation_errors WHERE invalidation_id = 9"), "0");
  // The seeded start is two hours back, so a value within ten minutes can only have been set by
  // this exec.
  EXPECT_EQ(Value("SELECT created_at > NOW() - interval '10 minutes' FROM invalidations WHERE id = 9"), "t");
  EXPECT_EQ(Value("SELECT tulmar_errors FROM invalidations WHERE id = 9"), "{}");
  EXPECT_EQ(AuditTexts("trace-x9"), std::vector<std::string>{"execute invalidation 9"});

  // Retrying (4) and waiting (5) invalidations can be executed and deleted.
  for (int64_t id : {11, 12}) {
    r = Call("apiHandler.ExecInvalidation", Envelope("s-erin", "POST", id));
    EXPECT_EQ(ReplyCode(r), 0) << id << " " << r.dump();
  }
  // The exec above has put both into state 1, in which a delete is refused. The states are set
  // back by hand so that deleting from 4 and 5 can be tried.
  SQL("UPDATE invalidations SET state = 4 WHERE id = 11; UPDATE invalidations SET state = 5 WHERE id = 12");
  for (int64_t id : {11, 12}) {
    r = Call("apiHandler.DeleteInvalidation",
             Envelope("s-erin", "POST", id, std::nullopt, {}, fmt::format("trace-d{}", id)));
    EXPECT_EQ(r.dump(), kInvEmptyReply) << id;
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM invalidations WHERE id = {}", id)), "0");
    // The ownership row must go with the record; otherwise it would still grant access to an id
    // that no longer exists.
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM ownerships WHERE resource_type = 'invalidation' AND "
                                "resource_id = {}",
                                id)),
              "0");
    EXPECT_EQ(AuditTexts(fmt::format("trace-d{}", id)),
              std::vector<std::string>{fmt::format("delete invalidation {}", id)});
  }
}

// Of acme's four only 20 meets every condition: it succeeded and is not kept. 21 is finished but
// kept, 22 is running and 23 is retrying. 24 is finished and not kept but belongs to globex, so a
// call by carol must leave it.
TEST_F(InvalidationsAPITest, DeleteAllRemovesOnlyTheCallersFinishedUnkeptOnes) {
  const nlohmann::json r = Call("apiHandler.DeleteAllInvalidation", Envelope("s-carol", "POST"));
  EXPECT_EQ(r.dump(), kInvEmptyReply);
  // Limited to ids 20 to 24, as other tests of the suite add and remove invalidations in the same
  // table.
  EXPECT_EQ(Value("SELECT string_agg(id::text, ' ' ORDER BY id) FROM invalidations WHERE id BETWEEN 20 AND 24"),
            "21 22 23 24");
  EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE resource_type = 'invalidation' AND resource_id = 20"), "0");
  bool found = false;
  // This audit entry carries no trace of its request and has 0 for account, organisation and
  // session. It has to be looked up under "Not set" and picked by its text, because entries of
  // other calls can share that trace.
  for (const ds::LogEntry& e : AuditRows("Not set", 1)) {
    if (e.Msg != "delete all invalidations") continue;
    found = true;
    EXPECT_EQ(e.AccountID, 0);
    EXPECT_EQ(e.OrgID, 0);
    EXPECT_EQ(e.SessionID, 0);
  }
  EXPECT_TRUE(found);
}

TEST_F(InvalidationsAPITest, AFailedDeleteAllAnswers400WithoutRequestDetails) {
  // The refused statement is found by its condition on the keep column. The request does send a
  // trace, "trace-da", so the "Not set" in the reply below shows that it is not passed on.
  const nlohmann::json r =
      CallFailing("apiHandler.DeleteAllInvalidation", Envelope("s-erin", "POST", 0, std::nullopt, {}, "trace-da"),
                  "invalidations.keep = false", server_.get());
  EXPECT_EQ(ReplyCode(r), 400) << r.dump();
  EXPECT_EQ(Msg(r), "finished invalidations cannot be deleted");
  EXPECT_EQ(r["Error"]["traceId"], "Not set") << r.dump();
  // The audit entry follows the reply.
  bool found = false;
  // Tries up to 300 times with 100 ms between, about 30 s, and stops at the first match.
  for (int i = 0; i < 300 && !found; ++i) {
    for (const ds::LogEntry& e : AuditRows("Not set"))
      if (e.Msg == "finished invalidations cannot be deleted") {
        found = true;
        EXPECT_EQ(e.AccountID, 0);
        EXPECT_EQ(e.SessionID, 0);
      }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(found);
  // Invalidation 24 is erin's, finished and not kept, so a delete that had gone through would have
  // removed it. Its presence shows that the refusal changed nothing.
  EXPECT_EQ(Value("SELECT count(*) FROM invalidations WHERE id = 24"), "1");
}

// The last of the suite: the agents a1 to a4 now hold group 61 deployed,
// so runs send to them. Played here: the gateway's reply inbox and the
// agents, on one subscription of the bus connection the handlers serve,
// so that what reaches it keeps the order it was sent in.
TEST_F(InvalidationsAPITest, ZRunsStartAfterTheReplyBatchBySet) {
  SQL("INSERT INTO qg_states (qtx_group_id, agent_id, deployed) VALUES (61, 201, true), (61, 202, true), "
      "(61, 203, true), (61, 204, true)");
  // The subject ">" matches every subject on NATS, so this subscription also receives traffic the
  // test has no interest in, and batch has to skip it.
  auto all = Bus().SubscribeSync(">");
  ASSERT_TRUE(all.ok());
  // Makes sure the bus knows the subscription before the request goes out. A message published
  // earlier would not be delivered to it.
  ASSERT_FALSE(Bus().Flush());
  const std::string inbox = "gw.reply.run";
  // Mixes the ways to name things: the domain by name in capitals, the first tag by name, the
  // others by id. The requests to the agents must carry the resolved form.
  const std::string body = R"({"paths":["/a"],"method":"PURGE","domains":[{"fqdn":"A.Shop.TEST"}],)"
                           R"("tags":[[{"name":"ta"}],[{"id":93},{"id":94}]]})";
  // Published with an explicit reply subject and not sent as a blocking request, so that the reply
  // arrives on the catch-all subscription, where its place among the agents' requests can be seen.
  ASSERT_FALSE(Bus().PublishRequest(SubjectOf("apiHandler.CreateInvalidation"), inbox,
                                    Create("s-erin", body, "trace-run")));

  // The agents' requests of one batch, each answered with one success.
  int64_t id = 0;
  // Set when the reply is seen and cleared before the second run, so that the check of the order
  // applies to both runs.
  bool replied = false;
  // Collects until n different agents have asked. If nothing arrives for 30 s it gives up and
  // returns what it has, so the caller's comparison fails and the test does not hang.
  auto batch = [&](size_t n) {
    std::set<std::string> agents;
    while (agents.size() < n) {
      auto m = (*all)->NextMsg(Duration{30 * Duration::kSecond});
      if (!m.ok()) break;
      // The id is taken from here, and the checks on the agents' requests use it. That is one more
      // reason why the reply has to be first.
      if (m->Subject == inbox) {
        const nlohmann::json r = nlohmann::json::parse(m->Data);
        EXPECT_TRUE(agents.empty()) << "the reply after an agent's request";
        EXPECT_EQ(r["RespData"]["state"], 1);
        EXPECT_TRUE(r["RespData"]["createdAt"].is_string());
        id = r["RespData"]["id"];
        replied = true;
        continue;
      }
      if (!m->Subject.starts_with("v1.agent.") || !m->Subject.ends_with(".cache.invalidation")) continue;
      EXPECT_TRUE(replied) << "an agent's request before the reply";
      // The audit entry must already be stored when an agent is asked. It stays a single one
      // during the second run as well, since an exec logs a different text.
      EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM log_entries WHERE msg = 'create new invalidation {}'", id)),
                "1");
      const nlohmann::json req = nlohmann::json::parse(m->Data);
      EXPECT_EQ(req["id"], id);
      EXPECT_EQ(req["domains"].size(), 1u);
      EXPECT_EQ(req["domains"][0]["fqdn"], "a.shop.test");
      // Agent subjects are built from the token id, a dash and the name. From
      // "v1.agent.0-a1.cache.invalidation" the first 11 characters are cut, then everything from
      // the next dot on, which leaves "a1". The 0 is the token id of the agents in this suite's
      // seed.
      const std::string name = m->Subject.substr(std::string("v1.agent.0-").size());
      agents.insert(name.substr(0, name.find('.')));
      // Results travel in the list called errors even when they are successes; status 200 marks
      // this one as such.
      const nlohmann::json answer = {
          {"agentName", name.substr(0, name.find('.'))},
          {"errors",
           {{{"invalidationId", id}, {"agentName", name.substr(0, name.find('.'))}, {"host", "a.shop.test"},
             {"path", "/a"}, {"statusCode", 200}, {"objectsInvalidated", 1}}}}};
      // The run waits for this answer. Without it the batch would last until the nats-timeout of 5
      // s.
      EXPECT_FALSE(Bus().Publish(m->Reply, answer.dump()));
    }
    return agents;
  };
  // Set 0 asks for ta and reaches a1 and a4; set 1 asks for tb and tc and reaches a2 and a4. The
  // agent a4 is asked once per set, so the two batches have to be read separately to tell its
  // requests apart.
  EXPECT_EQ(batch(2), (std::set<std::string>{"a1", "a4"}));
  EXPECT_EQ(batch(2), (std::set<std::string>{"a2", "a4"}));
  ASSERT_GT(id, 0);
  auto state = [&] { return Value(fmt::format("SELECT state FROM invalidations WHERE id = {}", id)); };
  // The run writes its final state some time after the last answer, so it is polled for about 30
  // s. State 2 means succeeded.
  for (int i = 0; i < 3000 && state() != "2"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state(), "2");

  // Executed again: the same tag sets, from state 2.
  replied = false;
  // The exec sends no body. Domains, tag sets and method have to come from the stored record, and
  // the two batches below must therefore be the same as in the first run.
  ASSERT_FALSE(Bus().PublishRequest(SubjectOf("apiHandler.ExecInvalidation"), inbox,
                                    Envelope("s-erin", "POST", id, std::nullopt, {}, "trace-rerun")));
  EXPECT_EQ(batch(2), (std::set<std::string>{"a1", "a4"}));
  EXPECT_EQ(batch(2), (std::set<std::string>{"a2", "a4"}));
  for (int i = 0; i < 3000 && state() != "2"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state(), "2");
  EXPECT_EQ(AuditTexts("trace-rerun"), std::vector<std::string>{fmt::format("execute invalidation {}", id)});
}

// The gateways' data, on a clone of its own: nothing deployed at first.
class BasicInvalidationDataTest : public InvalidationSuite {
 protected:
  // Adds no rows on purpose: the first test needs a database without deployed agents to see the
  // empty document.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    server_ = SuiteServer();
    UseServer(server_.get());
    ServeRow("Tulmar.BasicInvalidationRequest");
  }
  // There is no wait for runs here, as this suite serves no handler that starts one.
  static void TearDownTestSuite() {
    CloseServer(server_);
    APIBusTest::TearDownTestSuite();
  }

  // The tests also use it directly, to start a broadcast and to read or set the flag that guards
  // the computation.
  static inline std::unique_ptr<Tulmar> server_;
};

// Agent 301 a1 (token 7) in deployed groups 70 and 71, both with a.test;
// 71 also with *.shop.test. Agent 302 a2 in deployed group 72 without
// domains; agent 303 a3 in group 73, not deployed, with a.test.
constexpr std::string_view kDeployedSQL = R"sql(
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES
  (50, 'a.test', NOW(), NOW()), (51, '*.shop.test', NOW(), NOW());
INSERT INTO qtx_groups (id, name, root, deployed) VALUES
  (70, 'g70', false, true), (71, 'g71', false, true), (72, 'g72', false, true), (73, 'g73', false, false);
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (70, 50), (71, 50), (71, 51), (73, 50);
INSERT INTO agents (id, name, private_token_id, state) VALUES (301, 'a1', 7, 1), (302, 'a2', 7, 1), (303, 'a3', 7, 1);
INSERT INTO qg_states (qtx_group_id, agent_id, deployed) VALUES (70, 301, true), (71, 301, true), (72, 302, true),
  (73, 303, true);
)sql";

// The empty answer can only be seen before the rows are inserted, so this check comes first. It is
// compared as raw text, which also fixes that nothing deployed gives an empty object and an empty
// list, not null.
TEST_F(BasicInvalidationDataTest, GatewaysGetTheAgentsOfEachDeployedDomain) {
  EXPECT_EQ(CallRaw("Tulmar.BasicInvalidationRequest", "gw-1"), R"({"DomainToAgents":{},"Agents":[]})");

  SQL(std::string(kDeployedSQL));
  const std::string a1 = R"({"AgentID":301,"AgentName":"a1","AgentSubject":"7-a1"})";
  // In the format string {0} stands for the agent and doubled braces for literal ones. a1 is
  // listed twice under a.test, once for group 70 and once for 71, but once under Agents. a2 is
  // absent because group 72 has no domains, and a3 because group 73 is not deployed, although its
  // state row says so.
  const nlohmann::json want = nlohmann::json::parse(
      fmt::format(R"({{"DomainToAgents":{{"*.shop.test":[{0}],"a.test":[{0},{0}]}},"Agents":[{0}]}})", a1));
  const nlohmann::json got = Call("Tulmar.BasicInvalidationRequest", "gw-1");
  EXPECT_EQ(got, want) << got.dump();

  // The broadcast carries the same document.
  auto gateways = Bus().SubscribeSync("v1.apigw.invalidationbasic.update");
  ASSERT_TRUE(gateways.ok());
  // The update is called straight from this thread, so the subscription must have reached the bus
  // before, or the broadcast would pass unseen.
  ASSERT_FALSE(Bus().Flush());
  server_->BasicInvalidationUpdate();
  auto m = (*gateways)->NextMsg(Duration{30 * Duration::kSecond});
  ASSERT_TRUE(m.ok()) << m.err().text();
  EXPECT_EQ(nlohmann::json::parse(m->Data), want);
}

TEST_F(BasicInvalidationDataTest, WhileOneComputesOthersDoNothing) {
  auto gateways = Bus().SubscribeSync("v1.apigw.invalidationbasic.update");
  ASSERT_TRUE(gateways.ok());
  ASSERT_FALSE(Bus().Flush());

  // The flag held: a gateway's request goes unanswered.
  server_->basicInvalidationLock.store(1);
  // The request finds the flag taken and gives up without a reply; it is not queued until the flag
  // is free.
  EXPECT_TRUE(Unanswered("Tulmar.BasicInvalidationRequest", "gw-1"));
  // Set back by hand, as nobody else owns it; otherwise the broadcasts below would do nothing.
  server_->basicInvalidationLock.store(0);

  // A broadcast held in its read by a table lock: a second one started
  // meanwhile, and a request, do nothing; the first sends once released.
  PGconn* locker = PQconnectdb(Conninfo().c_str());
  ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
  // In PostgreSQL this lock mode blocks even a plain SELECT. It is held until the transaction
  // ends, so the connection must stay open and uncommitted while the other calls are tried.
  PGresult* res = PQexec(locker, "BEGIN; LOCK TABLE qg_states IN ACCESS EXCLUSIVE MODE");
  ASSERT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQerrorMessage(locker);
  PQclear(res);
  // Needs its own thread, because the call blocks in its read until the table is released.
  std::thread first([&] { server_->BasicInvalidationUpdate(); });
  bool held = false;
  // The second call may start only once the first holds the flag; otherwise the second could take
  // it and become the one that is blocked.
  for (int i = 0; i < 3000 && !held; ++i) {
    held = server_->basicInvalidationLock.load() == 1;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(held);
  std::thread second([&] { server_->BasicInvalidationUpdate(); });
  // This join returns while the table is still locked, which proves that the second call did not
  // try to read. If it had, the test would stand here, since the lock is released only further
  // down.
  second.join();
  EXPECT_TRUE(Unanswered("Tulmar.BasicInvalidationRequest", "gw-2"));
  // Ends the transaction and with it the lock, so the first broadcast can finish its read and be
  // joined.
  res = PQexec(locker, "COMMIT");
  PQclear(res);
  PQfinish(locker);
  first.join();
  EXPECT_TRUE((*gateways)->NextMsg(Duration{30 * Duration::kSecond}).ok());
  // One broadcast has been taken off just before; half a second of silence after it shows that the
  // second call sent none.
  EXPECT_FALSE((*gateways)->NextMsg(Duration{500 * Duration::kMillisecond}).ok()) << "a second broadcast";
  // The flag must be free again after the computation, or every later request and broadcast of
  // this server would be ignored.
  EXPECT_EQ(server_->basicInvalidationLock.load(), 0u);
}

TEST_F(BasicInvalidationDataTest, TheGatewaysPayloadIsLoggedQuoted) {
  LogCapture log;
  // The payload is only the gateway's name for the log, so an odd one does not keep the data from
  // being sent.
  EXPECT_FALSE(CallRaw("Tulmar.BasicInvalidationRequest", "gw-3\nINFO forged").empty());
  EXPECT_TRUE(log.WaitFor(R"(request for basic invalidation data by api-gw "gw-3\\nINFO forged")"));
  // A line break written as it came would let the rest of the payload stand as a log line of its
  // own. Looking for the real line break followed by that text shows that it was escaped.
  EXPECT_EQ(log.Count("\nINFO forged"), 0u);
}

// A failed read must end without any message: no broadcast, and no error reply to a gateway that
// asked. The log is the only place where it shows.
TEST_F(BasicInvalidationDataTest, AFailedReadIsLoggedAndNothingSent) {
  LogCapture log;
  auto gateways = Bus().SubscribeSync("v1.apigw.invalidationbasic.update");
  ASSERT_TRUE(gateways.ok());
  ASSERT_FALSE(Bus().Flush());
  // Renaming the table makes the real query fail without a hook. The name is put back before the
  // checks, since the database is shared by the whole suite.
  SQL("ALTER TABLE qg_states RENAME TO qg_states_gone");
  server_->BasicInvalidationUpdate();
  EXPECT_TRUE(Unanswered("Tulmar.BasicInvalidationRequest", "gw-4"));
  SQL("ALTER TABLE qg_states_gone RENAME TO qg_states");
  EXPECT_TRUE(log.WaitFor("Could not retrieve agents, "));
  // Read last, after both attempts have ended, so a message sent by either of them would be found.
  EXPECT_FALSE((*gateways)->NextMsg(Duration{500 * Duration::kMillisecond}).ok());
}

}  // namespace
}  // namespace tulmar::tulmar::testing
