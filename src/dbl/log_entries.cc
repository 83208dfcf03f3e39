/*
 * Reads of the audit log all go through buildQuery, which completes a caller's Query with joins,
 * the organisation filter and the grouping, and returns the statement with its arguments. Insert
 * writes the row and then reads it back by its new id, so its result has the same shape as any
 * other read. InsertIfNotExists puts the Exists lookup before that.
 */
#include "dbl/log_entries.h"

#include "dbl/accounts_cols.h"
#include "dbl/repository.h"
#include "dbl/rows.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

constexpr std::string_view kInsert =
    "\n\t\t\t\tINSERT INTO log_entries (trace_id, key_type, key_id, msg, account_id, org_id, client_ip, severity, "
    "session_id, created_at)\n\t\t\t\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, NOW())\n\t\t\t\tRETURNING id\n\t\t\t";

}  // namespace

std::pair<std::string, Args> logEntries::buildQuery(int64_t orgID, bool withCount, Query q) const {
  subRowSelect select("log_entries", withCount, subRowSelect::Layout::Indented);
  select.AccountAndOrg();
  // Its own join texts: readers of the statement trace look for them.
  if (q.ShouldJoin("accounts")) q.Join("LEFT JOIN accounts ON log_entries.account_id = accounts.id");
  if (q.ShouldJoin("orgs")) q.Join(" LEFT JOIN orgs ON log_entries.org_id = orgs.id");
  // 0 or a negative orgID adds no condition, so entries of all organisations are read.
  if (orgID > 0) q.Where("log_entries.org_id = ?", orgID);
  // One result row per entry, even when a join in the caller's query matches several rows. The
  // window count is worked out after the grouping and so counts entries, not joined rows.
  q.GroupBy("log_entries.id");
  return q.ToSQL(select.Text());
}

Res<Page<ds::LogEntry>> logEntries::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q));
  return queryCount<ds::LogEntry>(*db, sql, args);
}

Res<ds::LogEntry> logEntries::GetByID(int64_t orgID, int64_t id) const {
  Query q = NewQuery();
  q.Where("log_entries.id = ?", id);
  q.Limit(1);
  auto [sql, args] = buildQuery(orgID, false, std::move(q));
  return queryRow<ds::LogEntry>(*db, sql, args);
}

Res<bool> logEntries::Exists(const ds::LogEntry& e) const {
  Query q = NewQuery();
  q.Where("log_entries.key_type = ?", e.KeyType);
  q.Where("log_entries.key_id = ?", e.KeyID);
  q.Where("log_entries.account_id = ?", e.AccountID);
  // Compared here because buildQuery drops its own organisation filter for 0: an entry with OrgID
  // 0 has to match only rows whose org_id is 0.
  q.Where("log_entries.org_id = ?", e.OrgID);
  q.Where("log_entries.msg = ?", e.Msg);
  q.Limit(1);
  auto [sql, args] = buildQuery(0, false, std::move(q));
  auto found = queryRow<ds::LogEntry>(*db, sql, args);
  if (found.ok()) return true;
  // No row is the answer "no" here, not a failure; other errors go back to the caller.
  if (found.err().Is(ErrNoRows)) return false;
  return Res<bool>(false, found.err());
}

Res<ds::LogEntry> logEntries::Insert(const ds::LogEntry& e) const {
  int64_t id = 0;
  Error err = db->QueryRow(Context::Background(), kInsert,
                           {e.TraceID, e.KeyType, e.KeyID, e.Msg, e.AccountID, e.OrgID, e.ClientIP, e.Severity,
                            e.SessionID})
                  .Scan(&id);
  if (err) return Res<ds::LogEntry>(e, err);
  // Organisation 0 keeps the filter out, so the new row is found whatever its org_id.
  return GetByID(0, id);
}

Res<ds::LogEntry> logEntries::InsertIfNotExists(const ds::LogEntry& e) const {
  auto exists = Exists(e);
  if (!exists.ok()) return Res<ds::LogEntry>(e, exists.err());
  if (*exists) return e;
  return Insert(e);
}

Error logEntries::DeleteOld(helpers::Duration age) const {
  // The cut-off is taken from this process's clock. With an age of 24 hours at noon, entries from
  // before noon yesterday go, and one created exactly then stays.
  const helpers::Time before = helpers::Now().Add(-age.ns);
  return db->Exec(Context::Background(), "DELETE FROM log_entries WHERE created_at < $1", {before}).err();
}

TULMAR_DBL_REPOSITORY(logEntries);

}  // namespace tulmar::dbl
