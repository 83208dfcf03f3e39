/*
 * Reads and writes the configs table, whose rows are identified by flag, component id and
 * component type together. The reads share one select builder, which limits the rows to an
 * organisation when its id is above 0. The reads of a single component pass 0, so their callers
 * must have settled access beforehand. Writing sends any number of rows as one insert that turns
 * into an update where the key already exists.
 */
#include "dbl/config.h"

#include <fmt/format.h>

#include "dbl/accounts_cols.h"
#include "dbl/repository.h"
#include "dbl/stmtgen.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The written fields of a configs row, in the order of its tuple.
const std::vector<std::string>& configsUpsertFields() {
  // The order fixes which placeholder each value gets, and the count of 16 is the step between
  // rows in Upsert. A field added here also needs an assignment in kConfigsOnConflict, or existing
  // rows keep their old value for it.
  static const std::vector<std::string> fields = {
      "ID",       "Type",     "Flag",          "HasOverride",     "ConfigSetID",         "Name",
      "Override", "Value",    "FallbackValue", "FallbackSetFrom", "FallbackConfigSetID", "DataType",
      "SetFrom",  "Error",    "Detected",      "Overridable"};
  return fields;
}

// What an existing row takes over; name and created_at stay as first written.
constexpr std::string_view kConfigsOnConflict =
    " ON CONFLICT (flag,id,type) DO UPDATE SET has_override = excluded.has_override, "
    "config_set_id = excluded.config_set_id, override = excluded.override, value = excluded.value, "
    "fallback_value = excluded.fallback_value, fallback_set_from = excluded.fallback_set_from, "
    "fallback_config_set_id = excluded.fallback_config_set_id, data_type = excluded.data_type, "
    "set_from = excluded.set_from, error = excluded.error, detected = excluded.detected, "
    "overridable = excluded.overridable, updated_at = excluded.updated_at";

}  // namespace

std::pair<std::string, Args> configs::buildQuery(int64_t orgID, bool withCount, Query q) const {
  if (orgID > 0) {
    // Agent 5 and router 5 can both exist, so each join also tests the type. At most one side is
    // then filled and COALESCE below takes its token. A row whose component is gone has NULL
    // there, matches no ownership and drops out.
    q.Join("LEFT JOIN agents ON configs.id = agents.id AND configs.type = 'agent'");
    q.Join("LEFT JOIN routers ON configs.id = routers.id AND configs.type = 'router'");
    // The component's token among those the organisation owns: a semi-join
    // a row. A join on either component's token paired every row with every
    // token the organisation owns.
    q.Where(
        "EXISTS (SELECT 1 FROM ownerships JOIN private_tokens ON private_tokens.id = ownerships.resource_id WHERE "
        "ownerships.resource_type = 'privatetoken' AND ownerships.org_id = ? AND ownerships.resource_id = "
        "COALESCE(agents.private_token_id, routers.private_token_id))",
        orgID);
  }
  return q.ToSQL(subRowSelect("configs", withCount, subRowSelect::Layout::Indented).Text());
}

Res<Page<ds::Config>> configs::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q));
  return queryCount<ds::Config>(*db, sql, args);
}

// Looks up the stored rows for the keys of the given ones; only Flag, ID and Type of the input are
// used.
Res<ds::List<ds::Config>> configs::GetByConfigs(int64_t orgID, const std::vector<ds::Config>& rows) const {
  queryStmt anyOf;
  // The outer brackets keep the OR chain together when the organisation condition is added beside
  // it; without them that condition would bind to only one alternative.
  anyOf.clause = "(";
  anyOf.args.reserve(rows.size() * 3);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) anyOf.clause += " OR ";
    anyOf.clause += "(configs.flag = ? AND configs.id = ? AND configs.type = ?)";
    // Pushed in the order of the question marks, three for each row: flag, id, type.
    anyOf.args.emplace_back(rows[i].Flag);
    anyOf.args.emplace_back(rows[i].ID);
    anyOf.args.emplace_back(rows[i].Type.value);
  }
  anyOf.clause += ")";
  Query q = NewQuery();
  q.Filter.push_back(std::move(anyOf));
  auto [sql, args] = buildQuery(orgID, false, std::move(q));
  return query<ds::Config>(*db, sql, args);
}

Res<ds::List<ds::Config>> configs::GetByIDType(int64_t id, const ds::ComponentType& componentType) const {
  Query q = NewQuery();
  q.Where("configs.id = ?", id);
  // The id alone is not enough, because agents and routers are numbered in separate tables.
  q.Where("configs.type = ?", componentType.value);
  auto [sql, args] = buildQuery(0, false, std::move(q));
  return query<ds::Config>(*db, sql, args);
}

Res<ds::Config> configs::GetByIDTypeFlag(int64_t id, const ds::ComponentType& componentType,
                                         std::string_view flag) const {
  Query q = NewQuery();
  q.Where("configs.flag = ?", flag);
  q.Where("configs.id = ?", id);
  q.Where("configs.type = ?", componentType.value);
  q.Limit(1);
  auto [sql, args] = buildQuery(0, false, std::move(q));
  return queryRow<ds::Config>(*db, sql, args);
}

// Removes every flag of the component in one statement; a component without rows is no error.
Error configs::DeleteByTypeAndID(const ds::ComponentType& componentType, int64_t id) const {
  return db->Exec(Context::Background(), "DELETE FROM configs WHERE id = $1 AND type = $2", {id, componentType.value})
      .err();
}

// A single statement, so either all rows are stored or none. Two rows with the same flag, id and
// type in one call make Postgres reject it, since one insert may not update the same row twice.
Error configs::Upsert(const std::vector<ds::Config>& rows) const {
  if (rows.empty()) return {};
  const std::vector<std::string>& fields = configsUpsertFields();
  const int64_t width = static_cast<int64_t>(fields.size());
  std::string tuples;
  std::string columns;
  Args args;
  args.reserve(rows.size() * fields.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    // The offset continues the numbering: row 0 takes $1 to $16, row 1 $17 to $32. It holds only
    // while each row supplies one value per field. A row that cannot be turned into values ends
    // the call before anything is sent.
    auto row = generateInsertStmt(rows[k], static_cast<int64_t>(k) * width, fields);
    if (!row.ok()) return row.err();
    // The first row's column list serves for all, as every row is generated from the same fields.
    if (k == 0) columns = fmt::format("{}", fmt::join(row->columns, ", "));
    if (k > 0) tuples += ", ";
    // The two NOW() stand for created_at and updated_at, which the statement appends last to the
    // column list.
    fmt::format_to(std::back_inserter(tuples), "({}, NOW(), NOW())", fmt::join(row->placeholders, ", "));
    for (Arg& a : row->values) args.push_back(std::move(a));
  }
  const std::string sql = fmt::format("INSERT INTO configs ({}, created_at, updated_at) VALUES {}{}", columns,
                                      tuples, kConfigsOnConflict);
  return db->Exec(Context::Background(), sql, args).err();
}

TULMAR_DBL_REPOSITORY(configs);

}  // namespace tulmar::dbl
