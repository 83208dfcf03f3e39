// The roles API through the server's own dispatch rows on the real bus and
// PostgreSQL: the rights a create and an update store, which organisation
// a role lands in, who lists what, the delete refusals in their order and
// the built-in templates.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ds/perms.h"
#include "qnats/subject.h"
#include "tags_fixture.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using nlohmann::json;

// On top of the tenancy: role 24 is mapped by acme's provider, role 25 is
// bound only to an expired session, role 26 is free, role 27 carries a
// right of a type that is no longer registered; all of acme. dave reads
// roles in globex.
constexpr std::string_view kRolesAPISQL = R"sql(
INSERT INTO roles (id, name, org_id, description, created_at, updated_at) VALUES
  (24, 'idp-mapped', 3, '', NOW(), NOW()), (25, 'expired-only', 3, '', NOW(), NOW()),
  (26, 'free', 3, 'spare', NOW(), NOW()), (27, 'legacy', 3, '', NOW(), NOW());
INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES
  (27, 'zz-retired', true, true), (27, 'agent', true, false);
SELECT setval(pg_get_serial_sequence('roles', 'id'), 100);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('role', 24, 1, 3), ('role', 25, 1, 3), ('role', 26, 1, 3), ('role', 27, 1, 3);
INSERT INTO idps (id, org_id, client_id, client_secret, base_url, scopes, identifier, role_required) VALUES
  (60, 3, 'acme-ui', 's-acme-60', 'http://127.0.0.1:9/idp/manifest.json', '', 'groups', false);
INSERT INTO idp_uid_roles (idp_id, directory_uid, role_id, position) VALUES (60, 'ops', 24, 1);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (150, 's-bob-expired', 7, 3, 2, false, 0, '', '', NOW() - interval '1 day'),
  (151, 's-dave-globex', 9, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO session_roles (session_id, role_id) VALUES (150, 25);
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES ('role', 9, 5, true, false);
)sql";

// Exercises the role handlers over the bus and then reads the role, rights, ownership and audit
// rows back with SQL. The suite setup seeds the database once and serves the five handlers, and
// small helpers wrap the write request, the list request and the queries for stored rights. A
// create or update stores a full set of rights, one row per registered type, and most of the
// expected figures follow from that. Role 26 is changed by several requests in turn, so the steps
// of the update test depend on their order.
const char* const kRoleHandlers[] = {"apiHandler.AllRoles", "apiHandler.ReadRole", "apiHandler.CreateUpdateRole",
                                     "apiHandler.DeleteRole", "apiHandler.TemplateRoles"};

// A seeding error is held in error_ until a test can report it, as the static setup runs before
// any test object exists.
class RolesAPITest : public APIBusTest {
 protected:
  // Nothing is served if the seed fails, and the saved message then fails each test in SetUp.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kRolesAPISQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    for (const char* name : kRoleHandlers) ServeRow(name);
  }
  // Bob gets write without read on roles. The list and read calls made as s-bob below still
  // succeed, so write is enough for both.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    SetBobPerms(Rights({}, {"role"}));
  }

  // Create and update share one handler, so the method and id decide which of the two is asked
  // for. Tests that look at audit rows pass a trace of their own, because the default one is
  // shared by many writes.
  static json Write(std::string_view uid, std::string_view method, int64_t id, const json& body,
                    std::string_view trace = "trace-role") {
    return Call("apiHandler.CreateUpdateRole", Envelope(uid, method, id, body.dump(), {}, trace));
  }
  // "type:read/write" of the stored rights of a role, by type.
  static std::string StoredRights(int64_t id) {
    // string_agg yields NULL when there are no rows, which coalesce turns into an empty string.
    // The fixed order by type makes two snapshots comparable as plain text.
    return Value(fmt::format(
        "SELECT coalesce(string_agg(format('%s:%s/%s', resource_type, read::text, write::text), ',' ORDER BY resource_type), '') "
        "FROM roles_access_rights WHERE role_id = {}",
        id));
  }
  // Tells a missing row, 'none', from a stored row that grants nothing, 'false/false'. A type that
  // was rejected or skipped can so be told from one that was written without rights.
  static std::string RightOf(int64_t id, std::string_view type) {
    return Value(fmt::format(
        "SELECT coalesce((SELECT format('%s/%s', read::text, write::text) FROM roles_access_rights WHERE role_id = {} AND "
        "resource_type = '{}'), 'none')",
        id, type));
  }
  static std::vector<int64_t> ListedIDs(std::string_view uid) {
    // Asks for up to 1000 roles, so that a smaller default page cannot cut the list short.
    json got = Call("apiHandler.AllRoles", Envelope(uid, "GET", 0, std::nullopt, {{"take", "1000"}}));
    std::vector<int64_t> ids;
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(got["Error"].is_null()) << got.dump();
    for (const json& r : got["RespData"]) ids.push_back(r["id"]);
    // The callers use binary_search and compare whole vectors, and both need the ids in ascending
    // order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(got["Count"], ids.size());
    return ids;
  }

  static std::string error_;
};

std::string RolesAPITest::error_;

TEST_F(RolesAPITest, EveryRoleAndPermRowIsBound) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  Handlers registered;
  // Fills a separate registry with the real handlers, so each bound name can be checked against
  // it.
  api::RegisterAPIHandlers(registered, api());
  std::vector<std::string> rows;
  for (const Binding& row : DispatchTable(gens, "h18"))
    if (row.subject.starts_with("v1.tulmar.role.") || row.subject.starts_with("v1.tulmar.perm.")) {
      rows.push_back(row.subject + " " + row.handler);
      // A row whose handler name is not registered would have nothing to answer it, and the list
      // of expected names alone would not show that.
      EXPECT_TRUE(registered.Has(row.handler)) << row.handler;
    }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "v1.tulmar.perm.all apiHandler.AllPerms",
                      "v1.tulmar.perm.create apiHandler.CreateUpdatePerm",
                      "v1.tulmar.perm.delete apiHandler.DeletePerm",
                      "v1.tulmar.perm.read apiHandler.ReadPerm",
                      "v1.tulmar.perm.requirements apiHandler.RequirementsPerms",
                      "v1.tulmar.perm.update apiHandler.CreateUpdatePerm",
                      "v1.tulmar.role.all apiHandler.AllRoles",
                      "v1.tulmar.role.create apiHandler.CreateUpdateRole",
                      "v1.tulmar.role.delete apiHandler.DeleteRole",
                      "v1.tulmar.role.read apiHandler.ReadRole",
                      "v1.tulmar.role.templates apiHandler.TemplateRoles",
                      "v1.tulmar.role.update apiHandler.CreateUpdateRole",
                  }));
}

TEST_F(RolesAPITest, CreateStoresOneRightPerRegisteredType) {
  // Pins the number of registered types that the figures 44 and 45 in these tests rest on. When a
  // type is added, this line fails first and points at the cause.
  ASSERT_EQ(ds::PermTypeRegistry().size(), 44u);
  struct Case {
    std::string name;
    json rights;
    std::string tag, agent;  // stored read/write of "tag" and "agent"
    int trueRows;            // rows with read or write set
  };
  // In the last case "tag" is given as true/true and then as false/true. The later entry replaces
  // the earlier one instead of being merged with it, so false/true is stored and one row has a
  // right set.
  const Case cases[] = {
      {"no rights", json::array(), "false/false", "false/false", 0},
      {"a type in another letter case grants nothing",
       json::array({{{"resourceType", "Agent"}, {"read", true}, {"write", true}}}), "false/false", "false/false", 0},
      {"the later of two rights for one type wins",
       json::array({{{"resourceType", "tag"}, {"read", true}, {"write", true}},
                    {{"resourceType", "tag"}, {"read", false}, {"write", true}}}),
       "false/true", "false/false", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the array makes each trace unique, so the audit lookup finds the row of
    // this create alone.
    const std::string trace = "trace-role-create-" + std::to_string(&c - cases);
    json got = Write("s-bob", "POST", 0, {{"name", "made " + c.name}, {"accessRights", c.rights}}, trace);
    ASSERT_TRUE(got["Error"].is_null()) << got.dump();
    const int64_t id = got["RespData"]["id"];
    EXPECT_EQ(got["RespData"]["orgId"], 3);
    EXPECT_EQ(got["RespData"]["accessRights"].size(), 44u);
    // The number of rows does not depend on the request: even an empty list of rights stores 44
    // rows, with the types not named set to false.
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM roles_access_rights WHERE role_id = {}", id)), "44");
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM roles_access_rights WHERE role_id = {} AND (read OR write)",
                                id)),
              std::to_string(c.trueRows));
    EXPECT_EQ(RightOf(id, "tag"), c.tag);
    EXPECT_EQ(RightOf(id, "agent"), c.agent);
    // The type "Agent" is accepted, unlike "nope" in the bad-body test, yet it neither gets a row
    // of its own nor changes the row of "agent".
    EXPECT_EQ(RightOf(id, "Agent"), "none");
    EXPECT_EQ(Value(fmt::format("SELECT format('%s/%s', account_id, org_id) FROM ownerships WHERE "
                                "resource_type = 'role' AND resource_id = {}",
                                id)),
              "7/3");
    std::vector<ds::LogEntry> audit = AuditRows(trace, 1);
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Msg, fmt::format("create new role: made {}({})", c.name, id));
  }
}

// An update replaces the rights of a role and does not merge them. The steps build on each other:
// "tag" is set and then lost, and "domain" is set and then lost, each time because the next
// request leaves it out.
TEST_F(RolesAPITest, UpdateRewritesEveryTypeAndKeepsTheOrganisation) {
  // Role 26 before: no rights. An update naming only "domain" leaves every
  // other type false, "tag" included after a first update set it.
  json got = Write("s-bob", "PUT", 26, {{"id", 26}, {"name", "free"}, {"accessRights", {{{"resourceType", "tag"},
                                                                                         {"read", true}}}}});
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(RightOf(26, "tag"), "true/false");
  got = Write("s-bob", "PUT", 26, {{"id", 26}, {"name", "free"},
                                   {"accessRights", {{{"resourceType", "domain"}, {"read", true}, {"write", true}}}}});
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // This read right was true after the first update and was not mentioned in the second, so it has
  // gone back to false.
  EXPECT_EQ(RightOf(26, "tag"), "false/false");
  EXPECT_EQ(RightOf(26, "domain"), "true/true");

  // Addressed by the request's identifier alone: role 26 changes, no row is
  // added.
  const std::string before = Value("SELECT count(*) FROM roles");
  got = Write("s-bob", "PUT", 26, {{"name", "renamed"}, {"description", "by id"}}, "trace-role-by-id");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Value("SELECT count(*) FROM roles"), before);
  EXPECT_EQ(Value("SELECT format('%s/%s/%s', name, description, org_id) FROM roles WHERE id = 26"),
            "renamed/by id/3");
  // The request had no accessRights at all, which counts as an empty list: the true/true stored
  // for "domain" a step earlier is cleared.
  EXPECT_EQ(RightOf(26, "domain"), "false/false");
  std::vector<ds::LogEntry> audit = AuditRows("trace-role-by-id", 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Msg, "updated role: renamed(26)");

  // An administrator acting as itself (organisation 0) keeps it in acme.
  got = Write("s-root", "PUT", 26, {{"id", 26}, {"name", "free"}});
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // Taking the organisation from the caller's session would have moved the role to 0 and changed
  // who can list it.
  EXPECT_EQ(Value("SELECT org_id FROM roles WHERE id = 26"), "3");

  // An update with no id at all stores a new role, in the caller's
  // organisation, and answers as an update.
  got = Write("s-bob", "PUT", 0, {{"name", "nowhere"}}, "trace-role-no-id");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // The count from before the rename still holds, as the requests since then changed role 26 in
  // place.
  EXPECT_EQ(Value("SELECT count(*) FROM roles"), std::to_string(std::stoi(before) + 1));
  // The reply to an update carries no id, so the new role is found by its unique name.
  const std::string made = Value("SELECT id FROM roles WHERE name = 'nowhere'");
  // The {0} placeholder puts the same id into both the inner and the outer query, so the
  // organisation of the role and that of its ownership come from the same role.
  EXPECT_EQ(Value(fmt::format("SELECT format('%s/%s', org_id, (SELECT org_id FROM ownerships WHERE "
                              "resource_type = 'role' AND resource_id = {0})) FROM roles WHERE id = {0}",
                              made)),
            "3/3");
  audit = AuditRows("trace-role-no-id", 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Msg, fmt::format("updated role: nowhere({})", made));

  // A stored right of a type no longer registered stays and is read back;
  // reads list rights by type.
  got = Write("s-bob", "PUT", 27, {{"id", 27}, {"name", "legacy"}});
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // The update rewrites rows of registered types. "zz-retired" is outside that set and keeps
  // true/true, while "agent", seeded as true/false, is cleared.
  EXPECT_EQ(RightOf(27, "zz-retired"), "true/true");
  EXPECT_EQ(RightOf(27, "agent"), "false/false");
  got = Call("apiHandler.ReadRole", Envelope("s-bob", "GET", 27));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  std::vector<std::string> types;
  for (const json& r : got["RespData"]["accessRights"]) types.push_back(r["resourceType"]);
  // The 44 registered types plus the one retired type that is still stored.
  EXPECT_EQ(types.size(), 45u);
  // The name "zz-retired" sorts after the registered types, so it must come last when the rights
  // are ordered by type.
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  EXPECT_EQ(types.back(), "zz-retired");
}

TEST_F(RolesAPITest, WhereANewRoleLandsAndWhoListsIt) {
  json got = Write("s-root", "POST", 0, {{"name", "everyone-reads"}}, "trace-role-system");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  const int64_t system = got["RespData"]["id"];
  // An administrator who is not acting for an organisation has organisation 0, and the role is
  // stored there.
  EXPECT_EQ(got["RespData"]["orgId"], 0);
  // The role and its ownership record the organisation separately, so both are read and must
  // agree.
  EXPECT_EQ(Value(fmt::format("SELECT format('%s/%s', org_id, (SELECT org_id FROM ownerships WHERE "
                              "resource_type = 'role' AND resource_id = {0})) FROM roles WHERE id = {0}",
                              system)),
            "0/0");
  got = Write("s-bob", "POST", 0, {{"name", "acme-only"}});
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  const int64_t acme = got["RespData"]["id"];

  // The three lists are taken after both creates, so each of them could contain either new role.
  const std::vector<int64_t> bob = ListedIDs("s-bob");
  const std::vector<int64_t> dave = ListedIDs("s-dave-globex");
  const std::vector<int64_t> root = ListedIDs("s-root");
  // Bob sees roles of acme, the new organisation-0 role and role 22, which is also in dave's list.
  for (int64_t id : {int64_t{20}, int64_t{22}, int64_t{26}, system, acme})
    EXPECT_TRUE(std::binary_search(bob.begin(), bob.end(), id)) << id;
  EXPECT_FALSE(std::binary_search(bob.begin(), bob.end(), int64_t{21}));
  // An exact list, so it proves as well that "acme-only" is hidden from globex. Any test that
  // leaves another organisation-0 role in the database would break it.
  EXPECT_EQ(dave, (std::vector<int64_t>{21, 22, system}));
  // Ids are unique in the table, so an equal size means that the administrator's list leaves out
  // no role.
  EXPECT_EQ(root.size(), static_cast<size_t>(std::stoi(Value("SELECT count(*) FROM roles"))));
}

TEST_F(RolesAPITest, DeleteRefusesARoleInUse) {
  struct Case {
    std::string name;
    int64_t id;
    std::string msg;
  };
  // Each role is held by a different kind of reference: an account, a provider mapping or a
  // session that has not expired. The messages name the holder, except for sessions, which are
  // just counted.
  const Case cases[] = {
      {"a member's role", 20, "role is in use by account carol(8)"},
      {"a provider mapping", 24, "role is in use within IDP settings for organization: acme(3)"},
      {"an unexpired session", 23, "role is in use by 1 session token(s), delete them first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json got = Call("apiHandler.DeleteRole", Envelope("s-bob", "DELETE", c.id));
    EXPECT_EQ(ReplyCode(got), 400) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    // The refusal must leave the role itself in place, not just answer with an error.
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM roles WHERE id = {}", c.id)), "1");
  }

  // Bound only to an expired session: deleted with its rights and
  // ownership; the binding row stays.
  json got = Call("apiHandler.DeleteRole", Envelope("s-bob", "DELETE", 25, std::nullopt, {}, "trace-role-delete"));
  // Role 25 has a session binding like the refused role 23, but session 150 ran out a day before
  // the seed, so it does not block the delete.
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Value("SELECT count(*) FROM roles WHERE id = 25"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE resource_type = 'role' AND resource_id = 25"), "0");
  // The delete does not touch session_roles, so the expired session still points at a role id that
  // no longer exists.
  EXPECT_EQ(Value("SELECT count(*) FROM session_roles WHERE role_id = 25"), "1");
  std::vector<ds::LogEntry> audit = AuditRows("trace-role-delete", 1);
  ASSERT_EQ(audit.size(), 1u);
  // The message carries the name as well as the id, although the row that held the name is gone by
  // now.
  EXPECT_EQ(audit[0].Msg, "deleted role expired-only(25)");
}

TEST_F(RolesAPITest, BadBodiesAreRefusedAndRolledBack) {
  struct Case {
    std::string name;
    json body;
    std::string msg;
  };
  // The second case puts a valid type before the unknown one, so a single bad entry must refuse
  // the whole body and not just be skipped.
  const Case cases[] = {
      {"an empty type", {{"name", "x"}, {"accessRights", {{{"resourceType", ""}}}}},
       "\"\" is not a valid resource type"},
      {"an unknown type", {{"name", "x"}, {"accessRights", {{{"resourceType", "tag"}}, {{"resourceType", "nope"}}}}},
       "\"nope\" is not a valid resource type"},
      {"an empty name", {{"name", ""}}, "name cannot be empty"},
  };
  // The count reveals a role added by a refused POST, and the rights of role 26 reveal a refused
  // PUT that had already begun to rewrite them.
  const std::string before = Value("SELECT count(*) FROM roles") + "/" + StoredRights(26);
  for (const Case& c : cases)
    for (const char* method : {"POST", "PUT"}) {
      SCOPED_TRACE(c.name + " " + method);
      // POST goes out with id 0 and PUT addresses role 26, so each body is tried both as a new
      // role and against an existing one.
      json got = Write("s-bob", method, std::string_view(method) == "PUT" ? 26 : 0, c.body);
      EXPECT_EQ(ReplyCode(got), 400) << got.dump();
      EXPECT_EQ(Msg(got), c.msg);
      EXPECT_EQ(Value("SELECT count(*) FROM roles") + "/" + StoredRights(26), before);
    }
}

TEST_F(RolesAPITest, Templates) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"by name, any case", {{"name", "viewer"}}, {"Viewer"}},
      {"an unknown name", {{"name", "nobody"}}, {}},
      {"all", {}, {"OrganizationAdmin", "Viewer", "StatisticsViewer", "APIPurger"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json got = Call("apiHandler.TemplateRoles", Envelope("s-bob", "GET", 0, std::nullopt, c.query));
    ASSERT_TRUE(got["Error"].is_null()) << got.dump();
    // Looping over null would also give no names, so without this check the unknown-name case
    // would accept null in place of an empty array.
    ASSERT_TRUE(got["RespData"].is_array()) << got.dump();
    // Unlike the role list, the template reply carries no count.
    EXPECT_TRUE(got["Count"].is_null());
    std::vector<std::string> names;
    for (const json& r : got["RespData"]) names.push_back(r["name"]);
    // The names are compared unsorted, so the order in which the templates are returned is checked
    // too.
    EXPECT_EQ(names, c.want);
  }
}

}  // namespace
}  // namespace tulmar::tulmar::testing
