/*
 * Keeps the state of a rollout that moves through a group's agents one after another, in three
 * tables tied by qtx_group_id. Insert clears the group and writes the upgrade, its files and its
 * agents; the full reads fold those back into one row per group. Pause, Resume and ForceNext are
 * guarded changes of state: the last two lock the upgrade's row first and decide from what they
 * then read. That lock lasts beyond its statement only inside a transaction, so both need a handle
 * bound to one.
 */
#include "dbl/rolling_upgrades.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/file_sets.h"
#include "dbl/filters.h"
#include "dbl/keys.h"
#include "dbl/repository.h"
#include "dbl/stmtgen.h"
#include "helpers/time.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

// Shared by the select and by Insert, so both name the same table and key.
constexpr fileSetTable kRollingUpgradeFiles{"rolling_upgrade_files", "qtx_group_id", "rolling_upgrades.qtx_group_id"};
// GetForFileVersion appends a further condition with $2 to this text, so it must end inside its
// WHERE clause and use no parameter but $1.
constexpr std::string_view kRollingUpgradesForFile =
    "SELECT qtx_group_id FROM rolling_upgrade_files WHERE file_id = $1";

// withCount has to match the reader: true for queryCount, false for query and queryRow.
std::pair<std::string, Args> rollingUpgradesSelect(bool withCount, Query q) {
  subRowSelect s("rolling_upgrades", withCount);
  selectFileSet(s, kRollingUpgradeFiles);
  s.Rows("agents", columnList(getCols("rolling_upgrade_agents")), "rolling_upgrade_agents",
         "rolling_upgrade_agents.qtx_group_id = rolling_upgrades.qtx_group_id", "rolling_upgrade_agents.position");
  q.GroupBy("rolling_upgrades.qtx_group_id");
  return q.ToSQL(s.Text());
}

// Reads and locks the upgrade's row until the transaction ends; a paused
// upgrade has PausedAt set.
Res<ds::RollingUpgrade> lockUpgrade(Pgx& db, int64_t qtxGroupID) {
  // A second caller waits here until the first one's transaction ends and then, at Postgres's
  // default isolation, sees the paused_at it left. No other column is selected, so PausedAt is the
  // one field callers may use.
  auto row = queryRow<ds::RollingUpgrade>(
      db, "SELECT paused_at FROM rolling_upgrades WHERE qtx_group_id = $1 FOR UPDATE", {qtxGroupID});
  // Tested before the general failure so that a missing group gets a message of its own.
  if (row.err().Is(ErrNoRows)) return Errorf("no rolling upgrade found for QTXGroup {}", qtxGroupID);
  if (!row.ok()) return Errorf("failed to read rolling upgrade: {}", row.err());
  return row;
}

}  // namespace

Res<ds::List<ds::RollingUpgrade>> rollingUpgrades::GetAll() const {
  auto [sql, args] = rollingUpgradesSelect(false, NewQuery());
  return query<ds::RollingUpgrade>(*db, sql, args);
}

Res<Page<ds::RollingUpgrade>> rollingUpgrades::GetByQuery(Query q) const {
  auto [sql, args] = rollingUpgradesSelect(true, std::move(q));
  return queryCount<ds::RollingUpgrade>(*db, sql, args);
}

Res<ds::RollingUpgrade> rollingUpgrades::GetByQTXGroupID(int64_t qtxGroupID) const {
  auto [sql, args] = rollingUpgradesSelect(false, whereOne("rolling_upgrades.qtx_group_id = ?", qtxGroupID));
  return queryRow<ds::RollingUpgrade>(*db, sql, args);
}

Res<ds::List<ds::RollingUpgrade>> rollingUpgrades::GetForFile(int64_t fileID) const {
  return query<ds::RollingUpgrade>(*db, kRollingUpgradesForFile, {fileID});
}

Res<ds::List<ds::RollingUpgrade>> rollingUpgrades::GetForFileVersion(const ds::FileVersion& v) const {
  return query<ds::RollingUpgrade>(*db, fmt::format("{} AND file_version = $2", kRollingUpgradesForFile),
                                   {v.FileID, v.Version});
}

Error rollingUpgrades::Insert(const ds::RollingUpgrade& r) const {
  // The old agents and files must go first, or they would mix with the new ones under the same
  // group id. Deleting nothing is no error, so a group's first upgrade passes too.
  if (Error e = DeleteByQTXGroupID(r.QTXGroupID)) return e;
  // paused_at is not among the written columns, so a pause of the replaced upgrade does not carry
  // over.
  auto row = generateInsertStmt(r, 0, {"QTXGroupID", "GitSHA", "Interval", "AutoApply"});
  if (!row.ok()) return row.err();
  const Context& ctx = Context::Background();
  if (Error e = db->Exec(ctx,
                         fmt::format("INSERT INTO rolling_upgrades ({}, created_at, updated_at) VALUES ({}, NOW(), "
                                     "NOW())",
                                     fmt::join(row->columns, ", "), fmt::join(row->placeholders, ", ")),
                         row->values)
                    .err())
    return e;
  if (Error e = insertFileSet(*db, kRollingUpgradeFiles, r.QTXGroupID, r.MainQTX, r.Includes, minusOneVersion::kLatest))
    return e;
  // From an entry only AgentID and Position are used. A null list writes no agents, and ForceNext
  // then reports that none is pending.
  if (r.Agents)
    for (const ds::RollingUpgradeAgent& a : *r.Agents)
      if (Error e = db->Exec(ctx,
                             "INSERT INTO rolling_upgrade_agents (qtx_group_id, agent_id, position, status, error, "
                             "started_at, completed_at) VALUES ($1, $2, $3, $4, '', NULL, NULL)",
                             {r.QTXGroupID, a.AgentID, a.Position, ds::RollingUpgradeStatus::Pending})
                        .err())
        return e;
  return {};
}

Error rollingUpgrades::UpdateAgentStatus(int64_t qtxGroupID, int64_t agentID, ds::RollingUpgradeStatus status) const {
  // Comparing two bare parameters gives Postgres no column to take a type from, hence the ::int
  // casts. Success keeps started_at and sets completed_at; Running does the reverse. An agent
  // outside the group matches no row, which is not reported.
  return db
      ->Exec(Context::Background(),
             "UPDATE rolling_upgrade_agents SET status = $1::int, "
             "started_at = CASE WHEN $1::int = $2::int THEN NOW() ELSE started_at END, "
             "completed_at = CASE WHEN $1::int IN ($3::int, $4::int) THEN NOW() ELSE completed_at END "
             "WHERE qtx_group_id = $5 AND agent_id = $6",
             {status, ds::RollingUpgradeStatus::Running, ds::RollingUpgradeStatus::Success,
              ds::RollingUpgradeStatus::Failed, qtxGroupID, agentID})
      .err();
}

Error rollingUpgrades::UpdateAgentError(int64_t qtxGroupID, int64_t agentID, std::string_view errorText) const {
  // Text, status and stamp change in one statement, so a reader does not meet the new failure
  // without its error text.
  return db
      ->Exec(Context::Background(),
             "UPDATE rolling_upgrade_agents SET error = $1, status = $2, completed_at = NOW() WHERE qtx_group_id = $3 "
             "AND agent_id = $4",
             {errorText, ds::RollingUpgradeStatus::Failed, qtxGroupID, agentID})
      .err();
}

Error rollingUpgrades::Pause(int64_t qtxGroupID) const {
  // The paused_at IS NULL condition joins the test and the change in one statement: of two pauses
  // at once, the second finds no row left to match. The UPDATE also waits for a row lock held by
  // Resume or ForceNext.
  auto tag = db->Exec(Context::Background(),
                      "UPDATE rolling_upgrades SET paused_at = NOW(), updated_at = NOW() WHERE qtx_group_id = $1 AND "
                      "paused_at IS NULL",
                      {qtxGroupID});
  if (!tag.ok()) return Errorf("failed to pause rolling upgrade: {}", tag.err());
  // Zero rows can mean either case, so the message names both.
  if (tag->RowsAffected() == 0)
    return Errorf("rolling upgrade for QTXGroup {} is already paused or does not exist", qtxGroupID);
  return {};
}

Res<helpers::Duration> rollingUpgrades::Resume(int64_t qtxGroupID) const {
  auto locked = lockUpgrade(*db, qtxGroupID);
  if (!locked.ok()) return locked.err();
  if (!locked->PausedAt) return Errorf("rolling upgrade for QTXGroup {} is not paused", qtxGroupID);
  // The server's clock may stand behind the database's.
  const helpers::Duration paused{std::max<int64_t>(0, helpers::Now().Sub(*locked->PausedAt))};

  const Context& ctx = Context::Background();
  // Shifting keeps elapsed time as it stood at the pause: started 10:00, paused 10:05, resumed
  // 10:20 gives a start of 10:15, still five minutes ago. A NULL stamp plus an interval stays
  // NULL, so agents that have not started are untouched. The division drops what is below a
  // microsecond, the finest step a Postgres interval holds.
  if (Error e = db->Exec(ctx,
                         "UPDATE rolling_upgrade_agents SET started_at = started_at + $2::interval, completed_at = "
                         "completed_at + $2::interval WHERE qtx_group_id = $1",
                         {qtxGroupID, fmt::format("{} microseconds", paused.ns / helpers::Duration::kMicrosecond)})
                    .err())
    return Errorf("failed to shift agent timestamps: {}", e);
  // Must succeed or fail together with the shift: if the shift stayed while paused_at did, the
  // next Resume would move the stamps again. On an error the caller has to roll back.
  if (Error e =
          db->Exec(ctx, "UPDATE rolling_upgrades SET paused_at = NULL, updated_at = NOW() WHERE qtx_group_id = $1",
                   {qtxGroupID})
              .err())
    return Errorf("failed to clear paused_at: {}", e);
  return paused;
}

Res<int64_t> rollingUpgrades::ForceNext(int64_t qtxGroupID) const {
  // Locking before the count keeps two callers from both finding no agent running and each
  // starting one.
  auto locked = lockUpgrade(*db, qtxGroupID);
  if (!locked.ok()) return locked.err();
  if (locked->PausedAt) return Errorf("rolling upgrade for QTXGroup {} is paused", qtxGroupID);

  const Context& ctx = Context::Background();
  int64_t running = 0;
  if (Error e = db->QueryRow(ctx, "SELECT COUNT(*) FROM rolling_upgrade_agents WHERE qtx_group_id = $1 AND status = $2",
                             {qtxGroupID, ds::RollingUpgradeStatus::Running})
                    .Scan(&running))
    return Errorf("failed to count running agents: {}", e);
  if (running > 0) return Errorf("rolling upgrade for QTXGroup {} already has an agent running", qtxGroupID);

  int64_t agentID = 0;
  // Agents that failed or were aborted do not hold up the order: with position 1 successful, 2
  // failed and 3 pending, 3 is chosen.
  if (Error e = db->QueryRow(ctx,
                             "SELECT agent_id FROM rolling_upgrade_agents WHERE qtx_group_id = $1 AND status = $2 "
                             "ORDER BY position ASC LIMIT 1",
                             {qtxGroupID, ds::RollingUpgradeStatus::Pending})
                    .Scan(&agentID)) {
    if (e.Is(ErrNoRows)) return Errorf("no pending agents for QTXGroup {}", qtxGroupID);
    return Errorf("failed to find pending agent: {}", e);
  }

  // Makes the same change as UpdateAgentStatus with Running, but with this method's own error
  // message.
  if (Error e = db->Exec(ctx,
                         "UPDATE rolling_upgrade_agents SET status = $1, started_at = NOW() WHERE qtx_group_id = $2 "
                         "AND agent_id = $3",
                         {ds::RollingUpgradeStatus::Running, qtxGroupID, agentID})
                    .err())
    return Errorf("failed to advance agent {}: {}", agentID, e);
  return agentID;
}

Error rollingUpgrades::Delete(const ds::RollingUpgrade& r) const {
  if (r.QTXGroupID == 0) return ErrMissingPrimaryKey;
  return DeleteByQTXGroupID(r.QTXGroupID);
}

Error rollingUpgrades::DeleteByQTXGroupID(int64_t qtxGroupID) const {
  Batch b;
  // Agents and files go before the upgrade row they belong to, an order that also holds where
  // foreign keys point at that row.
  b.Queue("DELETE FROM rolling_upgrade_agents WHERE qtx_group_id = $1;", {qtxGroupID});
  b.Queue("DELETE FROM rolling_upgrade_files WHERE qtx_group_id = $1;", {qtxGroupID});
  b.Queue("DELETE FROM rolling_upgrades WHERE qtx_group_id = $1;", {qtxGroupID});
  return db->SendBatch(Context::Background(), b).Close();
}

TULMAR_DBL_REPOSITORY(rollingUpgrades);

}  // namespace tulmar::dbl
