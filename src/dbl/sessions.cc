#include "dbl/sessions.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/filters.h"
#include "dbl/query.h"
#include "dbl/rows.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

// A role's rights, ordered by resource type; '{}' when it has none.
constexpr std::string_view kRights =
    "COALESCE((SELECT ARRAY_AGG(ROW(roles_access_rights.resource_type, roles_access_rights.read, "
    "roles_access_rights.write) ORDER BY roles_access_rights.resource_type) FROM roles_access_rights "
    "WHERE roles_access_rights.role_id = roles.id), '{}')";

// Placeholders: session columns, account columns, role columns, org
// columns, role columns; the rights aggregate is put in beside each role.
constexpr std::string_view kSelect =
    "SELECT {0}, "
    "COALESCE((SELECT ROW({1}, "
    "COALESCE((SELECT ROW({2}, {5}) FROM roles "
    "JOIN org_accounts ON sessions.account_id=org_accounts.account_id AND sessions.org_id=org_accounts.org_id "
    "WHERE org_accounts.role_id = roles.id), ROW())"
    ") FROM accounts WHERE accounts.id = sessions.account_id), ROW()) AS account, "
    "COALESCE((SELECT ROW({3}) FROM orgs WHERE orgs.id = sessions.org_id), ROW()) AS org, "
    "COALESCE((SELECT ROW({4}, {5}) FROM roles "
    "JOIN session_roles ON session_roles.session_id=sessions.id AND session_roles.role_id = roles.id "
    "WHERE roles.id = session_roles.role_id), ROW()) AS role, "
    "EXISTS(SELECT 1 FROM session_roles WHERE session_roles.session_id = sessions.id) AS role_bound "
    "FROM sessions";

// The registered sessions columns, each named in `blank` read as an empty
// text under its own name.
std::vector<std::string> sessionsCols(const std::vector<std::string>& blank) {
  std::map<std::string, std::string> replacements;
  for (const std::string& c : blank) replacements.emplace(c, fmt::format("'' AS {}", c));
  return excludeColumns("sessions", replacements);
}

// The session select; orgID 0 reads every organisation. `blankSession` and
// `blankAccount` name the secret columns to read blank.
std::pair<std::string, Args> buildQuery(const std::vector<std::string>& blankSession,
                                        const std::vector<std::string>& blankAccount, int64_t orgID, bool withCount,
                                        Query q) {
  std::vector<std::string> cols = sessionsCols(blankSession);
  if (withCount) cols.emplace_back("COUNT(*) OVER() AS count");
  const std::vector<std::string> roleCols = getCols("roles");
  const std::string base =
      fmt::format(fmt::runtime(kSelect), fmt::join(cols, ","), fmt::join(accountsCols(blankAccount, false), ","),
                  fmt::join(roleCols, ","), fmt::join(orgsCols({}, false), ","), fmt::join(roleCols, ","), kRights);
  if (q.ShouldJoin("accounts")) q.Join("LEFT JOIN accounts ON accounts.id = sessions.account_id");
  if (q.ShouldJoin("orgs")) q.Join("LEFT JOIN orgs ON orgs.id = sessions.org_id");
  if (orgID != 0) q.Where("sessions.org_id = ?", orgID);
  return q.ToSQL(base);
}

}  // namespace

Res<ds::Session> sessions::GetByUIDInsecure(std::string_view uid) const {
  // Pending provider logins have an empty uid; they are never found by it.
  if (uid.empty()) return Res<ds::Session>(ds::Session{}, ErrNoRows);
  Query q = NewQuery();
  q.Where("sessions.uid = ?", std::string(uid));
  q.Limit(1);
  auto [sql, args] = buildQuery({}, {}, 0, false, std::move(q));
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

}  // namespace tulmar::dbl
