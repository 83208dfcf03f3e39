#pragma once
// Row mapping by column name: how one result row becomes one record.
//
// The record's fields are taken in declared order with embedded records
// expanded in place (ds::Description::flat()); internal and "-" fields take
// no column. A field with a declared column takes only the column of exactly
// that name; any other field takes the first column whose name equals the
// field name once underscores are removed from both and letter case is
// ignored (OrgID takes org_id, orgid and ORG_ID). When several fields choose
// one column the last of them gets it. Every column must find a field, else
// the row fails naming the column. In the lax form a field without a column
// keeps its zero value; in the strict form it fails the row naming its
// column.
//
// Values arrive in the server's text form and are decoded by the column's
// type OID into the field's kind. NULL goes only into a field that can be
// null (an optional, a list, bytes, a map; the JSON column types and
// Duration decide for themselves); NULL in any other field fails naming the
// column's position and name. A certificate's location details have a
// sub-row form of their own, read by ds::CertificateLocationDetails::Scan
// through DecodeCompositeLenient; NULL there means no details.
//
// The assignment of columns to fields depends only on the record type and
// the ordered column names, so it is worked out once per such pair (a Plan)
// and kept for the life of the process in a table that every thread reads
// without taking a lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/rows.h"
#include "ds/description.h"
#include "helpers/error.h"
#include "helpers/time.h"

namespace tulmar::dbl {

enum class Mapping {
  kLax,     // a field without a column keeps its zero value
  kStrict,  // a field without a column fails the row
};

namespace rowmap {

// Which field one result column fills.
struct ColumnTarget {
  const ds::Field* field = nullptr;
  uint32_t offset = 0;  // from the start of the outer record
};

// The assignment for one (record type, ordered column names) pair. Never
// changes once built; lives as long as the process.
class Plan {
 public:
  const ds::Description& desc() const { return *desc_; }
  const std::vector<std::string>& columns() const { return columns_; }
  // One per column, in column order.
  const std::vector<ColumnTarget>& targets() const { return targets_; }
  // Set when a column finds no field; every row fails with it.
  const helpers::Error& columnError() const { return column_error_; }
  // Set when a field finds no column; rows fail with it in the strict form.
  const helpers::Error& strictError() const { return strict_error_; }
  // Of the type and the column names; the plan table's key.
  size_t hash() const { return hash_; }

 private:
  friend class PlanBuilder;
  const ds::Description* desc_ = nullptr;
  size_t hash_ = 0;
  std::vector<std::string> columns_;
  std::vector<ColumnTarget> targets_;
  helpers::Error column_error_;
  helpers::Error strict_error_;
};

// The plan of a record type for the columns of `rows`; built on first use.
const Plan& PlanFor(const ds::Description& desc, const Rows& rows);

// How many plans have been built since the process started (tests).
int64_t PlanBuilds();

// What a Mapper does for one column.
struct MapStep {
  int col;
  uint32_t oid;  // the column's type
  uint32_t offset;
  const ds::TypeInfo* type;
  bool nullAsEmpty = false;  // the field reads a NULL text as ""
};

// A plan bound to the column types of one row set. Made once per
// statement, used for every row.
class Mapper {
 public:
  Mapper(const Plan& plan, const Rows& rows, Mapping mode);
  // Maps the current row of `rows` into `rec`, a fresh record of the plan's
  // type. On failure the fields before the failing column are set.
  helpers::Error Map(const Rows& rows, void* rec) const;

 private:
  const Plan* plan_;
  Mapping mode_;
  std::vector<MapStep> steps_;
};

// A composite text ("(1,a,,t)") into the record at `dst` by position, after
// leaving out its first `skip` elements; elements past the record's fields
// are ignored and a NULL leaves the field's zero value. Errors name the
// field. (A certificate's location sub-row is read this way.)
helpers::Error DecodeCompositeLenient(const ds::Description& d, std::string_view text, void* dst, size_t skip);

// A timestamptz, timestamp or date in PostgreSQL's ISO output
// ("2024-05-01 10:00:00.5+00", "2024-05-01 10:00:00", "2024-05-01"), the
// offset applied; a time without offset is taken as UTC.
std::optional<helpers::Time> ParseTimestamp(std::string_view text);

}  // namespace rowmap
}  // namespace tulmar::dbl
