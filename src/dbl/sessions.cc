#include "dbl/sessions.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/filters.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/rows.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

// The registered sessions columns, each named in `blank` read as an empty
// text under its own name.
std::vector<std::string> sessionsCols(const std::vector<std::string>& blank) {
  std::map<std::string, std::string> replacements;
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
  subRowSelect select("sessions", sessionsCols(blankSession), withCount);
  select.Account(blankAccount,
                 subRow(role,
                        "roles JOIN org_accounts ON sessions.account_id=org_accounts.account_id AND "
                        "sessions.org_id=org_accounts.org_id",
                        "org_accounts.role_id = roles.id"));
  select.Org();
  select.Row("role", role,
             "roles JOIN session_roles ON session_roles.session_id=sessions.id AND session_roles.role_id = roles.id",
             "roles.id = session_roles.role_id");
  select.Item("EXISTS(SELECT 1 FROM session_roles WHERE session_roles.session_id = sessions.id) AS role_bound");
  select.JoinAccountAndOrg(q);
  if (orgID != 0) q.Where("sessions.org_id = ?", orgID);
  return q.ToSQL(select.Text());
}

}  // namespace

Res<ds::Session> sessions::GetByUIDInsecure(std::string_view uid) const {
  // Pending provider logins have an empty uid; they are never found by it.
  if (uid.empty()) return Res<ds::Session>(ds::Session{}, ErrNoRows);
  Query q = NewQuery();
  q.Where("sessions.uid = ?", std::string(uid));
  q.Limit(1);
  auto [sql, args] = sessionsQuery({}, {}, 0, false, std::move(q));
  return queryRow<ds::Session>(*db, sql, args);
}

helpers::Error sessions::DeleteOld() const {
  const Context ctx = Context::Background();
  if (auto r =
          db->Exec(ctx, "DELETE FROM session_roles WHERE session_id IN (SELECT id FROM sessions WHERE expire < NOW())");
      !r.ok())
    return r.err();
  return db->Exec(ctx, "DELETE FROM sessions WHERE expire < NOW()").err();
}

TULMAR_DBL_REPOSITORY(sessions);

}  // namespace tulmar::dbl
