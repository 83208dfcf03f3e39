/*
 * Turns the record descriptions into two lookups: the ordered column list of each table and the
 * set of keys a list filter may name. loadFilters walks the registered records into a private
 * registry, adds the extra keys, then exchanges it with the shared one under the exclusive lock.
 * The read functions take the shared lock and find both lookups empty until loadFilters has run.
 * Secret columns are a fixed table of their own, so isSecretColumn needs neither the lock nor a
 * load.
 */
#include "dbl/filters.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "dbl/stmtgen.h"
#include "ds/resources.h"

namespace tulmar::dbl {

namespace {

// Every record with registered columns, in registration order.
const std::vector<const ds::Resource*>& RegisteredRecords() { return ds::ColumnResources(); }

// Keys that no record field gives: the list calls handle them on their own.
constexpr std::array<std::string_view, 8> kExtraFilterKeys = {
    "agents.accesslevel",     "routers.accesslevel",    "configs.default",        "configs.description",
    "location_details.state", "location_details.acme_id", "location_details.valid", "quellor_stat.timestamp",
};

const std::map<std::string_view, std::vector<std::string_view>>& SecretColumns() {
  static const std::map<std::string_view, std::vector<std::string_view>> secrets = {
      {"accounts", {"password", "salt"}},
      {"acme", {"key_pair"}},
      {"certificates_location_db", {"private_key", "separate_private_key"}},
      {"certificates_location_db_acme", {"private_key", "separate_private_key"}},
      {"configs", {"value", "fallback_value"}},
      {"git_repos", {"token"}},
      {"idps", {"client_secret"}},
      {"keys", {"priv_key"}},
      {"private_tokens", {"token"}},
      {"sessions", {"id_p_refresh_token", "state_token"}},
  };
  return secrets;
}

std::vector<std::string_view> AliasesOf(std::string_view table) {
  if (table == "files") return {"files", "main_qtx", "includes"};
  if (table == "certificates_tls") return {"certificates_tls", "certificate"};
  return {table};
}

bool IsSecret(std::string_view table, std::string_view column) {
  const auto& secrets = SecretColumns();
  const auto it = secrets.find(table);
  if (it == secrets.end()) return false;
  for (std::string_view c : it->second)
    if (c == column) return true;
  return false;
}

// One column gives seven keys: tags.name, tags.name[lt], tags.name[gt] and so on to
// tags.name[neq]. A key with its operator is thus found by one set lookup, without parsing it.
void AddKeyWithOperators(FilterRegistry& into, const std::string& key) {
  into.filterableColumns.insert(key);
  for (std::string_view op : kFilterOperators) into.filterableColumns.insert(key + "[" + std::string(op) + "]");
}

void Parse(FilterRegistry& into, std::string_view table, const std::vector<std::string_view>& aliases,
           std::vector<std::string>& columns, const ds::Description& record) {
  for (const ds::Field& f : record.fields()) {
    if (!f.exported()) continue;
    // An embedded record's fields land at this point of the same list, so the column order follows
    // the declaration. This test comes before the serialisation and column checks, which therefore
    // do not apply to the embedding field itself.
    if (f.embedded()) {
      Parse(into, table, aliases, columns, f.type->record());
      continue;
    }
    if (!f.serialised() || f.column_mode == ds::ColumnMode::kDash) continue;
    const std::string column = getColumnName(f);
    if (f.column_mode != ds::ColumnMode::kNoColumn) columns.push_back(fmt::format("{}.{}", table, column));
    // The column is already in the list by now: getCols still returns accounts.password, but no
    // filter key is made for it under any alias.
    if (IsSecret(table, column)) continue;
    for (std::string_view alias : aliases) AddKeyWithOperators(into, fmt::format("{}.{}", alias, column));
  }
}

std::shared_mutex& RegistryMutex() {
  static std::shared_mutex m;
  return m;
}

FilterRegistry& Registry() {
  static FilterRegistry r;
  return r;
}

}  // namespace

void parseColsFromStruct(FilterRegistry& into, std::string_view table, const ds::Description& record) {
  // A second record registered under the same table appends to its list instead of replacing it.
  auto it = into.tableColumns.find(table);
  if (it == into.tableColumns.end())
    it = into.tableColumns.emplace(std::string(table), std::vector<std::string>{}).first;
  Parse(into, table, AliasesOf(table), it->second, record);
}

void loadFilters() {
  // Built aside and swapped in, so readers never wait for the descriptions
  // to be walked.
  FilterRegistry fresh;
  for (const ds::Resource* r : RegisteredRecords()) parseColsFromStruct(fresh, r->table, r->type->record());
  for (std::string_view key : kExtraFilterKeys) AddKeyWithOperators(fresh, std::string(key));
  // Declared after fresh, so it is released first: the previous registries, by then held in fresh,
  // are freed without keeping readers waiting.
  std::unique_lock lock(RegistryMutex());
  std::swap(Registry(), fresh);
}

std::vector<std::string> getCols(std::string_view table) {
  std::shared_lock lock(RegistryMutex());
  const auto& cols = Registry().tableColumns;
  const auto it = cols.find(table);
  if (it == cols.end()) return {};
  return it->second;
}

bool isFilterableColumn(std::string_view key) {
  std::shared_lock lock(RegistryMutex());
  const auto& keys = Registry().filterableColumns;
  return keys.find(key) != keys.end();
}

// An empty list gives true.
bool areFilterableColumns(const std::vector<std::string>& keys) {
  std::shared_lock lock(RegistryMutex());
  const auto& known = Registry().filterableColumns;
  for (const std::string& k : keys)
    if (known.find(k) == known.end()) return false;
  return true;
}

bool isSecretColumn(std::string_view key) {
  // accounts.password splits at position 8 into accounts and password. The text after the first
  // dot is compared whole, so the key has to come without an operator suffix.
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return false;
  return IsSecret(key.substr(0, dot), key.substr(dot + 1));
}

}  // namespace tulmar::dbl
