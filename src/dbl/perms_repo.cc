/*
 * Reads and writes permission rows through two shared pieces: permsQuery, which turns the
 * conditions of a read into a statement with the account and organisation sub-rows, and the INSERT
 * prefix used for single and batch inserts. Upsert writes first and then takes its result from
 * GetByID, so it returns what the database stored.
 */
#include "dbl/perms_repo.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// Both inserts append to this text, so a change to the columns must be matched in the placeholders
// and arguments of InsertBatch and Upsert.
constexpr std::string_view kInsertBatch =
    "INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at) VALUES ";

// The shared select: orgID > 0 reads that organisation's rows only.
std::pair<std::string, Args> permsQuery(int64_t orgID, bool withCount, Query q) {
  subRowSelect select("perms", withCount);
  select.AccountAndOrg().JoinAccountAndOrg(q);
  // Zero and negative ids add no condition and read every organisation.
  if (orgID > 0) q.Where("perms.org_id = ?", orgID);
  return q.ToSQL(select.Text());
}

}  // namespace

Res<Page<ds::Perm>> perms::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = permsQuery(orgID, true, std::move(q));
  return queryCount<ds::Perm>(*db, sql, args);
}

Res<ds::Perm> perms::GetByID(int64_t orgID, int64_t id) const {
  auto [sql, args] = permsQuery(orgID, false, whereOne("perms.id = ?", id));
  return queryRow<ds::Perm>(*db, sql, args);
}

Res<ds::Perm> perms::GetForOrgAccountResource(int64_t orgID, int64_t accountID, std::string_view resourceType) const {
  Query q = NewQuery();
  q.Where("perms.org_id = ?", orgID);
  q.Where("perms.account_id = ?", accountID);
  q.Where("perms.resource_type = ?", std::string(resourceType));
  q.Limit(1);
  // The organisation is already a condition above, so permsQuery gets 0. Unlike in GetByID, an
  // orgID of 0 here matches only rows with org_id 0.
  auto [sql, args] = permsQuery(0, false, std::move(q));
  return queryRow<ds::Perm>(*db, sql, args);
}

Res<ds::List<ds::Perm>> perms::GetForOrgAccount(int64_t orgID, int64_t accountID) const {
  Query q = NewQuery();
  q.Where("perms.org_id = ?", orgID);
  q.Where("perms.account_id = ?", accountID);
  auto [sql, args] = permsQuery(0, false, std::move(q));
  return query<ds::Perm>(*db, sql, args);
}

Res<ds::List<ds::Perm>> perms::GetForOrgsAccounts(const std::vector<int64_t>& orgIDs,
                                                   const std::vector<int64_t>& accountIDs) const {
  // No row can match; ANY of an empty array would say so a round trip later.
  if (orgIDs.empty() || accountIDs.empty()) return ds::EmptyList<ds::Perm>();
  Query q = NewQuery();
  // The two lists are matched independently: organisations 1, 2 and accounts 7, 8 admit all four
  // pairs. A caller that wants certain pairs only must pick them from the result.
  q.Where("perms.org_id = ANY(?)", orgIDs);
  q.Where("perms.account_id = ANY(?)", accountIDs);
  auto [sql, args] = permsQuery(0, false, std::move(q));
  return query<ds::Perm>(*db, sql, args);
}

Error perms::InsertBatch(const std::vector<ds::Perm>& rows) const {
  std::string sql(kInsertBatch);
  Args args;
  args.reserve(rows.size() * 5);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) sql += ',';
    // Each row takes five numbers: the first $1 to $5, the second (i = 1, n = 5) $6 to $10. A
    // statement can carry 65535 arguments, so one call holds at most 13107 rows; a larger list
    // must be split by the caller, which gives up the all-or-nothing insert unless a transaction
    // surrounds it.
    const size_t n = i * 5;
    fmt::format_to(std::back_inserter(sql), "(${}, ${}, ${}, ${}, ${}, NOW(), NOW())", n + 1, n + 2, n + 3, n + 4,
                   n + 5);
    const ds::Perm& p = rows[i];
    // Same order as the columns in kInsertBatch; a swap of Read and Write would be stored without
    // an error.
    args.emplace_back(p.ResourceType);
    args.emplace_back(p.AccountID);
    args.emplace_back(p.OrgID);
    args.emplace_back(p.Read);
    args.emplace_back(p.Write);
  }
  return db->Exec(Context::Background(), sql, args).err();
}

Res<ds::Perm> perms::Upsert(ds::Perm p) const {
  if (p.ID != 0) {
    auto done = component::UpdateColumns(*db, "perms", p, {"ResourceType", "AccountID", "OrgID", "Read", "Write"});
    if (!done.ok()) return done.err();
  } else {
    const std::string sql = std::string(kInsertBatch) + "($1, $2, $3, $4, $5, NOW(), NOW()) RETURNING id";
    if (Error err = db->QueryRow(Context::Background(), sql,
                                 {p.ResourceType, p.AccountID, p.OrgID, p.Read, p.Write})
                        .Scan(&p.ID))
      return err;
  }
  // After an update of an id that does not exist, this read is what reports ErrNoRows.
  return GetByID(0, p.ID);
}

Error perms::Delete(const ds::Perm& p) const {
  return db->Exec(Context::Background(), "DELETE FROM perms WHERE id = $1", {p.ID}).err();
}

TULMAR_DBL_REPOSITORY(perms);

}  // namespace tulmar::dbl
