/*
 * Reads error rows through statements built from a Query and stores reported ones in a single
 * batch. GetQuery narrows the query to one invalidation and hands it to GetByQuery, while
 * GetQueryGrouped pairs the same filter with an aggregate select of its own. InsertBulk queues its
 * deletes and inserts first and sends them at the end, so nothing reaches the database when
 * building a statement fails.
 */
#include "dbl/invalidation_errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/repository.h"
#include "dbl/stmtgen.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// Rows per INSERT: 7 parameters a row stays far below the protocol's 65535.
constexpr size_t kInvalidationErrorsChunk = 500;

// The error fields an agent reports, as the record names them.
const std::vector<std::string>& invalidationErrorFields() {
  static const std::vector<std::string> fields = {"InvalidationID", "AgentName", "Host",  "Path",
                                                  "StatusCode",     "ObjectsInvalidated", "Error"};
  return fields;
}

// The window count is evaluated after grouping and before any LIMIT, so it counts groups and not
// error rows: 5 errors falling into 2 groups give a count of 2.
constexpr std::string_view kInvalidationErrorsGroupedSelect =
    "SELECT invalidation_errors.agent_name, invalidation_errors.status_code, invalidation_errors.host, "
    "SUM(invalidation_errors.obj_invalidated) AS obj_invalidated, COUNT(invalidation_errors.id) AS error_count, "
    "COUNT(*) OVER() AS count FROM invalidation_errors";

}  // namespace

Res<Page<ds::InvalidationError>> invalidationErrors::GetByQuery(Query q) const {
  q.GroupBy("invalidation_errors.id");
  auto [sql, args] = q.ToSQL(subRowSelect("invalidation_errors", true).Text());
  return queryCount<ds::InvalidationError>(*db, sql, args);
}

Res<Page<ds::InvalidationError>> invalidationErrors::GetQuery(int64_t invalidationID, Query q) const {
  q.Where("invalidation_errors.invalidation_id = ?", invalidationID);
  return GetByQuery(std::move(q));
}

Res<Page<ds::GroupedInvalidationError>> invalidationErrors::GetQueryGrouped(int64_t invalidationID, Query q) const {
  q.Where("invalidation_errors.invalidation_id = ?", invalidationID);
  // These are the select's columns outside an aggregate; PostgreSQL rejects the statement if one
  // of them is missing here.
  q.GroupBy("invalidation_errors.agent_name, invalidation_errors.status_code, invalidation_errors.host");
  auto [sql, args] = q.ToSQL(kInvalidationErrorsGroupedSelect);
  return queryCount<ds::GroupedInvalidationError>(*db, sql, args);
}

Error invalidationErrors::InsertBulk(const std::vector<ds::InvalidationError>& errors) const {
  if (errors.empty()) return {};
  const std::vector<std::string>& fields = invalidationErrorFields();
  // Lives outside the chunk loop on purpose: 1200 errors of one invalidation go in chunks of 500,
  // 500 and 200, and a set per chunk would make the second chunk delete what the first has just
  // inserted.
  std::unordered_set<int64_t> replaced;
  Batch b;
  for (size_t from = 0; from < errors.size(); from += kInvalidationErrorsChunk) {
    const size_t to = std::min(errors.size(), from + kInvalidationErrorsChunk);
    // The stored rows of an invalidation go once per call, for the agent of
    // its first error only.
    for (size_t i = from; i < to; ++i)
      if (replaced.insert(errors[i].InvalidationID).second)
        b.Queue("DELETE FROM invalidation_errors WHERE invalidation_id = $1 AND agent_name = $2",
                {errors[i].InvalidationID, errors[i].AgentName});

    std::string sql;
    Args values;
    values.reserve((to - from) * fields.size());
    for (size_t i = from; i < to; ++i) {
      // The count of values bound so far is the placeholder offset: with 7 parameters a row, the
      // second row of a chunk starts at $8. Both start again at zero for the next chunk, which is
      // a statement of its own.
      auto ins = generateInsertStmt(errors[i], static_cast<int64_t>(values.size()), fields);
      if (!ins.ok()) return ins.err();
      if (sql.empty()) {
        sql.reserve((to - from) * 48 + 160);
        fmt::format_to(std::back_inserter(sql), "INSERT INTO invalidation_errors ({}, created_at, updated_at) VALUES ",
                       fmt::join(ins->columns, ", "));
      } else {
        sql += ", ";
      }
      fmt::format_to(std::back_inserter(sql), "({}, NOW(), NOW())", fmt::join(ins->placeholders, ", "));
      for (Arg& v : ins->values) values.push_back(std::move(v));
    }
    b.Queue(std::move(sql), std::move(values));
  }
  return db->SendBatch(Context::Background(), b).Close();
}

TULMAR_DBL_REPOSITORY(invalidationErrors);

}  // namespace tulmar::dbl
