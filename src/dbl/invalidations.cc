/*
 * Reads, stores and deletes invalidations and hands waiting ones out for retry. Reads share one
 * select, to which buildQuery adds the owner filter and the grouping. Deletions by condition read
 * the matching rows first, then queue DeleteBatch for each and send one batch. Upsert wraps upsert
 * in a savepoint when it runs inside a transaction; upsert writes the row and then has syncAgents
 * align the agent rows, which need the row's id. States 2 and 3 are final, 5 waits for a retry and
 * 4 is a retry in progress.
 */
#include "dbl/invalidations.h"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/keys.h"
#include "dbl/repository.h"
#include "dbl/stmtgen.h"
#include "ds/enums.h"
#include "log/log.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;
using InvState = ds::InvalidationState;

const Error ErrInvalidationNotFound = Error::New("invalidation not found, already removed?");

namespace {

// The columns an Upsert writes, as the record names them.
const std::vector<std::string>& invalidationWriteFields() {
  // The creation and update times are not in this list, so upsert adds them to its statements by
  // hand. A field missing here is not written by the generated part of either statement.
  static const std::vector<std::string> fields = {
      "ExecuteTTL", "QTXGroupID", "Method", "Domains", "Paths",  "Headers", "Tags",
      "MonitorAgents", "MonitoringReasons", "TulmarErrors", "State", "Keep", "Name",
  };
  return fields;
}

constexpr std::string_view kInvalidationTTLReached = "Execute TTL reached";

// The time limit counts whole seconds of execute_ttl (integer division).
constexpr std::string_view kInvalidationFailExpired =
    "UPDATE invalidations SET state = 3, updated_at = NOW(), tulmar_errors = array_append(tulmar_errors, $1) "
    "WHERE state NOT IN (2, 3) AND created_at + make_interval(secs => execute_ttl / 1000000000) < NOW()";

// Staleness is measured from updated_at, which KeepRetryAlive refreshes: with $1 = 60, a retry
// last refreshed 61 seconds ago goes back to waiting, one refreshed 59 seconds ago does not.
constexpr std::string_view kInvalidationRequeueStale =
    "UPDATE invalidations SET state = 5, updated_at = NOW() "
    "WHERE state = 4 AND monitor_agents = true AND updated_at + make_interval(secs => $1) < NOW()";

// Selection and switch in one statement: rows another caller has locked are
// skipped, and updated_at restarts the staleness clock. The ids come back
// in the order of their previous updated_at.
constexpr std::string_view kInvalidationTakeWaiting =
    "WITH taken AS (UPDATE invalidations SET state = 4, updated_at = NOW() FROM ("
    "SELECT id, updated_at FROM invalidations WHERE monitor_agents = true AND state = 5 "
    "ORDER BY updated_at DESC LIMIT $1 FOR UPDATE SKIP LOCKED) AS waiting "
    "WHERE invalidations.id = waiting.id RETURNING invalidations.id, waiting.updated_at AS previous) "
    "SELECT id FROM taken ORDER BY previous DESC NULLS FIRST, id DESC";

// IS DISTINCT FROM also matches rows whose status_code is NULL; a plain <> would yield NULL for
// them and leave them stored.
constexpr std::string_view kInvalidationDeleteFailedErrors =
    "DELETE FROM invalidation_errors WHERE invalidation_id = $1 AND status_code IS DISTINCT FROM 200";

constexpr std::string_view kInvalidationDeleteAgents = "DELETE FROM agent_invalidation WHERE invalidation_id = $1";

// The select list of every invalidations read.
std::string invalidationsSelect(bool withCount) {
  const std::map<std::string, std::string> nullDefaults = {
      {"tags", "COALESCE(invalidations.tags, '[]') AS tags"},
      {"domains", "COALESCE(invalidations.domains, '[]') AS domains"},
      {"headers", "COALESCE(invalidations.headers, '{}') AS headers"},
      {"monitoring_reasons", "COALESCE(invalidations.monitoring_reasons, '{}') AS monitoring_reasons"},
  };
  subRowSelect select("invalidations", excludeColumns("invalidations", nullDefaults), withCount);
  // By position into QTXGroup: track_latest is not read. No row: NULL, so
  // no group.
  select.Item(
      "(SELECT ROW(qtx_groups.id, qtx_groups.name, qtx_groups.root, false, qtx_groups.deployed) FROM qtx_groups "
      "WHERE qtx_groups.id = invalidations.qtx_group_id) AS qtx_group");
  select.Rows("agent_errors",
              "invalidation_errors.id, invalidation_errors.invalidation_id, invalidation_errors.agent_name, "
              "invalidation_errors.host, invalidation_errors.path, invalidation_errors.status_code, "
              "invalidation_errors.error",
              "invalidation_errors", "invalidation_errors.invalidation_id = invalidations.id", "invalidation_errors.id");
  // The agent lookup yields NULL when the agent is gone, and COALESCE turns that into an empty
  // object, so the agent_invalidation row still appears in the result.
  select.Rows("monitored_agents",
              "agent_invalidation.invalidation_id, agent_invalidation.agent_id, agent_invalidation.sequence_number, "
              "COALESCE((SELECT json_build_object('id', agents.id, 'name', agents.name, 'privateTokenId', "
              "agents.private_token_id, 'state', agents.state) FROM agents WHERE agents.id = "
              "agent_invalidation.agent_id), '{}'::json)",
              "agent_invalidation", "agent_invalidation.invalidation_id = invalidations.id",
              "agent_invalidation.agent_id");
  return select.Text();
}

// The insert of a new row; the database gives id and both times.
std::string invalidationInsert(const InsertStmt& ins) {
  // RETURNING spares a second read: upsert copies these three values into the caller's record.
  return fmt::format(
      "INSERT INTO invalidations ({}, created_at, updated_at) VALUES ({}, NOW(), NOW()) "
      "RETURNING id, created_at, updated_at",
      fmt::join(ins.columns, ", "), fmt::join(ins.placeholders, ", "));
}

// Comparing with false does not match a NULL keep, so such a row is not selected for deletion.
Query finishedNotKept() {
  Query q = NewQuery();
  q.Where("invalidations.state IN (2, 3)");
  q.Where("invalidations.keep = false");
  return q;
}

}  // namespace

std::pair<std::string, Args> invalidations::buildQuery(int64_t orgID, bool withCount, Query q) const {
  // The filter uses the same resourceType under which upsert creates the ownership row and
  // DeleteBatch removes it. Changing it in one place alone would hide invalidations from their
  // organisation.
  q.FilterByOrg(orgID, "invalidations.id", resourceType);
  q.GroupBy("invalidations.id");
  return q.ToSQL(invalidationsSelect(withCount));
}

Res<std::vector<ds::Invalidation>> invalidations::readList(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, false, std::move(q));
  auto rows = query<ds::Invalidation>(*db, sql, args);
  if (!rows.ok()) return rows.err();
  return std::move(rows->value());
}

Res<Page<ds::Invalidation>> invalidations::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q));
  return queryCount<ds::Invalidation>(*db, sql, args);
}

Res<ds::Invalidation> invalidations::GetByID(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, whereOne("invalidations.id = ?", id));
  return queryRow<ds::Invalidation>(*db, sql, args);
}

Res<std::vector<ds::Invalidation>> invalidations::GetAll() const { return readList(0, NewQuery()); }

Error invalidations::Delete(const ds::Invalidation& inv) const { return DeleteBatch(nullptr, inv); }

Error invalidations::DeleteBatch(Batch* batch, const ds::Invalidation& inv) const {
  if (inv.ID == 0) return ErrMissingPrimaryKey;
  Batch own;
  Batch& b = batch != nullptr ? *batch : own;
  b.Queue("DELETE FROM invalidations WHERE id = $1", {inv.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2", {resourceType, inv.ID});
  b.Queue("DELETE FROM agent_invalidation WHERE invalidation_id = $1", {inv.ID});
  b.Queue("DELETE FROM invalidation_errors WHERE invalidation_id = $1", {inv.ID});
  // With a batch passed in, success only means that the statements are queued; the caller has to
  // send them.
  if (batch != nullptr) return {};
  return db->SendBatch(Context::Background(), own).Close();
}

Error invalidations::ResetErrors(int64_t id) const {
  return db->Exec(Context::Background(), "DELETE FROM invalidation_errors WHERE invalidation_id = $1", {id}).err();
}

Error invalidations::KeepRetryAlive(int64_t id) const {
  // The state condition keeps a late call from touching a row that has finished meanwhile, whose
  // updated_at is the age DeleteOldFinished goes by. Matching no row is not an error.
  return db->Exec(Context::Background(), "UPDATE invalidations SET updated_at = NOW() WHERE id = $1 AND state = 4",
                  {id})
      .err();
}

Error invalidations::deleteFinished(int64_t orgID, Query q) const {
  auto found = readList(orgID, std::move(q));
  if (!found.ok()) return found.err();
  if (found->empty()) return {};
  Batch b;
  // Each invalidation adds four statements, so 10 of them make a batch of 40. An error while
  // queueing returns before anything is sent.
  for (const ds::Invalidation& inv : *found)
    if (Error e = DeleteBatch(&b, inv)) return e;
  return db->SendBatch(Context::Background(), b).Close();
}

Error invalidations::DeleteAllFinished(int64_t orgID) const { return deleteFinished(orgID, finishedNotKept()); }

// The age is rounded to the nearest second and not cut off: 1.4 s becomes 1 and 1.5 s becomes 2.
Error invalidations::DeleteOldFinished(helpers::Duration age) const {
  // Whole seconds of the option's value, as a bound number.
  const auto seconds = static_cast<int64_t>(
      std::llround(static_cast<double>(age.ns) / static_cast<double>(helpers::Duration::kSecond)));
  Query q = finishedNotKept();
  q.Where("invalidations.updated_at <= NOW() - make_interval(secs => ?)", seconds);
  return deleteFinished(0, std::move(q));
}

// The order of the steps matters. Expiry comes first, so that an invalidation past its limit is
// neither requeued nor taken; requeueing comes before taking, so that a stale retry can be picked
// up in the same pass.
Res<std::vector<ds::Invalidation>> invalidations::GetForRetry(int64_t limit, int64_t staleSeconds) const {
  const Context ctx = Context::Background();
  // The limit runs from created_at, so neither a refresh nor a requeue extends it. An execute_ttl
  // of 90500000000 counts as 90 seconds.
  if (auto r = db->Exec(ctx, kInvalidationFailExpired, {kInvalidationTTLReached}); !r.ok()) return r.err();
  if (auto r = db->Exec(ctx, kInvalidationRequeueStale, {staleSeconds}); !r.ok()) return r.err();

  std::vector<int64_t> ids;
  {
    // The enclosing block closes this result before the next read: on a transaction both use one
    // connection, which an open result would keep busy.
    auto rows = db->Query(ctx, kInvalidationTakeWaiting, {limit});
    if (!rows.ok()) return rows.err();
    detail::RowsCloser close(*rows);
    while (rows->Next()) {
      int64_t id = 0;
      if (Error e = rows->Scan(&id)) return e;
      ids.push_back(id);
    }
    // Next returns false at the end of the rows and also on a failure; this check tells the two
    // apart, so a partial id list is not used.
    if (rows->Err()) return rows->Err();
  }
  if (ids.empty()) return std::vector<ds::Invalidation>{};

  Query q = NewQuery();
  q.Where("invalidations.id IN (?)", ids);
  auto read = readList(0, std::move(q));
  if (!read.ok()) return read.err();
  // The read does not promise the order of the ids, so it is restored by index: ids 7, 3 read back
  // as 3, 7 give positions 3:0 and 7:1, and the output is 7, 3. An id whose row vanished in
  // between is skipped.
  std::unordered_map<int64_t, size_t> position;
  for (size_t i = 0; i < read->size(); ++i) position.emplace((*read)[i].ID, i);
  std::vector<ds::Invalidation> out;
  out.reserve(read->size());
  for (int64_t id : ids)
    if (auto it = position.find(id); it != position.end()) out.push_back(std::move((*read)[it->second]));
  return out;
}

Error invalidations::Upsert(ds::Invalidation& inv, bool force, int64_t accountID, int64_t orgID) const {
  // On the pool there is no surrounding transaction, so the statements of upsert take effect one
  // by one.
  if (dynamic_cast<PgxTx*>(db) == nullptr) return upsert(inv, force, accountID, orgID);
  // Inside the caller's transaction the call is one savepoint: a failure
  // takes back what it wrote and leaves the transaction usable, and the
  // record keeps its values.
  const Context ctx = Context::Background();
  auto begun = db->Begin(ctx);
  if (!begun.ok()) return begun.err();
  std::unique_ptr<PgxTx> savepoint = std::move(*begun);
  // Declared after the savepoint so that it is destroyed first, while the transaction it refers to
  // still exists.
  RollbackGuard rollback(*savepoint);
  // The copy differs only in its handle. The reads, the ownership write and syncAgents go through
  // that handle, so they all run inside the savepoint.
  invalidations inner = *this;
  inner.db = savepoint.get();
  // upsert fills in the new id and times before the ownership and agent rows are written. Working
  // on a copy keeps the caller from holding the id of a row that was rolled back.
  ds::Invalidation work = inv;
  if (Error e = inner.upsert(work, force, accountID, orgID)) return e;
  if (Error e = savepoint->Commit(ctx)) return e;
  inv = std::move(work);
  return {};
}

Error invalidations::upsert(ds::Invalidation& inv, bool force, int64_t accountID, int64_t orgID) const {
  // Id 0 has no row; no need to ask.
  Res<ds::Invalidation> stored = inv.ID == 0 ? Res<ds::Invalidation>(ds::Invalidation{}, ErrNoRows)
                                             : GetByID(0, inv.ID);
  const Context ctx = Context::Background();
  if (!stored.ok()) {
    if (inv.State != InvState::Running) {
      // Only a missing row is reported as ErrInvalidationNotFound; other read failures keep their
      // own error, so callers can tell a removed invalidation from a database problem.
      if (stored.err().Is(ErrNoRows))
        return Errorf("Cannot set state {} for ID {}, {}", inv.State, inv.ID, ErrInvalidationNotFound);
      return Errorf("Unexpected state for inserting invalidation: {} for ID {}, {}", inv.State, inv.ID,
                    stored.err());
    }
    // The id is not among the inserted fields, so a Running record whose old row is gone gets a
    // new id, which replaces the one it carried.
    auto ins = generateInsertStmt(inv, 0, invalidationWriteFields());
    if (!ins.ok()) return ins.err();
    auto row = queryRow<ds::Invalidation>(*db, invalidationInsert(*ins), ins->values);
    if (!row.ok()) return row.err();
    inv.ID = row->ID;
    inv.CreatedAt = row->CreatedAt;
    inv.UpdatedAt = row->UpdatedAt;
    // Without this row the invalidation would not show up in reads limited to its organisation.
    if (Error e = createOwnership(resourceType, inv.ID, accountID, orgID)) return e;
    return syncAgents(inv);
  }

  if (inv.State == InvState::Succeeded)
    if (auto r = db->Exec(ctx, kInvalidationDeleteFailedErrors, {inv.ID}); !r.ok()) return r.err();
  // A failed invalidation stays failed; a succeeded one keeps its row.
  if (!force && stored->State == InvState::Failed) return {};
  // A stored success without force skips the UPDATE but still reaches syncAgents, so its agents
  // can change while the row stays as it is.
  if (force || stored->State != InvState::Succeeded) {
    auto upd = generateUpdateStmt(inv, invalidationWriteFields());
    if (!upd.ok()) return upd.err();
    // Creation times are compared by the millisecond, so finer differences do not count as a
    // change: 12.3456 s and 12.3459 s both round to 12.346 s.
    const auto ms = [](const helpers::Time& t) { return t.Round(helpers::Duration::kMillisecond); };
    if (inv.CreatedAt && (!stored->CreatedAt || ms(*inv.CreatedAt) != ms(*stored->CreatedAt))) {
      // The number is taken before the value is appended and must match its position. After 13
      // field values, created_at becomes $14 and the id $15; without a changed creation time the
      // id is $14.
      upd->assignments.push_back(fmt::format("created_at = ${}", upd->values.size() + 1));
      upd->values.emplace_back(*inv.CreatedAt);
    }
    upd->assignments.emplace_back("updated_at = NOW()");
    upd->values.emplace_back(inv.ID);
    const std::string sql = fmt::format("UPDATE invalidations SET {} WHERE id = ${}",
                                        fmt::join(upd->assignments, ", "), upd->values.size());
    if (auto r = db->Exec(ctx, sql, upd->values); !r.ok()) return r.err();
  }
  return syncAgents(inv);
}

Error invalidations::syncAgents(const ds::Invalidation& inv) const {
  const Context ctx = Context::Background();
  // Null and empty lists mean the same: the invalidation loses all its agent rows. A failure in
  // this branch does not fail the upsert, unlike one in the branch for a filled list.
  if (!inv.MonitoredAgents || inv.MonitoredAgents->empty()) {
    // Only logged; on a transaction as a savepoint, so that a failure does
    // not leave the caller's transaction aborted.
    Error err;
    if (auto* tx = dynamic_cast<PgxTx*>(db)) {
      auto sp = tx->Begin(ctx);
      if (!sp.ok()) {
        err = sp.err();
      } else {
        RollbackGuard rollback(**sp);
        err = (*sp)->Exec(ctx, kInvalidationDeleteAgents, {inv.ID}).err();
        // Commit runs only after a successful delete; otherwise the guard rolls back to the
        // savepoint on leaving the block.
        if (!err) err = (*sp)->Commit(ctx);
      }
    } else {
      err = db->Exec(ctx, kInvalidationDeleteAgents, {inv.ID}).err();
    }
    if (err) log::Error("Could not delete from agent_invalidation with invalidation ID: {}", inv.ID);
    return {};
  }

  // One row per agent, keyed by the record's own id; an agent listed twice
  // keeps its first entry. A stored row of a listed agent takes the listed
  // sequence number rather than being dropped.
  static const std::vector<std::string> kAgentFields = {"InvalidationID", "AgentID", "SequenceNumber"};
  std::unordered_set<int64_t> seen;
  std::vector<int64_t> agentIDs;
  std::vector<std::string> columns, rows;
  Args values;
  for (const ds::AgentInvalidation& entry : *inv.MonitoredAgents) {
    // PostgreSQL refuses an ON CONFLICT DO UPDATE that would touch one row twice in a statement,
    // so duplicates must go before the insert. Agent 4 listed with sequence 1 and then 2 is stored
    // with 1.
    if (!seen.insert(entry.AgentID).second) continue;
    ds::AgentInvalidation row;
    row.InvalidationID = inv.ID;
    row.AgentID = entry.AgentID;
    row.SequenceNumber = entry.SequenceNumber;
    // Three values a row shift the placeholders: the first row uses $1 to $3, the second $4 to $6.
    auto ins = generateInsertStmt(row, static_cast<int64_t>(values.size()), kAgentFields);
    if (!ins.ok()) return ins.err();
    if (columns.empty()) columns = std::move(ins->columns);
    rows.push_back(fmt::format("({})", fmt::join(ins->placeholders, ", ")));
    for (Arg& v : ins->values) values.push_back(std::move(v));
    agentIDs.push_back(entry.AgentID);
  }
  Batch b;
  // The conflict target needs a unique index or constraint on invalidation_id and agent_id. With
  // agents 1, 2, 3 stored and 2, 3, 5 listed, this adds 5 and updates 2 and 3; the delete that
  // follows removes 1.
  b.Queue(fmt::format("INSERT INTO agent_invalidation ({}) VALUES {} ON CONFLICT (invalidation_id, agent_id) "
                      "DO UPDATE SET sequence_number = EXCLUDED.sequence_number",
                      fmt::join(columns, ", "), fmt::join(rows, ", ")),
          std::move(values));
  // The ids travel as one array parameter, whatever their number. The array cannot be empty here,
  // as an empty list returned above; with an empty array the condition would hold for every agent.
  b.Queue("DELETE FROM agent_invalidation WHERE invalidation_id = $1 AND agent_id <> ALL($2::bigint[])",
          {inv.ID, agentIDs});
  return db->SendBatch(ctx, b).Close();
}

TULMAR_DBL_REPOSITORY(invalidations);

}  // namespace tulmar::dbl
