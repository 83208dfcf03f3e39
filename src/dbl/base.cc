/*
 * Runs the statements that many repositories share on whichever handle the object holds: recording
 * ownership, linking certificates, clearing statistics and refreshing planner figures. Deleting
 * statistics is the one job of several steps: a condition picked from the resource type is built
 * into six deletes, which run in one transaction under one lock. excludeColumns stands apart, as
 * it edits a column list and runs no statement.
 */
#include "dbl/base.h"

#include <fmt/format.h>

#include <array>

#include "dbl/filters.h"
#include "dbl/locks.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Errorf;

namespace {

// deleteStatistics walks this list, so a value table not named here is not cleared by it. The
// names go into the SQL text unescaped and must stay fixed identifiers.
constexpr std::array<std::string_view, 5> kStatValueTables = {
    "quellor_stat_values_1m", "quellor_stat_values_10m", "quellor_stat_values_1h",
    "quellor_stat_values_1d", "quellor_stat_values_1mo",
};

// The condition on quellor_stat that selects a resource's series; empty for
// a type that has none.
std::string_view StatsCondition(std::string_view resourceType) {
  if (resourceType == "domain") return "quellor_stat.domain_id = $1";
  // Series of a QTX group do not match here: an agent's row with qtx_group_id 7 goes when
  // "qtxgroup" 7 is deleted.
  if (resourceType == "agent") return "quellor_stat.agent_id = $1 AND quellor_stat.qtx_group_id = 0";
  if (resourceType == "router") return "quellor_stat.router_id = $1 AND quellor_stat.qtx_group_id = 0";
  if (resourceType == "qtxgroup") return "quellor_stat.qtx_group_id = $1";
  return {};
}

}  // namespace

Error base::createOwnership(std::string_view type, int64_t resourceID, int64_t accountID,
                            int64_t orgID) const {
  if (db == nullptr) return Error::New("DB not initialized");
  return db
      ->Exec(Context::Background(),
             "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id, created_at, updated_at) "
             "VALUES ($1, $2, $3, $4, NOW(), NOW())",
             {type, resourceID, accountID, orgID})
      .err();
}

Error base::syncCertificate(std::string_view type, int64_t resourceID, int64_t certificateID) const {
  if (db == nullptr) return Error::New("DB not initialized");
  // Removing a link that does not exist matches no row and is no error.
  if (certificateID < 1)
    return db
        ->Exec(Context::Background(),
               "DELETE FROM certificates_resources WHERE resource_id = $1 AND resource_type = $2",
               {resourceID, type})
        .err();
  // The conflict target needs a unique key on (resource_id, resource_type), which also means a
  // resource has at most one certificate.
  return db
      ->Exec(Context::Background(),
             "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES ($1, $2, $3) "
             "ON CONFLICT (resource_id, resource_type) DO UPDATE SET certificate_id = EXCLUDED.certificate_id",
             {certificateID, resourceID, type})
      .err();
}

Error base::deleteStatistics(std::string_view type, int64_t id) const {
  const std::string_view cond = StatsCondition(type);
  if (cond.empty()) return Error::New("unknown resource type to cleanup statistics");
  if (db == nullptr) return Error::New("DB not initialized");

  // The lock and the six deletes form one unit: a delete failing halfway
  // must not leave values without their series or series half cleared
  // while the aggregation may run between them.
  const Context ctx = Context::Background();
  auto begun = db->Begin(ctx);
  if (!begun.ok()) return begun.err();
  std::unique_ptr<PgxTx> tx = std::move(*begun);
  // Covers each early return below, so no error path has to undo the deletes itself.
  RollbackGuard rollback(*tx);

  if (auto r = tx->Exec(ctx, "SELECT pg_advisory_xact_lock($1)", {LockStatsModify}); !r.ok())
    return Errorf("error acquiring advisory lock for stats deletion {}", r.err());
  // Values go before their series: these deletes find their rows by joining quellor_stat, and with
  // the series gone first they would match nothing.
  for (std::string_view table : kStatValueTables) {
    const std::string sql = fmt::format(
        "DELETE FROM {} USING quellor_stat WHERE quellor_stat_id = quellor_stat.id AND {}", table, cond);
    if (auto r = tx->Exec(ctx, sql, {id}); !r.ok()) return r.err();
  }
  if (auto r = tx->Exec(ctx, fmt::format("DELETE FROM quellor_stat WHERE {}", cond), {id}); !r.ok())
    return r.err();
  return tx->Commit(ctx);
}

void base::Optimize() const {
  if (db == nullptr) return;
  (void)db->Exec(Context::Background(), "ANALYZE;");
}

std::vector<std::string> excludeColumns(std::string_view table,
                                        const std::map<std::string, std::string>& replacements) {
  std::vector<std::string> cols = getCols(table);
  for (const auto& [column, expr] : replacements) {
    // Entries are compared whole, with their table prefix, so a replacement for a column that is
    // not in the list changes nothing. For "certificates_tls" and {"sha", "''"}, the entry
    // "certificates_tls.sha" becomes "''" at the same position.
    const std::string qualified = fmt::format("{}.{}", table, column);
    for (std::string& c : cols)
      if (c == qualified) c = expr;
  }
  return cols;
}

}  // namespace tulmar::dbl
