/*
 * Tells the generic field machinery how the database reports are laid out: which members exist,
 * under what key, and in what integer form. Each Describe() builds its description once, on first
 * call, in a function-local static and returns a reference that stays good until the program
 * exits. The descriptions nest by member type, so DBInfo pulls in the pool figures and the table
 * list, and QueryStats its statement rows.
 */
#include "ds/db_records.h"

#include "ds/describe.h"

namespace tulmar::ds {

// An empty key follows the member's name, so renaming a member also renames its output key. The
// declared column does not move with it.
const Description& TableInfo::Describe() {
  using R = TableInfo;
  // The relation listing names its result columns; rows match them exactly.
  static const Description d = MakeDescription<R>("TableInfo", {
      DS_FIELD(Name, "", Col("name")),
      DS_FIELD(Size, "", Col("size")),
      DS_FIELD(Kind, "", Col("kind")),
      DS_FIELD(Rows, "", Col("rows")),
  });
  return d;
}

// The options are the third argument, so the "" has to stand before Sized64 even though it only
// means the field name.
const Description& DBPoolStats::Describe() {
  using R = DBPoolStats;
  static const Description d = MakeDescription<R>("DBPoolStats", {
      DS_FIELD(Connected),
      DS_FIELD(AcquireDuration),
      DS_FIELD(MaxConns),
      DS_FIELD(AcquireCount, "", Sized64),
      DS_FIELD(AcquiredConns),
      DS_FIELD(CanceledAcquireCount, "", Sized64),
      DS_FIELD(ConstructingConns),
      DS_FIELD(EmptyAcquireCount, "", Sized64),
      DS_FIELD(EmptyAcquireWaitTime),
      DS_FIELD(IdleConns),
      DS_FIELD(MaxIdleDestroyCount, "", Sized64),
      DS_FIELD(NewConnsCount, "", Sized64),
      DS_FIELD(TotalConns),
      DS_FIELD(ConnectionExhaustedCounter, "", Sized64),
  });
  return d;
}

// DBStats is an ordinary record field, not an embedded one, so MaxConns appears inside a DBStats
// object.
const Description& DBInfo::Describe() {
  using R = DBInfo;
  static const Description d = MakeDescription<R>("DBInfo", {
      DS_FIELD(Size),
      DS_FIELD(DBStats),
      DS_FIELD(Tables),
      DS_FIELD(Version),
  });
  return d;
}

const Description& LogQueryOcc::Describe() {
  using R = LogQueryOcc;
  static const Description d = MakeDescription<R>("LogQueryOcc", {
      DS_FIELD(Stmt),
      DS_FIELD(Occ, "", Sized64),
      DS_FIELD(AvgTime),
  });
  return d;
}

const Description& LogQueryErr::Describe() {
  using R = LogQueryErr;
  static const Description d = MakeDescription<R>("LogQueryErr", {
      DS_FIELD(Stmt),
      DS_FIELD(Err),
      DS_FIELD(Occ, "", Sized64),
  });
  return d;
}

// These keys are fixed by hand and some differ from the members: ErrQueries goes out as
// "queryErrors".
const Description& QueryStats::Describe() {
  using R = QueryStats;
  static const Description d = MakeDescription<R>("QueryStats", {
      DS_FIELD(AvgQueryDuration, "avgQueryDuration"),
      DS_FIELD(SlowQueryThreshold, "slowQueryThreshold"),
      DS_FIELD(ErrQueries, "queryErrors"),
      DS_FIELD(FreqQueries, "frequentQueries"),
      DS_FIELD(SlowQueries, "slowQueries"),
  });
  return d;
}

}  // namespace tulmar::ds
