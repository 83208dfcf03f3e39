#pragma once
// The reads that embed other tables' records in their own rows (ROW(...)
// sub-selects): an account and an organisation above all, also a role with
// its rights or a private token. One builder writes them all:
//
//   subRowSelect("perms", withCount).AccountAndOrg().Text()
//     -> SELECT perms.id,...,COUNT(*) OVER() AS count, COALESCE((SELECT
//        ROW(accounts.id,...) FROM accounts WHERE accounts.id =
//        perms.account_id), ROW()) AS account, COALESCE((...)) AS org FROM perms
//
// A nested ROW() is decoded by position, so the column lists keep the field
// order of ds::Account and ds::Org. Built from the column registry
// (loadFilters must have run).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/pgx.h"
#include "dbl/sqlquery.h"
#include "dbl/stmtgen.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The registered accounts columns with each of password, salt and
// attributes that `blank` names read blank: "''", "''" and "'{}'::bytea"
// (the empty JSON object). With `alias` the replacement is followed by
// " AS <column>" so that a flat read fills the field of that name. Other
// names in `blank` are ignored.
std::vector<std::string> accountsCols(const std::vector<std::string>& blank, bool alias);

// The registered orgs columns (id, name, locked, access_ttl, refresh_ttl,
// require_mfa, created_at, updated_at); a column that `exclude` names reads
// as NULL (" AS <column>" with `alias`), other names are ignored. Members
// and the identity provider are no orgs columns: a nested organisation
// built from this list has neither.
std::vector<std::string> orgsCols(const std::vector<std::string>& exclude, bool alias);

// The columns as one select-list item: joined by "," alone.
std::string columnList(const std::vector<std::string>& cols);

// "COALESCE((SELECT ROW(<inner>) FROM <from> WHERE <where>), ROW())": the
// record of the matching row, an empty record without one.
std::string subRow(std::string_view inner, std::string_view from, std::string_view where);
// "COALESCE((SELECT ARRAY_AGG(ROW(<inner>)[ ORDER BY <order>]) FROM <from>
// WHERE <where>), '{}')": the records of the matching rows, '{}' for none.
std::string subRows(std::string_view inner, std::string_view from, std::string_view where,
                    std::string_view order = {});

// A role's rights (resource type, read, write) ordered by resource type,
// for a statement that has table roles in scope.
std::string roleRights();

// The query of a single-row read: `clause` ("<table>.<column> = ?") with
// `value`, limit 1.
template <class V>
Query whereOne(std::string clause, const V& value) {
  Query q = NewQuery();
  q.Where(std::move(clause), value);
  q.Limit(1);
  return q;
}

// SELECT <table's columns>[,COUNT(*) OVER() AS count], <items> FROM <table>.
// Items are ", " apart; a list of columns is one item.
class subRowSelect {
 public:
  // Line: one line. Indented: an item a line, tab-indented, as the audit
  // log's reads are written (their text is compared by what reads traces).
  enum class Layout { Line, Indented };

  // The table's registered columns, or `cols`; with `withCount` the window
  // count "count" after them.
  subRowSelect(std::string table, bool withCount, Layout layout = Layout::Line);
  subRowSelect(std::string table, std::vector<std::string> cols, bool withCount, Layout layout = Layout::Line);

  // subRow(...) AS <alias>.
  subRowSelect& Row(std::string_view alias, std::string inner, std::string_view from, std::string where);
  // subRows(...) AS <alias>.
  subRowSelect& Rows(std::string_view alias, std::string_view inner, std::string_view from, std::string_view where,
                     std::string_view order = {});
  // Any other item, as written.
  subRowSelect& Item(std::string expr);

  // The account of <table>.account_id as "account": the accounts columns
  // with `blank` read blank (accountsCols), then `extra` when given.
  subRowSelect& Account(const std::vector<std::string>& blank, std::string_view extra = {});
  // The organisation of <table>.org_id as "org".
  subRowSelect& Org();
  // Account with password, salt and attributes blank, and Org.
  subRowSelect& AccountAndOrg();

  // The requested joins "accounts" (LEFT JOIN accounts ON accounts.id =
  // <table>.account_id) and "orgs" (likewise on <table>.org_id), for
  // filters on their columns.
  void JoinAccountAndOrg(Query& q) const;

  std::string Text() const;

 private:
  struct item {
    std::string text;  // a plain item; empty for a sub-row
    std::string alias, inner, from, where;
  };

  std::string table_;
  Layout layout_;
  std::vector<item> items_;
};

// "SELECT COUNT(id) FROM <table> WHERE name = $1 AND id != $2" above 0:
// whether a row other than `id` bears exactly that name.
helpers::Res<bool> isNameTaken(Pgx& db, std::string_view table, int64_t id, std::string_view name);

// The insert of a new account or organisation: "INSERT INTO <table>
// (<fields' columns>, created_at, updated_at) VALUES (<placeholders>, NOW(),
// NOW()) RETURNING id"; the new id, or the statement's error.
helpers::Res<int64_t> insertReturningID(Pgx& db, std::string_view table, const InsertStmt& stmt);

template <ds::IsRecord T>
helpers::Res<int64_t> insertReturningID(Pgx& db, std::string_view table, const T& rec,
                                        const std::vector<std::string>& fields) {
  auto stmt = generateInsertStmt(rec, 0, fields);
  if (!stmt.ok()) return stmt.err();
  return insertReturningID(db, table, *stmt);
}

}  // namespace tulmar::dbl
