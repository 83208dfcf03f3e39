#pragma once
// invalidations: the repository of cache invalidations (table
// invalidations, with the agents chosen for each in agent_invalidation); the
// per-path results live in invalidationErrors (dbl/invalidation_errors.h).
//
// Every read of invalidations is one statement: the row's columns (tags and
// domains [] and headers and monitoring_reasons {} when NULL), the target
// group (absent when its row is gone), the error rows in id order and the
// agent rows in agent-id order, each with the agent's id, name, private
// token and state (an empty agent when its row is gone). An organisation id
// above 0 keeps the rows that organisation owns.
//
// Works on its handle: the pool, or the transaction of a bound DBL.
// Statement and batch errors come back unchanged; nothing is retried.
// Writes take no organisation limit.

#include <cstdint>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/invalidations.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// "invalidation not found, already removed?": Upsert of a record past state
// 1 whose row is gone; recognised with Is through any wrapping.
extern const helpers::Error ErrInvalidationNotFound;

class invalidations : public base {
 public:
  // The query's filters, sort and paging over the invalidations the
  // organisation owns (all for 0), with the total before paging.
  helpers::Res<Page<ds::Invalidation>> GetByQuery(int64_t orgID, Query q) const;
  // ErrNoRows (matched with Is) when the organisation has no such row.
  helpers::Res<ds::Invalidation> GetByID(int64_t orgID, int64_t id) const;
  helpers::Res<std::vector<ds::Invalidation>> GetAll() const;

  // DeleteBatch without a batch.
  helpers::Error Delete(const ds::Invalidation& inv) const;
  // Queues the deletion of the row, its ownership, its agent rows and its
  // error rows into `batch`; with no batch sends them at once. ID 0 gives
  // ErrMissingPrimaryKey and queues nothing.
  helpers::Error DeleteBatch(Batch* batch, const ds::Invalidation& inv) const;
  // Deletes every error row of the invalidation.
  helpers::Error ResetErrors(int64_t id) const;
  // The sign of life of a retry in progress: refreshes updated_at of the
  // row while it is in state 4, so that the retry pass of no instance takes
  // it for stale.
  helpers::Error KeepRetryAlive(int64_t id) const;
  // Deletes the finished (2, 3), not kept invalidations the organisation
  // owns (all for 0), in one batch.
  helpers::Error DeleteAllFinished(int64_t orgID) const;
  // The same without organisation limit, for those last updated at least
  // `age` ago (whole seconds).
  helpers::Error DeleteOldFinished(helpers::Duration age) const;

  // The retry pass: unfinished invalidations past their time limit fail
  // ("Execute TTL reached" appended), monitored retries not updated for
  // `staleSeconds` go back to waiting (5), then at most `limit` waiting
  // monitored invalidations, newest update first, move to 4 with
  // updated_at refreshed, in one statement that skips rows another caller
  // holds: two callers never get the same invalidation. Returns those, as
  // read after the switch, newest previous update first. A failing step
  // returns no list; the steps before it stay done.
  helpers::Res<std::vector<ds::Invalidation>> GetForRetry(int64_t limit, int64_t staleSeconds) const;

  // Inserts (no row for the id, state 1: id, CreatedAt and UpdatedAt are
  // filled and the ownership row written) or updates the row, then makes
  // the agent rows those of MonitoredAgents, keyed by inv.ID. Without
  // `force` a stored state 3 is kept and nothing written, a stored 2 keeps
  // its row; a record in state 2 first loses its error rows other than 200.
  // Past state 1 with the row gone: ErrInvalidationNotFound, wrapped. On a
  // transaction-bound handle a failure leaves nothing of the call behind.
  helpers::Error Upsert(ds::Invalidation& inv, bool force, int64_t accountID, int64_t orgID) const;

 private:
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const;
  helpers::Res<std::vector<ds::Invalidation>> readList(int64_t orgID, Query q) const;
  helpers::Error deleteFinished(int64_t orgID, Query q) const;
  helpers::Error upsert(ds::Invalidation& inv, bool force, int64_t accountID, int64_t orgID) const;
  helpers::Error syncAgents(const ds::Invalidation& inv) const;
};

}  // namespace tulmar::dbl
