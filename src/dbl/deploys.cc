/*
 * Keeps the current deploy of each QTX group in three tables tied together by the group id.
 * AddDeploy clears the old deploy and writes the new one, UpdateDeployState then records the
 * result of one agent, and UpdateDeploy sets the final status. A deploy counts as running while
 * its status is Running and expire_at lies ahead: AddDeploy sets that time, UpdateDeploy ends it,
 * and runningUsing tests both. The full reads share deploysSelect.
 */
#include "dbl/deploys.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "args/args.h"
#include "dbl/accounts_cols.h"
#include "dbl/file_sets.h"
#include "dbl/filters.h"
#include "dbl/repository.h"
#include "dbl/stmtgen.h"
#include "helpers/time.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The file rows hang on the group id, as a deploy has no id of its own; this works because a group
// has one deploy at most.
constexpr fileSetTable kDeployFiles{"deploy_files", "qtx_group_id", "deploys.qtx_group_id"};
// Covers the answer of the compile request and the recording after it.
constexpr int64_t kDeployExpiryMargin = 5 * helpers::Duration::kSecond;

std::pair<std::string, Args> deploysSelect(bool withCount, const Query& q) {
  subRowSelect s("deploys", withCount);
  s.Rows("deploy_states", columnList(getCols("deploy_states")), "deploy_states",
         "deploy_states.qtx_group_id = deploys.qtx_group_id", "deploy_states.agent_id");
  selectFileSet(s, kDeployFiles);
  return q.ToSQL(s.Text());
}

// The running deploys using a file; `versionClause` narrows to one version.
Res<ds::List<ds::Deploy>> runningUsing(Pgx& db, std::string_view versionClause, Args args) {
  // The status goes last, so args.size() is its placeholder number: $2 when only the file id was
  // passed, $3 when the version clause has taken $2.
  args.emplace_back(static_cast<int64_t>(ds::DeployStatus::Running));
  return query<ds::Deploy>(
      db,
      fmt::format("SELECT D.qtx_group_id FROM deploys D LEFT JOIN deploy_files DF ON DF.qtx_group_id = "
                  "D.qtx_group_id WHERE DF.file_id = $1{} AND D.status = ${} AND D.expire_at > NOW()",
                  versionClause, args.size()),
      args);
}

}  // namespace

Res<Page<ds::Deploy>> deploys::GetByQuery(Query q) const {
  auto [sql, args] = deploysSelect(true, q);
  return queryCount<ds::Deploy>(*db, sql, args);
}

Res<ds::List<ds::Deploy>> deploys::GetAll() const {
  auto [sql, args] = deploysSelect(false, NewQuery());
  return query<ds::Deploy>(*db, sql, args);
}

Res<ds::Deploy> deploys::GetDeploy(int64_t qtxGroupID) const {
  auto [sql, args] = deploysSelect(false, whereOne("deploys.qtx_group_id = ?", qtxGroupID));
  return queryRow<ds::Deploy>(*db, sql, args);
}

Res<ds::List<ds::Deploy>> deploys::GetRunningDeploysUsingFileVersion(const ds::FileVersion& v) const {
  // The clause counts on the argument order: the file id is $1 in the shared text, so the version
  // must come second.
  return runningUsing(*db, " AND DF.file_version = $2", {v.FileID, v.Version});
}

Res<ds::List<ds::Deploy>> deploys::GetRunningDeploysUsingFile(const ds::File& f) const {
  return runningUsing(*db, "", {f.ID});
}

Error deploys::AddDeploy(const ds::Deploy& d) const {
  // The inserts below have no ON CONFLICT clause, and file or state rows of the earlier deploy
  // would mix with the new ones. A group without a deploy passes through, as deleting nothing is
  // no error.
  if (Error e = Delete(d.QTXGroupID)) return e;
  // With a compile timeout of 60 s the deploy can count as running for 65 s.
  const helpers::Time expireAt = helpers::Now().Add(args::GetCompileTimeout().ns + kDeployExpiryMargin);

  auto row = generateInsertStmt(d, 0, {"QTXGroupID", "DeployMethod", "Detached", "Status", "GitSHA"});
  if (!row.ok()) return row.err();
  // Two columns are added but only one value, since created_at takes NOW() as SQL text. The value
  // of expire_at is appended before its placeholder is numbered, so that size() points at it:
  // after five earlier values it is the sixth and gets $6.
  row->columns.insert(row->columns.end(), {"created_at", "expire_at"});
  row->placeholders.emplace_back("NOW()");
  row->values.emplace_back(expireAt);
  row->placeholders.push_back(fmt::format("${}", row->values.size()));
  const Context& ctx = Context::Background();
  if (Error e = db->Exec(ctx,
                         fmt::format("INSERT INTO deploys ({}) VALUES ({})", fmt::join(row->columns, ", "),
                                     fmt::join(row->placeholders, ", ")),
                         row->values)
                    .err())
    return e;

  if (Error e = insertFileSet(*db, kDeployFiles, d.QTXGroupID, d.MainQTX, d.Includes, minusOneVersion::kAsIs)) return e;

  // A deploy without a state list writes none. Each row takes the group id of the state itself,
  // not that of d, so the caller must have set it in every entry.
  if (d.DeployStates)
    for (const ds::DeployState& s : *d.DeployStates)
      if (Error e = db->Exec(ctx,
                             "INSERT INTO deploy_states (qtx_group_id, agent_id, status, error, compile_time) "
                             "VALUES ($1, $2, $3, '', 0)",
                             {s.QTXGroupID, s.AgentID, s.Status})
                        .err())
        return e;
  return {};
}

// Because the window closes in the same statement, the deploy stops counting as running whatever
// status is passed.
Error deploys::UpdateDeploy(int64_t qtxGroupID, ds::DeployStatus status) const {
  return db
      ->Exec(Context::Background(), "UPDATE deploys SET status = $1, expire_at = NOW() WHERE qtx_group_id = $2",
             {status, qtxGroupID})
      .err();
}

// Only updates: the row must already exist from AddDeploy. A pair without one changes nothing and
// gives no error.
Error deploys::UpdateDeployState(const ds::DeployState& s) const {
  return db
      ->Exec(Context::Background(),
             "UPDATE deploy_states SET status = $1, error = $2, compile_time = $3 WHERE qtx_group_id = $4 AND "
             "agent_id = $5",
             {s.Status, s.Error, s.CompileTime, s.QTXGroupID, s.AgentID})
      .err();
}

Error deploys::Delete(int64_t qtxGroupID) const {
  Batch b;
  b.Queue("DELETE FROM deploy_states WHERE qtx_group_id = $1;", {qtxGroupID});
  b.Queue("DELETE FROM deploy_files WHERE qtx_group_id = $1;", {qtxGroupID});
  b.Queue("DELETE FROM deploys WHERE qtx_group_id = $1;", {qtxGroupID});
  return db->SendBatch(Context::Background(), b).Close();
}

TULMAR_DBL_REPOSITORY(deploys);

}  // namespace tulmar::dbl
