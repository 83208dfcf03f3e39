#include "tulmar/calls/validate_perms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbl/perms_repo.h"
#include "dbl/transaction.h"
#include "ds/agents.h"
#include "ds/api.h"
#include "ds/describe.h"
#include "ds/groups.h"
#include "ds/perms.h"
#include "ds/tag.h"
#include "ds/tenancy.h"
#include "log/log.h"
#include "perms_fixture.h"

namespace tulmar::tulmar {
namespace {

using testing::Rights;
using testing::TypesIn;
using testing::Without;

// A request body that opts out of the check.
struct OptedOutBody : ds::ExcludePerm {
  int64_t OrgID = 0;

  static const ds::Description& Describe() {
    using R = OptedOutBody;
    static const ds::Description d =
        ds::MakeDescription<R>({ds::MakeEmbeddedBase<R, ds::ExcludePerm>("ExcludePerm"), DS_FIELD(OrgID, "orgId")});
    return d;
  }
};

ds::Agent AgentOf(int64_t id, int64_t privateTokenID) {
  ds::Agent a;
  a.ID = id;
  a.PrivateTokenID = privateTokenID;
  return a;
}

ds::Tag TagOf(int64_t id) {
  ds::Tag t;
  t.ID = id;
  return t;
}

ds::Account AccountWithRole(int64_t id, int64_t roleID) {
  ds::Account a;
  a.ID = id;
  a.Role.ID = roleID;
  return a;
}

ds::Deploy DeployOf(std::vector<ds::Agent> agents) {
  ds::Deploy d;
  d.Agents = std::move(agents);
  return d;
}

ds::LogEntry LogEntryOf(int64_t id) {
  ds::LogEntry e;
  e.ID = id;
  return e;
}

// Debug and error lines recorded since the last call.
class Lines {
 public:
  Lines() {
    log::SetLogTimestamp(false);
    log::SetLogLevel(log::kDebug);
    log::SetHistoryBuffer(64, 2000, log::kDebug);
  }
  ~Lines() { log::SetLogLevel(log::kInfo); }
  static std::string All() {
    std::string out;
    const log::Saved h = log::GetHistory();
    for (const auto* list : {&h.Debugs, &h.Errors})
      if (*list)
        for (const log::Msg& m : **list)
          if (!m.Msg.empty()) out += m.Msg + "\n";
    return out;
  }
};

struct Case {
  std::string name;
  std::string uid;
  std::vector<ds::AccessRight> bobPerms;  // bob's explicit rows in acme
  dbl::Object object;
  PermLevel level;
  ds::RequestAction action;
  int status;
  std::string text;  // of the denial
  int64_t statements;
  std::string line = {};  // a debug line expected among those written
};

class ValidatePermsTest : public testing::TenancyTest {};

using Action = ds::RequestAction;
using enum PermLevel;

TEST_F(ValidatePermsTest, CasesGiveStatusTextAndStatements) {
  const auto agentTypes = TypesIn<ds::Agent>();
  const std::string denied = "for account (7)bob on org (3)acme";
  const std::vector<Case> cases = {
      // A system administrator outside impersonation reads nothing.
      {"admin without object", "s-root", {}, {}, kRead, Action::None, 200, "", 0},
      {"admin on a tag", "s-root", {}, TagOf(30), kWrite, Action::None, 200, "", 0},
      {"admin token bound to a deleted role", "s-root-token-gone", {}, TagOf(30), kWrite, Action::None, 200, "", 0},
      {"no object",
       "s-bob",
       Rights({"tag"}),
       {},
       kRead,
       Action::None,
       403,
       "access denied",
       0,
       "perm: no object to validate for permissions, DENIED."},
      {"value of an unnamed type", "s-bob", {}, ds::Map<std::string, std::string>{}, kWrite, Action::None, 200, "", 0},
      {"body opting out", "s-bob", {}, OptedOutBody{}, kWrite, Action::None, 200, "", 0},
      // The object's own type.
      {"no right on tag", "s-bob", Rights({"agent"}), TagOf(30), kRead, Action::None, 403,
       "access denied to tag " + denied, 1, "perm check: tag bob acme DENIED"},
      {"null reference is an object", "s-bob", Rights({"agent"}), ds::Ptr<ds::Tag>{}, kRead, Action::None, 403,
       "access denied to tag " + denied, 1},
      {"right without read and write, relation denies", "s-bob", Rights({}, {}, {"tag"}), TagOf(30), kRead,
       Action::None, 403, "access denied to type tag " + denied, 1, "perm check: tag Read bob acme DENIED"},
      {"right without read and write, denied at the end", "s-bob", Rights(TypesIn<ds::Ownership>(), {}, {"ownership"}),
       ds::Ownership{}, kRead, Action::None, 403, "access denied to ownership " + denied, 1,
       "perm check: ownership Read bob acme DENIED"},
      // Related types and ids.
      {"empty nested certificate needs a right", "s-bob", Rights(Without(agentTypes, "certificatetls")), AgentOf(10, 0),
       kRead, Action::None, 403, "access denied to type certificatetls " + denied, 2},
      {"agent of another org, token not shared", "s-bob", Rights(agentTypes), AgentOf(12, 41), kRead, Action::None, 403,
       "access denied to type agent with id 12 " + denied, 3, "perm check: agent Read bob acme with ID: 12 DENIED"},
      {"agent of another org, token shared, read", "s-bob", Rights(agentTypes), AgentOf(12, 40), kRead, Action::None,
       200, "", 2, "perm check: agent Read bob acme GRANTED"},
      {"shared agent, write with tag assignment", "s-bob", Rights(agentTypes, {"agent"}), AgentOf(12, 40), kWrite,
       Action::Tag, 200, "", 2, "perm check: agent bob acme GRANTED"},
      {"shared agent, write without action", "s-bob", Rights(agentTypes, {"agent"}), AgentOf(12, 40), kWrite,
       Action::None, 403, "access denied to type agent with id 12 " + denied, 3},
      {"deploy writes another org's agent", "s-bob", Rights(TypesIn<ds::Deploy>(), {"deploy"}),
       DeployOf({AgentOf(12, 41)}), kWrite, Action::None, 200, "", 1,
       "perm check: agent Write bob acme GRANTED (FOR DEPLOY)"},
      {"deploy read accepts another org's agent", "s-bob", Rights(TypesIn<ds::Deploy>()), DeployOf({AgentOf(12, 41)}),
       kRead, Action::None, 200, "", 2},
      {"account names a system role", "s-bob", Rights(TypesIn<ds::Account>(), {"account"}), AccountWithRole(7, 22),
       kWrite, Action::None, 200, "", 3, "perm check: account Write bob acme with ID: 7 GRANTED"},
      {"account names another org's role", "s-bob", Rights(TypesIn<ds::Account>(), {"account"}), AccountWithRole(7, 21),
       kWrite, Action::None, 403, "access denied to type role with id 21 " + denied, 3},
      {"ownership row of another type", "s-bob", Rights(agentTypes, {"agent"}), AgentOf(61, 0), kWrite, Action::None,
       403, "access denied to type agent with id 61 " + denied, 3},
      {"tag ids are not looked up", "s-bob", Rights({"tag"}), TagOf(30), kRead, Action::None, 200, "", 1,
       "perm check: tag Read bob acme GRANTED"},
      {"log entry ids are not looked up", "s-bob", Rights(TypesIn<ds::LogEntry>()), LogEntryOf(900), kRead,
       Action::None, 200, "", 1},
      {"list read as its element type", "s-bob", Rights(agentTypes),
       ds::List<ds::Agent>(std::vector{AgentOf(10, 0), AgentOf(12, 41)}), kRead, Action::None, 200, "", 2},
      {"list write checks every element", "s-bob", Rights(agentTypes, {"agent"}),
       ds::List<ds::Agent>(std::vector{AgentOf(10, 0), AgentOf(12, 41)}), kWrite, Action::None, 403,
       "access denied to type agent with id 12 " + denied, 3},
      {"level 0 ends denied", "s-bob", Rights({"tag"}), TagOf(30), kNone, Action::None, 403,
       "access denied to tag " + denied, 1, "perm check: tag Unknown bob acme DENIED"},
      {"level 0 granted by write on an agent", "s-bob", Rights(agentTypes, {"agent"}), AgentOf(10, 0), kNone,
       Action::None, 200, "", 3, "perm check: agent bob acme GRANTED"},
      // Sources of rights.
      {"token bound to a deleted role", "s-bob-token-gone", Rights({"tag"}), TagOf(30), kRead, Action::None, 403,
       "access denied: the role this token is bound to no longer exists", 0},
      {"bound role wins over impersonation", "s-bob-token-role", {}, TagOf(30), kRead, Action::None, 200, "", 0},
      {"login bound to a deleted role uses perms", "s-bob-bound-login", Rights({"tag"}), TagOf(30), kRead, Action::None,
       200, "", 1},
      {"impersonating admin, agent of another org",
       "s-root-imp",
       {},
       AgentOf(12, 41),
       kWrite,
       Action::None,
       403,
       "access denied to type agent with id 12 for account (1)root on org (3)acme",
       2},
      {"impersonating admin, agent of its org", "s-root-imp", {}, AgentOf(10, 0), kWrite, Action::None, 200, "", 2},
      {"impersonating account that is no admin",
       "s-dave-imp",
       {},
       TagOf(30),
       kRead,
       Action::None,
       403,
       "access denied",
       0},
      {"account role replaces perms rows",
       "s-carol",
       {},
       AgentOf(10, 0),
       kRead,
       Action::None,
       403,
       "access denied to agent for account (8)carol on org (3)acme",
       0},
      {"account role grants", "s-carol", {}, TagOf(30), kRead, Action::None, 200, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBobPerms(c.bobPerms);
    const ds::Session session = Session(c.uid);
    ds::Request req;
    req.TraceID = "trace-1";
    req.Action = static_cast<int64_t>(c.action);
    Lines lines;
    counter().Reset();
    const CallStatus r = ValidatePerms(db(), req, session, PermObject(c.object), c.level);
    EXPECT_EQ(counter().Count(), c.statements);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err ? r.err.text() : "", c.text);
    if (!c.line.empty()) {
      EXPECT_NE(Lines::All().find("trace-1 " + c.line), std::string::npos) << Lines::All();
    }
  }
}

TEST_F(ValidatePermsTest, DebugLinesOnlyAtDebugLevel) {
  SetBobPerms(Rights({"agent"}));
  const ds::Session bob = Session("s-bob");
  ds::Request req;
  req.TraceID = "quiet-1";
  log::SetHistoryBuffer(64, 2000, log::kDebug);
  log::SetLogLevel(log::kInfo);
  EXPECT_EQ(ValidatePerms(db(), req, bob, PermObject(TagOf(30)), kRead).status, 403);
  EXPECT_EQ(Lines::All().find("quiet-1"), std::string::npos);
}

// Reads made to fail inside a transaction: the denial never carries the
// database's text.
TEST_F(ValidatePermsTest, FailingReadsDeny) {
  struct Failure {
    std::string name;
    std::string rename;  // the table that goes missing
    std::vector<ds::AccessRight> bobPerms;
    dbl::Object object;
    PermLevel level;
    std::string text;
    std::string errorLine;  // "" when none is written
  };
  const std::string acct = "for account (7)bob on org (3)acme";
  const std::vector<Failure> failures = {
      {"perms", "perms", {}, TagOf(30), kRead, "Failed to retrieve permissions for account bob(7) on org acme(3)", ""},
      {"shared tokens", "shared_tokens", Rights(TypesIn<ds::Agent>()), AgentOf(12, 40), kRead,
       "failed to verify shared tokens, access denied to agent " + acct, "failed to get shared tokens for org ID 3 "},
      {"roles", "roles_access_rights", Rights(TypesIn<ds::Account>(), {"account"}), AccountWithRole(7, 22), kWrite,
       "failed to verify roles, access denied to account for account bob(7) on org acme(3)",
       "failed to get roles for org ID 3 "},
      {"ownerships", "ownerships", Rights(TypesIn<ds::Agent>(), {"agent"}), AgentOf(12, 41), kWrite,
       "failed to get ownerships, access denied to type agent " + acct, ""},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    SetBobPerms(f.bobPerms);
    const ds::Session bob = Session("s-bob");
    ds::Request req;
    req.TraceID = "trace-f";
    // An empty cache is read through and stays as it was on failure.
    req.Perms = std::vector<ds::Perm>{};
    Lines lines;
    CallStatus r;
    const dbl::Outcome o = db().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
      auto renamed = tx.Perms.db->Exec(dbl::Context::Background(),
                                       fmt::format("ALTER TABLE {} RENAME TO {}_gone", f.rename, f.rename));
      if (!renamed.ok()) return {500, {}, renamed.err()};
      r = ValidatePerms(tx, req, bob, PermObject(f.object), f.level);
      return {500, {}, helpers::Error::New("roll back")};
    });
    ASSERT_EQ(o.err.text(), "roll back");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.err ? r.err.text() : "", f.text);
    EXPECT_EQ(r.err.cause(), helpers::Error()) << "no database error is wrapped";
    if (f.rename == "perms") {
      EXPECT_EQ(req.Perms, ds::List<ds::Perm>(std::vector<ds::Perm>{}));
    }
    const std::string all = Lines::All();
    if (f.errorLine.empty()) {
      EXPECT_EQ(all.find("failed to get"), std::string::npos) << all;
    } else {
      // The line names the organisation and then the database's error.
      EXPECT_NE(all.find(f.errorLine + "ERROR"), std::string::npos) << all;
    }
  }
}

// Each rule of a related id alone, on made-up facts.
TEST(RelationRulesTest, EachRuleDecidesItsCase) {
  const std::set<int64_t> roles = {22};
  const std::set<std::pair<std::string, int64_t>> owned = {{"agent", 10}};
  struct RuleCase {
    std::string rule;
    RelationFacts facts;
    std::string T;
    int64_t id;
    RuleVerdict want;
  };
  auto facts = [&](PermLevel level, Action action, std::string_view t, bool R, bool W, bool token) {
    RelationFacts f;
    f.level = level;
    f.action = action;
    f.t = t;
    f.R = R;
    f.W = W;
    f.tokenPassed = token;
    f.roleIDs = &roles;
    f.owned = &owned;
    return f;
  };
  const std::vector<RuleCase> cases = {
      {"deploy targets", facts(kWrite, Action::None, "deploy", false, true, false), "router", 4, RuleVerdict::kGrant},
      {"deploy targets", facts(kRead, Action::None, "deploy", true, false, true), "agent", 4, RuleVerdict::kPass},
      {"deploy targets", facts(kWrite, Action::None, "deploy", false, true, true), "domain", 4, RuleVerdict::kPass},
      {"assignments on shared components", facts(kWrite, Action::Certificate, "agent", false, true, true), "tag", 4,
       RuleVerdict::kGrant},
      {"assignments on shared components", facts(kWrite, Action::Certificate, "agent", false, true, false), "tag", 4,
       RuleVerdict::kPass},
      {"assignments on shared components", facts(kWrite, Action::Intermediate, "agent", false, true, true), "tag", 4,
       RuleVerdict::kPass},
      {"certificate placement", facts(kWrite, Action::None, "certificatetls", false, true, true), "domain", 4,
       RuleVerdict::kGrant},
      {"certificate placement", facts(kWrite, Action::None, "certificatetls", false, true, true), "tag", 4,
       RuleVerdict::kPass},
      {"certificate placement", facts(kRead, Action::None, "certificatetls", true, false, true), "agent", 4,
       RuleVerdict::kPass},
      {"reading shared components", facts(kRead, Action::None, "deploy", true, false, true), "router", 4,
       RuleVerdict::kGrant},
      {"reading shared components", facts(kRead, Action::None, "router", true, false, true), "file", 4,
       RuleVerdict::kGrant},
      {"reading shared components", facts(kRead, Action::None, "router", true, false, false), "file", 4,
       RuleVerdict::kPass},
      {"shared token to organisation", facts(kWrite, Action::None, "sharedtoken", false, true, false), "org", 4,
       RuleVerdict::kGrant},
      {"shared token to organisation", facts(kRead, Action::None, "sharedtoken", true, false, false), "org", 4,
       RuleVerdict::kPass},
      {"always visible types", facts(kWrite, Action::None, "qtxgroup", false, true, false), "config", 4,
       RuleVerdict::kGrant},
      {"always visible types", facts(kWrite, Action::None, "qtxgroup", false, true, false), "domain", 4,
       RuleVerdict::kPass},
      {"roles", facts(kWrite, Action::None, "org", false, true, false), "role", 22, RuleVerdict::kGrant},
      {"roles", facts(kWrite, Action::None, "org", true, false, false), "role", 22, RuleVerdict::kPass},
      {"roles", facts(kRead, Action::None, "role", true, false, false), "role", 22, RuleVerdict::kGrant},
      {"roles", facts(kWrite, Action::None, "account", false, true, false), "role", 21, RuleVerdict::kPass},
      {"ownership", facts(kWrite, Action::None, "agent", false, true, false), "agent", 10, RuleVerdict::kGrant},
      {"ownership", facts(kWrite, Action::None, "agent", false, true, false), "router", 10, RuleVerdict::kDeny},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.rule + " " + std::string(c.facts.t) + " -> " + c.T);
    const RelationRule* rule = nullptr;
    for (const RelationRule& r : relationRules())
      if (r.name == c.rule) rule = &r;
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->decide(c.facts, c.T, c.id), c.want);
  }
  ASSERT_FALSE(relationRules().empty());
  EXPECT_EQ(relationRules().back().name, "ownership");
}

}  // namespace
}  // namespace tulmar::tulmar
