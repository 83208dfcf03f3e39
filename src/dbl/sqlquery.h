#pragma once
// Query: the list query every list call builds from its parameters and the
// table's repository renders onto its SELECT.
//
//   Query q = NewQuery();
//   if (auto err = q.PopulateFromRequest(params, "agents")) ...  // 400
//   q.FilterByOrg(orgID, "agents.id", "agent");
//   auto [sql, args] = q.ToSQL("SELECT agents.id, agents.name FROM agents");
//
// The parameters: take=<limit>[,<offset>], sort=<column>[:asc|:desc],
// format=prom, load=<a>,<b>, and column filters <key>=<value>, where the key
// is a registered filter key (dbl/filters.h) after snake-casing and
// qualification with the table, optionally ending in [lt], [gt], [lte],
// [gte], [all] or [neq]. A value with a comma after its first character is
// a list; "*" is the only wild card.
//
// Clauses carry "?" placeholders that ToSQL numbers $1, $2 ... in order, so
// no clause and no base text may hold another "?". Outside input reaches the
// text only as a registered key, a sort column of [A-Za-z0-9_] or a fixed
// operator; every value goes as an argument, a list as one array argument.
//
// A Query is a value; its copies share the load and requested-join sets.
// One query serves one thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/args.h"
#include "dbl/diagnostics.h"
#include "helpers/error.h"

namespace tulmar::dbl {

// A list call's parameters: key to one text value.
using QueryParams = std::map<std::string, std::string>;

// A flag set only by the server itself, never from parameters.
using InternalType = std::string;

class Query;

// Gets the parameters left after take, sort, format and load (the caller's
// own map) and the query; may add clauses and drop the keys it handled.
// What it returns becomes column filters.
using CustomFilterFunc = std::function<QueryParams(QueryParams& params, Query& q)>;

class Query {
 public:
  // Limit and offset -1 (none), both sets empty, nothing else set.
  Query();

  CustomFilterFunc CustomFilter;
  // WHERE conditions, AND-joined.
  std::vector<queryStmt> Filter;
  std::vector<InternalType> Internal;

  template <class... A>
  void Where(std::string clause, const A&... args) {
    Append(Filter, std::move(clause), args...);
  }
  template <class... A>
  void Having(std::string clause, const A&... args) {
    Append(having_, std::move(clause), args...);
  }
  template <class... A>
  void Join(std::string clause, const A&... args) {
    Append(joins_, std::move(clause), args...);
  }

  // Restricts the rows to those the organisation owns; nothing for an org
  // id of 0 or less. `idColumn` is the listed table's id ("agents.id").
  void FilterByOrg(int64_t orgID, std::string_view idColumn, std::string_view resourceType);

  void OrderBy(std::string expr) { orderBy_ = std::move(expr); }
  bool Ordered() const { return !orderBy_.empty(); }
  void GroupBy(std::string expr) { groupBy_ = std::move(expr); }
  void Format(std::string format) { format_ = std::move(format); }
  const std::string& GetFormat() const { return format_; }
  // -1: none.
  void Offset(int64_t n) { offset_ = n; }
  void Limit(int64_t n) { limit_ = n; }

  template <class... N>
  void Load(const N&... names) {
    (sets_->load.emplace(names), ...);
  }
  bool ShouldLoad(std::string_view name) const { return sets_->load.find(name) != sets_->load.end(); }
  void RequestJoin(std::string name) { sets_->requestedJoins.insert(std::move(name)); }
  bool ShouldJoin(std::string_view name) const {
    return sets_->requestedJoins.find(name) != sets_->requestedJoins.end();
  }

  // Fills the query from a list call's parameters for `table`. Every key but
  // take, sort, format and load is checked first: one that is no filter key
  // fails with "invalid filter specified" and nothing has changed. Then
  // take, sort, format and load are applied and removed from `params`, the
  // custom filter runs once, and what remains becomes column filters. On
  // failure the query is partly filled and is to be discarded.
  helpers::Error PopulateFromRequest(QueryParams& params, std::string_view table);
  template <class T>
    requires requires { T::Table(); }
  helpers::Error PopulateFromRequest(QueryParams& params, const T&) {
    return PopulateFromRequest(params, T::Table());
  }

  // The statement: base, joins, WHERE, GROUP BY, HAVING, ORDER BY, LIMIT,
  // OFFSET, with numbered placeholders; and its arguments in their order.
  // An IN (?) of a filter is compared as an array (= ANY, != ALL).
  std::pair<std::string, Args> ToSQL(std::string_view base) const;

  // One line for debug logs; filters and HAVING with their values put in.
  std::string String() const;

 private:
  using NameSet = std::set<std::string, std::less<>>;

  struct Sets {
    NameSet load, requestedJoins;
  };

  template <class... A>
  static void Append(std::vector<queryStmt>& to, std::string clause, const A&... args) {
    queryStmt& q = to.emplace_back();
    q.clause = std::move(clause);
    q.args.reserve(sizeof...(A));
    (q.args.emplace_back(args), ...);
  }
  void AddColumnFilter(std::string_view key, const std::string& value);

  std::shared_ptr<Sets> sets_;  // shared by copies
  std::vector<queryStmt> joins_;
  std::vector<queryStmt> having_;
  std::string orderBy_;
  std::string groupBy_;
  int64_t offset_ = -1;
  int64_t limit_ = -1;
  std::string format_;
};

Query NewQuery();

// Every "?" of `text`, in order, becomes $1, $2 ...
std::string rebind(std::string_view text);

}  // namespace tulmar::dbl
