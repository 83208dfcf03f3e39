#include "dbl/accounts_cols.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "dbl/base.h"

namespace tulmar::dbl {

namespace {

bool Named(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string Blank(std::string_view expr, std::string_view column, bool alias) {
  std::string out(expr);
  if (alias) {
    out += " AS ";
    out += column;
  }
  return out;
}

}  // namespace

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

}  // namespace tulmar::dbl
