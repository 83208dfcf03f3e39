// The routers API through the server's own dispatch rows on the real bus
// and PostgreSQL: the list's access-level keys, levels per caller, the
// live routing health and its organisation filter, tag visibility, and the
// delete's refusals, failure and success with the live session it ends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ds/router_health.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

// On top of the tenancy and the tags: initech (6) owns nothing; acme owns
// private token 70. Visible to acme, by id: 601 sys, 602 shared (40), 603
// own (70), 604 sys, 605 shared, 606 own (Down), 607 sys, 608 shared, 609
// own, 610 own; 611 and 620 (Down; the database refuses to delete it) are
// globex's own (41). Router 601 carries tags 30 (globex), 31 (acme), 32
// (global) and the static tag 90 (of globex). Domains 801 and 803 are
// acme's, 802 globex's.
constexpr std::string_view kRoutersAPISQL = R"sql(
INSERT INTO orgs (id, name) VALUES (6, 'initech');
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-routers', 'pt-secret-70');
INSERT INTO tags (id, name, static, org_id) VALUES (90, 'rt-static', true, 5);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 70, 1, 3), ('router', 603, 1, 3), ('router', 606, 1, 3), ('router', 609, 1, 3),
  ('router', 610, 1, 3), ('router', 611, 1, 5), ('domain', 801, 1, 3), ('domain', 802, 1, 5),
  ('domain', 803, 1, 3);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (150, 's-root-imp-initech', 1, 6, 1, true, 0, '', '', NOW() + interval '1 day');
INSERT INTO routers (id, name, private_token_id, state) VALUES
  (601, 'rt-sys1', 0, 1), (602, 'rt-sh1', 40, 1), (603, 'rt-own1', 70, 1), (604, 'rt-sys2', 0, 1),
  (605, 'rt-sh2', 40, 1), (606, 'rt-own2', 70, 3), (607, 'rt-sys3', 0, 1), (608, 'rt-sh3', 40, 1),
  (609, 'rt-own3', 70, 1), (610, 'rt-own4', 70, 1), (611, 'rt-globex', 41, 1), (620, 'rt-stuck', 41, 3);
INSERT INTO router_tags (router_id, tag_id) VALUES (601, 30), (601, 31), (601, 32), (620, 32);
INSERT INTO router_static_tags (router_id, tag_id) VALUES (601, 90);
INSERT INTO domains (id, fqdn) VALUES (801, 'www.acme.example'), (802, 'www.globex.example'),
  (803, 'cdn.acme.example');
CREATE FUNCTION routers_api_refuse_delete() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION 'delete refused for the test'; END $$;
CREATE TRIGGER routers_api_refuse_delete BEFORE DELETE ON routers
  FOR EACH ROW WHEN (OLD.id = 620) EXECUTE FUNCTION routers_api_refuse_delete();
)sql";

const char* const kRouterHandlers[] = {"apiHandler.AllRouters", "apiHandler.ReadRouter", "apiHandler.DeleteRouter"};

ds::RoutingHealth routersHealth(int64_t router, int64_t domain, const std::string& url) {
  ds::RoutingHealth h;
  h.RouterID = router;
  h.DomainID = domain;
  h.URL = url;
  return h;
}

class RoutersAPITest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kRoutersAPISQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    server_ = SuiteServer();
    UseServer(server_.get());
    for (const char* name : kRouterHandlers) ServeRow(name);
  }
  static void TearDownTestSuite() {
    CloseServer(server_);
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
  }

  // A live session of this instance under `key` reporting `health`.
  static std::shared_ptr<Router> Live(const std::string& key, std::vector<ds::RoutingHealth> health) {
    auto r = std::make_shared<Router>();
    r->routingHealth = std::move(health);
    server_->rh->Put(key, r);
    return r;
  }
  static nlohmann::json List(std::string_view uid, std::map<std::string, std::string> query, std::string_view trace) {
    return Call("apiHandler.AllRouters", Envelope(uid, "GET", 0, std::nullopt, std::move(query), trace));
  }
  static nlohmann::json Read(std::string_view uid, int64_t id, std::string_view trace) {
    return Call("apiHandler.ReadRouter", Envelope(uid, "GET", id, std::nullopt, {}, trace));
  }
  static nlohmann::json Delete(std::string_view uid, int64_t id, std::string_view trace) {
    return Call("apiHandler.DeleteRouter", Envelope(uid, "DELETE", id, std::nullopt, {}, trace));
  }
  static std::vector<int> Levels(const nlohmann::json& routers) {
    std::vector<int> out;
    for (const nlohmann::json& r : routers) out.push_back(r["accessLevel"]);
    return out;
  }
  static std::vector<int64_t> IDs(const nlohmann::json& routers, const char* key = "id") {
    std::vector<int64_t> out;
    for (const nlohmann::json& r : routers) out.push_back(r[key]);
    return out;
  }
  static const nlohmann::json& ByID(const nlohmann::json& routers, int64_t id) {
    for (const nlohmann::json& r : routers)
      if (r["id"] == id) return r;
    static const nlohmann::json none;
    return none;
  }
  // The severities of the audit rows of `trace`, waiting for `n`.
  static std::vector<int> Severities(std::string_view trace, size_t n) {
    std::vector<int> out;
    for (const ds::LogEntry& e : AuditRows(trace, n)) out.push_back(static_cast<int>(e.Severity));
    return out;
  }

  static inline std::string error_;
  static inline std::unique_ptr<Tulmar> server_;
};

TEST_F(RoutersAPITest, ThreeDispatchRows) {
  EXPECT_EQ(RegisteredRows({std::begin(kRouterHandlers), std::end(kRouterHandlers)}),
            (std::map<std::string, std::string>{{"v1.tulmar.router.all", "apiHandler.AllRouters"},
                                                {"v1.tulmar.router.read", "apiHandler.ReadRouter"},
                                                {"v1.tulmar.router.delete", "apiHandler.DeleteRouter"}}));
}

TEST_F(RoutersAPITest, ListAccessLevelSortAndFilter) {
  // acme sees 601-610: by id levels 1 2 3 1 2 3 1 2 3 3.
  struct Case {
    std::map<std::string, std::string> query;
    std::vector<int> levels;
  };
  const std::vector<Case> cases = {
      {{{"sort", "accesslevel"}}, {3, 3, 3, 3, 2, 2, 2, 1, 1, 1}},
      {{{"sort", "AccessLevel:ASC"}}, {3, 3, 3, 3, 2, 2, 2, 1, 1, 1}},
      {{{"sort", "AccessLevel:DESC"}}, {1, 1, 1, 2, 2, 2, 3, 3, 3, 3}},
      // Only the page is sorted: 601-603 by id are levels 1, 2, 3.
      {{{"sort", "accesslevel"}, {"take", "3"}}, {3, 2, 1}},
      {{{"accesslevel", "3"}}, {3, 3, 3, 3}},
      {{{"AccessLevel", "1"}, {"sort", "accesslevel"}}, {1, 1, 1}},
      {{{"accesslevel", "9"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.query).dump());
    nlohmann::json got = List("s-root-imp", c.query, "trace-rt-list");
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(Levels(got["RespData"]), c.levels);
    EXPECT_EQ(got["Count"], 10);
  }
  // The filter keeps the page's own order; the count is the query's.
  nlohmann::json own = List("s-root-imp", {{"accesslevel", "3"}, {"take", "10"}}, "trace-rt-own");
  EXPECT_EQ(IDs(own["RespData"]), (std::vector<int64_t>{603, 606, 609, 610}));
  EXPECT_EQ(own["Count"], 10);

  // Other sort values are the repository's.
  nlohmann::json byName = List("s-root-imp", {{"sort", "name:desc"}, {"take", "3"}}, "trace-rt-name");
  ASSERT_EQ(ReplyCode(byName), 0) << byName.dump();
  EXPECT_EQ(IDs(byName["RespData"]), (std::vector<int64_t>{607, 604, 601}));
  nlohmann::json unknown = List("s-root-imp", {{"sort", "nosuchcolumn"}}, "trace-rt-nosort");
  // An unknown column is the caller's error, as any other bad parameter.
  EXPECT_EQ(ReplyCode(unknown), 400) << unknown.dump();
  EXPECT_EQ(Msg(unknown), "query failed: invalid sort column: nosuchcolumn");
  nlohmann::json hostile = List("s-root-imp", {{"sort", "name; DROP TABLE routers"}}, "trace-rt-badsort");
  EXPECT_EQ(ReplyCode(hostile), 400) << hostile.dump();
  EXPECT_TRUE(Msg(hostile).starts_with("query failed: ")) << Msg(hostile);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM routers"), "12");
}

TEST_F(RoutersAPITest, ListBadInput) {
  nlohmann::json bad = List("s-root-imp", {{"accesslevel", "abc"}}, "trace-rt-abc");
  EXPECT_EQ(ReplyCode(bad), 500);
  EXPECT_EQ(Msg(bad), "invalid filter for accesslevel: not a decimal integer");
  EXPECT_EQ(Severities("trace-rt-abc", 1), (std::vector<int>{3}));
  // Converted per router: an empty page never reports it.
  nlohmann::json empty = List("s-root-imp", {{"accesslevel", "abc"}, {"name", "no-such-router"}}, "trace-rt-abc0");
  ASSERT_EQ(ReplyCode(empty), 0) << empty.dump();
  EXPECT_EQ(empty["RespData"], nlohmann::json::array());
  EXPECT_EQ(empty["Count"], 0);
  // Hostile keys and values never change the statement.
  nlohmann::json hostile = List("s-root", {{"name = name; DROP TABLE routers; --", "x"}}, "trace-rt-hostile");
  EXPECT_EQ(ReplyCode(hostile), 400);
  EXPECT_TRUE(Msg(hostile).starts_with("query failed: ")) << Msg(hostile);
  nlohmann::json value = List("s-root", {{"name", "x' OR '1'='1"}}, "trace-rt-value");
  ASSERT_EQ(ReplyCode(value), 0) << value.dump();
  EXPECT_EQ(value["RespData"], nlohmann::json::array());
  EXPECT_EQ(Value("SELECT COUNT(*) FROM routers"), "12");
  // No session: the framework's refusal, audited.
  nlohmann::json anon = List("s-nobody", {}, "trace-rt-anon");
  EXPECT_EQ(ReplyCode(anon), 401) << anon.dump();
  EXPECT_EQ(Severities("trace-rt-anon", 1), (std::vector<int>{3}));
}

TEST_F(RoutersAPITest, DatabaseFailures) {
  struct Case {
    std::string handler;
    int64_t id;
    std::string fragment, msg;
  };
  const std::vector<Case> cases = {
      {"apiHandler.AllRouters", 0, "ownerships.resource_type = ",
       "failed to get access-levels for routers: statement refused for the test"},
      {"apiHandler.ReadRouter", 601, "ownerships.resource_type = ",
       "failed to get access-levels for router: statement refused for the test"},
      {"apiHandler.AllRouters", 0, "FROM routers", "query failed, wrong query parameters?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler + " / " + c.fragment);
    nlohmann::json got =
        CallFailing(c.handler, Envelope("s-root", "GET", c.id, std::nullopt, {}, "trace-rt-dbfail"), c.fragment,
                    server_.get());
    EXPECT_EQ(ReplyCode(got), 500) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
  }
}

TEST_F(RoutersAPITest, LevelsPerCaller) {
  struct Case {
    std::string uid;
    int64_t id;
    int level;
  };
  const std::vector<Case> cases = {
      {"s-root", 601, 1},      {"s-root-imp", 601, 1}, {"s-root-imp-initech", 601, 1},
      {"s-root", 602, 3},      {"s-root-imp", 602, 2}, {"s-root", 603, 3},
      {"s-root-imp", 603, 3},  {"s-root", 611, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} on {}", c.uid, c.id));
    nlohmann::json got = Read(c.uid, c.id, "trace-rt-level");
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(got["RespData"]["accessLevel"], c.level);
    EXPECT_TRUE(!got.contains("Count") || got["Count"].is_null()) << got.dump();
  }
  // Another organisation's router does not exist for acme.
  nlohmann::json hidden = Read("s-root-imp", 611, "trace-rt-hidden");
  EXPECT_EQ(ReplyCode(hidden), 404) << hidden.dump();
}

TEST_F(RoutersAPITest, HealthAndTagsPerCaller) {
  // 601's health comes from two sessions; 602 has none.
  auto a = Live("0-rt-sys1", {routersHealth(601, 803, "a"), routersHealth(601, 802, "b"), routersHealth(601, 801, "c")});
  auto b = Live("70-rt-own1", {routersHealth(603, 801, "d"), routersHealth(601, 803, "e")});
  auto urls = [](const nlohmann::json& router) {
    std::vector<std::string> out;
    for (const nlohmann::json& e : router["routingHealth"]) out.push_back(e["url"]);
    return out;
  };
  auto tags = [](const nlohmann::json& router, const char* key) {
    std::vector<int64_t> out;
    for (const nlohmann::json& t : router[key]) out.push_back(t["id"]);
    return out;
  };
  nlohmann::json admin = List("s-root", {}, "trace-rt-h-admin");
  ASSERT_EQ(ReplyCode(admin), 0) << admin.dump();
  const nlohmann::json& adminSys = ByID(admin["RespData"], 601);
  ASSERT_FALSE(adminSys.is_null());
  const std::vector<std::string> adminURLs = urls(adminSys);
  std::multiset<std::string> all(adminURLs.begin(), adminURLs.end());
  EXPECT_EQ(all, (std::multiset<std::string>{"a", "b", "c", "e"}));
  EXPECT_EQ(tags(adminSys, "tags"), (std::vector<int64_t>{30, 31, 32}));
  EXPECT_EQ(ByID(admin["RespData"], 602)["routingHealth"], nlohmann::json::array());

  // acme: its own domains' entries in order, global and own tags, the
  // static tag as stored.
  nlohmann::json acme = List("s-root-imp", {}, "trace-rt-h-acme");
  ASSERT_EQ(ReplyCode(acme), 0) << acme.dump();
  const nlohmann::json& acmeSys = ByID(acme["RespData"], 601);
  std::vector<std::string> kept = urls(acmeSys);
  std::erase(kept, "e");
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(urls(acmeSys).size(), 3u);
  EXPECT_EQ(urls(ByID(acme["RespData"], 603)), (std::vector<std::string>{"d"}));
  EXPECT_EQ(tags(acmeSys, "tags"), (std::vector<int64_t>{31, 32}));
  EXPECT_EQ(tags(acmeSys, "staticTags"), (std::vector<int64_t>{90}));
  EXPECT_EQ(ByID(acme["RespData"], 602)["routingHealth"], nlohmann::json::array());

  // The read does the same.
  nlohmann::json read = Read("s-root-imp", 603, "trace-rt-h-read");
  ASSERT_EQ(ReplyCode(read), 0) << read.dump();
  EXPECT_EQ(urls(read["RespData"]), (std::vector<std::string>{"d"}));

  // initech owns no domain: every health list is empty.
  nlohmann::json initech = List("s-root-imp-initech", {}, "trace-rt-h-initech");
  ASSERT_EQ(ReplyCode(initech), 0) << initech.dump();
  ASSERT_FALSE(initech["RespData"].empty());
  for (const nlohmann::json& r : initech["RespData"]) EXPECT_EQ(r["routingHealth"], nlohmann::json::array()) << r["id"];
  EXPECT_EQ(tags(ByID(initech["RespData"], 601), "tags"), (std::vector<int64_t>{32}));
  server_->rh->QuitRouter("0-rt-sys1");
  server_->rh->QuitRouter("70-rt-own1");
}

TEST_F(RoutersAPITest, DeleteRefusalsFailureAndSuccess) {
  struct Case {
    std::string uid;
    int64_t id;
    int code;
    std::string msg;
  };
  const std::vector<Case> refused = {
      {"s-root", 601, 400, "failed to delete router rt-sys1(601), state not down"},
      // An organisation user is refused before the state counts.
      {"s-root-imp", 606, 403, "access denied"},
      {"s-root-imp", 603, 403, "access denied"},
      {"s-root", 699, 404, "id 699 not found"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(fmt::format("{} on {}", c.uid, c.id));
    const std::string trace = fmt::format("trace-rt-del-{}-{}", c.uid, c.id);
    nlohmann::json got = Delete(c.uid, c.id, trace);
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Severities(trace, 1), (std::vector<int>{3}));
  }
  EXPECT_EQ(Value("SELECT COUNT(*) FROM routers WHERE id IN (601, 603, 606)"), "3");

  // The database refuses: nothing changes, the live session stays.
  auto stuck = Live("41-rt-stuck", {});
  nlohmann::json failed = Delete("s-root", 620, "trace-rt-del-fail");
  EXPECT_EQ(ReplyCode(failed), 500) << failed.dump();
  EXPECT_TRUE(Msg(failed).starts_with("db error while deleting router rt-stuck(620), ")) << Msg(failed);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM routers WHERE id = 620"), "1");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM router_tags WHERE router_id = 620"), "1");
  EXPECT_EQ(server_->rh->Get("41-rt-stuck"), stuck);
  EXPECT_EQ(Severities("trace-rt-del-fail", 1), (std::vector<int>{3}));
  server_->rh->QuitRouter("41-rt-stuck");

  // Success: the rows go, the session ends, the entry follows the commit.
  ASSERT_EQ(Value("INSERT INTO routers (id, name, private_token_id, state) VALUES (630, 'rt-gone', 70, 3); "
                  "INSERT INTO router_tags (router_id, tag_id) VALUES (630, 31); "
                  "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('router', 630, 1, 3); "
                  "SELECT 'ok'"),
            "ok");
  auto gone = Live("70-rt-gone", {});
  nlohmann::json ok = Delete("s-root", 630, "trace-rt-del");
  ASSERT_EQ(ReplyCode(ok), 0) << ok.dump();
  EXPECT_TRUE(ok["RespData"].is_null()) << ok.dump();
  EXPECT_EQ(Value("SELECT COUNT(*) FROM routers WHERE id = 630"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM router_tags WHERE router_id = 630"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM ownerships WHERE resource_type = 'router' AND resource_id = 630"), "0");
  EXPECT_EQ(server_->rh->Get("70-rt-gone"), nullptr);
  EXPECT_TRUE(gone->quit.load());
  EXPECT_EQ(AuditTexts("trace-rt-del"), (std::vector<std::string>{"delete router rt-gone(630)"}));
  EXPECT_EQ(Severities("trace-rt-del", 1), (std::vector<int>{1}));
}

}  // namespace
}  // namespace tulmar::tulmar::testing
