// List-call parameters into SQL. Input: the first byte picks the table, then
// lines of key=value; a key "@<byte><rest>" names the byte's registered
// column followed by <rest>, so the fuzzer reaches real keys quickly.
// Properties: the text after the base holds only fixed words, registered
// filter columns, the table-qualified sort column and numbered placeholders,
// one per argument; and the filter values' bytes never change the text
// (values of the same shape, commas and stars kept, give the same text).
#include <algorithm>
#include <set>
#include <vector>

#include "dbl/filters.h"
#include "dbl/sqlquery.h"
#include "ds/resources.h"
#include "fuzz_support.h"

namespace {

using namespace tulmar;

std::vector<std::string> gTables;
// Columns bare and with each operator in brackets, plus the reserved keys. Params takes a
// remainder by its size, so it must be filled before the first input.
std::vector<std::string> gKeys;

// The values of these keys are compared unmasked, since they may legitimately shape the SQL.
bool IsReserved(std::string_view key) {
  return key == "take" || key == "sort" || key == "format" || key == "load";
}

// The dot counts as part of a word, so a table-qualified column is checked as one piece.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// For table "domains", "domains.id" passes, while "domains." has no column and "domains.a.b" fails
// on its second dot.
bool IsSortColumn(std::string_view word, std::string_view table) {
  if (word.size() <= table.size() + 1 || word.substr(0, table.size()) != table || word[table.size()] != '.')
    return false;
  return std::all_of(word.begin() + static_cast<std::ptrdiff_t>(table.size()) + 1, word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Checks the text that ToSQL put after `base`.
void CheckTail(std::string_view sql, std::string_view table, size_t nargs) {
  static const std::set<std::string_view> kWords = {"WHERE",    "AND",    "OR",   "IN",  "NOT",   "LIKE",
                                                    "ANY",      "ALL",    "COUNT", "DISTINCT", "HAVING",
                                                    "ORDER",    "BY",     "ASC",  "DESC", "LIMIT", "OFFSET",
                                                    "text",     "GROUP"};
  size_t placeholders = 0;
  std::string_view prev;
  bool sortNext = false;
  for (size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    if (c == '$') {
      size_t j = i + 1;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
      // Numbers must run 1, 2, 3 in order of appearance, so a bare "$", "$01" or a "$3" straight
      // after "$1" fails.
      if (sql.substr(i + 1, j - i - 1) != std::to_string(placeholders + 1)) fuzz::Fail("placeholder out of order", sql);
      ++placeholders;
      i = j;
      continue;
    }
    if (IsWordByte(c)) {
      size_t j = i;
      while (j < sql.size() && IsWordByte(sql[j])) ++j;
      const std::string_view word = sql.substr(i, j - i);
      if (sortNext) {
        if (!IsSortColumn(word, table) || dbl::isSecretColumn(word)) fuzz::Fail("sort column not as allowed", sql);
        sortNext = false;
      } else if (!kWords.count(word) && !dbl::isFilterableColumn(word)) {
        fuzz::Fail("a word in the SQL is neither fixed nor a registered column", sql);
      }
      // Set after the word checks, so it applies to the word following BY. ASC or DESC after the
      // column is then checked as a fixed word again.
      if (prev == "ORDER" && word == "BY") sortNext = true;
      prev = word;
      i = j;
      continue;
    }
    // Quotes, semicolons, line breaks and commas all fail here, so a list of sort columns would
    // fail too.
    if (std::string_view(" ()=!<>:").find(c) == std::string_view::npos) fuzz::Fail("a byte of input in the SQL", sql);
    ++i;
  }
  if (sortNext) fuzz::Fail("ORDER BY without a column", sql);
  if (placeholders != nargs) fuzz::Fail("placeholders and arguments differ in number", sql);
}

// A value of the same shape: commas and stars where they were, nothing else.
std::string Masked(std::string_view value) {
  // "ab,c*" becomes "xx,x*": the length stays, and so do the separators and wildcards that may
  // change the text.
  std::string out(value);
  for (char& c : out)
    if (c != ',' && c != '*') c = 'x';
  return out;
}

// A line without "=" becomes a key with an empty value, and an empty line an empty key. When a key
// repeats, the last line wins.
dbl::QueryParams Params(std::string_view in) {
  dbl::QueryParams params;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    const size_t eq = line.find('=');
    std::string key(line.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    // The cast matters: a byte above 127 could be negative as a char and index outside gKeys.
    if (key.size() >= 2 && key[0] == '@')
      key = gKeys[static_cast<unsigned char>(key[1]) % gKeys.size()] + key.substr(2);
    params.insert_or_assign(std::move(key), value);
  }
  return params;
}

}  // namespace

// libFuzzer calls this once before the first input. The filters are loaded first, then both lists
// are filled from the registered resources.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dbl::loadFilters();
  for (const ds::Resource* r : ds::ColumnResources()) {
    gTables.emplace_back(r->table);
    for (std::string& col : dbl::getCols(r->table)) {
      for (std::string_view op : dbl::kFilterOperators) gKeys.push_back(col + "[" + std::string(op) + "]");
      // Moved only after the operator loop has made its copies of the name.
      gKeys.push_back(std::move(col));
    }
  }
  for (const char* k : {"take", "sort", "format", "load"}) gKeys.emplace_back(k);
  // unique drops only adjacent equals, hence the sort. A table named by several resources would
  // otherwise be picked more often.
  std::sort(gTables.begin(), gTables.end());
  gTables.erase(std::unique(gTables.begin(), gTables.end()), gTables.end());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string& table = gTables[data[0] % gTables.size()];
  dbl::QueryParams params = Params(fuzz::AsText(data + 1, size - 1));
  dbl::QueryParams shaped;
  for (const auto& [key, value] : params) shaped.emplace(key, IsReserved(key) ? value : Masked(value));

  const std::string base = "SELECT " + table + ".id FROM " + table;
  dbl::Query q = dbl::NewQuery();
  // Refused parameters produce no SQL to check, so the input ends here.
  if (q.PopulateFromRequest(params, table)) return 0;
  auto [sql, args] = q.ToSQL(base);
  (void)q.String();
  if (sql.compare(0, base.size(), base) != 0) fuzz::Fail("the base text changed", sql);
  CheckTail(std::string_view(sql).substr(base.size()), table, args.size());

  dbl::Query other = dbl::NewQuery();
  // The original values were accepted, so the masked ones must be as well: acceptance may depend
  // on a filter value's shape, not its bytes.
  if (helpers::Error err = other.PopulateFromRequest(shaped, table)) fuzz::Fail("a value's bytes decided success", sql);
  auto [otherSQL, otherArgs] = other.ToSQL(base);
  // Only the number of arguments is compared, as the masked arguments themselves are expected to
  // differ.
  if (otherSQL != sql || otherArgs.size() != args.size()) fuzz::Fail("a value's bytes reached the SQL", sql);
  return 0;
}
