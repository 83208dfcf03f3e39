/*
 * Reads and writes config sets together with their option values and tags. Every read goes through
 * buildQuery, which selects both child lists beside the set, so one statement is enough. Upsert
 * writes the set's own row first, because the children need its id, then replaces the children and
 * reads the set back. Its steps are separate statements on one handle, so the handle has to be a
 * transaction for them to succeed or fail together.
 */
#include "dbl/configset.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/filters.h"
#include "dbl/keys.h"
#include "dbl/repository.h"
#include "dbl/stmtgen.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// "INSERT INTO <table> (<columns>) VALUES ($1, $2),($3, $4)..." for `rows`
// groups of `width` placeholders.
std::string configSetInsertRows(std::string_view table, std::string_view columns, size_t rows, size_t width) {
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ", table, columns);
  // The placeholder number runs on across groups: two rows of width 3 give ($1, $2, $3),($4, $5,
  // $6). Arguments must be appended row by row in column order. Zero rows would leave VALUES with
  // nothing after it, so callers test for an empty list first.
  size_t n = 0;
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) sql += ',';
    sql += '(';
    for (size_t k = 0; k < width; ++k) fmt::format_to(std::back_inserter(sql), "{}${}", k > 0 ? ", " : "", ++n);
    sql += ')';
  }
  return sql;
}

}  // namespace

std::pair<std::string, Args> configSets::buildQuery(int64_t orgID, bool withCount, Query q) const {
  q.FilterByOrg(orgID, "config_sets.id", resourceType);
  // Joins brought by `q` can match a set more than once; grouping by its id gives each set one
  // row.
  q.GroupBy("config_sets.id");
  subRowSelect select("config_sets", withCount);
  select.Rows("configs", "config_values.config_set_id, config_values.flag, config_values.value", "config_values",
              "config_values.config_set_id = config_sets.id");
  select.Rows("tags", columnList(getCols("tags")), "tags JOIN config_set_tags ON config_set_tags.tag_id = tags.id",
              "config_set_tags.config_set_id = config_sets.id");
  return q.ToSQL(select.Text());
}

Res<Page<ds::ConfigSet>> configSets::GetByQuery(int64_t orgID, Query q) const {
  // The count flag must fit the reader: queryCount needs the count column, while query and
  // queryRow read plain sets.
  auto [sql, args] = buildQuery(orgID, true, std::move(q));
  return queryCount<ds::ConfigSet>(*db, sql, args);
}

Res<ds::ConfigSet> configSets::GetByID(int64_t orgID, int64_t id) const {
  // With orgID above 0, a set of another organisation gives the same ErrNoRows as an id that does
  // not exist.
  auto [sql, args] = buildQuery(orgID, false, whereOne("config_sets.id = ?", id));
  return queryRow<ds::ConfigSet>(*db, sql, args);
}

Query configSets::byOwner(int64_t orgID) const {
  Query q = NewQuery();
  q.Join("JOIN ownerships ON ownerships.resource_id = config_sets.id");
  // Ownership rows of other resource types can carry the same id number, so the id alone would
  // match foreign rows.
  q.Where("ownerships.resource_type = ?", resourceType);
  q.Where("ownerships.org_id = ?", orgID);
  return q;
}

Res<ds::List<ds::ConfigSet>> configSets::GetByOrgID(int64_t orgID) const {
  // Scope 0 switches off buildQuery's own filter, since byOwner already limits the rows. This is
  // how orgID 0 is looked up as an owner instead of opening every set.
  auto [sql, args] = buildQuery(0, false, byOwner(orgID));
  return query<ds::ConfigSet>(*db, sql, args);
}

Res<ds::List<ds::ConfigSet>> configSets::GetByOrgIDComponentType(int64_t orgID,
                                                                 const ds::ComponentType& componentType) const {
  Query q = byOwner(orgID);
  q.Where("config_sets.type = ?", componentType.value);
  auto [sql, args] = buildQuery(0, false, std::move(q));
  return query<ds::ConfigSet>(*db, sql, args);
}

Error configSets::Delete(const ds::ConfigSet& set) const {
  if (set.ID == 0) return ErrMissingPrimaryKey;
  // Rows that refer to the set are deleted before the set itself, an order that a foreign key on
  // config_set_id would also accept.
  Batch b;
  b.Queue("DELETE FROM config_values WHERE config_set_id = $1;", {set.ID});
  b.Queue("DELETE FROM config_set_tags WHERE config_set_id = $1;", {set.ID});
  b.Queue("DELETE FROM config_sets WHERE id = $1;", {set.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {resourceType, set.ID});
  return db->SendBatch(Context::Background(), b).Close();
}

Error configSets::replaceChildren(const ds::ConfigSet& set) const {
  const Context ctx = Context::Background();
  if (Error e = db->Exec(ctx, "DELETE FROM config_values WHERE config_set_id = $1", {set.ID}).err()) return e;
  // A null list clears the stored values just as an empty one does, so a caller who wants to keep
  // them must pass them again.
  if (set.Configs && !set.Configs->empty()) {
    Args args;
    // Three parameters a value, in the order of the column list below; 65,535 parameters a
    // statement allow 21,845 values.
    for (const ds::ConfigValue& v : *set.Configs) args.insert(args.end(), {set.ID, v.Flag, v.Value});
    const std::string sql = configSetInsertRows("config_values", "config_set_id, flag, value", set.Configs->size(), 3);
    if (Error e = db->Exec(ctx, sql, args).err()) return e;
  }
  if (Error e = db->Exec(ctx, "DELETE FROM config_set_tags WHERE config_set_id = $1", {set.ID}).err()) return e;
  if (set.Tags && !set.Tags->empty()) {
    Args args;
    // Only the tag's id is used: the link is written, the tag's other fields are ignored.
    for (const ds::Tag& t : *set.Tags) args.insert(args.end(), {set.ID, t.ID});
    const std::string sql = configSetInsertRows("config_set_tags", "config_set_id, tag_id", set.Tags->size(), 2);
    if (Error e = db->Exec(ctx, sql, args).err()) return e;
  }
  return {};
}

Res<ds::ConfigSet> configSets::Upsert(int64_t accountID, int64_t orgID, const ds::ConfigSet& given) const {
  ds::ConfigSet set = given;
  // Moves `set` out, so it may be used only as the return that ends the function.
  auto fail = [&set](Error e) { return Res<ds::ConfigSet>(std::move(set), std::move(e)); };
  const std::vector<std::string> fields = {"Name", "Type", "Weight"};
  if (set.ID != 0) {
    auto stmt = generateUpdateStmt(set, fields);
    if (!stmt.ok()) return fail(stmt.err());
    stmt->assignments.emplace_back("updated_at = NOW()");
    // The id goes in last, so its placeholder number equals the size of the list: after one value
    // for each of the three fields it is $4. The updated_at assignment takes no placeholder.
    stmt->values.emplace_back(set.ID);
    const std::string assignments = fmt::format("{}", fmt::join(stmt->assignments, ","));
    const std::string sql = fmt::format("UPDATE config_sets SET {} WHERE id = ${}", assignments, stmt->values.size());
    if (Error e = db->Exec(Context::Background(), sql, stmt->values).err()) return fail(std::move(e));
  } else {
    auto id = insertReturningID(*db, "config_sets", set, fields);
    if (!id.ok()) return fail(id.err());
    // Set before the ownership is made, so that a failure from here on returns the new id and
    // replaceChildren writes under it.
    set.ID = *id;
    if (Error e = createOwnership(resourceType, set.ID, accountID, orgID)) return fail(std::move(e));
  }
  if (Error e = replaceChildren(set)) return fail(std::move(e));
  // Scope 0 finds the set by id alone, whichever organisation owns it.
  auto back = GetByID(0, set.ID);
  if (!back.ok()) return Res<ds::ConfigSet>(ds::ConfigSet{}, back.err());
  return back;
}

TULMAR_DBL_REPOSITORY(configSets);

}  // namespace tulmar::dbl
