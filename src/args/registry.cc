/*
 * Builds the tables that say which options each component type has, and gives the rest of the
 * package access to them. The Registry constructor links the option records into one ordered list
 * per type and derives from these lists the lookups by name, the descriptions and the default
 * texts. R() hands out the single instance, and the getters generated at the end read their values
 * straight from its records. ProcessEnviron and ProcessArgs supply the process's own environment
 * and arguments in the form that ParseFlags takes.
 */
#include "args/registry.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

extern char** environ;

namespace tulmar::args {

namespace {

// The component types in the order their lists are walked at start-up.
constexpr std::string_view kTypes[] = {"agent", "router", "api-gw", "tulmar", "ui-server"};

// Descriptions and defaults are flat maps over all types, so the type is part of the key, as in
// ui-server_http-port.
std::string Key(std::string_view type, std::string_view name) {
  return fmt::format("{}_{}", type, name);
}

}  // namespace

// The last loop reads typeDefaults and lists, so both must be filled before it. Nothing in here
// may call R(), or a function that does, such as DefaultFor: the static object is still under
// construction, and entering its initialisation again is undefined behaviour. The lists point at
// members of rec, so a Registry has to stay where it was built.
Registry::Registry() {
  // What depends on nothing first.
  deprecated = {"accounting", "qtxgroup-stats-filter", "agent-stats-filter",
                "accounting-stats-filter", "accounting-stats-keys"};
  // Old flag name to its successor. no-tls is the inverted one, and the two names that lead to
  // trusted-origins are merged. Entries with {} have no successor: rewriteArgs drops such flags
  // with a warning.
  legacy["ui-server"] = {
      {"app-log-level", {"log"}},
      {"app-static-path", {"static-path"}},
      {"app-index-file", {"index-file"}},
      {"app-compress", {"compress"}},
      {"app-cache", {"cache"}},
      {"app-request-log", {"request-log"}},
      {"http-read-timeout", {"read-timeout"}},
      {"http-write-timeout", {"write-timeout"}},
      {"csrf-trusted-origins", {"trusted-origins", false, true}},
      {"cors-allowed-origins", {"trusted-origins", false, true}},
      {"csp-rules", {"csp"}},
      {"api-timeout", {"compile-timeout"}},
      {"no-tls", {"secure-cookies", true, false}},
      {"csrf", {}},
      {"csrf-secret", {}},
      {"csrf-cookie-ttl", {}},
      {"cookie-path", {}},
      {"cookie-logged-in-name", {}},
      {"cookie-access-name", {}},
      {"cookie-refresh-name", {}},
      {"hsts-max-age", {}},
      {"idp-https-redirect", {}},
  };
  // A record can serve several types, so a default that holds for one type only is kept here and
  // not in the record. Its Value must have the same type as the record's Default, or ParseFlags
  // refuses the option.
  typeDefaults["ui-server"].emplace("http-port", Value(Int{8080}));

// Both macros turn a row of the option table into the address of its record; the second form first
// drops the getter column.
#define TULMAR_ARGS_LIST_N(id, ...) &rec.id,
#define TULMAR_ARGS_LIST(getter, id, ...) &rec.id,
  const std::vector<Arg*> common = {
      TULMAR_COMMON_OPTIONS(TULMAR_ARGS_LIST, TULMAR_ARGS_LIST_N)};
  // Starts as a copy of the common options, so these also come first in the list for tulmar.
  std::vector<Arg*> server = common;
  for (Arg* a : {TULMAR_SERVER_OPTIONS(TULMAR_ARGS_LIST, TULMAR_ARGS_LIST_N)}) server.push_back(a);
#undef TULMAR_ARGS_LIST
#undef TULMAR_ARGS_LIST_N
  // List order matters: ParseFlags runs the hooks in it and ConfigTemplate prints in it. The
  // common options therefore come before a type's own.
  auto with_common = [&](std::initializer_list<Arg*> own) {
    std::vector<Arg*> list = common;
    list.insert(list.end(), own);
    return list;
  };
  Records& r = rec;
  // Types share records. IPv4, for instance, is in the lists of both agent and router, so there is
  // one value for it in the process and not one per type.
  lists.emplace("agent", with_common({
      &r.QuellorHost, &r.QuellorPort, &r.QuellorInvalidationHost, &r.QuellorInvalidationPort,
      &r.QuellorAdminHost, &r.StatusRate, &r.HbRate, &r.LoadFromDisk, &r.QuellorSecret,
      &r.QuellorAdminPort, &r.QuellorName, &r.PrivateToken, &r.Tags, &r.Latitude, &r.Longitude,
      &r.IPv4, &r.IPv6, &r.StatsInterval, &r.AgentName, &r.AgentBaseDir, &r.QuellorInvalidationTLS,
      &r.QuellorInvalidationTLSVerify, &r.UtilNics, &r.UtilSamples, &r.MaxBackups, &r.ReadOnly,
      &r.SecureCreateFSPerms, &r.SecureCreateFSGroup, &r.StatsFilter, &r.DomainStats, &r.DefaultQTX,
      &r.DefaultQTXShow, &r.RootQTX, &r.RootQTXShow, &r.BaseURL, &r.CNAME, &r.MaxMbpsHard,
      &r.CustomQTXTemplate, &r.NicMaxMbps, &r.ScoreFile, &r.MaintenanceFile}));
  lists.emplace("router", with_common({
      &r.NS, &r.SOAMasterNS, &r.RouterBaseDir, &r.SecureCreateFSPerms, &r.HbRate, &r.StatusRate,
      &r.PrivateToken, &r.IPv4, &r.IPv6, &r.Longitude, &r.Latitude, &r.Tags, &r.LoadFromDisk,
      &r.StatsInterval, &r.RouterName, &r.EndpointGrace, &r.DNSTLS, &r.RouterHTTPPort,
      &r.RouterHTTPHost, &r.RouterHTTPSPort, &r.HTTPSHost, &r.DNSPort, &r.DNSHost,
      &r.RouterRequestLog, &r.HTTPProxyHeaders, &r.TrustedProxyCIDRs, &r.MmdbFile, &r.MmdbASNFile,
      &r.MmdbFileWatcher, &r.HistoryReapInterval, &r.HistoryMaxEntries, &r.DNSRouting, &r.HTTPRouting,
      &r.HTTPSRouting, &r.SOATTL, &r.SOAContact, &r.SOARefresh, &r.SOARetry, &r.SOAExpire,
      &r.SOAMinimum, &r.Concurrency, &r.MaintHostPort, &r.MaintFile}));
  lists.emplace("api-gw", with_common({
      &r.HTTPHost, &r.HTTPPort, &r.ExternalHost, &r.ExternalPort, &r.BasicInvalidationSyncInterval,
      &r.MaxBodySize, &r.TrustedProxyCIDRs, &r.TLS, &r.CompileTimeout}));
  lists.emplace("tulmar", std::move(server));
  // This list does not start from common but names everything itself, down to Config and
  // GenerateConfig. ParseFlags looks for those two records in the list, so a type without them
  // could neither load a file nor print the template.
  lists.emplace("ui-server", std::vector<Arg*>{
      &r.HTTPHost, &r.HTTPPort, &r.TLS, &r.Cert, &r.Key, &r.TrustedProxyCIDRs, &r.TrustedOrigins,
      &r.HSTS, &r.CSP, &r.XFrameOptions, &r.ReadTimeout, &r.WriteTimeout, &r.UIRequestLog,
      &r.StaticPath, &r.IndexFile, &r.Compress, &r.Cache, &r.APIHosts, &r.APITLSAllowInsecure,
      &r.SecureCookies, &r.CookieDomain, &r.BrowserSecurityExclusions, &r.SSOOrgHosts,
      &r.EnableNats, &r.UIHTTPSPort, &r.UIBaseDir, &r.Certificates, &r.NatsServer, &r.NatsToken,
      &r.NatsCA, &r.NatsClientCert, &r.NatsClientKey, &r.NatsInsecureTLS, &r.NatsTimeout,
      &r.NatsReconnectTime, &r.NatsPingInterval, &r.NatsPingOuts, &r.CompileTimeout, &r.User,
      &r.Group, &r.Log, &r.LogTimestamp, &r.Version, &r.Config, &r.GenerateConfig});

  for (std::string_view type : kTypes) {
    auto list = lists.find(type);
    if (list == lists.end()) continue;
    auto& names = byName[std::string(type)];
    for (Arg* a : list->second) {
      // emplace keeps the first record if a name were to occur twice in one list.
      names.emplace(a->Name, a);
      // Saved before ParseFlags wraps Descr. For a shared option this runs once per type and
      // stores the same text again.
      a->shortDescr = a->Descr;
      descriptions.emplace(Key(type, a->Name), a->shortDescr);
      // The same choice as in DefaultFor, written out because that function calls R(). For
      // ui-server and http-port it ends in the text 8080.
      auto td = typeDefaults.find(type);
      const Value* def = &a->Default;
      if (td != typeDefaults.end()) {
        if (auto it = td->second.find(a->Name); it != td->second.end()) def = &it->second;
      }
      defaults.emplace(Key(type, a->Name), FormatValue(*def));
    }
  }
}

// Built on the first call. The language makes other threads wait until construction is done.
Registry& R() {
  static Registry registry;
  return registry;
}

// The reference leads into the registry or into a itself, not to a temporary, so callers may keep
// a pointer to the string inside, as ParseFlags does.
const Value& DefaultFor(const Arg& a, std::string_view type) {
  const auto& td = R().typeDefaults;
  if (auto t = td.find(type); t != td.end()) {
    if (auto it = t->second.find(a.Name); it != t->second.end()) return it->second;
  }
  return a.Default;
}

// An unknown type gets an empty list and no error. The list is static because a reference to it is
// returned.
const std::vector<Arg*>& optionList(std::string_view type) {
  static const std::vector<Arg*> kEmpty;
  auto it = R().lists.find(type);
  return it == R().lists.end() ? kEmpty : it->second;
}

// These accessors return references to the registry's own tables, not copies.
const TextMap<TextMap<Arg*>>& argsByName() { return R().byName; }
const TextMap<std::string>& flagDescriptions() { return R().descriptions; }
const TextMap<std::string>& flagDefaults() { return R().defaults; }
const TextMap<TextMap<Value>>& typeDefaults() { return R().typeDefaults; }
const std::set<std::string, std::less<>>& deprecatedFlags() { return R().deprecated; }
const TextMap<TextMap<legacyFlag>>& legacyFlags() { return R().legacy; }

// Joined once, on the first call. It does not touch R(), so it can also be used while the registry
// is being built.
const std::string& StatsFilterDefault() {
  static const std::string joined = [] {
    constexpr std::string_view kPatterns[] = {
        "CORE.uptime",
        "CORE.sess_conn",
        "CORE.sess_fail",
        "CORE.client_req",
        "CORE.cache_hit",
        "CORE.cache_miss",
        "QBE.*.req",
        "QBE.*.conn",
        "QBE.*.unhealthy",
        "QBE.*.is_healthy",
        "QBE.*.bereq_hdrbytes",
        "QBE.*.bereq_bodybytes",
        "QBE.*.beresp_hdrbytes",
        "QBE.*.beresp_bodybytes",
        "ACCT.*.total.is_healthy",
        "ACCT.*.total.client_hit_count",
        "ACCT.*.total.client_miss_count",
        "ACCT.*.total.client_pass_count",
        "ACCT.*.total.client_req_count",
        "ACCT.*.total.client_req_hdrbytes",
        "ACCT.*.total.client_req_bodybytes",
        "ACCT.*.total.client_resp_hdrbytes",
        "ACCT.*.total.client_resp_bodybytes",
        "ACCT.*.total.backend_req_count",
        "ACCT.*.total.backend_req_hdrbytes",
        "ACCT.*.total.backend_req_bodybytes",
        "ACCT.*.total.backend_resp_hdrbytes",
        "ACCT.*.total.backend_resp_bodybytes",
    };
    return fmt::format("{}", fmt::join(kPatterns, ","));
  }();
  return joined;
}

Environ ProcessEnviron() {
  Environ env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Split at the first equals sign only, so A=b=c gives the name A and the value b=c.
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// Linux keeps the arguments in this file with a zero byte after each. If the file cannot be read
// the result is empty, which ParseFlags accepts.
std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i] == '\0') {
      // Two zero bytes in a row give an empty string, so empty arguments keep their place.
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  // Covers a last argument without its closing zero byte.
  if (start < all.size()) out.push_back(all.substr(start));
  return out;
}

// ---- Getters. ----

namespace {
template <class T>
T Unwrap(T v) {
  return v;
}
// Preferred over the template for Int, so getters of such options return a plain int64_t and not
// the wrapper.
inline int64_t Unwrap(Int v) { return v.v; }
}  // namespace

// Defines one function per table row that has a getter. T must be the type the record holds, and
// GetterOf gives the matching return type.
#define TULMAR_ARGS_DEFINE_GETTER(getter, id, name, T, ...) \
  typename GetterOf<T>::type getter() { return Unwrap(R().rec.id.Read<T>()); }
#define TULMAR_ARGS_NO_GETTER(...)
TULMAR_ALL_OPTIONS(TULMAR_ARGS_DEFINE_GETTER, TULMAR_ARGS_NO_GETTER)
#undef TULMAR_ARGS_DEFINE_GETTER
#undef TULMAR_ARGS_NO_GETTER

}  // namespace tulmar::args
