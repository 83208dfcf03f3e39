/*
 * Turns a list call's parameters into clauses with arguments and renders them onto a SELECT.
 * PopulateFromRequest checks the filter keys, takes out take, sort, format and load, and hands the
 * remaining keys to AddColumnFilter, which adds conditions next to those put in by FilterByOrg or
 * a caller. ToSQL then writes the parts through one Writer, which numbers the placeholders while
 * the arguments are collected in the same order; that shared order is what ties $n to its value.
 * Copies of a query share the load and requested-join names, so filling one copy shows in the
 * others.
 */
#include "dbl/sqlquery.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>

#include "dbl/filters.h"
#include "helpers/excerpt.h"
#include "helpers/patterns.h"
#include "helpers/quote.h"
#include "helpers/text.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Errorf;

namespace {

// The first four values index the `reserved` array in PopulateFromRequest and kNotReserved is its
// size, so a new reserved key goes before kNotReserved and needs one more `none` in that array's
// initialiser.
enum Reserved { kTake, kSort, kFormat, kLoad, kNotReserved };

Reserved ReservedKey(std::string_view key) {
  if (key == "take") return kTake;
  if (key == "sort") return kSort;
  if (key == "format") return kFormat;
  if (key == "load") return kLoad;
  return kNotReserved;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether SnakeCase leaves `key` as it is: lower-case letters, digits, dots
// and brackets, no run of underscores and no underscore after a character
// that is neither letter nor digit. Saves the pattern work for the usual keys.
bool AlreadySnake(std::string_view key) {
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']') continue;
    if (c == '_' && (i == 0 || IsAlnum(key[i - 1]))) continue;
    return false;
  }
  return true;
}

// The key as the registries name it: snake case, qualified with the table
// when it names none.
std::string ConvertKey(std::string_view key, std::string_view table) {
  std::string k = AlreadySnake(key) ? std::string(key) : helpers::SnakeCase(key);
  if (k.find('.') == std::string::npos) {
    std::string q;
    q.reserve(table.size() + 1 + k.size());
    q.append(table).append(1, '.').append(k);
    return q;
  }
  return k;
}

// A structured, stable description of a failed conversion of decimal digits.
std::string NumErrorText(std::string_view num) {
  return fmt::format("NumError{{Func:\"ParseInt\", Num:{}, Err:\"value out of range\"}}", helpers::quote(helpers::Excerpt(num)));
}

// Digits only (the take pattern made sure); false when beyond int64.
bool ParseDigits(std::string_view s, int64_t& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "*" is the only wild card; LIKE's own specials and its escape are taken
// literally.
std::string LikePattern(std::string_view value) {
  // "a_b*" gives "a\_b%": the underscore matches only itself and the star becomes the wild card.
  std::string out;
  out.reserve(value.size() + 4);
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '_':
        out += "\\_";
        break;
      case '%':
        out += "\\%";
        break;
      case '*':
        out += '%';
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Writes statement text, numbering every "?" as it goes ($1, $2 ...).
class Writer {
 public:
  explicit Writer(size_t reserve) { out_.reserve(reserve); }

  void Text(std::string_view s) {
    for (size_t q = s.find('?'); q != std::string_view::npos; q = s.find('?')) {
      out_.append(s.substr(0, q));
      Placeholder();
      s.remove_prefix(q + 1);
    }
    out_.append(s);
  }
  // A filter clause: a list compared with IN (?) or NOT IN (?) becomes an
  // array comparison (= ANY(?), != ALL(?)).
  void Filter(std::string_view s) {
    static constexpr std::string_view kIn = " IN (";
    static constexpr std::string_view kNot = " NOT";
    size_t from = 0;  // start of the text not yet written
    for (size_t q = s.find('?'); q != std::string_view::npos; q = s.find('?', from)) {
      size_t start = q;
      std::string_view replacement;
      // Only a lone placeholder in the brackets is rewritten; "IN (?, ?)" keeps its form. The
      // length test comes first so that q - kIn.size() cannot wrap below zero.
      if (q >= kIn.size() && s.substr(q - kIn.size(), kIn.size()) == kIn && q + 1 < s.size() && s[q + 1] == ')') {
        start = q - kIn.size();
        // For "t.id NOT IN (?)" q is 13 and start goes to 8, then to 4, so "t.id" is copied and "
        // != ALL($1)" follows.
        const bool negated = start >= kNot.size() && s.substr(start - kNot.size(), kNot.size()) == kNot;
        if (negated) start -= kNot.size();
        replacement = negated ? " != ALL(" : " = ANY(";
      }
      out_.append(s.substr(from, start - from));
      out_.append(replacement);
      Placeholder();
      from = q + 1;
      if (!replacement.empty()) {
        out_.append(1, ')');
        ++from;
      }
    }
    out_.append(s.substr(from));
  }
  void Clauses(const std::vector<queryStmt>& stmts, std::string_view sep, bool filters, Args& args) {
    for (size_t i = 0; i < stmts.size(); ++i) {
      if (i) out_.append(sep);
      if (filters)
        Filter(stmts[i].clause);
      else
        Text(stmts[i].clause);
      // Arguments are added right after the text whose placeholders they fill. A clause must bring
      // as many arguments as it has "?", or every later number would point at the wrong value.
      for (const StmtArg& a : stmts[i].args) args.push_back(a.arg());
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  void Placeholder() {
    char buf[24];
    buf[0] = '$';
    // The count runs on across base, joins, filters and the rest, since one writer renders the
    // whole statement; the first number is 1.
    const auto r = std::to_chars(buf + 1, buf + sizeof buf, ++n_);
    out_.append(buf, r.ptr);
  }

  std::string out_;
  int64_t n_ = 0;
};

size_t ClausesSize(const std::vector<queryStmt>& stmts, size_t& nargs) {
  size_t n = 0;
  for (const queryStmt& q : stmts) {
    n += q.clause.size() + 8;
    nargs += q.args.size();
  }
  return n;
}

}  // namespace

Query::Query() : sets_(std::make_shared<Sets>()) {}

Query NewQuery() { return Query(); }

// The type condition keeps out ownership rows of another resource type whose resource_id happens
// to be equal. `idColumn` becomes statement text, so it has to be a column name from the code; the
// other two go as arguments.
void Query::FilterByOrg(int64_t orgID, std::string_view idColumn, std::string_view resourceType) {
  if (orgID <= 0) return;
  Join(fmt::format("JOIN ownerships ON ownerships.resource_id={}", idColumn));
  Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, resourceType);
}

Error Query::PopulateFromRequest(QueryParams& params, std::string_view table) {
  // Every filter key is vouched for before anything changes. The converted
  // keys follow the map's order; the original keys are kept only for a
  // custom filter, which may change the map.
  std::vector<std::string> converted, originals;
  converted.reserve(params.size());
  const auto none = params.end();
  // Iterators of a std::map stay valid while other entries are erased, so those found here can be
  // handled one after another further down; `none` marks a parameter that was not given.
  std::array<QueryParams::iterator, kNotReserved> reserved = {none, none, none, none};
  for (auto it = params.begin(); it != none; ++it) {
    const std::string& key = it->first;
    if (const Reserved r = ReservedKey(key); r != kNotReserved) {
      reserved[r] = it;
      continue;
    }
    converted.push_back(ConvertKey(key, table));
    if (CustomFilter) originals.push_back(key);
  }
  if (!areFilterableColumns(converted)) return Error::New("invalid filter specified");

  if (auto it = reserved[kTake]; it != none) {
    const std::string& v = it->second;
    if (!re2::RE2::FullMatch(v, helpers::TakeParamRegexp())) return Errorf("invalid take input: {}", helpers::Excerpt(v));
    // For "10,20" the limit is 10 and the offset 20; without a comma substr takes the whole value
    // and the offset keeps what it had.
    const size_t comma = v.find(',');
    const std::string_view first = std::string_view(v).substr(0, comma);
    int64_t n = 0;
    if (!ParseDigits(first, n)) return Errorf("invalid filter, failed to convert limit: {}", NumErrorText(first));
    limit_ = n;
    if (comma != std::string::npos) {
      const std::string_view second = std::string_view(v).substr(comma + 1);
      if (!ParseDigits(second, n))
        return Errorf("invalid filter, failed to convert offset: {}", NumErrorText(second));
      offset_ = n;
    }
    // `v` and the views cut from it point into this entry, so it is erased only after their last
    // use; the blocks below keep the same order.
    params.erase(it);
  }

  if (auto it = reserved[kSort]; it != none) {
    const std::string& v = it->second;
    if (!re2::RE2::FullMatch(v, helpers::SortParamRegexp())) return Errorf("invalid sort input: {}", helpers::Excerpt(v));
    const size_t colon = v.find(':');
    // "name:desc" on table "agents" gives "agents.name DESC". The column is written into the
    // statement as text, which is why it has to pass the checks below.
    const std::string col = ConvertKey(std::string_view(v).substr(0, colon), table);
    if (isSecretColumn(col)) return Error::New("invalid filter specified");
    // Only a column a filter may name: another one would reach the
    // database and fail there (a 500 where this is the caller's 400).
    if (!isFilterableColumn(col)) return Errorf("invalid sort column: {}", helpers::Excerpt(v.substr(0, colon)));
    if (colon == std::string::npos) {
      orderBy_ = col;
    } else {
      std::string dir(std::string_view(v).substr(colon + 1));
      for (char& c : dir)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (dir != "ASC" && dir != "DESC") return Errorf("invalid sort direction: {}", helpers::Excerpt(v.substr(colon + 1)));
      orderBy_ = col + " " + dir;
    }
    params.erase(it);
  }

  if (auto it = reserved[kFormat]; it != none) {
    if (it->second != "prom") return Errorf("invalid format input: {}", helpers::Excerpt(it->second));
    format_ = it->second;
    params.erase(it);
  }

  if (auto it = reserved[kLoad]; it != none) {
    std::string_view v = it->second;
    for (size_t from = 0;;) {
      const size_t comma = v.find(',', from);
      // "a,b" adds two names, a repeated name collapses in the set, and a trailing comma adds an
      // empty one.
      sets_->load.emplace(v.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    params.erase(it);
  }

  Filter.reserve(Filter.size() + converted.size());
  if (!CustomFilter) {
    // Only the vouched-for keys are left, in the same order.
    size_t i = 0;
    // `converted` was filled in map order without the reserved keys, and those are now erased from
    // `params`, so both run in step; erasing or adding another entry before this loop would pair
    // values with the wrong columns.
    for (const auto& [key, value] : params) AddColumnFilter(converted[i++], value);
    return {};
  }
  const QueryParams rest = CustomFilter(params, *this);
  for (const auto& [key, value] : rest) {
    const auto known = std::find(originals.begin(), originals.end(), key);
    if (known != originals.end()) {
      AddColumnFilter(converted[static_cast<size_t>(known - originals.begin())], value);
      continue;
    }
    // A key the custom filter put in is held to the same rule.
    const std::string k = ConvertKey(key, table);
    if (!isFilterableColumn(k)) return Error::New("invalid filter specified");
    AddColumnFilter(k, value);
  }
  return {};
}

// An order operator compares the value as it stands, a single value is matched as text or with
// LIKE, and a list becomes one bracketed condition. The key must not be empty, since key.back() is
// read; ConvertKey sees to that by leaving at least a dot in it.
void Query::AddColumnFilter(std::string_view key, const std::string& value) {
  static constexpr std::array<std::string_view, 6> kBracketed = {"[lt]", "[gt]", "[lte]", "[gte]", "[all]", "[neq]"};
  static_assert(kBracketed.size() == kFilterOperators.size());

  const std::string_view alias = key.substr(0, key.find('.'));
  if (sets_->requestedJoins.find(alias) == sets_->requestedJoins.end()) sets_->requestedJoins.emplace(alias);

  // A registered key holds brackets only in its suffix, so the operator is
  // cut off the end.
  enum Op { kLt, kGt, kLte, kGte, kAll, kNeq, kNone };
  std::string_view col = key;
  Op op = kNone;
  // kBracketed follows the order of Op, so the index found is the operator; a new suffix takes the
  // same place in both. A key without a closing bracket skips the loop.
  for (size_t i = 0; i < kBracketed.size() && key.back() == ']'; ++i) {
    const std::string_view b = kBracketed[i];
    if (key.size() >= b.size() && key.substr(key.size() - b.size()) == b) {
      col = key.substr(0, key.size() - b.size());
      op = static_cast<Op>(i);
      break;
    }
  }
  auto clause = [&](std::initializer_list<std::string_view> parts) {
    std::string c;
    c.reserve(col.size() + 24);
    c.append(col);
    for (std::string_view p : parts) c.append(p);
    return c;
  };

  if (op <= kGte) {
    static constexpr std::array<std::string_view, 4> kSigns = {" < ?", " > ?", " <= ?", " >= ?"};
    Where(clause({kSigns[op]}), value);
    return;
  }

  const bool neq = op == kNeq;
  // The search starts at the second character, so ",a" is one value and "a,b" a list. A single
  // value under [all] is plain equality and needs no HAVING.
  if (value.find(',', 1) == std::string::npos) {
    if (value.find('*') == std::string::npos)
      Where(clause({neq ? "::text != ?" : "::text = ?"}), value);
    else
      Where(clause({neq ? "::text NOT LIKE ?" : "::text LIKE ?"}), LikePattern(value));
    return;
  }

  const std::string_view like = neq ? " NOT LIKE ?" : " LIKE ?";
  const std::string_view in = neq ? " NOT IN (?)" : " IN (?)";
  const std::string_view join = neq ? " AND " : " OR ";
  queryStmt stmt;
  stmt.clause.reserve(2 * col.size() + 32);
  stmt.args.reserve(2);
  stmt.clause.push_back('(');
  // For "a*,b,c" the clause becomes "(t.c LIKE ? OR t.c IN (?))" with two arguments, "a%" and the
  // list of b and c; ToSQL later turns the IN into "= ANY(...)".
  std::vector<std::string> exact;
  int64_t items = 0;
  std::string_view v = value;
  for (size_t from = 0;;) {
    ++items;
    const size_t comma = v.find(',', from);
    const std::string_view item =
        v.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (item.find('*') != std::string_view::npos) {
      if (!stmt.args.empty()) stmt.clause.append(join);
      stmt.clause.append(col).append(like);
      stmt.args.emplace_back(LikePattern(item));
    } else {
      exact.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (!exact.empty()) {
    if (!stmt.args.empty()) stmt.clause.append(join);
    stmt.clause.append(col).append(in);
    stmt.args.emplace_back(exact);
  }
  stmt.clause.append(")");
  Filter.push_back(std::move(stmt));
  // IN accepts a row with any one item, so [all] also asks for as many distinct values as items:
  // "b,c" gives COUNT(DISTINCT t.c) = 2. The count is per group, so it depends on the GROUP BY set
  // on the query.
  if (op == kAll) {
    std::string having = "COUNT(DISTINCT ";
    having.append(col).append(") = ?");
    Having(std::move(having), items);
  }
}

std::pair<std::string, Args> Query::ToSQL(std::string_view base) const {
  // Starts at 2 for limit and offset; ClausesSize adds the arguments of each clause list on top.
  size_t nargs = 2;
  const size_t size = base.size() + ClausesSize(joins_, nargs) + ClausesSize(Filter, nargs) +
                      ClausesSize(having_, nargs) + groupBy_.size() + orderBy_.size() + 64;
  Writer w(size);
  Args args;
  args.reserve(nargs);
  // The parts follow the order SQL requires, which is also the numbering order: filtering by
  // organisation 7 with limit 10 gives org_id = $1, resource_type = $2 and LIMIT $3.
  w.Text(base);
  if (!joins_.empty()) {
    w.Text(" ");
    w.Clauses(joins_, " ", false, args);
  }
  if (!Filter.empty()) {
    w.Text(" WHERE ");
    w.Clauses(Filter, " AND ", true, args);
  }
  if (!groupBy_.empty()) {
    w.Text(" GROUP BY ");
    w.Text(groupBy_);
  }
  if (!having_.empty()) {
    w.Text(" HAVING ");
    w.Clauses(having_, " AND ", false, args);
  }
  if (!orderBy_.empty()) {
    w.Text(" ORDER BY ");
    w.Text(orderBy_);
  }
  // 0 is a real limit that returns no rows; only a negative number leaves the part out.
  if (limit_ >= 0) {
    w.Text(" LIMIT ?");
    args.emplace_back(limit_);
  }
  if (offset_ >= 0) {
    w.Text(" OFFSET ?");
    args.emplace_back(offset_);
  }
  return {w.Take(), std::move(args)};
}

// Goes through Text, not Filter, so an "IN (?)" stays an IN with a numbered placeholder.
std::string rebind(std::string_view text) {
  Writer w(text.size() + 16);
  w.Text(text);
  return w.Take();
}

std::string Query::String() const {
  std::string joins;
  for (const std::string& j : sets_->requestedJoins) {
    if (!joins.empty()) joins += ", ";
    joins += j;
  }
  return fmt::format("Filter: {}, Offset: {}, Limit: {} Order: {}, Having: {}, Format: {}, RequestedJoins: {}",
                     queryStmtsText(Filter), offset_, limit_, orderBy_, queryStmtsText(having_), format_, joins);
}

}  // namespace tulmar::dbl
