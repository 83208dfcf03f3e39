#include "dbl/filters.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "dbl/stmtgen.h"
#include "ds/agents.h"
#include "ds/certificate.h"
#include "ds/config.h"
#include "ds/groups.h"
#include "ds/heartbeat.h"
#include "ds/invalidations.h"
#include "ds/router.h"
#include "ds/router_health.h"
#include "ds/routing.h"
#include "ds/stats.h"
#include "ds/tag.h"
#include "ds/tenancy.h"

namespace tulmar::dbl {

namespace {

struct Registered {
  std::string_view table;
  const ds::Description& (*describe)();
};

template <class T>
constexpr Registered Reg() {
  return {T::Table(), &ds::DescriptionOf<T>};
}

// Every record with registered columns, in registration order.
const std::vector<Registered>& RegisteredRecords() {
  static const std::vector<Registered> records = {
      Reg<ds::Account>(),
      Reg<ds::Agent>(),
      Reg<ds::CertificateTLS>(),
      Reg<ds::ConfigSet>(),
      Reg<ds::ConfigValue>(),
      Reg<ds::Config>(),
      Reg<ds::DeploymentHistory>(),
      Reg<ds::Domain>(),
      Reg<ds::File>(),
      Reg<ds::IDP>(),
      Reg<ds::Include>(),
      Reg<ds::Invalidation>(),
      Reg<ds::InvalidationError>(),
      Reg<ds::GroupedInvalidationError>(),
      Reg<ds::AgentInvalidation>(),
      Reg<ds::Key>(),
      Reg<ds::LoadedQTX>(),
      Reg<ds::LogEntry>(),
      Reg<ds::Org>(),
      Reg<ds::Ownership>(),
      Reg<ds::Perm>(),
      Reg<ds::Router>(),
      Reg<ds::RouterState>(),
      Reg<ds::RoutingRules>(),
      Reg<ds::ExternalRoute>(),
      Reg<ds::RejectRoute>(),
      Reg<ds::TagRoute>(),
      Reg<ds::ASNRoute>(),
      Reg<ds::ASNTag>(),
      Reg<ds::CIDRRoute>(),
      Reg<ds::CIDRTag>(),
      Reg<ds::RegExpRoute>(),
      Reg<ds::RegExpTag>(),
      Reg<ds::GeolocationRoute>(),
      Reg<ds::GeolocationTag>(),
      Reg<ds::RoutingPlugin>(),
      Reg<ds::PluginGRPC>(),
      Reg<ds::Session>(),
      Reg<ds::Tag>(),
      Reg<ds::PrivateToken>(),
      Reg<ds::SharedToken>(),
      Reg<ds::QuellorStat>(),
      Reg<ds::QTXGroup>(),
      Reg<ds::Version>(),
      Reg<ds::QGState>(),
      Reg<ds::DatabaseDetails>(),
      Reg<ds::DiskDetails>(),
      Reg<ds::DatabaseACMEDetails>(),
      Reg<ds::Role>(),
      Reg<ds::DeployLog>(),
      Reg<ds::Deploy>(),
      Reg<ds::DeployState>(),
      Reg<ds::RollingUpgrade>(),
      Reg<ds::RollingUpgradeAgent>(),
      Reg<ds::FileVersion>(),
      Reg<ds::GitRepo>(),
      Reg<ds::GitConfig>(),
      Reg<ds::ACMEAccount>(),
      Reg<ds::StatDescr>(),
      Reg<ds::DomainMap>(),
  };
  return records;
}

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

void AddKeyWithOperators(FilterRegistry& into, const std::string& key) {
  into.filterableColumns.insert(key);
  for (std::string_view op : kFilterOperators) into.filterableColumns.insert(key + "[" + std::string(op) + "]");
}

void Parse(FilterRegistry& into, std::string_view table, const std::vector<std::string_view>& aliases,
           std::vector<std::string>& columns, const ds::Description& record) {
  for (const ds::Field& f : record.fields()) {
    if (!f.exported()) continue;
    if (f.embedded()) {
      Parse(into, table, aliases, columns, f.type->record());
      continue;
    }
    if (!f.serialised() || f.column_mode == ds::ColumnMode::kDash) continue;
    const std::string column = getColumnName(f);
    if (f.column_mode != ds::ColumnMode::kNoColumn) columns.push_back(fmt::format("{}.{}", table, column));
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
  auto it = into.tableColumns.find(table);
  if (it == into.tableColumns.end())
    it = into.tableColumns.emplace(std::string(table), std::vector<std::string>{}).first;
  Parse(into, table, AliasesOf(table), it->second, record);
}

void loadFilters() {
  // Built aside and swapped in, so readers never wait for the descriptions
  // to be walked.
  FilterRegistry fresh;
  for (const Registered& r : RegisteredRecords()) parseColsFromStruct(fresh, r.table, r.describe());
  for (std::string_view key : kExtraFilterKeys) AddKeyWithOperators(fresh, std::string(key));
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

bool areFilterableColumns(const std::vector<std::string>& keys) {
  std::shared_lock lock(RegistryMutex());
  const auto& known = Registry().filterableColumns;
  for (const std::string& k : keys)
    if (known.find(k) == known.end()) return false;
  return true;
}

bool isSecretColumn(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos) return false;
  return IsSecret(key.substr(0, dot), key.substr(dot + 1));
}

}  // namespace tulmar::dbl
