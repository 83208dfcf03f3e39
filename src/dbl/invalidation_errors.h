#pragma once
// invalidationErrors: the per-path results agents report for invalidations
// (table invalidation_errors). Works on its handle: the pool, or the
// transaction of a bound DBL. Statement and batch errors come back
// unchanged; nothing is retried.

#include <cstdint>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/invalidations.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class invalidationErrors : public base {
 public:
  // The query's filters, sort and paging over all error rows, with the
  // total before paging.
  helpers::Res<Page<ds::InvalidationError>> GetByQuery(Query q) const;
  // GetByQuery over the rows of one invalidation.
  helpers::Res<Page<ds::InvalidationError>> GetQuery(int64_t invalidationID, Query q) const;
  // The rows of one invalidation grouped by agent name, status code and
  // host, with the sums of objects and rows; sort and paging apply to the
  // groups.
  helpers::Res<Page<ds::GroupedInvalidationError>> GetQueryGrouped(int64_t invalidationID, Query q) const;
  // Stores the errors as given, in one batch: multi-row inserts of at most
  // 500, each preceded, for an invalidation met for the first time in the
  // call, by the deletion of its stored rows of that first error's agent.
  // An empty list sends nothing.
  helpers::Error InsertBulk(const std::vector<ds::InvalidationError>& errors) const;
};

}  // namespace tulmar::dbl
