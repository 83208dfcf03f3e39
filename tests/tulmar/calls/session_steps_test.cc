// The parse and delete steps on session records, through the handler kit on
// the real bus and PostgreSQL: a session of another organisation is not
// found, a row removed by someone else meanwhile still deletes, the body
// and the record are checked under their own resource types, and a caller
// whose own row is gone has no session any more.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "dbl/sessions.h"
#include "ds/tenancy.h"
#include "tags_fixture.h"
#include "tulmar/calls/handler_kit.h"

namespace tulmar::tulmar::testing {
namespace {

// 120 belongs to globex; 121 and 122 are there to be deleted. acme owns
// itself and bob's session 103, which the record check of 103 looks for.
constexpr std::string_view kSessionStepsSQL = R"sql(
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (120, 's-globex-dave', 9, 5, 1, false, 0, 'st-120', '', NOW() + interval '1 day'),
  (121, 's-carol-other', 8, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (122, 's-root-own', 1, 0, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('org', 3, 1, 3), ('session', 103, 7, 3);
)sql";

Getter<ds::Session> SessionRecordGetter() { return GetterOf(&dbl::sessions::GetByIDSecure); }

class SessionStepsTest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    if (!testsupport::QueryValue(Conninfo(), std::string(kSessionStepsSQL)).ok()) return;
    Serve("session.read", [](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
      ServeRead<ds::Session>(h, reply, payload, {.getter = SessionRecordGetter()});
    });
    Serve("session.all", [](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
      ServeList<ds::Session>(h, reply, payload,
                             {.read = [](dbl::DBL& d, int64_t orgID, dbl::Query q) {
                               return d.Sessions.GetByQuerySecure(orgID, std::move(q));
                             }});
    });
    // Someone else removes the row between the read and the delete.
    Serve("session.delete.raced", [](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
      ServeDelete<ds::Session>(
          h, reply, payload,
          {.getter = SessionRecordGetter(),
           .remove = [](dbl::DBL& tx, const ds::Session& s) { return tx.Sessions.Delete(s); },
           .check = [](dbl::DBL&, const Parsed<ds::Session, ds::Session>& p) -> dbl::Outcome {
             auto done = testsupport::QueryValue(
                 Conninfo(), fmt::format("DELETE FROM sessions WHERE id = {} RETURNING id", p.record.ID));
             if (!done.ok()) return {500, p.record, done.err()};
             return {};
           }});
    });
    Serve("session.delete", [](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
      ServeDelete<ds::Session>(
          h, reply, payload,
          {.getter = SessionRecordGetter(),
           .remove = [](dbl::DBL& tx, const ds::Session& s) { return tx.Sessions.Delete(s); }});
    });
    Serve("session.custom", [](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
      ServeWrite<ds::CustomSession, ds::Session>(
          h, reply, payload,
          {.getter = SessionRecordGetter(), .work = [](dbl::DBL&, Parsed<ds::CustomSession, ds::Session>&,
                                                       WriteResult&) -> dbl::Outcome { return {}; }});
    });
  }

  static int64_t SessionRows(int64_t id) {
    auto v = testsupport::QueryValue(Conninfo(), fmt::format("SELECT count(*) FROM sessions WHERE id = {}", id));
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? std::stoll(*v) : -1;
  }
};

TEST_F(SessionStepsTest, ReadAndList) {
  // Found by id only within the caller's organisation.
  nlohmann::json got = Call("session.read", Envelope("s-carol", "GET", 120));
  EXPECT_EQ(got["Error"]["errorCode"], 404) << got.dump();
  EXPECT_EQ(got["Error"]["errorMsg"], "id 120 not found");
  got = Call("session.read", Envelope("s-root", "GET", 120));
  EXPECT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"]["id"], 120);
  EXPECT_EQ(got["RespData"]["stateToken"], "");

  // The secret columns are no list filters.
  got = Call("session.all", Envelope("s-root", "GET", 0, {}, {{"state_token", "st-120"}}));
  EXPECT_EQ(got["Error"]["errorCode"], 400) << got.dump();
  EXPECT_EQ(got["Error"]["errorMsg"], "query failed: invalid filter specified");
  got = Call("session.all", Envelope("s-root", "GET", 0, {}, {{"sort", "id_p_refresh_token"}}));
  EXPECT_EQ(got["Error"]["errorMsg"], "query failed: invalid filter specified");
  got = Call("session.all", Envelope("s-root", "GET", 0, {}, {{"accounts.name", "dave"}}));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  ASSERT_TRUE(got["RespData"].is_array());
  EXPECT_EQ(got["Count"], 2);  // 107 in acme, 120 in globex
  for (const auto& s : got["RespData"]) EXPECT_EQ(s["account"]["password"], "");
}

TEST_F(SessionStepsTest, BodyAndRecordEachUnderTheirType) {
  struct Case {
    std::string name;
    std::vector<std::string> write;
    int code;
    std::string msg;  // prefix
  };
  // The record also names its organisation, account and role.
  std::vector<std::string> record = TypesIn<ds::Session>();
  record.insert(record.end(), {"org", "account", "role"});
  std::vector<std::string> both = record;
  both.emplace_back("customsession");
  const Case cases[] = {
      {"no right on the body", record, 403, "access denied to customsession for account (7)bob on org (3)acme"},
      {"no right on the record", Without(both, "session"), 403,
       "access denied to session for account (7)bob on org (3)acme"},
      {"both", both, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBobPerms(Rights({}, c.write));
    const nlohmann::json got =
        Call("session.custom", Envelope("s-bob", "POST", 103, R"({"Expire":"1h","Label":"ci","RoleID":0})"));
    if (c.code == 0) {
      EXPECT_TRUE(got["Error"].is_null()) << got.dump();
      continue;
    }
    EXPECT_EQ(got["Error"]["errorCode"], c.code) << got.dump();
    const std::string msg = got["Error"]["errorMsg"];
    EXPECT_TRUE(msg.starts_with(c.msg)) << msg;
  }
  SetBobPerms({});
}

TEST_F(SessionStepsTest, Deletes) {
  // Gone between the read and the delete: still a success.
  nlohmann::json got = Call("session.delete.raced", Envelope("s-root", "DELETE", 121));
  EXPECT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(SessionRows(121), 0);

  // The caller deletes its own row; afterwards its id finds no session.
  got = Call("session.delete", Envelope("s-root-own", "DELETE", 122));
  EXPECT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(SessionRows(122), 0);
  got = Call("session.read", Envelope("s-root-own", "GET", 101));
  EXPECT_EQ(got["Error"]["errorCode"], 401) << got.dump();
  EXPECT_EQ(got["Error"]["errorMsg"], "no rows in result set");
}

}  // namespace
}  // namespace tulmar::tulmar::testing
