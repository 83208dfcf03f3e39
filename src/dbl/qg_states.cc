/*
 * Keeps one row per agent and qtx group, telling whether the group's deployment on that agent
 * succeeded, failed or is pending. Whole states are written by Upsert and UpsertMultiple, which
 * insert or replace on the key pair; outcomes are written by the UpdateAgentState methods, which
 * share one SET clause and differ in the rows they pick. UpsertMultiple splits long lists into
 * several statements and then needs a transaction of its own. The updates and deletes here don't
 * report how many rows they touched.
 */
#include "dbl/qg_states.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "dbl/filters.h"
#include "dbl/keys.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/sqlquery.h"
#include "dbl/stmtgen.h"
#include "ds/json.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// Parameters of one statement: well below the protocol's limit of 65,535,
// because the server's planning time of a VALUES list with a conflict
// clause grows much faster than the list (10,000 rows plan about a hundred
// times longer than 1,000).
constexpr size_t kQGMaxParams = 10000;

// The order of the Upsert's values; every column but the key is replaced.
const std::vector<std::string> kQGStateUpsertFields = {"AgentID",    "QTXGroupID", "Error",   "Deployed",
                                                       "DeployedAt", "LastFailed", "LastRetry", "Retries",
                                                       "SHA",        "RollingUpgrade"};
// Must be kept in step with kQGStateUpsertFields: a column listed there but not here would be
// inserted for new rows and left unchanged on existing ones.
constexpr std::string_view kQGStateUpsertConflict =
    " ON CONFLICT (qtx_group_id, agent_id) DO UPDATE SET error = EXCLUDED.error, deployed = EXCLUDED.deployed, "
    "last_failed = EXCLUDED.last_failed, last_retry = EXCLUDED.last_retry, retries = EXCLUDED.retries, "
    "deployed_at = EXCLUDED.deployed_at, sha = EXCLUDED.sha, rolling_upgrade = EXCLUDED.rolling_upgrade";

// error = $1, deployed = $2; the rows follow from $3 on.
constexpr std::string_view kQGAgentStateSet =
    "UPDATE qg_states SET error = $1, deployed = $2, last_failed = (CASE WHEN $2 THEN null  ELSE NOW() END), "
    "deployed_at = (CASE WHEN $2 THEN NOW() ELSE null  END) ";

std::pair<std::string, Args> qgStatesSelect(Query q) {
  // A fixed order by agent; rows of the same agent come in no particular order.
  q.OrderBy("agent_id ASC");
  return q.ToSQL(fmt::format("SELECT {} FROM qg_states", fmt::join(getCols("qg_states"), ", ")));
}

// For SELECT EXISTS statements, which return exactly one row, so an empty table reads as false and
// not as ErrNoRows.
Res<bool> qgExists(Pgx& db, std::string_view sql) {
  bool out = false;
  if (Error e = db.QueryRow(Context::Background(), sql).Scan(&out)) return e;
  return out;
}

// One INSERT of UpsertMultiple: its text and arguments.
struct qgUpsertChunk {
  std::string sql;
  Args args;
};

}  // namespace

Res<ds::List<ds::QGState>> qgStates::GetAll() const {
  auto [sql, args] = qgStatesSelect(NewQuery());
  return query<ds::QGState>(*db, sql, args);
}

Res<ds::List<ds::QGState>> qgStates::GetAllByAgentID(int64_t agentID) const {
  Query q = NewQuery();
  q.Where("qg_states.agent_id = ?", agentID);
  auto [sql, args] = qgStatesSelect(std::move(q));
  return query<ds::QGState>(*db, sql, args);
}

Res<ds::QGState> qgStates::GetByAgentQTXGroupID(int64_t agentID, int64_t qtxGroupID) const {
  Query q = NewQuery();
  q.Where("qg_states.agent_id = ?", agentID);
  q.Where("qg_states.qtx_group_id = ?", qtxGroupID);
  q.Limit(1);
  auto [sql, args] = qgStatesSelect(std::move(q));
  return queryRow<ds::QGState>(*db, sql, args);
}

Res<bool> qgStates::HasErrors() const {
  // A NULL error does not count, since NULL != '' is not true in SQL.
  return qgExists(*db, "SELECT EXISTS(SELECT 1 FROM qg_states WHERE error != '')");
}

// Pending means neither deployed nor failed. UpdateAgentState with deployed false and an empty
// error text also produces such a row, because it clears deployed_at.
Res<bool> qgStates::HasPendingDeploys() const {
  return qgExists(*db,
                  "SELECT EXISTS(SELECT 1 FROM qg_states WHERE deployed = false AND error = '' AND deployed_at IS NULL)");
}

Error qgStates::Upsert(const ds::QGState& s) const {
  auto stmt = generateInsertStmt(s, 0, kQGStateUpsertFields);
  if (!stmt.ok()) return stmt.err();
  const std::string sql = fmt::format("INSERT INTO qg_states ({}) VALUES ({}){}", fmt::join(stmt->columns, ", "),
                                      fmt::join(stmt->placeholders, ", "), kQGStateUpsertConflict);
  return db->Exec(Context::Background(), sql, stmt->values).err();
}

Error qgStates::UpsertMultiple(const std::vector<ds::QGState>& states, std::vector<std::string> fields) const {
  if (states.empty()) return {};
  // The key columns are the conflict target, so they must be among the inserted ones even if the
  // caller left them out. The list is taken by value, so the caller's stays as it was.
  if (std::find(fields.begin(), fields.end(), "QTXGroupID") == fields.end()) fields.emplace_back("QTXGroupID");
  if (std::find(fields.begin(), fields.end(), "AgentID") == fields.end()) fields.emplace_back("AgentID");

  // At most kQGMaxParams parameters a statement (at least one row); every
  // statement is built before the first is sent.
  const size_t perChunk = std::max<size_t>(1, kQGMaxParams / fields.size());
  // With 10 fields a statement holds 1,000 rows, so 2,500 states become statements of 1,000, 1,000
  // and 500 rows.
  std::vector<qgUpsertChunk> chunks;
  std::string assignments;
  std::string columns;
  for (size_t from = 0; from < states.size(); from += perChunk) {
    const size_t to = std::min(states.size(), from + perChunk);
    qgUpsertChunk& c = chunks.emplace_back();
    c.args.reserve((to - from) * fields.size());
    std::string values;
    // Placeholders are numbered per statement, so the count restarts with each chunk. With 10
    // values a row, the second row begins at $11.
    int64_t offset = 0;
    for (size_t i = from; i < to; ++i) {
      auto stmt = generateInsertStmt(states[i], offset, fields);
      // Nothing has been sent yet at this point, so a state that can't be turned into values
      // leaves the table untouched.
      if (!stmt.ok()) return stmt.err();
      // Taken from the very first row and reused by every chunk, as all rows are built from the
      // same fields. The key columns get an assignment too, which changes nothing: on a conflict
      // the new key equals the old one.
      if (columns.empty()) {
        columns = fmt::format("{}", fmt::join(stmt->columns, ","));
        for (const std::string& col : stmt->columns)
          fmt::format_to(std::back_inserter(assignments), "{}{} = EXCLUDED.{}", assignments.empty() ? "" : ",", col,
                         col);
      }
      fmt::format_to(std::back_inserter(values), "{}({})", i == from ? "" : ",", fmt::join(stmt->placeholders, ","));
      offset += static_cast<int64_t>(stmt->values.size());
      for (Arg& a : stmt->values) c.args.push_back(std::move(a));
    }
    // PostgreSQL refuses a statement that would update the same row twice, so a key pair may
    // appear only once within a chunk.
    c.sql = fmt::format("INSERT INTO qg_states ({}) VALUES {} ON CONFLICT (qtx_group_id, agent_id) DO UPDATE SET {}",
                        columns, values, assignments);
  }

  const Context& ctx = Context::Background();
  // A single statement takes effect as a whole or not at all. Several need the transaction below,
  // so that a failure in a later chunk doesn't leave the earlier ones stored.
  if (chunks.size() == 1) return db->Exec(ctx, chunks[0].sql, chunks[0].args).err();
  auto tx = db->Begin(ctx);
  if (!tx.ok()) return tx.err();
  // Covers the early return in the loop, where a chunk has failed before Commit.
  RollbackGuard guard(**tx);
  for (const qgUpsertChunk& c : chunks)
    if (Error e = (*tx)->Exec(ctx, c.sql, c.args).err()) return e;
  return (*tx)->Commit(ctx);
}

Error qgStates::Update(const ds::QGState& s, const std::vector<std::string>& fields) const {
  if (fields.empty()) return ErrNoUpdateFields;
  auto stmt = generateUpdateStmt(s, fields);
  if (!stmt.ok()) return stmt.err();
  // Read before the key is appended, as the WHERE placeholders count on from it: two updated
  // values take $1 and $2, the agent id $3 and the group id $4.
  const size_t n = stmt->values.size();
  stmt->values.emplace_back(s.AgentID);
  stmt->values.emplace_back(s.QTXGroupID);
  const std::string sql = fmt::format("UPDATE qg_states SET {} WHERE agent_id = ${} AND qtx_group_id = ${}",
                                      fmt::join(stmt->assignments, ", "), n + 1, n + 2);
  return db->Exec(Context::Background(), sql, stmt->values).err();
}

Error qgStates::UpdateAgentStateForQG(const ds::QGState& s) const {
  return db
      ->Exec(Context::Background(), fmt::format("{}WHERE agent_id = $3 AND qtx_group_id = $4;", kQGAgentStateSet),
             {s.Error, s.Deployed, s.AgentID, s.QTXGroupID})
      .err();
}

// Touches the agent's rows in every group. If no agent has that name under the token, the subquery
// gives NULL, which matches no row, and the call succeeds without a change.
Error qgStates::UpdateAgentStateByName(bool deployed, int64_t privateTokenID, std::string_view name,
                                       std::string_view errorText) const {
  return db
      ->Exec(Context::Background(),
             fmt::format("{}WHERE agent_id = (SELECT id FROM agents WHERE private_token_id = $3 AND name = $4);",
                         kQGAgentStateSet),
             {errorText, deployed, privateTokenID, name})
      .err();
}

// Like UpdateAgentStateByName, sets the same outcome in all groups of the agent, but with the id
// already known.
Error qgStates::UpdateAgentState(bool deployed, int64_t agentID, std::string_view errorText) const {
  return db
      ->Exec(Context::Background(), fmt::format("{}WHERE agent_id = $3;", kQGAgentStateSet),
             {errorText, deployed, agentID})
      .err();
}

// Rows whose rolling_upgrade is None already are skipped, and so keep their error text.
Error qgStates::ResetRollingUpgrade(int64_t qtxGroupID) const {
  return db
      ->Exec(Context::Background(),
             "UPDATE qg_states SET rolling_upgrade = $1, error = '' WHERE qtx_group_id = $2 AND rolling_upgrade != $1",
             {static_cast<int64_t>(ds::QGRollingUpgradeStatus::None), qtxGroupID})
      .err();
}

Error qgStates::Delete(const ds::QGState& s) const {
  // An id of 0 means the key was never filled in. The error shows the whole state as JSON, or the
  // marshalling error if that fails, and nothing is sent.
  if (s.QTXGroupID == 0 || s.AgentID == 0) {
    auto shown = ds::Marshal(s);
    return helpers::Errorf("cannot delete without primary key, {}", shown.ok() ? *shown : shown.err().text());
  }
  Batch b;
  b.Queue("DELETE FROM qg_states WHERE agent_id = $1 AND qtx_group_id = $2", {s.AgentID, s.QTXGroupID});
  return db->SendBatch(Context::Background(), b).Close();
}

Error qgStates::DeleteByAgentID(int64_t agentID) const {
  return db->Exec(Context::Background(), "DELETE FROM qg_states WHERE agent_id = $1", {agentID}).err();
}

Error qgStates::DeleteByQTXGroupID(int64_t qtxGroupID) const {
  return db->Exec(Context::Background(), "DELETE FROM qg_states WHERE qtx_group_id = $1", {qtxGroupID}).err();
}

TULMAR_DBL_REPOSITORY(qgStates);

}  // namespace tulmar::dbl
