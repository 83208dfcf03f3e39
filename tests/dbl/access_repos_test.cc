// The reads the permission check rests on: sessions by uid with their
// nested account, organisation and roles; ownership questions; the shared
// tokens an organisation is attached to; roles with the system roles; and
// explicit permission rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/ownerships.h"
#include "dbl/perms_repo.h"
#include "dbl/roles.h"
#include "dbl/sessions.h"
#include "dbl/shared_tokens.h"
#include "dbl/sqlquery.h"
#include "dbl_test_util.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

// Counts the pool's "Query" log messages, which lets a test tell a call that found nothing from a
// call that sent no statement at all.
class Counter final : public TraceLogger {
 public:
  void Log(const Context&, TraceLevel, std::string_view msg, const TraceData&) override {
    if (msg == "Query") n.fetch_add(1);
  }
  std::atomic<int64_t> n{0};
};

// Several rows exist to be missed. Session 102 is bound to role 99 and agent 9 is owned by account
// 99, neither of which is stored. Id 6 is both an agent of globex and a router of acme, so a
// lookup that ignores the type finds the wrong row. Role 22 has org_id 0, which marks a system
// role.
constexpr std::string_view kRows = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme'), (5, 'globex');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (7, 'bob', 2, 'hash-of-bob', 'salt-of-bob', '{"team":"ops"}'), (8, 'carol', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 7, 20), (3, 8, 0);
INSERT INTO roles (id, name, org_id) VALUES (20, 'acme-viewer', 3), (21, 'globex-ops', 5),
  (22, 'system-viewer', 0), (24, 'empty', 3);
INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES
  (20, 'tag', true, false), (20, 'domain', true, true), (22, 'agent', true, false);
INSERT INTO private_tokens (id, name, token) VALUES (40, 'globex-shared', 'pt-secret-40');
INSERT INTO shared_tokens (id, name, token, private_token_id, owner_org_id) VALUES (50, 'to-acme', 'st-50', 40, 5);
INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (50, 3);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('role', 20, 7, 3), ('role', 21, 7, 5), ('role', 22, 7, 0), ('role', 24, 7, 3),
  ('agent', 5, 7, 3), ('agent', 6, 7, 5), ('router', 6, 7, 3), ('agent', 9, 99, 3);
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES
  ('agent', 7, 3, true, false), ('tag', 7, 3, true, true), ('agent', 7, 5, true, true), ('agent', 8, 3, true, true);
INSERT INTO sessions (id, uid, account_id, org_id, kind, state_token, id_p_refresh_token, expire) VALUES
  (101, 's-bob', 7, 3, 2, 'state-101', 'refresh-101', NOW()),
  (102, 's-gone', 8, 3, 2, '', '', NOW()),
  (103, 's-empty-role', 8, 3, 1, '', '', NOW()),
  (104, '', 0, 3, 1, 'pending', '', NOW());
INSERT INTO session_roles (session_id, role_id) VALUES (101, 20), (102, 99), (103, 24);
)sql";

class AccessReposTest : public testsupport::SchemaDatabaseTest {
 protected:
  // Runs once for the suite. If the rows can't be stored it returns with db_ still null, and SetUp
  // then fails each test with a clear message instead of letting it dereference a null pointer.
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    if (!testsupport::QueryValue(Conninfo(), std::string(kRows)).ok()) return;
    db_ = std::make_unique<DBL>();
    (void)db_->InitFromDB(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 2, &counter_)), "test", false);
  }
  // Lets go of db_ and its pool before the base class tears down the database they connect to.
  static void TearDownTestSuite() {
    db_.reset();
    SchemaDatabaseTest::TearDownTestSuite();
  }
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (!db_) GTEST_FAIL() << "fixture rows not stored";
  }

  // Both are shared by the whole suite. The counter keeps running from test to test, so a test
  // sets it to 0 right before the call it measures.
  static inline std::unique_ptr<DBL> db_;
  static inline Counter counter_;
};

// Writes each right as one string: domain with read and write gives "domain+r+w", tag with read
// alone "tag+r". An absent list and an empty one both give an empty vector, so tests that care
// about the difference compare with ds::EmptyList instead.
std::vector<std::string> Rights(const ds::List<ds::AccessRight>& l) {
  std::vector<std::string> out;
  for (const ds::AccessRight& r : l.value_or(std::vector<ds::AccessRight>{}))
    out.push_back(r.ResourceType + (r.Read ? "+r" : "") + (r.Write ? "+w" : ""));
  return out;
}

TEST_F(AccessReposTest, SessionByUIDCarriesItsNestedRecords) {
  auto s = db_->Sessions.GetByUIDInsecure("s-bob");
  ASSERT_TRUE(s.ok()) << s.err().text();
  EXPECT_EQ(s->ID, 101);
  EXPECT_EQ(s->Kind, ds::SessionKind::APIToken);
  EXPECT_EQ(s->StateToken, "state-101");
  EXPECT_EQ(s->IDPRefreshToken, "refresh-101");
  EXPECT_EQ(s->Org.ID, 3);
  EXPECT_EQ(s->Org.Name, "acme");
  EXPECT_EQ(s->Account.Name, "bob");
  EXPECT_EQ(s->Account.AccountType, ds::AccountType::Org);
  // Password and salt never ride along with a call's session.
  EXPECT_EQ(s->Account.Password, "");
  EXPECT_EQ(s->Account.Salt, "");
  EXPECT_EQ(s->Account.Attributes.text, R"({"team":"ops"})");
  // There are two roles in a session. Account.Role comes from the membership in org_accounts, Role
  // from session_roles. For s-bob both are role 20; the other two sessions tell them apart.
  EXPECT_EQ(s->Account.Role.ID, 20);
  // Not sorted before the comparison, so the order counts too: domain comes before tag although
  // tag was inserted first.
  EXPECT_EQ(Rights(s->Account.Role.AccessRights), (std::vector<std::string>{"domain+r+w", "tag+r"}));
  EXPECT_TRUE(s->RoleBound);
  EXPECT_EQ(s->Role.Name, "acme-viewer");
  EXPECT_EQ(Rights(s->Role.AccessRights), (std::vector<std::string>{"domain+r+w", "tag+r"}));

  // Bound to a role that is gone; no role in the organisation.
  auto gone = db_->Sessions.GetByUIDInsecure("s-gone");
  ASSERT_TRUE(gone.ok()) << gone.err().text();
  // RoleBound stays true though role 99 does not exist. Without the flag, a session whose role was
  // deleted would look the same as one that was never bound to a role.
  EXPECT_TRUE(gone->RoleBound);
  EXPECT_EQ(gone->Role, ds::Role{});
  EXPECT_EQ(gone->Account.Role, ds::Role{});
  EXPECT_EQ(gone->Account.Name, "carol");

  // A bound role without rights has an empty, present list.
  auto empty = db_->Sessions.GetByUIDInsecure("s-empty-role");
  ASSERT_TRUE(empty.ok()) << empty.err().text();
  EXPECT_EQ(empty->Role.ID, 24);
  EXPECT_EQ(empty->Role.AccessRights, ds::EmptyList<ds::AccessRight>());

  EXPECT_TRUE(db_->Sessions.GetByUIDInsecure("s-nobody").err().Is(ErrNoRows));
  // The pending login row has an empty uid and is never found by it.
  counter_.n = 0;
  EXPECT_TRUE(db_->Sessions.GetByUIDInsecure("").err().Is(ErrNoRows));
  // Row 104 does have an empty uid and would match a plain comparison. A count of 0 shows that the
  // empty uid is turned away before any statement is sent.
  EXPECT_EQ(counter_.n.load(), 0);
}

TEST_F(AccessReposTest, OwnershipQuestions) {
  // Of the ids asked for, agent 6 and role 21 belong to organisation 5 and role 22 to organisation
  // 0, so two remain. The empty router list must add nothing, although acme owns router 6.
  auto rows = db_->Ownerships.GetAccessForIDs(3, {{"agent", {5, 6}}, {"router", {}}, {"role", {20, 21, 22}}});
  ASSERT_TRUE(rows.ok()) << rows.err().text();
  std::vector<std::string> got;
  for (const ds::Ownership& o : rows->value()) got.push_back(o.ResourceType + std::to_string(o.ResourceID));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"agent5", "role20"}));

  counter_.n = 0;
  auto none = db_->Ownerships.GetAccessForIDs(3, {{"agent", {}}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->value().size(), 0u);
  EXPECT_EQ(counter_.n.load(), 0) << "no condition, no statement";

  // Organisation 0 stands for any organisation. OrgID 5 shows that the type was part of the
  // condition, since router 6 belongs to organisation 3.
  auto any = db_->Ownerships.GetByResourceID(0, 6, "agent");
  ASSERT_TRUE(any.ok()) << any.err().text();
  EXPECT_EQ(any->OrgID, 5);
  EXPECT_EQ(any->Org.Name, "globex");
  EXPECT_EQ(any->Account.Name, "bob");
  EXPECT_EQ(any->Account.Password, "");
  EXPECT_EQ(any->Account.Salt, "");
  EXPECT_EQ(any->Account.Attributes.text, "{}");
  EXPECT_TRUE(db_->Ownerships.GetByResourceID(3, 6, "agent").err().Is(ErrNoRows));
  // The owning account 99 is missing, yet the ownership row must still be found, with an empty
  // account. A join that drops unmatched rows would turn this into ErrNoRows.
  auto orphan = db_->Ownerships.GetByResourceID(3, 9, "agent");
  ASSERT_TRUE(orphan.ok()) << orphan.err().text();
  EXPECT_EQ(orphan->Account, ds::Account{});
}

TEST_F(AccessReposTest, SharedTokensOfAnAttachedOrganisation) {
  auto tokens = db_->SharedTokens.GetByOrgID(3);
  ASSERT_TRUE(tokens.ok()) << tokens.err().text();
  ASSERT_EQ(tokens->value().size(), 1u);
  const ds::SharedToken& t = tokens->value()[0];
  EXPECT_EQ(t.ID, 50);
  EXPECT_EQ(t.PrivateToken.ID, 40);
  EXPECT_EQ(t.PrivateToken.Name, "globex-shared");
  EXPECT_EQ(t.PrivateToken.Token, "") << "the private token's text never leaves";
  EXPECT_EQ(t.OwnerOrg.Name, "globex");
  ASSERT_TRUE(t.SharedOrgs.has_value());
  ASSERT_EQ(t.SharedOrgs->size(), 1u);
  EXPECT_EQ((*t.SharedOrgs)[0].Name, "acme");

  // The owner is not attached to its own token.
  auto owner = db_->SharedTokens.GetByOrgID(5);
  ASSERT_TRUE(owner.ok()) << owner.err().text();
  EXPECT_EQ(owner->value().size(), 0u);
}

TEST_F(AccessReposTest, RolesOfAnOrganisationAndTheSystem) {
  // Expects acme's roles 20 and 24 plus system role 22; globex's role 21 must stay out, and Total
  // has to agree with the list.
  auto page = db_->Roles.GetByQueryIncSystem(3, NewQuery());
  ASSERT_TRUE(page.ok()) << page.err().text();
  std::vector<int64_t> ids;
  for (const ds::Role& r : page->Items.value()) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{20, 22, 24}));
  EXPECT_EQ(page->Total, 3);
  for (const ds::Role& r : page->Items.value()) {
    if (r.ID == 20) {
      EXPECT_EQ(Rights(r.AccessRights), (std::vector<std::string>{"domain+r+w", "tag+r"}));
    }
    if (r.ID == 24) {
      EXPECT_EQ(r.AccessRights, ds::EmptyList<ds::AccessRight>());
    }
  }
  // With organisation 0 the filter falls away: 20, 21, 22 and 24 make 4, globex's role included.
  auto all = db_->Roles.GetByQueryIncSystem(0, NewQuery());
  ASSERT_TRUE(all.ok()) << all.err().text();
  EXPECT_EQ(all->Total, 4);
}

TEST_F(AccessReposTest, PermsOfAnAccountAndBatchInsert) {
  // The organisation comes first, then the account. Bob's agent row in organisation 5 and Carol's
  // in organisation 3 each match one half of the key and must not show up.
  auto rows = db_->Perms.GetForOrgAccount(3, 7);
  ASSERT_TRUE(rows.ok()) << rows.err().text();
  std::vector<std::string> got;
  for (const ds::Perm& p : rows->value()) {
    got.push_back(p.ResourceType);
    EXPECT_EQ(p.Account.Password, "");
    EXPECT_EQ(p.Org.Name, "acme");
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"agent", "tag"}));

  // Account 8 has no rows in organisation 5 among the fixture's, so the read below returns exactly
  // what this batch stored.
  ds::Perm a, b;
  a.ResourceType = "router";
  a.AccountID = 8;
  a.OrgID = 5;
  a.Read = true;
  b.ResourceType = "domain";
  b.AccountID = 8;
  b.OrgID = 5;
  b.Write = true;
  ASSERT_TRUE(db_->Perms.InsertBatch({a, b}).ok());
  auto stored = db_->Perms.GetForOrgAccount(5, 8);
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  ASSERT_EQ(stored->value().size(), 2u);
  for (const ds::Perm& p : stored->value()) {
    EXPECT_TRUE(p.CreatedAt.has_value());
    // One row has read alone and the other write alone, so swapped columns or values that slip
    // from one row to the next fail here.
    EXPECT_EQ(p.Read, p.ResourceType == "router");
    EXPECT_EQ(p.Write, p.ResourceType == "domain");
  }
  // Unlike GetAccessForIDs with nothing to ask, an empty batch does reach the server: the error is
  // a PgError. Callers must expect a failure here, not a silent success.
  EXPECT_TRUE(db_->Perms.InsertBatch({}).As<PgError>() != nullptr) << "no rows: the server refuses";
}

}  // namespace
}  // namespace tulmar::dbl
