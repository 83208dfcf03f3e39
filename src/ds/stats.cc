/*
 * Gives the field lists of the statistics and usage records, each built on the first call to its
 * Describe and shared from then on. Unlike the routing descriptions, these also pass the record's
 * name as text. Some records give explicit keys and others leave them to DS_FIELD, so the spelling
 * of keys varies from one record to the next and has to be checked in its own list.
 */
#include "ds/stats.h"

#include "ds/describe.h"

namespace tulmar::ds {

// A flat record: one value with its timestamp, average and count beside the IDs it belongs to.
// Descr has no column, so it cannot be relied on after a plain row read.
const Description& QuellorStatInternal::Describe() {
  using R = QuellorStatInternal;
  static const Description d = MakeDescription<R>("QuellorStatInternal", {
      DS_FIELD(ID),
      DS_FIELD(QTXGroupID),
      DS_FIELD(AgentID),
      DS_FIELD(RouterID),
      DS_FIELD(DomainID),
      DS_FIELD(Descr, "", NoColumn),
      DS_FIELD(Name),
      DS_FIELD(Value),
      DS_FIELD(Flag),
      DS_FIELD(Timestamp),
      DS_FIELD(Average),
      DS_FIELD(Count),
  });
  return d;
}

const Description& StatDescr::Describe() {
  using R = StatDescr;
  static const Description d = MakeDescription<R>("StatDescr", {
      DS_FIELD(Name, "name"),
      DS_FIELD(Descr, "descr"),
      DS_FIELD(Flag, "flag"),
      DS_FIELD(Format, "format"),
  });
  return d;
}

const Description& StatValue::Describe() {
  using R = StatValue;
  static const Description d = MakeDescription<R>("StatValue", {
      DS_FIELD(Value, "value"),
      DS_FIELD(Timestamp, "timestamp"),
  });
  return d;
}

// Carries the same IDs, name and flag as QuellorStatInternal, but Values takes the place of the
// single value and its timestamp. Values has no column and must be filled apart from the row;
// Descr may come from a query as result column "descr".
const Description& QuellorStat::Describe() {
  using R = QuellorStat;
  static const Description d = MakeDescription<R>("QuellorStat", {
      DS_FIELD(ID, "id"),
      DS_FIELD(QTXGroupID, "qtxGroupId"),
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(RouterID, "routerId"),
      DS_FIELD(DomainID, "domainId"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Descr, "descr", NoColumnAs("descr")),
      DS_FIELD(Flag, "flag"),
      DS_FIELD(Values, "values", NoColumn),
  });
  return d;
}

const Description& QuellorStatDescr::Describe() {
  using R = QuellorStatDescr;
  static const Description d = MakeDescription<R>("QuellorStatDescr", {
      DS_FIELD(Stats),
      DS_FIELD(Descr),
      DS_FIELD(CPU),
      DS_FIELD(Memory),
      DS_FIELD(Network),
      DS_FIELD(Signature),
  });
  return d;
}

const Description& RouterStats::Describe() {
  using R = RouterStats;
  static const Description d = MakeDescription<R>("RouterStats", {
      DS_FIELD(Name),
      DS_FIELD(Counters),
      DS_FIELD(Domains),
      DS_FIELD(Endpoints),
  });
  return d;
}

// Differs from QuellorStatDescr only in having no Descr entry.
const Description& RouterStatDescr::Describe() {
  using R = RouterStatDescr;
  static const Description d = MakeDescription<R>("RouterStatDescr", {
      DS_FIELD(Stats),
      DS_FIELD(CPU),
      DS_FIELD(Memory),
      DS_FIELD(Network),
      DS_FIELD(Signature),
  });
  return d;
}

// Two keys break the pattern: Created is written as "createdAt", and "Signature" keeps its
// capital, so a reader matching keys exactly must use these spellings.
const Description& Stat::Describe() {
  using R = Stat;
  static const Description d = MakeDescription<R>("Stat", {
      DS_FIELD(Name, "name"),
      DS_FIELD(Counter, "counter"),
      DS_FIELD(Data, "data"),
      DS_FIELD(Created, "createdAt"),
      DS_FIELD(Signature, "Signature"),
  });
  return d;
}

const Description& Internal::Describe() {
  using R = Internal;
  static const Description d = MakeDescription<R>("Internal", {
      DS_FIELD(Key, "key"),
      DS_FIELD(Data, "data"),
  });
  return d;
}

// Only the timestamp carries OmitEmpty; the average and the number of data points are listed
// without it, so a reader must allow for a point that has no "t".
const Description& InternalUsagePoint::Describe() {
  using R = InternalUsagePoint;
  static const Description d = MakeDescription<R>("InternalUsagePoint", {
      DS_FIELD(Timestamp, "t", OmitEmpty),
      DS_FIELD(Average, "a"),
      DS_FIELD(DataPoints, "p"),
  });
  return d;
}

// The key "p" has two meanings by level: here it holds the points, and inside an
// InternalUsagePoint it is DataPoints.
const Description& InternalUsage::Describe() {
  using R = InternalUsage;
  static const Description d = MakeDescription<R>("InternalUsage", {
      DS_FIELD(Points, "p"),
      DS_FIELD(SHA, "s"),
  });
  return d;
}

}  // namespace tulmar::ds
