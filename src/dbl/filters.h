#pragma once
// The column and filter registries: which columns each table's reads select
// and which filter keys list calls may name. Both are derived from the
// record descriptions (ds/description.h), never written by hand:
//
//   loadFilters();                        // once, from DBL::Init
//   getCols("tags")                       // {"tags.id", "tags.name", ...}
//   isFilterableColumn("tags.name[neq]")  // true
//   isSecretColumn("accounts.password")   // true
//
// A field becomes the column "<table>.<column>" (its declared column, else
// the snake case of its name) unless it is unexported, not serialised, has
// the column "-", or is marked nocolumn (the last stays a filter key). Filter
// keys are "<alias>.<column>" and the same with each operator in brackets,
// for every alias of the table (files also as main_qtx and includes,
// certificates_tls also as certificate); secret columns are never keys.
//
// The registries are process-wide. loadFilters replaces both at once under
// a write lock; every read takes the read lock, so a read sees either the
// old or the new registries, never a mix.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ds/description.h"

namespace tulmar::dbl {

// The filter operators, in the order a key's suffix is tried.
inline constexpr std::array<std::string_view, 6> kFilterOperators = {"lt", "gt", "lte", "gte", "all", "neq"};

// Lets the key set be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One build of the two derived registries.
struct FilterRegistry {
  // table -> "<table>.<column>" in declared order
  std::map<std::string, std::vector<std::string>, std::less<>> tableColumns;
  std::unordered_set<std::string, TextHash, std::equal_to<>> filterableColumns;
};

// Rebuilds both registries from the registered records, then adds the extra
// filter keys that list calls handle themselves.
void loadFilters();

// Registers one record's fields under `table` into `into` (embedded records
// in place, by the same rules).
void parseColsFromStruct(FilterRegistry& into, std::string_view table, const ds::Description& record);

// A copy of the table's column list; empty for a table no record registers.
std::vector<std::string> getCols(std::string_view table);

// Whether `key` ("<alias>.<column>" or "<alias>.<column>[<op>]") may be
// used as a list filter.
bool isFilterableColumn(std::string_view key);
// Whether every one of `keys` is; one look at the registries for all.
bool areFilterableColumns(const std::vector<std::string>& keys);

// For "<table>.<column>": whether the column holds secret material. A key
// without "." is not secret.
bool isSecretColumn(std::string_view key);

}  // namespace tulmar::dbl
