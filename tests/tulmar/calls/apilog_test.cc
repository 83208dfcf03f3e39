// APILogEntries served from the server's own dispatch row, through the bus
// and PostgreSQL: what each organisation sees, paging, and what bad or
// hostile query parameters do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tags_fixture.h"

namespace tulmar::tulmar::testing {
namespace {

using Q = std::map<std::string, std::string>;

// erin (11) of globex may read the audit log; four entries, one written by
// an account that no longer exists.
std::string LogSQL() {
  // None of the rows names an id, and NOW() is the same for the whole INSERT, so created_at cannot
  // tell the four entries apart; the tests sort by id, which follows the order of the rows here.
  // seed-3 belongs to org 3 and is the one entry erin must not see.
  std::string sql = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 0);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (111, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO log_entries (trace_id, key_type, key_id, msg, account_id, org_id, client_ip, severity, created_at) VALUES
  ('seed-1', 'tag', 30, 'globex one', 11, 5, '', 1, NOW()),
  ('seed-2', 'tag', 30, 'globex two', 11, 5, '', 1, NOW()),
  ('seed-3', 'tag', 31, 'acme one', 7, 3, '', 1, NOW()),
  ('seed-4', '', 0, 'by a deleted account', 999, 5, '', 1, NOW());
)sql";
  // Read without write, one row for each type name a LogEntry is checked under; without these erin
  // would be refused as dave is in ParseFailures.
  for (const std::string& t : TypesIn<ds::LogEntry>())
    sql += fmt::format(
        "INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES ('{}', 11, 5, true, false);", t);
  return sql;
}

// The seed and the served row are set up once and shared by the tests, and refused calls add
// entries of their own, so a test finds its rows by a trace id that no other call uses.
class APILogTest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    // Goes first: the seed needs the tables and organisations that LogSQL does not create.
    APIBusTest::SetUpTestSuite();
    auto done = testsupport::QueryValue(Conninfo(), LogSQL());
    ASSERT_TRUE(done.ok()) << done.err().text();
    ServeRow("apiHandler.APILogEntries");
  }

  // `uid` is a session's uid, not an account id; an empty one stands for a caller without a
  // session.
  static nlohmann::json List(std::string_view uid, Q query, std::string_view trace = "list") {
    return Call("apiHandler.APILogEntries", Envelope(uid, "GET", 0, std::nullopt, std::move(query), trace));
  }
};

// Keeps the reply's order, so comparing the result checks the sorting as well as which entries
// came back.
std::vector<std::string> Traces(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["traceId"]);
  return out;
}

TEST_F(APILogTest, Listing) {
  struct Case {
    std::string name, uid;
    Q query;
    int64_t count;
    std::vector<std::string> traces;
  };
  // The paging case in numbers: by descending id erin has seed-4, seed-2, seed-1; "1,1" passes
  // over one and takes one, which leaves seed-2, while Count stays 3.
  const Case cases[] = {
      {"its organisation's entries", "s-erin", {{"sort", "id"}}, 3, {"seed-1", "seed-2", "seed-4"}},
      {"org 0 sees every entry", "s-root", {{"sort", "id"}}, 4, {"seed-1", "seed-2", "seed-3", "seed-4"}},
      {"the total before paging", "s-erin", {{"sort", "id:desc"}, {"take", "1,1"}}, 3, {"seed-2"}},
      {"an empty page", "s-erin", {{"msg", "nothing like it"}}, 0, {}},
      {"a deleted account's entry", "s-erin", {{"trace_id", "seed-4"}}, 1, {"seed-4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json got = List(c.uid, c.query);
    ASSERT_TRUE(got.is_object());
    EXPECT_TRUE(got["Error"].is_null()) << got.dump();
    EXPECT_EQ(got["Count"], c.count);
    // An empty page must be an empty array too, not null.
    ASSERT_TRUE(got["RespData"].is_array()) << got.dump();
    EXPECT_EQ(Traces(got["RespData"]), c.traces);
    if (c.name == "a deleted account's entry") {
      // The entry keeps the id it was written with, while the account looked up for it comes back
      // with id 0: a missing account must not drop the entry from the list.
      EXPECT_EQ(got["RespData"][0]["accountId"], 999);
      EXPECT_EQ(got["RespData"][0]["account"]["id"], 0);
      EXPECT_EQ(got["RespData"][0]["org"]["id"], 5);
    }
  }
  EXPECT_TRUE(AuditRows("list").empty());  // a listing writes no entry
}

// Quotes, semicolons, placeholders and SQL words in keys and values: a
// refusal with its own message, or a plain value.
TEST_F(APILogTest, BadAndHostileParameters) {
  struct Case {
    std::string name;
    Q query;
    int code;  // 0: listed
    std::string msg;
    int64_t count = 0;
  };
  // The listed cases have to stay ahead of the refused ones, since each refusal adds an entry to
  // org 5. The always-true value is compared as plain text: all three of erin's entries differ
  // from it, so 3 are counted, and acme's stays hidden.
  const Case cases[] = {
      {"a quoted value", {{"msg", "'; DROP TABLE log_entries; --"}}, 0, ""},
      {"a placeholder value", {{"msg", "$1"}}, 0, ""},
      {"a question mark value", {{"client_ip", "?"}}, 0, ""},
      {"an always-true value", {{"trace_id[neq]", "' OR '1'='1"}}, 0, "", 3},
      {"not a filterable column", {{"name", "x"}}, 400, "request parsing failed: invalid filter specified"},
      {"a quoted key", {{"msg'; DROP TABLE log_entries; --", "x"}}, 400,
       "request parsing failed: invalid filter specified"},
      {"a placeholder key", {{"$1", "x"}}, 400, "request parsing failed: invalid filter specified"},
      {"SQL in sort", {{"sort", "msg; DROP TABLE log_entries"}}, 400,
       "request parsing failed: invalid sort input: msg; DROP TABLE log_entries"},
      {"SQL in take", {{"take", "1;DELETE FROM log_entries"}}, 400,
       "request parsing failed: invalid take input: 1;DELETE FROM log_entries"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A trace per case, hostile-1 to hostile-9, keeps one case's audit rows out of another's
    // check.
    const std::string trace = fmt::format("hostile-{}", ++i);
    const nlohmann::json got = List("s-erin", c.query, trace);
    ASSERT_TRUE(got.is_object());
    if (c.code == 0) {
      EXPECT_TRUE(got["Error"].is_null()) << got.dump();
      EXPECT_EQ(got["Count"], c.count);
      EXPECT_TRUE(AuditRows(trace).empty());
      continue;
    }
    EXPECT_EQ(got["Error"]["errorCode"], c.code);
    EXPECT_EQ(got["Error"]["errorMsg"], c.msg);
    const auto rows = AuditRows(trace, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Error);
    EXPECT_EQ(rows[0].Msg, c.msg);
    EXPECT_EQ(rows[0].OrgID, 5);
    EXPECT_EQ(rows[0].AccountID, 11);
  }
  // Nothing but the failures' own entries was written or removed.
  const nlohmann::json all = List("s-root", {{"trace_id", "seed*"}});
  // The trace filter leaves out the entries the refusals wrote, and s-root sees both
  // organisations, so a lost seed row would show as a count below 4.
  EXPECT_EQ(all["Count"], 4);
}

TEST_F(APILogTest, ParseFailures) {
  const nlohmann::json got = List("", {}, "no-session");
  EXPECT_EQ(got["Error"]["errorCode"], 401);
  EXPECT_EQ(got["Error"]["errorMsg"], "no rows in result set");
  const auto rows = AuditRows("no-session", 1);
  ASSERT_EQ(rows.size(), 1u);
  // With no session found there is no id to record, yet the failure is still logged.
  EXPECT_EQ(rows[0].SessionID, 0);

  // dave has no right on the audit log.
  const nlohmann::json denied = List("s-dave-imp", {}, "denied");
  // Here the session exists and only the right is missing, hence 403 and not 401; this refusal
  // leaves one entry as well.
  EXPECT_EQ(denied["Error"]["errorCode"], 403);
  EXPECT_EQ(AuditRows("denied", 1).size(), 1u);
}

}  // namespace
}  // namespace tulmar::tulmar::testing
