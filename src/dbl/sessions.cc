/*
 * Reads and writes login sessions together with the role bound to each. Full reads go through
 * sessionsQuery, which builds one select from a read form, an organisation filter and a Query; the
 * two grant reads use their own smaller statements. Upsert writes the session row first, then its
 * ownership when inserting, then its role binding, and finally reads the row back. The deletes
 * share deleteWhere, which must remove bindings before sessions. Nothing here begins a
 * transaction, so an error part way leaves it to the caller's transaction to undo the earlier
 * statements.
 */
#include "dbl/sessions.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/filters.h"
#include "dbl/locks.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/rows.h"
#include "dbl/sqlquery.h"
#include "dbl/stmtgen.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// What each read form blanks.
struct sessionReadForm {
  std::vector<std::string> session, account;
};
// In each form the first list names sessions columns and the second accounts columns; a column in
// neither list is read as stored.
const sessionReadForm kSessionSecure{{"state_token", "id_p_refresh_token"}, {"password", "salt", "attributes"}};
const sessionReadForm kSessionByID{{}, {"password", "salt", "attributes"}};
const sessionReadForm kSessionForCall{{}, {"password", "salt"}};

// The columns an update rewrites, in their order; never Kind.
const std::vector<std::string> kSessionUpdateFields = {"UID",   "AccountID", "OrgID",     "StateToken",
                                                       "IDPRefreshToken", "Kid", "Expire", "Label",
                                                       "HomeOrgID", "Impersonate"};
// The update list plus Kind, which is therefore written once, at insertion. A column that both
// kinds of write should store has to be named in both lists.
const std::vector<std::string> kSessionInsertFields = {"UID",  "AccountID", "OrgID", "StateToken",
                                                       "IDPRefreshToken", "Kid", "Expire", "Label",
                                                       "Kind", "HomeOrgID", "Impersonate"};

// The registered sessions columns, each named in `blank` read as an empty
// text under its own name.
std::vector<std::string> sessionsCols(const std::vector<std::string>& blank) {
  std::map<std::string, std::string> replacements;
  // For "state_token" the entry is "'' AS state_token": the column keeps its place in the result
  // by name, but the stored text never leaves the database.
  for (const std::string& c : blank) replacements.emplace(c, fmt::format("'' AS {}", c));
  return excludeColumns("sessions", replacements);
}

// The session select; orgID 0 reads every organisation. `blankSession` and
// `blankAccount` name the secret columns to read blank.
std::pair<std::string, Args> sessionsQuery(const std::vector<std::string>& blankSession,
                                        const std::vector<std::string>& blankAccount, int64_t orgID, bool withCount,
                                        Query q) {
  // A role with its rights, beside the account (its role in the
  // organisation) and on its own (the role the session is bound to).
  const std::string role = fmt::format("{}, {}", columnList(getCols("roles")), roleRights());
  // withCount has to match the reader that runs the statement: queryCount gets a select built with
  // true, query and queryRow one built with false.
  subRowSelect select("sessions", sessionsCols(blankSession), withCount);
  // The join conditions name the outer sessions row, so the role is looked up for that session's
  // own account and organisation. The same account can thus show different roles in sessions of
  // different organisations.
  select.Account(blankAccount,
                 subRow(role,
                        "roles JOIN org_accounts ON sessions.account_id=org_accounts.account_id AND "
                        "sessions.org_id=org_accounts.org_id",
                        "org_accounts.role_id = roles.id"));
  select.Org();
  select.Row("role", role,
             "roles JOIN session_roles ON session_roles.session_id=sessions.id AND session_roles.role_id = roles.id",
             "roles.id = session_roles.role_id");
  // Looks at session_roles alone, without joining roles. A binding whose role has been deleted
  // still gives true here, while the role record above finds no row; that difference tells such a
  // session from one that was never bound.
  select.Item("EXISTS(SELECT 1 FROM session_roles WHERE session_roles.session_id = sessions.id) AS role_bound");
  select.JoinAccountAndOrg(q);
  // Added to whatever conditions q already carries, so an organisation narrows a lookup by id:
  // session 12 of organisation 3 is not found when orgID is 4.
  if (orgID != 0) q.Where("sessions.org_id = ?", orgID);
  return q.ToSQL(select.Text());
}

std::pair<std::string, Args> sessionsQuery(const sessionReadForm& form, int64_t orgID, bool withCount, Query q) {
  return sessionsQuery(form.session, form.account, orgID, withCount, std::move(q));
}

// Here organisation 0 is an ordinary value to compare with, unlike the orgID of sessionsQuery,
// where 0 switches the filter off.
Query AccountAndLabel(int64_t orgID, int64_t accountID, std::string_view label) {
  Query q = NewQuery();
  q.Where("sessions.org_id = ?", orgID);
  q.Where("sessions.account_id = ?", accountID);
  q.Where("sessions.label = ?", std::string(label));
  return q;
}

}  // namespace

Res<Page<ds::Session>> sessions::GetByQuerySecure(int64_t orgID, Query q) const {
  auto [sql, args] = sessionsQuery(kSessionSecure, orgID, true, std::move(q));
  return queryCount<ds::Session>(*db, sql, args);
}

Res<ds::List<ds::Session>> sessions::GetAllSecure() const {
  auto [sql, args] = sessionsQuery(kSessionSecure, 0, false, NewQuery());
  return query<ds::Session>(*db, sql, args);
}

// The LEFT JOIN keeps sessions without a binding; they read role_bound false and role_id 0. A
// bound session keeps its role_id even if that role no longer exists, since roles is not
// consulted.
Res<ds::List<ds::SessionGrant>> sessions::GetAllGrants() const {
  // One row a session at most: session_roles is unique by session. Nothing
  // else is joined per row: the accounts' places come once per pair.
  return query<ds::SessionGrant>(
      *db,
      "SELECT sessions.id, sessions.uid, sessions.account_id, sessions.org_id, sessions.kind, sessions.impersonate, "
      "session_roles.session_id IS NOT NULL AS role_bound, COALESCE(session_roles.role_id, 0) AS role_id "
      "FROM sessions LEFT JOIN session_roles ON session_roles.session_id = sessions.id",
      {});
}

Res<ds::List<ds::AccountGrant>> sessions::GetAccountGrants(const std::vector<int64_t>& accountIDs,
                                                          const std::vector<int64_t>& orgIDs) const {
  // Without accounts there are no pairs to look up, so no statement is sent.
  if (accountIDs.empty()) return ds::EmptyList<ds::AccountGrant>();
  // One row a pair: org_accounts is unique by account and organisation.
  return query<ds::AccountGrant>(
      *db,
      "SELECT pairs.account_id, pairs.org_id, accounts.id IS NOT NULL AS account_found, "
      "COALESCE(accounts.account_type, 0) AS account_type, COALESCE(org_accounts.role_id, 0) AS account_role_id, "
      "orgs.id IS NOT NULL AS org_found FROM unnest($1::bigint[], $2::bigint[]) AS pairs(account_id, org_id) "
      "LEFT JOIN accounts ON accounts.id = pairs.account_id "
      "LEFT JOIN org_accounts ON org_accounts.account_id = pairs.account_id AND org_accounts.org_id = pairs.org_id "
      "LEFT JOIN orgs ON orgs.id = pairs.org_id",
      {accountIDs, orgIDs});
}

Res<ds::Session> sessions::GetByIDSecure(int64_t orgID, int64_t id) const {
  auto [sql, args] = sessionsQuery(kSessionSecure, orgID, false, whereOne("sessions.id = ?", id));
  return queryRow<ds::Session>(*db, sql, args);
}

Res<ds::Session> sessions::GetByIDInsecure(int64_t orgID, int64_t id) const {
  auto [sql, args] = sessionsQuery(kSessionByID, orgID, false, whereOne("sessions.id = ?", id));
  return queryRow<ds::Session>(*db, sql, args);
}

Res<ds::List<ds::Session>> sessions::GetByAccountAndLabelSecure(int64_t orgID, int64_t accountID,
                                                                std::string_view label) const {
  // The organisation is already a condition of the Query, so sessionsQuery gets 0 and adds no
  // second one.
  auto [sql, args] = sessionsQuery(kSessionSecure, 0, false, AccountAndLabel(orgID, accountID, label));
  return query<ds::Session>(*db, sql, args);
}

Res<ds::List<ds::Session>> sessions::GetByAccountAndLabelInsecure(int64_t orgID, int64_t accountID,
                                                                  std::string_view label) const {
  auto [sql, args] = sessionsQuery(kSessionByID, 0, false, AccountAndLabel(orgID, accountID, label));
  return query<ds::Session>(*db, sql, args);
}

Res<ds::Session> sessions::GetByStateTokenInsecure(std::string_view token) const {
  // Rows without a provider login in progress have an empty state token.
  if (token.empty()) return Res<ds::Session>(ds::Session{}, ErrNoRows);
  // The token itself is the key, so no organisation narrows the search; the row found tells the
  // caller which one it belongs to.
  auto [sql, args] = sessionsQuery(kSessionForCall, 0, false, whereOne("sessions.state_token = ?", std::string(token)));
  return queryRow<ds::Session>(*db, sql, args);
}

Res<ds::Session> sessions::GetByUIDInsecure(std::string_view uid) const {
  // Pending provider logins have an empty uid; they are never found by it.
  if (uid.empty()) return Res<ds::Session>(ds::Session{}, ErrNoRows);
  auto [sql, args] = sessionsQuery(kSessionForCall, 0, false, whereOne("sessions.uid = ?", std::string(uid)));
  return queryRow<ds::Session>(*db, sql, args);
}

Res<int64_t> sessions::UsedWithKey(int64_t kid) const {
  int64_t n = 0;
  // count(*) yields one row even for an empty table, so an unused key gives 0 and not ErrNoRows.
  if (Error e = db->QueryRow(Context::Background(), "SELECT count(*) FROM sessions WHERE kid = $1", {kid}).Scan(&n))
    return e;
  return n;
}

Res<ds::Session> sessions::Upsert(ds::Session s) const {
  const Context ctx = Context::Background();
  if (s.ID != 0) {
    auto stmt = generateUpdateStmt(s, kSessionUpdateFields);
    if (!stmt.ok()) return stmt.err();
    // The id goes behind the column values, so the size after this append is its placeholder
    // number: with ten values before it, the condition becomes "id = $11".
    stmt->values.emplace_back(s.ID);
    const std::string sql = fmt::format("UPDATE sessions SET {} WHERE id = ${}", fmt::join(stmt->assignments, ", "),
                                        stmt->values.size());
    if (auto r = db->Exec(ctx, sql, stmt->values); !r.ok()) return r.err();
  } else {
    auto stmt = generateInsertStmt(s, 0, kSessionInsertFields);
    if (!stmt.ok()) return stmt.err();
    const std::string columns = fmt::format("{}", fmt::join(stmt->columns, ", "));
    const std::string values = fmt::format("{}", fmt::join(stmt->placeholders, ", "));
    const std::string sql = fmt::format("INSERT INTO sessions ({}) VALUES ({}) RETURNING id", columns, values);
    // Stores the new id in s, which the ownership, the role binding and the re-read below all
    // depend on.
    if (Error e = db->QueryRow(ctx, sql, stmt->values).Scan(&s.ID)) return e;
    if (s.AccountID > 0) {
      if (Error e = createOwnership(resourceType, s.ID, s.AccountID, s.OrgID)) return e;
    }
  }
  if (Error e = syncSessionRole(s.ID, s.Role.ID)) return e;
  // Organisation 0 keeps the re-read from filtering by organisation. The returned session has
  // blank tokens even though s carried them in, so a caller that needs them must keep its own
  // copy.
  return GetByIDSecure(0, s.ID);
}

Error sessions::syncSessionRole(int64_t id, int64_t roleID) const {
  const Context ctx = Context::Background();
  // The old binding goes first because session_roles holds at most one row a session; inserting
  // beside it would break that rule. For role 0 this delete is the whole job.
  if (auto r = db->Exec(ctx, "DELETE FROM session_roles WHERE session_id = $1", {id}); !r.ok()) return r.err();
  if (roleID == 0) return {};
  return db->Exec(ctx, "INSERT INTO session_roles (session_id, role_id) VALUES($1, $2)", {id, roleID}).err();
}

Error sessions::Lock(int64_t id) const {
  // PostgreSQL frees this lock when the transaction ends. Outside an explicit transaction that is
  // the end of this very statement, so it would protect nothing that follows.
  return db->Exec(Context::Background(), "SELECT pg_advisory_xact_lock($1)", {LockSession + id}).err();
}

// `where` is pasted into both statements and must be fixed SQL text, with its values passed in
// args. Both statements get the same args, so the placeholders count from $1 in each.
Error sessions::deleteWhere(std::string_view where, const Args& args) const {
  const Context ctx = Context::Background();
  const std::string bindings =
      fmt::format("DELETE FROM session_roles WHERE session_id IN (SELECT id FROM sessions WHERE {})", where);
  // The bindings are found through their sessions. With the sessions deleted first, the subselect
  // would match nothing and the bindings would stay behind.
  if (auto r = db->Exec(ctx, bindings, args); !r.ok()) return r.err();
  return db->Exec(ctx, fmt::format("DELETE FROM sessions WHERE {}", where), args).err();
}

Error sessions::Delete(const ds::Session& s) const { return deleteWhere("id = $1", {s.ID}); }

Error sessions::DeleteByAccount(int64_t accountID) const { return deleteWhere("account_id = $1", {accountID}); }

Error sessions::DeleteByOrgAccountAndLabel(int64_t orgID, int64_t accountID, std::string_view label) const {
  return deleteWhere("org_id = $1 AND account_id = $2 AND label = $3", {orgID, accountID, label});
}

// NOW() is the start time of the transaction, so inside one transaction both statements compare
// with the same instant. A NULL expire never matches.
Error sessions::DeleteOld() const { return deleteWhere("expire < NOW()", {}); }

TULMAR_DBL_REPOSITORY(sessions);

}  // namespace tulmar::dbl
