#pragma once
// quellorStats: the statistics store. One current row per counter series
// (quellor_stat), the counters' descriptions (quellor_stat_descr) and the
// bucket tables quellor_stat_values_1m ... _1mo with their summarise_* views.
//
//   if (auto err = db.QuellorStats.Insert("agent", counters, descriptions)) ...  // log, report lost
//   auto page = db.QuellorStats.GetQuery("1h", q);  // page->Total points, page->Items series
//   auto gone = db.QuellorStats.Delete(q);          // series removed, -1 on error
//
// Runs on the pool without a time limit and opens its own transactions.
// The object holds no mutable state and serves every thread at once.
// Failures roll back what the call began; nothing is logged or retried.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbl/args.h"
#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/stats.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The identity of a series while a report is compared with the stored rows.
// Name points into the row it was taken from.
struct statKey {
  int64_t AgentID = 0;
  int64_t RouterID = 0;
  int64_t QTXGroupID = 0;
  int64_t DomainID = 0;
  std::string_view Name;

  static statKey Of(const ds::QuellorStatInternal& s) {
    return {s.AgentID, s.RouterID, s.QTXGroupID, s.DomainID, s.Name};
  }
  friend bool operator==(const statKey&, const statKey&) = default;
};

struct statKeyHash {
  size_t operator()(const statKey& k) const;
};

// Stored rows by series; the rows must outlive the index.
using statIndex = std::unordered_map<statKey, const ds::QuellorStatInternal*, statKeyHash>;
statIndex indexStats(const std::vector<ds::QuellorStatInternal>& stored);

// One statement of a report's write: a chunk's UPDATE or INSERT.
struct statWrite {
  bool update = false;
  std::string sql;
  Args args;
};

// The writes a report needs against the stored rows, every UPDATE before
// every INSERT; none when nothing changed. Reported counters are taken in
// chunks of kStatChunk, each chunk's tuples numbered from $1. A counter
// whose value equals the stored one is left alone (flag included); a NaN
// on either side differs.
inline constexpr size_t kStatChunk = 250;
helpers::Res<std::vector<statWrite>> planStatWrites(const std::vector<ds::QuellorStatInternal>& reported,
                                                    const statIndex& stored);

// One result row of a read: the series row (descr joined) and the number of
// rows of the whole result before paging (column stat_count).
struct quellorStatsCount : ds::QuellorStatInternal {
  int64_t StatCount = 0;
  static const ds::Description& Describe();
};

// The caller may only see these agents' and routers' series: a series is
// kept when its agent or its router is listed.
struct StatsRestriction {
  std::vector<int64_t> AgentIDs;
  std::vector<int64_t> RouterIDs;
};

class quellorStats : public base {
 public:
  // Stores one report of an agent (component "agent": every counter of that
  // agent) or of a router ("router"). Changed descriptions are upserted
  // first, in their own transaction under LockStatsDescr taken with a try:
  // when another instance holds it they are skipped, and the next report
  // brings them again. Then the counters: one read of the reporter's stored
  // rows, and when anything changed one transaction that updates changed
  // series (running average in numeric, count + 1) and inserts new ones
  // (average = value, count 1; a series another writer created first keeps
  // its row). A counter with an unknown flag fails its statement, so none
  // of the report's counters are stored.
  helpers::Error Insert(std::string_view component, const std::vector<ds::QuellorStatInternal>& counters,
                        const std::vector<ds::StatDescr>& descriptions) const;

  // The series of `q` from the current rows (aggregation "") or from the
  // summary of "1m", "10m", "1h", "1d" or "1mo", in the order each series
  // first occurs. Every row is one point: the bucket's value, or for the
  // current rows the value of a "c" series and the running average of the
  // others. Total counts the points before paging. A restriction limits
  // the rows without changing which tag table the query joins.
  helpers::Res<Page<ds::QuellorStat>> GetQuery(std::string_view aggregation, Query q,
                                               const std::optional<StatsRestriction>& restriction = {}) const;

  // Every stored description, in the database's order.
  helpers::Res<std::vector<ds::StatDescr>> GetDescr() const;

  // Removes the series of `q` with their bucket rows, all or nothing, under
  // a lock on quellor_stat that makes intake and reads wait. Returns the
  // number of series removed, -1 with the error. Sort and paging make it
  // fail: a DELETE takes neither.
  helpers::Res<int64_t> Delete(Query q, const std::optional<StatsRestriction>& restriction = {}) const;

  // One roll-up of the current rows into the buckets, then resetStats. A
  // minute is rolled up once across instances: the 1-minute rows of the
  // minute just ended skip the pass, checked before and again under
  // LockStatsAggregate (taken with a try; held elsewhere: nothing done, no
  // error). LockStatsModify is waited for. A bucket whose retention is
  // exactly 0 is left out. The retentions are in the order 1m, 10m, 1h,
  // 1d, 1mo.
  helpers::Error AggregateStatistics(helpers::Duration keep1m, helpers::Duration keep10m, helpers::Duration keep1h,
                                     helpers::Duration keep1d, helpers::Duration keep1mo) const;
  // Restarts every running average from the current value and deletes the
  // bucket rows older than their retention (all of a table whose retention
  // is 0 or less), in one transaction under "LOCK TABLE quellor_stat".
  helpers::Error resetStats(helpers::Duration keep1m, helpers::Duration keep10m, helpers::Duration keep1h,
                            helpers::Duration keep1d, helpers::Duration keep1mo) const;
};

}  // namespace tulmar::dbl
