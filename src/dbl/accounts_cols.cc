/*
 * Puts together the select lists and statements with which repositories read a record along with
 * the records it refers to. The column functions swap secret or unwanted columns for constants
 * while keeping their place in the list. subRowSelect collects items in the order of the calls,
 * starting with the table's own columns, and Text turns them into one SELECT without a WHERE;
 * filters and joins are added through a Query. The two small helpers for names and inserts run
 * their statement at once.
 */
#include "dbl/accounts_cols.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "dbl/base.h"
#include "dbl/filters.h"

namespace tulmar::dbl {

namespace {

bool Named(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A flat read finds its field by column name, which a bare constant lacks, so it needs the alias.
// Inside ROW(...) an alias is a syntax error, so nested lists pass false.
std::string Blank(std::string_view expr, std::string_view column, bool alias) {
  std::string out(expr);
  if (alias) {
    out += " AS ";
    out += column;
  }
  return out;
}

}  // namespace

// With `blank` {"salt"}, the salt column becomes "'' AS salt" when `alias` is set and "''" when
// not; the other columns are untouched. The cast on attributes keeps the constant a bytea.
std::vector<std::string> accountsCols(const std::vector<std::string>& blank, bool alias) {
  static constexpr std::pair<std::string_view, std::string_view> kBlanks[] = {
      {"password", "''"},
      {"salt", "''"},
      {"attributes", "'{}'::bytea"},
  };
  std::map<std::string, std::string> replacements;
  for (const auto& [column, expr] : kBlanks)
    if (Named(blank, column)) replacements.emplace(std::string(column), Blank(expr, column, alias));
  return excludeColumns("accounts", replacements);
}

std::vector<std::string> orgsCols(const std::vector<std::string>& exclude, bool alias) {
  std::map<std::string, std::string> replacements;
  for (const std::string& column : exclude) replacements.emplace(column, Blank("NULL", column, alias));
  // excludeColumns replaces only what the table has.
  return excludeColumns("orgs", replacements);
}

helpers::Res<bool> isNameTaken(Pgx& db, std::string_view table, int64_t id, std::string_view name) {
  int64_t n = 0;
  // A table name cannot be a bound parameter, so `table` goes into the text as it stands and must
  // be a name fixed in the code. The name and id are bound.
  const std::string sql = fmt::format("SELECT COUNT(id) FROM {} WHERE name = $1 AND id != $2", table);
  // COUNT gives a row even when nothing matches, so an error here is a failed statement and not
  // "no such name".
  if (helpers::Error e = db.QueryRow(Context::Background(), sql, {name, id}).Scan(&n)) return e;
  return n > 0;
}

// Both timestamps are added here, so `stmt` must not list created_at or updated_at: PostgreSQL
// refuses a column named twice.
helpers::Res<int64_t> insertReturningID(Pgx& db, std::string_view table, const InsertStmt& stmt) {
  const std::string sql =
      fmt::format("INSERT INTO {} ({}, created_at, updated_at) VALUES ({}, NOW(), NOW()) RETURNING id", table,
                  fmt::join(stmt.columns, ", "), fmt::join(stmt.placeholders, ", "));
  int64_t id = 0;
  if (helpers::Error e = db.QueryRow(Context::Background(), sql, stmt.values).Scan(&id)) return e;
  return id;
}

std::string columnList(const std::vector<std::string>& cols) { return fmt::format("{}", fmt::join(cols, ",")); }

// `where` must match at most one row, since a sub-select used as a value fails on more. With no
// match it is NULL, and COALESCE puts the empty record in its place.
std::string subRow(std::string_view inner, std::string_view from, std::string_view where) {
  return fmt::format("COALESCE((SELECT ROW({}) FROM {} WHERE {}), ROW())", inner, from, where);
}

// ARRAY_AGG over no rows gives NULL, not an empty array, hence the COALESCE. The doubled braces
// are fmt's escape and come out as '{}'.
std::string subRows(std::string_view inner, std::string_view from, std::string_view where, std::string_view order) {
  return fmt::format("COALESCE((SELECT ARRAY_AGG(ROW({}){}{}) FROM {} WHERE {}), '{{}}')", inner,
                     order.empty() ? "" : " ORDER BY ", order, from, where);
}

std::string roleRights() {
  return subRows("roles_access_rights.resource_type, roles_access_rights.read, roles_access_rights.write",
                 "roles_access_rights", "roles_access_rights.role_id = roles.id", "roles_access_rights.resource_type");
}

// `table` is copied, not moved, into the other constructor: getCols reads it in the same call, and
// the order in which arguments are evaluated is not fixed.
subRowSelect::subRowSelect(std::string table, bool withCount, Layout layout)
    : subRowSelect(table, getCols(table), withCount, layout) {}

subRowSelect::subRowSelect(std::string table, std::vector<std::string> cols, bool withCount, Layout layout)
    : table_(std::move(table)), layout_(layout) {
  // The count joins the column list before that becomes the first item, so it stands ahead of any
  // sub-row added later.
  if (withCount) cols.emplace_back("COUNT(*) OVER() AS count");
  Item(columnList(cols));
}

// The parts are kept apart because the layout is applied only in Text. Rows formats its text at
// once and so looks the same in both layouts.
subRowSelect& subRowSelect::Row(std::string_view alias, std::string inner, std::string_view from, std::string where) {
  items_.push_back(item{{}, std::string(alias), std::move(inner), std::string(from), std::move(where)});
  return *this;
}

subRowSelect& subRowSelect::Rows(std::string_view alias, std::string_view inner, std::string_view from,
                                 std::string_view where, std::string_view order) {
  return Item(fmt::format("{} AS {}", subRows(inner, from, where, order), alias));
}

subRowSelect& subRowSelect::Item(std::string expr) {
  items_.push_back(item{std::move(expr), {}, {}, {}, {}});
  return *this;
}

// `extra` goes after the account columns, so their positions in the record do not shift.
subRowSelect& subRowSelect::Account(const std::vector<std::string>& blank, std::string_view extra) {
  std::string inner = columnList(accountsCols(blank, false));
  if (!extra.empty()) fmt::format_to(std::back_inserter(inner), ", {}", extra);
  return Row("account", std::move(inner), "accounts", fmt::format("accounts.id = {}.account_id", table_));
}

subRowSelect& subRowSelect::Org() {
  return Row("org", columnList(orgsCols({}, false)), "orgs", fmt::format("orgs.id = {}.org_id", table_));
}

subRowSelect& subRowSelect::AccountAndOrg() { return Account({"password", "salt", "attributes"}).Org(); }

// The sub-rows need no join; it serves only filters that name those tables, and is left out unless
// the query asks for it. LEFT JOIN keeps rows whose account or organisation is missing.
void subRowSelect::JoinAccountAndOrg(Query& q) const {
  if (q.ShouldJoin("accounts")) q.Join(fmt::format("LEFT JOIN accounts ON accounts.id = {}.account_id", table_));
  if (q.ShouldJoin("orgs")) q.Join(fmt::format("LEFT JOIN orgs ON orgs.id = {}.org_id", table_));
}

std::string subRowSelect::Text() const {
  const bool indented = layout_ == Layout::Indented;
  std::string out = indented ? "SELECT\n\t\t\t" : "SELECT ";
  for (size_t i = 0; i < items_.size(); ++i) {
    const item& it = items_[i];
    if (i > 0) out += indented ? ",\n\t\t\t" : ", ";
    // Item leaves `inner` and `from` empty, and that marks a finished expression to be copied as
    // it is.
    if (it.inner.empty() && it.from.empty()) {
      out += it.text;
    } else if (indented) {
      // The same expression as subRow writes, with only the white space changed; a change to one
      // must be made in the other.
      fmt::format_to(std::back_inserter(out),
                     "COALESCE((\n\t\t\t\tSELECT ROW(\n\t\t\t\t\t{}\n\t\t\t\t) FROM {}\n\t\t\t\tWHERE {}\n\t\t\t), "
                     "ROW()) AS {}",
                     it.inner, it.from, it.where, it.alias);
    } else {
      fmt::format_to(std::back_inserter(out), "{} AS {}", subRow(it.inner, it.from, it.where), it.alias);
    }
  }
  out += indented ? "\n\t\tFROM " : " FROM ";
  out += table_;
  return out;
}

}  // namespace tulmar::dbl
