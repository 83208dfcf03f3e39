/*
 * Stores and reads the deploy entries of QTX groups over three tables: deploy_logs,
 * deploy_log_files and ownerships. Reads that fill the file set build their statement in
 * deployLogsSelect, which puts the organisation filter on the query and renders it around one
 * shared select; the per-file reads use a plain join instead. Insert works from the id outwards,
 * since the file and ownership rows need the id that the database returns. The deletes clear the
 * same three tables in one batch each.
 */
#include "dbl/deploy_logs.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/file_sets.h"
#include "dbl/repository.h"
#include "dbl/stmtgen.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// Ownership rows are written, filtered and deleted under this one type. If the uses differed, an
// organisation's reads would miss its entries, or deletes would leave ownership rows behind.
constexpr std::string_view kDeployLogType = "deploylog";
constexpr fileSetTable kDeployLogFiles{"deploy_log_files", "deploy_log_id", "deploy_logs.id"};
// The condition on DF.file_id drops the rows that the LEFT JOIN fills with nulls, so this acts as
// an inner join. The text ends inside its WHERE so that GetForFileVersion can append a further AND
// with $2.
constexpr std::string_view kDeployLogsForFile =
    "SELECT DL.* FROM deploy_logs DL LEFT JOIN deploy_log_files DF ON DF.deploy_log_id = DL.id WHERE DF.file_id = $1";

// withCount is true only for the statement that goes to queryCount; the readers of plain rows pass
// false.
std::pair<std::string, Args> deployLogsSelect(int64_t orgID, bool withCount, Query q) {
  q.FilterByOrg(orgID, "deploy_logs.id", kDeployLogType);
  subRowSelect s("deploy_logs", withCount);
  selectFileSet(s, kDeployLogFiles);
  return q.ToSQL(s.Text());
}

// The group's entries newest first, from the `skip`-th on.
Query groupEntry(int64_t qtxGroupID, int64_t skip) {
  Query q = whereOne("deploy_logs.qtx_group_id = ?", qtxGroupID);
  q.OrderBy("id DESC");
  if (skip > 0) q.Offset(skip);
  return q;
}

}  // namespace

Res<Page<ds::DeployLog>> deployLogs::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = deployLogsSelect(orgID, true, std::move(q));
  return queryCount<ds::DeployLog>(*db, sql, args);
}

Res<ds::DeployLog> deployLogs::GetByID(int64_t orgID, int64_t id) const {
  auto [sql, args] = deployLogsSelect(orgID, false, whereOne("deploy_logs.id = ?", id));
  return queryRow<ds::DeployLog>(*db, sql, args);
}

Res<ds::List<ds::DeployLog>> deployLogs::GetAll(int64_t orgID) const {
  auto [sql, args] = deployLogsSelect(orgID, false, NewQuery());
  return query<ds::DeployLog>(*db, sql, args);
}

Res<ds::List<ds::DeployLog>> deployLogs::GetForFile(int64_t fileID) const {
  return query<ds::DeployLog>(*db, kDeployLogsForFile, {fileID});
}

Res<ds::List<ds::DeployLog>> deployLogs::GetForFileVersion(const ds::FileVersion& v) const {
  return query<ds::DeployLog>(*db, fmt::format("{} AND DF.file_version = $2", kDeployLogsForFile),
                              {v.FileID, v.Version});
}

Res<ds::DeployLog> deployLogs::GetLatestForQG(int64_t qtxGroupID) const {
  auto [sql, args] = deployLogsSelect(0, false, groupEntry(qtxGroupID, 0));
  return queryRow<ds::DeployLog>(*db, sql, args);
}

// For a group with entries 12, 9 and 4, the offset of 1 skips 12 and the front row is 9. A group
// with a single entry gives no rows, which becomes ErrNoRows here.
Res<ds::DeployLog> deployLogs::GetPreviousForQG(int64_t qtxGroupID) const {
  auto [sql, args] = deployLogsSelect(0, false, groupEntry(qtxGroupID, 1));
  auto rows = query<ds::DeployLog>(*db, sql, args);
  if (!rows.ok()) return rows.err();
  // The list itself can be null, so that is tested before it is dereferenced to see whether it is
  // empty.
  if (!*rows || (*rows)->empty()) return ErrNoRows;
  return std::move((*rows)->front());
}

Res<Page<ds::DeployLog>> deployLogs::GetAllForQG(int64_t qtxGroupID, Query q) const {
  q.Where("deploy_logs.qtx_group_id = ?", qtxGroupID);
  return GetByQuery(0, std::move(q));
}

Error deployLogs::Insert(ds::DeployLog& l, int64_t orgID, int64_t accountID) const {
  if (l.ID != 0) return {};
  auto row = generateInsertStmt(l, 0, {"QTXGroupID"});
  if (!row.ok()) return row.err();
  // NOW() is SQL text and has no entry in row->values. Added last, it leaves the numbered
  // placeholders before it in step with their values.
  row->columns.emplace_back("created_at");
  row->placeholders.emplace_back("NOW()");
  const std::string sql = fmt::format("INSERT INTO deploy_logs ({}) VALUES ({}) RETURNING id",
                                      columnList(row->columns), columnList(row->placeholders));
  int64_t id = 0;
  if (Error e = db->QueryRow(Context::Background(), sql, row->values).Scan(&id)) return e;
  // Set as soon as the row exists, so l can carry an id even when a later step fails. The check at
  // the top skips such an l, so inserting it again needs the id back at 0.
  l.ID = id;
  if (Error e = insertFileSet(*db, kDeployLogFiles, id, l.MainQTX, l.Includes, minusOneVersion::kAsIs)) return e;
  return createOwnership(kDeployLogType, id, accountID, orgID);
}

Error deployLogs::Delete(const ds::DeployLog& l) const {
  Batch b;
  b.Queue("DELETE FROM deploy_log_files WHERE deploy_log_id = $1", {l.ID});
  b.Queue("DELETE FROM deploy_logs WHERE id = $1", {l.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_id = $1 AND resource_type = $2", {l.ID, kDeployLogType});
  return db->SendBatch(Context::Background(), b).Close();
}

Error deployLogs::DeleteByQTXGroupID(int64_t qtxGroupID) const {
  Batch b;
  b.Queue(
      "DELETE FROM deploy_log_files files USING deploy_logs logs WHERE files.deploy_log_id = logs.id AND "
      "logs.qtx_group_id = $1",
      {qtxGroupID});
  b.Queue(
      "DELETE FROM ownerships o USING deploy_logs logs WHERE o.resource_type = $1 AND o.resource_id = logs.id AND "
      "logs.qtx_group_id = $2",
      {kDeployLogType, qtxGroupID});
  // The entries go last because the two statements before find their rows by joining deploy_logs.
  // With the entries already gone, those joins would match nothing and the file and ownership rows
  // would stay.
  b.Queue("DELETE FROM deploy_logs WHERE qtx_group_id = $1", {qtxGroupID});
  return db->SendBatch(Context::Background(), b).Close();
}

TULMAR_DBL_REPOSITORY(deployLogs);

}  // namespace tulmar::dbl
