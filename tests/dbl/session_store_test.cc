// The session store on a clone of the migrated schema: the nested read and
// its forms, the lists, Upsert with its role binding, the key count, the
// deletes, the per-session lock, and what a failing statement leaves behind
// once the caller rolls back.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/filters.h"
#include "dbl/locks.h"
#include "dbl/sessions.h"
#include "dbl/sqlquery.h"
#include "dbl_test_util.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;

// acme (3) and initech (5); alice (12) has role 7 in acme, mallory (13) no
// role; role 8 has no rights. 201 is alice's login in acme, 202 mallory's
// token bound to the deleted role 99, 203 alice in initech, 204 a pending
// provider login, 205 alice's session of organisation 0.
constexpr std::string_view kSessionRows = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme'), (5, 'initech');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (12, 'alice', 2, 'hash-of-alice', 'salt-of-alice', '{"desk":"4b"}'),
  (13, 'mallory', 2, 'hash-of-mallory', 'salt-of-mallory', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 12, 7), (3, 13, 0), (5, 12, 0);
INSERT INTO roles (id, name, org_id) VALUES (7, 'acme-ops', 3), (8, 'acme-empty', 3), (9, 'acme-audit', 3);
INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES
  (7, 'tag', true, true), (7, 'agent', true, false), (9, 'logentry', true, false);
INSERT INTO sessions (id, uid, account_id, org_id, label, kind, kid, state_token, id_p_refresh_token, expire) VALUES
  (201, 's-alice', 12, 3, 'web', 1, 4, 'st-201', 'rt-201', NOW() + interval '1 day'),
  (202, 's-mallory', 13, 3, 'cli', 2, 4, '', '', NOW() + interval '1 day'),
  (203, 's-alice-5', 12, 5, 'web', 1, 6, '', 'rt-203', NOW() + interval '1 day'),
  (204, '', 0, 3, '', 1, 0, 'st-pending', '', NOW() + interval '1 day'),
  (205, 's-alice-0', 12, 0, 'web', 1, 6, '', '', NOW() + interval '1 day');
INSERT INTO session_roles (session_id, role_id) VALUES (202, 99);
SELECT setval('sessions_id_seq', 1000);
)sql";

// The rows are seeded once and shared by the suite, so a test that writes must undo it: most wrap
// the writes in RolledBack, and the lock test, which has to commit, puts the label back by hand.
// The fixture's setval starts new session ids at 1001, clear of 201 to 205.
class SessionStoreTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded(kSessionRows, 3); }
  // Runs on the caller's transaction, so it sees bindings not yet committed. string_agg over no
  // rows gives NULL, which COALESCE turns into an empty string; row 202 reads as "202:99". There
  // is no ORDER BY, so the text is only predictable with at most one binding.
  static std::string Bindings(DBL& tx, int64_t id) {
    return TxSQL(tx, fmt::format("SELECT COALESCE(string_agg(session_id || ':' || role_id, ','), '') "
                                 "FROM session_roles WHERE session_id = {}",
                                 id));
  }

  // Leaves ID unset, which makes Upsert insert; a test that wants the update path sets ID
  // afterwards. A roleID of 0 asks for no binding. The two tokens are non-empty so that a blank
  // one in a result shows it was withheld.
  static ds::Session NewSession(std::string uid, int64_t accountID, int64_t orgID, int64_t roleID = 0) {
    ds::Session s;
    s.UID = std::move(uid);
    s.AccountID = accountID;
    s.OrgID = orgID;
    s.Label = "web";
    s.StateToken = "st-new";
    s.IDPRefreshToken = "rt-new";
    s.Kid = 4;
    s.Kind = ds::SessionKind::UserLogin;
    s.Expire = helpers::Now().Add(helpers::Duration::kHour);
    s.Role.ID = roleID;
    return s;
  }
};

// Flattens each right to text such as "tag+r+w" or "agent+r" and keeps the order of the record, so
// a comparison also checks the order in which the rights were read.
std::vector<std::string> RightsOf(const ds::Role& r) {
  std::vector<std::string> out;
  for (const ds::AccessRight& a : r.AccessRights.value_or(std::vector<ds::AccessRight>{}))
    out.push_back(a.ResourceType + (a.Read ? "+r" : "") + (a.Write ? "+w" : ""));
  return out;
}

// Sorted, so callers compare membership and not row order. A missing list reads as an empty one,
// so a test that cares about the difference has to check has_value itself.
std::vector<int64_t> IDs(const ds::List<ds::Session>& l) {
  std::vector<int64_t> out;
  for (const ds::Session& s : l.value_or(std::vector<ds::Session>{})) out.push_back(s.ID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SessionStoreTest, NestedRead) {
  // Organisation 0 does not narrow the read: session 201 belongs to organisation 3 and is still
  // found.
  auto alice = db().Sessions.GetByIDSecure(0, 201);
  ASSERT_TRUE(alice.ok()) << alice.err().text();
  EXPECT_EQ(alice->Account.Name, "alice");
  // The account's role depends on the session's organisation: alice's org_accounts row for 3 names
  // role 7, while her row for 5 names 0.
  EXPECT_EQ(alice->Account.Role.ID, 7);
  // The fixture inserts tag before agent, so this order comes from the read. The agent right has
  // write false and therefore no "+w".
  EXPECT_EQ(RightsOf(alice->Account.Role), (std::vector<std::string>{"agent+r", "tag+r+w"}));
  EXPECT_EQ(alice->Org.Name, "acme");
  // Session 201 has no session_roles row, so its own role stays default; role 7 shows up only
  // under the account.
  EXPECT_FALSE(alice->RoleBound);
  EXPECT_EQ(alice->Role, ds::Role{});

  // No role in the organisation; bound to a role that is gone.
  auto mallory = db().Sessions.GetByIDSecure(0, 202);
  ASSERT_TRUE(mallory.ok()) << mallory.err().text();
  EXPECT_EQ(mallory->Account.Name, "mallory");
  EXPECT_EQ(mallory->Account.Role.ID, 0);
  EXPECT_TRUE(RightsOf(mallory->Account.Role).empty());
  // RoleBound follows the session_roles row and not the role: (202, 99) exists while roles has no
  // 99. Role alone would look the same as for an unbound session, so code that must tell the two
  // apart needs this flag.
  EXPECT_TRUE(mallory->RoleBound);
  EXPECT_EQ(mallory->Role, ds::Role{});

  // A pending provider login has no account.
  auto pending = db().Sessions.GetByIDInsecure(0, 204);
  ASSERT_TRUE(pending.ok()) << pending.err().text();
  // Account id 0 matches no accounts row, yet the session is still returned, with a default
  // account in its place.
  EXPECT_EQ(pending->Account, ds::Account{});
  EXPECT_EQ(pending->StateToken, "st-pending");
  EXPECT_EQ(pending->Org.ID, 3);

  // Only a row with an account gets an ownership row.
  RolledBack([&](DBL& tx) {
    auto p = tx.Sessions.Upsert(NewSession("", 0, 3));
    ASSERT_TRUE(p.ok()) << p.err().text();
    EXPECT_EQ(p->Account, ds::Account{});
    auto a = tx.Sessions.Upsert(NewSession("s-new", 12, 3));
    ASSERT_TRUE(a.ok()) << a.err().text();
    EXPECT_EQ(TxSQL(tx, fmt::format("SELECT COUNT(*) FROM ownerships WHERE resource_type = 'session' AND "
                                    "resource_id = {}",
                                    p->ID)),
              "0");
    // The aggregate joins whatever ownership rows carry this id, so a second row would show up
    // after a ';'. For id 1002 the expected text is "session,1002,12,3".
    EXPECT_EQ(TxSQL(tx, fmt::format("SELECT string_agg(resource_type || ',' || resource_id || ',' || account_id || "
                                    "',' || org_id, ';') FROM ownerships WHERE resource_id = {}",
                                    a->ID)),
              fmt::format("session,{},12,3", a->ID));
  });
}

// Reads the same row, 201, through six calls and compares which sensitive fields come back. The
// secure forms blank both tokens, the insecure ones fill them, and only the reads by uid and by
// state token carry the account's attributes. Password and salt are blank throughout.
TEST_F(SessionStoreTest, ReadForms) {
  struct Case {
    std::string name;
    std::function<helpers::Res<ds::Session>(DBL& d)> read;
    std::string stateToken, refreshToken, password, salt, attributes;
  };
  const Case cases[] = {
      {"by id, secure", [](DBL& d) { return d.Sessions.GetByIDSecure(3, 201); }, "", "", "", "", "{}"},
      {"by id, insecure", [](DBL& d) { return d.Sessions.GetByIDInsecure(3, 201); }, "st-201", "rt-201", "", "",
       "{}"},
      {"by account and label, insecure",
       [](DBL& d) -> helpers::Res<ds::Session> {
         // This call returns a list, so the lambda reduces it to one session and reports any other
         // count as an error, which also keeps the [0] below in range. Alice has three "web"
         // sessions, but only 201 is in organisation 3.
         auto l = d.Sessions.GetByAccountAndLabelInsecure(3, 12, "web");
         if (!l.ok()) return l.err();
         if (l->value().size() != 1) return Error::New(fmt::format("{} rows", l->value().size()));
         return l->value()[0];
       },
       "st-201", "rt-201", "", "", "{}"},
      {"by account and label, secure",
       [](DBL& d) -> helpers::Res<ds::Session> {
         auto l = d.Sessions.GetByAccountAndLabelSecure(3, 12, "web");
         if (!l.ok()) return l.err();
         if (l->value().size() != 1) return Error::New(fmt::format("{} rows", l->value().size()));
         return l->value()[0];
       },
       "", "", "", "", "{}"},
      {"by uid", [](DBL& d) { return d.Sessions.GetByUIDInsecure("s-alice"); }, "st-201", "rt-201", "", "",
       R"({"desk":"4b"})"},
      {"by state token", [](DBL& d) { return d.Sessions.GetByStateTokenInsecure("st-201"); }, "st-201", "rt-201",
       "", "", R"({"desk":"4b"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.read(db());
    ASSERT_TRUE(s.ok()) << s.err().text();
    EXPECT_EQ(s->ID, 201);
    EXPECT_EQ(s->StateToken, c.stateToken);
    EXPECT_EQ(s->IDPRefreshToken, c.refreshToken);
    EXPECT_EQ(s->Account.Password, c.password);
    EXPECT_EQ(s->Account.Salt, c.salt);
    EXPECT_EQ(s->Account.Attributes.text, c.attributes);
    EXPECT_EQ(s->Account.Name, "alice");
  }

  // What Upsert returns is the secure form.
  RolledBack([&](DBL& tx) {
    auto s = tx.Sessions.Upsert(NewSession("s-upserted", 12, 3));
    ASSERT_TRUE(s.ok()) << s.err().text();
    EXPECT_EQ(s->UID, "s-upserted");
    EXPECT_EQ(s->StateToken, "");
    EXPECT_EQ(s->IDPRefreshToken, "");
    EXPECT_EQ(s->Account.Password, "");
    EXPECT_EQ(s->Account.Attributes.text, "{}");
    // The second read, in the same transaction, shows that the blanks are only in the returned
    // copy: the stored row holds both tokens.
    auto stored = tx.Sessions.GetByIDInsecure(0, s->ID);
    ASSERT_TRUE(stored.ok()) << stored.err().text();
    EXPECT_EQ(stored->StateToken, "st-new");
    EXPECT_EQ(stored->IDPRefreshToken, "rt-new");
  });
}

// Whether the key is refused up front or simply finds no row, the caller gets the same ErrNoRows;
// only the statement count tells the two apart.
TEST_F(SessionStoreTest, KeysThatMatchNothing) {
  struct Case {
    std::string name;
    std::function<helpers::Res<ds::Session>()> read;
    // 0 means the call answered without asking the database, 1 that the query ran and matched
    // nothing.
    int statements;
  };
  // Row 204 has an empty uid and many rows an empty state token.
  const Case cases[] = {
      {"empty uid", [] { return db().Sessions.GetByUIDInsecure(""); }, 0},
      {"empty state token", [] { return db().Sessions.GetByStateTokenInsecure(""); }, 0},
      {"unknown uid", [] { return db().Sessions.GetByUIDInsecure("s-nobody"); }, 1},
      {"unknown state token", [] { return db().Sessions.GetByStateTokenInsecure("st-nobody"); }, 1},
      {"id of another organisation", [] { return db().Sessions.GetByIDSecure(5, 201); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so the count below belongs to this one read.
    counter().statements = 0;
    auto s = c.read();
    EXPECT_TRUE(s.err().Is(ErrNoRows)) << s.err().text();
    EXPECT_EQ(counter().statements.load(), c.statements);
  }
}

TEST_F(SessionStoreTest, UpsertBindsOneRoleAndKeepsTheKind) {
  RolledBack([&](DBL& tx) {
    auto s = tx.Sessions.Upsert(NewSession("s-bound", 12, 3, 7));
    ASSERT_TRUE(s.ok()) << s.err().text();
    EXPECT_EQ(Bindings(tx, s->ID), fmt::format("{}:7", s->ID));
    EXPECT_TRUE(s->RoleBound);
    EXPECT_EQ(s->Role.Name, "acme-ops");

    // Copying the returned session keeps its ID, so the following Upsert calls update this row and
    // do not insert another.
    ds::Session again = *s;
    again.Role.ID = 0;
    // An update takes the new label but not the new kind: the row was inserted as UserLogin and
    // still reads so below.
    again.Kind = ds::SessionKind::APIToken;
    again.Label = "relabelled";
    auto unbound = tx.Sessions.Upsert(again);
    ASSERT_TRUE(unbound.ok()) << unbound.err().text();
    EXPECT_EQ(Bindings(tx, s->ID), "");
    EXPECT_FALSE(unbound->RoleBound);
    EXPECT_EQ(unbound->Kind, ds::SessionKind::UserLogin);
    EXPECT_EQ(unbound->Label, "relabelled");

    // Upserting the same role twice must leave a single row. An insert without clearing the old
    // binding would fail or give the id with 9 twice.
    again.Role.ID = 9;
    ASSERT_TRUE(tx.Sessions.Upsert(again).ok());
    ASSERT_TRUE(tx.Sessions.Upsert(again).ok());
    EXPECT_EQ(Bindings(tx, s->ID), fmt::format("{}:9", s->ID));

    // Gone meanwhile: the re-read finds nothing.
    ASSERT_FALSE(tx.Sessions.Delete(*s));
    auto gone = tx.Sessions.Upsert(again);
    EXPECT_TRUE(gone.err().Is(ErrNoRows)) << gone.err().text();
  });
}

// Runs the paged list through request parameters, then the unpaged list and the list by account
// and label.
TEST_F(SessionStoreTest, Lists) {
  struct Case {
    std::string name;
    int64_t orgID;
    QueryParams params;
    // Total is 0 on a page past the end even though five sessions match, so a zero total does not
    // prove that nothing matches.
    int64_t total;
    std::vector<int64_t> ids;
  };
  // The organisation argument and the filters apply together: organisation 3 with orgs.name
  // "initech" gives nothing, although session 203 matches the name.
  const Case cases[] = {
      {"every organisation", 0, {}, 5, {201, 202, 203, 204, 205}},
      {"one organisation", 5, {}, 1, {203}},
      {"a page past the end", 0, {{"take", "2,10"}}, 0, {}},
      {"the account's name", 0, {{"accounts.name", "mallory"}}, 1, {202}},
      {"the organisation's name", 0, {{"orgs.name", "initech"}}, 1, {203}},
      {"the organisation's name within another", 3, {{"orgs.name", "initech"}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Query for each case keeps the filters of one case out of the next.
    Query q = NewQuery();
    QueryParams params = c.params;
    ASSERT_FALSE(q.PopulateFromRequest(params, ds::Session{}));
    auto page = db().Sessions.GetByQuerySecure(c.orgID, q);
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(page->Total, c.total);
    // Checked apart from the ids because IDs treats a missing list as empty and would hide the
    // difference on the empty pages.
    ASSERT_TRUE(page->Items.has_value());
    EXPECT_EQ(IDs(page->Items), c.ids);
    // Rows 201 and 204 do have a stored state token, so a list that failed to blank it would be
    // caught here.
    for (const ds::Session& s : *page->Items) EXPECT_EQ(s.StateToken, "");
  }

  // The secret columns are neither filters nor sort keys.
  for (const QueryParams& bad : std::vector<QueryParams>{{{"state_token", "st-201"}},
                                                         {{"id_p_refresh_token", "rt-201"}},
                                                         {{"sort", "state_token"}},
                                                         {{"sort", "id_p_refresh_token:desc"}}}) {
    Query q = NewQuery();
    QueryParams params = bad;
    // Refused while the request is parsed, before a query is run. Filtering or sorting on a
    // blanked column would still tell something of its value through which rows come back and in
    // what order.
    EXPECT_EQ(q.PopulateFromRequest(params, ds::Session{}).text(), "invalid filter specified");
  }

  auto all = db().Sessions.GetAllSecure();
  ASSERT_TRUE(all.ok()) << all.err().text();
  EXPECT_EQ(IDs(*all), (std::vector<int64_t>{201, 202, 203, 204, 205}));

  // Organisation 0 is a value of its own here, not "any".
  auto zero = db().Sessions.GetByAccountAndLabelSecure(0, 12, "web");
  ASSERT_TRUE(zero.ok()) << zero.err().text();
  EXPECT_EQ(IDs(*zero), (std::vector<int64_t>{205}));
  // The only "cli" session in organisation 3 is mallory's, so the account must match too. An empty
  // result is a success here, unlike the single reads, which return ErrNoRows.
  auto none = db().Sessions.GetByAccountAndLabelSecure(3, 12, "cli");
  ASSERT_TRUE(none.ok()) << none.err().text();
  EXPECT_EQ(IDs(*none), std::vector<int64_t>{});
}

TEST_F(SessionStoreTest, KeyUseAndExpiry) {
  RolledBack([&](DBL& tx) {
    // Expired rows count until they are deleted. One transaction: NOW() is
    // the same instant for the inserts and the delete.
    TxSQL(tx,
          "INSERT INTO sessions (id, uid, kid, expire) VALUES (301, 's-now', 40, NOW()), "
          "(302, 's-older', 40, NOW() - interval '1 second'); "
          "INSERT INTO session_roles (session_id, role_id) VALUES (301, 7), (302, 7); SELECT 1");
    // Both rows count, although one expires at this instant and the other a second ago. The
    // fixture uses keys 0, 4 and 6, so 40 belongs to these two alone.
    EXPECT_EQ(tx.Sessions.UsedWithKey(40).value(), 2);
    EXPECT_EQ(tx.Sessions.UsedWithKey(41).value(), 0);
    ASSERT_FALSE(tx.Sessions.DeleteOld());
    // The comparison in DeleteOld is strict: 301 expires exactly at NOW() and stays, 302 is one
    // second older and goes.
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(id::text, ',') FROM sessions WHERE kid = 40"), "301");
    // The binding of 302 goes with its session. The id limit keeps the fixture's binding of 202
    // out of the result.
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(session_id::text, ',') FROM session_roles WHERE session_id > 300"),
              "301");
    EXPECT_EQ(tx.Sessions.UsedWithKey(40).value(), 1);
  });
}

TEST_F(SessionStoreTest, Deletes) {
  struct Case {
    std::string name;
    std::function<Error(DBL& tx)> remove;
    std::string left;  // the fixture's sessions that stay
  };
  // DeleteByAccount(12) reaches across organisations and takes 201, 203 and 205; 204 stays because
  // its account is 0. Deleting an id that does not exist is a success and changes nothing.
  const Case cases[] = {
      {"one session", [](DBL& tx) { return tx.Sessions.Delete(ds::Session{.ID = 202}); }, "201,203,204,205"},
      {"an absent session", [](DBL& tx) { return tx.Sessions.Delete(ds::Session{.ID = 999}); },
       "201,202,203,204,205"},
      {"an account's", [](DBL& tx) { return tx.Sessions.DeleteByAccount(12); }, "202,204"},
      {"organisation, account and label", [](DBL& tx) { return tx.Sessions.DeleteByOrgAccountAndLabel(5, 12, "web"); },
       "201,202,204,205"},
      {"another label", [](DBL& tx) { return tx.Sessions.DeleteByOrgAccountAndLabel(3, 12, "cli"); },
       "201,202,203,204,205"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own rolled-back transaction and so starts from all five sessions.
    RolledBack([&](DBL& tx) {
      ASSERT_FALSE(c.remove(tx));
      EXPECT_EQ(TxSQL(tx, "SELECT string_agg(id::text, ',' ORDER BY id) FROM sessions"), c.left);
      // Looks for bindings whose session is gone. The fixture's only binding is on 202, so the
      // first case is the one that would leave an orphan.
      EXPECT_EQ(TxSQL(tx, "SELECT COUNT(*) FROM session_roles WHERE session_id NOT IN (SELECT id FROM sessions)"),
                "0");
    });
  }
}

// Makes one chosen statement fail in each case, then checks that the call stops there, hands the
// error up unchanged, and that the tables are as before once Run has ended.
TEST_F(SessionStoreTest, FirstFailingStatementEndsTheCall) {
  struct Case {
    std::string name, failing;  // the statement that fails, by its start
    std::function<Error(DBL& tx)> call;
  };
  // With account 12 and role 7 a single insert goes through the sessions, ownerships and
  // session_roles statements, so it serves the first three cases.
  auto insert = [](DBL& tx) { return tx.Sessions.Upsert(NewSession("s-fail", 12, 3, 7)).err(); };
  const Case cases[] = {
      {"insert", "INSERT INTO sessions", insert},
      {"ownership", "INSERT INTO ownerships", insert},
      {"binding", "INSERT INTO session_roles", insert},
      {"update", "UPDATE sessions",
       [](DBL& tx) {
         ds::Session s = NewSession("s-fail", 12, 3, 7);
         s.ID = 201;
         return tx.Sessions.Upsert(s).err();
       }},
      {"unbinding", "DELETE FROM session_roles WHERE session_id = $1",
       [](DBL& tx) {
         ds::Session s = NewSession("s-fail", 12, 3, 7);
         s.ID = 202;
         return tx.Sessions.Upsert(s).err();
       }},
      {"delete's bindings", "DELETE FROM session_roles", [](DBL& tx) { return tx.Sessions.DeleteByAccount(13); }},
      {"delete's rows", "DELETE FROM sessions", [](DBL& tx) { return tx.Sessions.DeleteByAccount(13); }},
  };
  // A one-line fingerprint of three tables. Joining with NULL gives NULL, so the sessions and
  // bindings must not be empty; the fixture's rows see to that.
  const std::string state =
      "SELECT (SELECT string_agg(id::text || uid || label, ',' ORDER BY id) FROM sessions) || '/' || "
      "(SELECT string_agg(session_id || ':' || role_id, ',') FROM session_roles) || '/' || "
      "(SELECT COUNT(*) FROM ownerships)";
  const std::string before = SQL(state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    // Records the statement before deciding on it, so the failing one is in the list too. An empty
    // Error lets the statement through.
    pool().hook.fail = [&](std::string_view sql) {
      seen.emplace_back(sql);
      return sql.starts_with(c.failing) ? Error::New("injected failure") : Error();
    };
    // The transaction body passes the store's error on in its Outcome, and Run then leaves nothing
    // of the call behind, including statements that had succeeded before the failure.
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome { return {500, nullptr, c.call(tx)}; });
    // The hook refers to seen and c, which end with this iteration, so it has to be cleared before
    // then.
    pool().hook = {};
    EXPECT_EQ(o.err.text(), "injected failure");
    // Nothing after the failing statement was sent.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().starts_with(c.failing)) << seen.back();
    EXPECT_EQ(SQL(state), before);
  }
}

// The first thread locks, writes and holds its transaction open; the second blocks on the same
// lock; the main thread sees the wait in pg_locks and then lets the first finish. Real commits are
// needed, so RolledBack cannot be used.
TEST_F(SessionStoreTest, LockMakesTheSecondWriterWait) {
  // PostgreSQL shows a 64-bit advisory key as two halves, the high one in classid and the low one
  // in objid. The queries below put them together again to compare with this number.
  const std::string key = std::to_string(LockSession + 201);
  std::promise<void> locked, release;
  std::future<void> releaseSignal = release.get_future();
  std::thread first([&] {
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
      Error e = tx.Sessions.Lock(201);
      if (!e) {
        ds::Session s = tx.Sessions.GetByIDInsecure(0, 201).value();
        s.Label = "first";
        e = tx.Sessions.Upsert(s).err();
      }
      // Signalled on failure as well, or the main thread would wait for ever. After a failure the
      // thread also skips the wait for release and ends at once.
      locked.set_value();
      if (!e) releaseSignal.wait();
      return {e ? 500 : 0, nullptr, e};
    });
    EXPECT_FALSE(o.err) << o.err.text();
  });
  // The second thread must not start before the first holds the lock; otherwise it could get in
  // first and read the old label.
  locked.get_future().wait();

  // Atomic because the main thread reads it while the second is still running. The plain string
  // seen is read only after the join.
  std::atomic<bool> secondDone{false};
  std::string seen;
  std::thread second([&] {
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
      // The lock comes before the read. Reading first would return the label from before the first
      // writer's commit.
      if (Error e = tx.Sessions.Lock(201)) return {500, nullptr, e};
      seen = tx.Sessions.GetByIDInsecure(0, 201).value().Label;
      return {};
    });
    EXPECT_FALSE(o.err) << o.err.text();
    secondDone = true;
  });

  // The second waits on the advisory key until the first commits.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls for the ungranted lock rather than sleeping for a fixed time. The deadline ends the loop
  // if the second never has to wait, and the checks below then report it.
  while (SQL("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND "
             "((classid::bigint << 32) | objid::bigint) = " +
             key) != "1" &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(SQL("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
                "((classid::bigint << 32) | objid::bigint) = " +
                key),
            "1");
  // EXPECT and not ASSERT: returning here would destroy threads that are still joinable, which
  // terminates the program.
  EXPECT_FALSE(secondDone.load());
  // Must come before the joins: the first thread waits for this signal, and the second waits for
  // the first.
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(seen, "first");
  // The first writer's label was committed, and other tests look up session 201 by "web".
  SQL("UPDATE sessions SET label = 'web' WHERE id = 201; SELECT 1");
}

}  // namespace
}  // namespace tulmar::dbl
