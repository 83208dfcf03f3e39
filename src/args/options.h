/*
 * Holds the option tables as X-macros: each list takes two macro names, G and N, and applies one
 * of them to every row, so the expanding code decides what a row turns into. TULMAR_ALL_OPTIONS
 * passes the same pair on to the six groups, and a row added to a group therefore reaches every
 * expansion of it. The hooks, flags, duration helpers and fmt::format in the rows are looked up
 * where a list is expanded, so they must be visible there unqualified. Ids are unique over all
 * groups but flag names are not: "base-dir" belongs to four records with different defaults, so
 * code working on the full set must tell records apart by Id.
 */
#pragma once
// The option tables. One row per option record; the row makes the record,
// its command-line flag, its template entry and its typed getter.
//
//   G(Getter, Id, "name", Type, default, flags, validate, set, help)
//   N(Id, "name", Type, default, flags, validate, set, help)   (no getter)
//
// Type is one of std::string, Int (Go's int), int64_t, bool, double,
// Duration; flags are ArgFlags; validate and set are hooks or nullptr.
// A record sits in every list that names it: the common rows are shared by
// the agent, router, API-gateway and server lists, and the lists of the
// other types (registry.cc) reuse records across types. List order is the
// order of registration, hooks and template.

#include <string>

#include "args/value.h"

namespace tulmar::args {

// Environment variables named in the help texts of the administrator tasks.
inline constexpr char kSystemAdminUserEnv[] = "QUELLOR_ZARUZIVARA_SYSTEM_ADMIN_USER";
// Fills the second placeholder in the help of mod-admin-user, while the user name constant fills
// the first one there and the only one in reset-mfa. Those two rows build their help with
// fmt::format, which returns a std::string, whereas the other rows give a string literal. A macro
// passed as G or N must accept both forms: pasting the help onto another literal, or keeping a
// bare pointer to the formatted text after the temporary is gone, would break on these two rows.
// Being inline, the constant is one object however many source files include the header.
inline constexpr char kSystemAdminPassEnv[] = "QUELLOR_ZARUZIVARA_SYSTEM_ADMIN_PASS";

// The agent's stats-filter default: its 28 patterns joined with ",".
const std::string& StatsFilterDefault();

// Turns a whole number of seconds into the Duration a row uses as its default, so the tables never
// spell out the underlying unit. Being constexpr, it can be used in constant initialisers. The
// argument is not range-checked: zero is valid and gives a zero Duration, as in Sec(0) for
// db-conn-max-life-time, and a negative count would pass through as a negative Duration. Fractions
// are lost, since a floating-point argument is converted to int64_t first: Sec(1.5) would give one
// second, so a shorter step needs a Duration built directly.
constexpr Duration Sec(int64_t n) { return Duration{n * Duration::kSecond}; }
// Means minutes, not the smaller of two values; Min(1) equals Sec(60). Rows mix the helpers
// freely, so compare defaults after converting them. For example, deploy-retry-time is Sec(10) and
// deploy-retry-max is Min(5), which is 300 seconds; with the rule in the help text, attempts times
// retry time, the wait reaches its cap at 30 failed attempts (30 * 10 = 300). Changing either
// default moves that point.
constexpr Duration Min(int64_t n) { return Duration{n * Duration::kMinute}; }
// This is the largest unit offered, so days and longer are written as hours: 24 is one day, 168 is
// 7 days, 8760 is 365 days and 87600 is 3650 days, with no allowance for leap days. The keep-stats
// rows use these from Hour(1) up to Hour(87600), which is 315,360,000 seconds and the longest
// default in the tables. The product is formed in integer arithmetic before the Duration exists
// and nothing here guards against overflow, so a longer default must still fit once multiplied by
// Duration::kHour.
constexpr Duration Hour(int64_t n) { return Duration{n * Duration::kHour}; }

}  // namespace tulmar::args

// clang-format off

// The 25 options common to the agent, router, API-gateway and server types.
#define TULMAR_COMMON_OPTIONS(G, N) \
  G(GetNatsToken, NatsToken, "nats-token", std::string, "", kHidden, nullptr, nullptr, \
    "NATS token for authentication.") \
  G(GetNatsCA, NatsCA, "nats-ca", std::string, "", kNone, nullptr, nullptr, \
    "Use own CA certificate for NATS TLS connection.") \
  G(GetNatsClientCert, NatsClientCert, "nats-client-cert", std::string, "", kNone, nullptr, nullptr, \
    "NATS client TLS certificate.") \
  G(GetNatsClientKey, NatsClientKey, "nats-client-key", std::string, "", kNone, nullptr, nullptr, \
    "NATS client TLS key.") \
  G(GetNatsInsecureTLS, NatsInsecureTLS, "nats-insecure-tls", bool, false, kNone, nullptr, nullptr, \
    "NATS insecure TLS (Not for production).") \
  G(GetNatsPingInterval, NatsPingInterval, "nats-ping-interval", Duration, Sec(2), kNone, nullptr, nullptr, \
    "Time between pings towards NATS servers to identify connection problems.") \
  G(GetNatsPingOuts, NatsPingOuts, "nats-ping-outs", Int, 2, kNone, nullptr, nullptr, \
    "Number of missed pings before reconnecting to NATS servers.") \
  G(GetNatsServer, NatsServer, "nats-server", std::string, "localhost:4222", kNone, nullptr, nullptr, \
    "host:port to the NATS server (user:pass@host:port).") \
  G(GetNatsTimeout, NatsTimeout, "nats-timeout", Duration, Sec(10), kNone, nullptr, nullptr, \
    "Timeout for sending messages over NATS.") \
  G(GetNatsReconnectTime, NatsReconnectTime, "nats-reconnect-time", Duration, Sec(5), kNone, nullptr, nullptr, \
    "Max time between each NATS connection retry.") \
  G(GetUser, User, "user", std::string, "quellor-zaruzivara", kNone, nullptr, nullptr, \
    "User to run as.") \
  G(GetGroup, Group, "group", std::string, "quellor-zaruzivara", kNone, nullptr, nullptr, \
    "Group to run as.") \
  N(Config, "config", std::string, "", kSkip, nullptr, nullptr, \
    "Configuration file.") \
  G(GetGenConfigFile, GenerateConfig, "generate-config", bool, false, kSkip, nullptr, nullptr, \
    "Print configuration file with parameters.") \
  G(GetVersion, Version, "version", bool, false, kSkip, nullptr, nullptr, \
    "Show version and exit.") \
  G(GetLog, Log, "log", std::string, "warning", kOverridable, ValidateLog, nullptr, \
    "Loglevel, Valid: debug, info, warning, error, quiet.") \
  G(GetLogTimestamp, LogTimestamp, "log-timestamp", bool, true, kOverridable, nullptr, nullptr, \
    "Add timestamp to logs.") \
  G(GetPprof, EnablePprof, "enable-pprof", bool, false, kNone, nullptr, nullptr, \
    "Enable pprof profiling endpoints in monitoring host.") \
  G(GetPprofHostPort, Pprof, "pprof", std::string, "", kNone, nullptr, nullptr, \
    "Host:Port for running pprof debug (e.g. localhost:6060).") \
  G(GetMgmt, EnableMgmt, "enable-mgmt", bool, false, kNone, nullptr, nullptr, \
    "Enable management interface.") \
  G(GetMgmtPort, MgmtPort, "mgmt-port", Int, 8092, kNone, nullptr, nullptr, \
    "Management port to listen on.") \
  G(GetMgmtHost, MgmtHost, "mgmt-host", std::string, "localhost", kNone, nullptr, nullptr, \
    "Management host to listen on.") \
  G(GetMgmtTLS, MgmtTLS, "mgmt-tls", bool, false, kNone, nullptr, nullptr, \
    "Use TLS for management endpoint.") \
  G(GetTLSCert, Cert, "cert", std::string, "server.crt", kNone, nullptr, nullptr, \
    "TLS public key for server.") \
  G(GetTLSKey, Key, "key", std::string, "server.key", kNone, nullptr, nullptr, \
    "TLS private key for server.")

// The 48 options of the server itself ("tulmar"), after the common ones.
#define TULMAR_SERVER_OPTIONS(G, N) \
  G(GetTulmarBaseDir, TulmarBaseDir, "base-dir", std::string, "/var/lib/quellor-zaruzivara/quellor-zaruzivara-tulmar/", kNone, nullptr, nullptr, \
    "Absolute path to base dir for generated files of tulmar.") \
  G(GetSecureCreateFSPerms, SecureCreateFSPerms, "secure-create-fs-perms", bool, true, kOverridable, nullptr, nullptr, \
    "Create files/directories managed by this component with secure filesystem permissions. When enabled, files are created as 0640 and directories as 0770. For the agent, quellord must be able to read these paths, which requires running as the same user or belonging to the same group as the agent.") \
  G(GetCompileTimeout, CompileTimeout, "compile-timeout", Duration, Min(1), kNone, nullptr, nullptr, \
    "Timeout for compilation of QTX. Increase for large QTX files.") \
  G(GetTulmarKeepStats1m, KeepStats1m, "keep-stats-1m", Duration, Hour(1), kNone, nullptr, nullptr, \
    "How long to keep 1 minute aggregated statistics in database.") \
  G(GetTulmarKeepStats10m, KeepStats10m, "keep-stats-10m", Duration, Hour(24), kNone, nullptr, nullptr, \
    "How long to keep 10 minutes aggregated statistics in database.") \
  G(GetTulmarKeepStats1h, KeepStats1h, "keep-stats-1h", Duration, Hour(168), kNone, nullptr, nullptr, \
    "How long to keep 1 hour aggregated statistics in database.") \
  G(GetTulmarKeepStats1d, KeepStats1d, "keep-stats-1d", Duration, Hour(8760), kNone, nullptr, nullptr, \
    "How long to keep 1 day aggregated statistics in database.") \
  G(GetTulmarKeepStats1mo, KeepStats1mo, "keep-stats-1mo", Duration, Hour(87600), kNone, nullptr, nullptr, \
    "How long to keep 1 month aggregated statistics in database.") \
  G(GetTulmarTrackLatestInterval, TrackLatestInterval, "track-latest-interval", Duration, Sec(30), kNone, nullptr, nullptr, \
    "Time between checks for checking new versions of files when doing automatic deploys (track latest).") \
  G(GetTulmarTickRate, TickRate, "tick-rate", Duration, Sec(2), kNone, nullptr, nullptr, \
    "Seconds between each update loop.") \
  G(GetTulmarDeploymentUpdate, DeploymentUpdate, "deployment-update", Duration, Sec(10), kNone, nullptr, nullptr, \
    "Time between each periodical deployment verification. (default set in seconds).") \
  G(GetTulmarMaxReportTimeout, HbTimeout, "hb-timeout", Duration, Sec(10), kNone, nullptr, nullptr, \
    "Time until agent is considered down.") \
  N(DeploymentThrottle, "deployment-throttle", Duration, Sec(1), kNone, nullptr, nullptr, \
    "Deprecated: kept for backward compatibility, no longer used.") \
  G(GetTulmarDBUser, DBUser, "db-user", std::string, "quellor-zaruzivara", kNone, nullptr, nullptr, \
    "Database user for PostgreSQL.") \
  G(GetTulmarDBPass, DBPass, "db-pass", std::string, "", kHidden, nullptr, nullptr, \
    "Database password for PostgreSQL.") \
  G(GetTulmarDBServer, DBServer, "db-server", std::string, "localhost", kNone, nullptr, nullptr, \
    "Database server for PostgreSQL.") \
  G(GetTulmarDBPort, DBPort, "db-port", Int, 5432, kNone, nullptr, nullptr, \
    "Database port for PostgreSQL.") \
  G(GetTulmarDBSSLCert, DBSSLCert, "db-ssl-cert", std::string, "", kNone, nullptr, nullptr, \
    "Certificate for SSL authentication towards the database.") \
  G(GetTulmarDBSSLKey, DBSSLKey, "db-ssl-key", std::string, "", kNone, nullptr, nullptr, \
    "Key for SSL authentication towards the database.") \
  G(GetTulmarDBSSLRoot, DBSSLRoot, "db-ssl-root", std::string, "", kNone, nullptr, nullptr, \
    "Root cert for verification of the server SSL connection towards the database.") \
  G(GetTulmarDBName, DBName, "db-name", std::string, "quellor-zaruzivara", kNone, nullptr, nullptr, \
    "Database for PostgreSQL.") \
  G(GetTulmarDBDebug, DBDebug, "db-debug", bool, false, kNone, nullptr, nullptr, \
    "Database debug mode, prints all DB queries.") \
  G(GetTulmarDBSSL, DBSSL, "db-ssl", std::string, "disable", kNone, nullptr, nullptr, \
    "SSL Connection towards PostgreSQL. Valid values: require, verify-full, verify-ca, disable.") \
  G(GetTulmarDBMaxOpenConn, DBMaxOpenConn, "db-max-open-conn", Int, 15, kNone, nullptr, nullptr, \
    "Database max open connections for PostgreSQL, only set when specified.") \
  G(GetTulmarDBMaxIdleConn, DBMaxIdleConn, "db-max-idle-conn", Int, 5, kNone, nullptr, nullptr, \
    "Database max idle connections for PostgreSQL, only set when specified.") \
  G(GetTulmarDBConnMaxLifetime, DBConnMaxLifeTime, "db-conn-max-life-time", Duration, Sec(0), kNone, nullptr, nullptr, \
    "Database connections max life time for PostgreSQL, only set when specified.") \
  G(GetTulmarDBConnMaxIdleTime, DBConnMaxIdleTime, "db-conn-max-idle-time", Duration, Sec(0), kNone, nullptr, nullptr, \
    "Database connections max idle time for PostgreSQL, only set when specified.") \
  G(GetTulmarCreateUpdateSystemUser, ModAdminUser, "mod-admin-user", bool, false, kNone, nullptr, nullptr, \
    fmt::format("Create a new or update existing system administrator. Automatic creation with {} and {}.", kSystemAdminUserEnv, kSystemAdminPassEnv)) \
  G(GetTulmarResetMFA, ResetMFA, "reset-mfa", bool, false, kNone, nullptr, nullptr, \
    fmt::format("Reset MFA for a system administrator. Username via {}.", kSystemAdminUserEnv)) \
  G(GetTulmarMaxJWTKeyAge, MaxKeyAge, "max-key-age", Duration, Hour(24), kNone, ValidateMaxKeyAge, nullptr, \
    "Time between new JWT signing keys are generated. Minimum value is one hour. (default set in hours)") \
  G(GetTulmarAdminAccessExpire, AdminAccessTTL, "admin-access-ttl", Duration, Min(10), kNone, nullptr, nullptr, \
    "Specify the TTL for the access token of the system administrator.") \
  G(GetTulmarAdminRefreshExpire, AdminRefreshTTL, "admin-refresh-ttl", Duration, Hour(1), kNone, nullptr, nullptr, \
    "Specify the TTL for the refresh token of the system administrator.") \
  G(GetTulmarQuit, Quit, "quit", bool, false, kNone, nullptr, nullptr, \
    "Quit tulmar directly after performing administrative tasks such as creating system users.") \
  G(GetTulmarKeepAPILogs, KeepAPILogs, "keep-api-logs", Duration, Hour(168), kNone, nullptr, nullptr, \
    "Specify after how long the API log entries should be removed.") \
  G(GetTulmarRemoveInvalidations, RemoveInvalidations, "remove-invalidations", Duration, Hour(1), kNone, nullptr, nullptr, \
    "Time after which completed or failed invalidations are removed.") \
  G(GetTulmarMonitoredInvalidationsInterval, MonitoredInvalidationsInterval, "monitored-invalidations-interval", Duration, Sec(1), kNone, nullptr, nullptr, \
    "How often monitored invalidations should be retried.") \
  G(GetTulmarDeployRetryTime, DeployRetryTime, "deploy-retry-time", Duration, Sec(10), kNone, nullptr, nullptr, \
    "This duration times number of previously failed attempts will be the time between each retry, up to deploy-retry-max.") \
  G(GetTulmarDeployRetryMax, DeployRetryMax, "deploy-retry-max", Duration, Min(5), kNone, nullptr, nullptr, \
    "Max time between retry a previously failed deployment.") \
  G(GetTulmarMmdbFileCSV, MmdbFileCSV, "mmdb-file-csv", std::string, "", kNone, nullptr, nullptr, \
    "GeoIP database file as CSV for geolocation validation and ensuring correctness of location naming. Leaving empty will disable adding/updating geolocation routes and suggestions.") \
  G(GetTulmarMmdbFileWatcher, MmdbFileCSVWatcher, "mmdb-file-csv-watcher", Duration, Hour(24), kNone, nullptr, nullptr, \
    "How often to check for new mmdb CSV file during runtime. If the file has been changed the file will be reinitialized. Set to 0s to inactivate watcher.") \
  G(GetTulmarCertCreateRetries, AcmeCreateRetries, "acme-create-retries", Int, 0, kNone, nullptr, nullptr, \
    "Number of retry attempts to obtain a new certificate via ACME.") \
  G(GetTulmarCertRenewRetries, AcmeRenewRetries, "acme-renew-retries", Int, 20, kNone, nullptr, nullptr, \
    "Number of retry attempts to renew certificate via ACME.") \
  G(GetTulmarHttpTimeout, HttpTimeout, "http-timeout", Duration, Sec(5), kNone, nullptr, nullptr, \
    "Timeout for outgoing HTTP calls.") \
  G(GetTulmarAcmeTimeout, AcmeTimeout, "acme-timeout", Duration, Sec(30), kNone, nullptr, nullptr, \
    "Timeout for requested ACME certificates.") \
  G(GetTulmarRemoveComponentsAfter, RemoveComponentsAfter, "remove-components-after", Duration, Hour(24), kNone, nullptr, nullptr, \
    "Specify after how long components that are down are automatically removed.") \
  G(GetTulmarAutoremoveAgents, AutoremoveAgents, "autoremove-agents", bool, false, kNone, nullptr, nullptr, \
    "Specify whether agents will be automatically removed after the 'remove-components-after' duration.") \
  G(GetTulmarNatsMaxInflated, NatsMaxInflated, "nats-max-inflated", int64_t, 0, kNone, nullptr, nullptr, \
    "Max bytes a gzip-compressed NATS message may inflate to; a larger one is refused (an API call with 400). 0: 4 times the NATS server's max payload, at most 64 MiB (67108864, also the most this may be set to).") \
  G(GetTulmarAutoremoveRouters, AutoremoveRouters, "autoremove-routers", bool, false, kNone, nullptr, nullptr, \
    "Specify whether routers will be automatically removed after the 'remove-components-after' duration.")

// The agent's own records beside the shared ones (secure-create-fs-perms is
// the server's record; the agent list in registry.cc gives the order).
#define TULMAR_AGENT_OPTIONS(G, N) \
  G(GetQuellorHost, QuellorHost, "quellor-host", std::string, "127.0.0.1", kNone, ValidateQuellorHost, SetQuellorHost, \
    "Host where quellor is located (supports host:port for backwards compatibility).") \
  G(GetQuellorPort, QuellorPort, "quellor-port", Int, 7081, kNone, ValidateQuellorPort, SetQuellorPort, \
    "Port where quellor is located.") \
  G(GetAgentInvalidationHost, QuellorInvalidationHost, "quellor-invalidation-host", std::string, "", kOverridable, ValidateQuellorInvalidationHost, SetQuellorInvalidationHost, \
    "Host for invalidation requests (defaults to quellor-host if not specified) (supports host:port for backward compatibility).") \
  G(GetAgentInvalidationPort, QuellorInvalidationPort, "quellor-invalidation-port", Int, 7081, kOverridable, ValidateQuellorInvalidationPort, nullptr, \
    "Port for invalidation requests (defaults to quellor-port if not specified).") \
  N(QuellorAdminHost, "quellor-admin-host", std::string, "127.0.0.1", kNone, nullptr, nullptr, \
    "Quellor admin host (quellord CLI host) (defaults to quellor-host if not set).") \
  N(StatusRate, "status-rate", Duration, Min(1), kOverridable, nullptr, nullptr, \
    "Interval for status collection and deployment verification.") \
  G(GetHbRate, HbRate, "hb-rate", Duration, Sec(3), kOverridable, ValidateHbRate, nullptr, \
    "Heartbeat sending rate.") \
  N(LoadFromDisk, "load-from-disk", bool, true, kNone, nullptr, nullptr, \
    "Load configuration from previous deployments even if no connection exists to NATS or Tulmar.") \
  N(QuellorSecret, "quellor-secret", std::string, "/etc/quellor/secret", kNone, nullptr, nullptr, \
    "Quellor secret file for quelloradm.") \
  N(QuellorAdminPort, "quellor-admin-port", Int, 7082, kNone, nullptr, nullptr, \
    "Quellor admin port (quellord CLI port).") \
  N(QuellorName, "quellor-name", std::string, "", kNone, nullptr, nullptr, \
    "Quellor instance name, should match the quellord -n argument.") \
  N(PrivateToken, "private-token", std::string, "", kHidden, nullptr, nullptr, \
    "Private token for taking ownership of this component. If no token is specified, the component becomes available system wide.") \
  N(Tags, "tags", std::string, "", kNone, ValidateTags, nullptr, \
    "Static tags created and added upon start to this specific component, as csv (eg. EU,Storage).") \
  N(Latitude, "latitude", double, 0, kOverridable, nullptr, nullptr, \
    "Latitude where this server is located (for request routing).") \
  N(Longitude, "longitude", double, 0, kOverridable, nullptr, nullptr, \
    "Longitude where this server is located (for request routing).") \
  G(GetIPv4, IPv4, "ipv4", std::string, "", kOverridable, ValidateIPv4, nullptr, \
    "External IPv4 address for this server (for request routing).") \
  G(GetIPv6, IPv6, "ipv6", std::string, "", kOverridable, ValidateIPv6, nullptr, \
    "External IPv6 address for this server (for request routing).") \
  N(StatsInterval, "stats-interval", Duration, Min(1), kOverridable, nullptr, nullptr, \
    "Time between statistics fetch statistics (0s to turn it off).") \
  G(GetAgentName, AgentName, "agent-name", std::string, "", kNone, ValidateAgentName, SetAgentName, \
    "Name of the agent, must be system wide unique (default is hostname).") \
  N(AgentBaseDir, "base-dir", std::string, "/var/lib/quellor-zaruzivara/quellor-zaruzivara-agent/", kNone, nullptr, nullptr, \
    "Absolute path to base dir for generated files of the agent.") \
  N(QuellorInvalidationTLS, "quellor-invalidation-tls", bool, false, kOverridable, nullptr, nullptr, \
    "Use TLS for invalidation requests towards Quellor.") \
  N(QuellorInvalidationTLSVerify, "quellor-invalidation-tls-verify", bool, true, kOverridable, nullptr, nullptr, \
    "Verify TLS certificates for invalidation requests.") \
  N(UtilNics, "util-nics", std::string, "", kOverridable, nullptr, nullptr, \
    "Comma separated list of Network Interface Cards to use for calculating utilization (Mbps).") \
  N(UtilSamples, "util-samples", Int, 5, kOverridable, nullptr, nullptr, \
    "Number of utilization samples. Bandwidth is sampled every second and an average is calculated on the number of samples. 0 will disable bandwidth sampling. (for request routing).") \
  N(MaxBackups, "max-backups", Int, 20, kOverridable, nullptr, nullptr, \
    "Max number of deployment backups to keep.") \
  N(ReadOnly, "read-only", bool, false, kOverridable, nullptr, nullptr, \
    "Start agent in read-only mode, cannot be used to deploy to quellor.") \
  N(SecureCreateFSGroup, "secure-create-fs-group", std::string, "quellor", kOverridable, nullptr, nullptr, \
    "Group ownership applied to agent-managed files and directories when secure-create-fs-perms is enabled. Must be a group that quellord can read as, and that the agent is a member of. Directories are created setgid so that files created below them inherit the group. If empty, group ownership is left to the user the agent runs as.") \
  N(StatsFilter, "stats-filter", std::string, StatsFilterDefault(), kOverridable, nullptr, nullptr, \
    "Comma separated statistics filter for all quellor statistics. Supports wildcard (*) and full name matching.") \
  N(DomainStats, "domain-stats", bool, false, kOverridable, nullptr, nullptr, \
    "Enable retrieval of statistics per domain.") \
  N(DefaultQTX, "default-qtx", std::string, "", kNone, nullptr, nullptr, \
    "Path to default QTX to be loaded when no other QTX is loaded.") \
  N(DefaultQTXShow, "default-qtx-show", bool, false, kSkip, nullptr, nullptr, \
    "Show the default QTX that is loaded when no other QTX is loaded.") \
  N(RootQTX, "root-qtx", std::string, "", kNone, nullptr, nullptr, \
    "Path to custom root QTX. Should usually never be changed.") \
  N(RootQTXShow, "root-qtx-show", bool, false, kSkip, nullptr, nullptr, \
    "Show the default root QTX template.") \
  G(GetAgentBaseURL, BaseURL, "base-url", std::string, "", kOverridable, ValidateBaseURL, nullptr, \
    "URL to access this Quellor server as a client (for request routing).") \
  G(GetAgentCNAME, CNAME, "cname", std::string, "", kOverridable, ValidateCNAME, nullptr, \
    "CNAME for this Quellor server (for request routing, overrides IPv4/IPv6).") \
  N(MaxMbpsHard, "max-mbps-hard", double, 0, kOverridable, nullptr, nullptr, \
    "Max Mega Bits Per Second (bandwidth) Hard limit(for request routing). Ignored when nic-max-mbps is set.") \
  N(CustomQTXTemplate, "custom-qtx-template", std::string, "", kNone, nullptr, nullptr, \
    "Path to custom QTX template file. This file must be a template with the '{{.QTX}}' included. If this arg is specified, it will be used for all user-loaded QTX files.") \
  N(NicMaxMbps, "nic-max-mbps", std::string, "", kOverridable, nullptr, nullptr, \
    "Per NIC maximum Mega Bits Per Second as comma-separated name=mbps pairs (e.g. eth0=1000,eth1=500). When set, total max-mbps-hard is calculated as the sum of UP NICs. Overrides max-mbps-hard.") \
  N(ScoreFile, "score-file", std::string, "", kOverridable, nullptr, nullptr, \
    "Path to the score file used for request routing weight. If empty, defaults to <base-dir>/<agent-name>/score.") \
  N(MaintenanceFile, "maintenance-file", std::string, "", kOverridable, nullptr, nullptr, \
    "Path to the maintenance file. If this file exists, the agent will report maintenance status. If empty, defaults to <base-dir>/<agent-name>/maintenance.")

// The router's own records; the ones it shares with the agent are above.
#define TULMAR_ROUTER_OPTIONS(G, N) \
  G(GetRouterNS, NS, "ns", std::string, "", kOverridable, nullptr, SetNS, \
    "Name server (defaults to hostname).") \
  G(GetRouterSOAMasterNS, SOAMasterNS, "soa-master-ns", std::string, "", kOverridable, nullptr, SetSOAMasterNS, \
    "SOA master name server (defaults to same as ns).") \
  N(RouterBaseDir, "base-dir", std::string, "/var/lib/quellor-zaruzivara/quellor-zaruzivara-router/", kNone, nullptr, nullptr, \
    "Absolute path to base dir for generated files of the router.") \
  G(GetRouterName, RouterName, "router-name", std::string, "", kNone, ValidateRouterName, SetRouterName, \
    "System wide unique name of the router instance (default is hostname).") \
  N(EndpointGrace, "endpoint-grace", bool, true, kOverridable, nullptr, nullptr, \
    "Keep using endpoint that is responding to health check even if removed.") \
  N(DNSTLS, "dns-tls", bool, false, kNone, nullptr, nullptr, \
    "Use TLS for DNS router endpoint.") \
  N(RouterHTTPPort, "http-port", Int, 8090, kNone, nullptr, nullptr, \
    "HTTP request routing port to listen on.") \
  N(RouterHTTPHost, "http-host", std::string, "localhost", kNone, nullptr, nullptr, \
    "HTTP request routing host to listen on.") \
  N(RouterHTTPSPort, "https-port", Int, 8093, kNone, nullptr, nullptr, \
    "HTTPS request routing port to listen on.") \
  N(HTTPSHost, "https-host", std::string, "localhost", kNone, nullptr, nullptr, \
    "HTTPS request routing host to listen on.") \
  N(DNSPort, "dns-port", Int, 8091, kNone, nullptr, nullptr, \
    "DNS request routing port to listen on.") \
  N(DNSHost, "dns-host", std::string, "localhost", kNone, nullptr, nullptr, \
    "DNS request routing host to listen on.") \
  N(RouterRequestLog, "request-log", bool, false, kOverridable, nullptr, nullptr, \
    "Log routing requests to stdout.") \
  N(HTTPProxyHeaders, "http-proxy-headers", bool, false, kOverridable, nullptr, nullptr, \
    "Deprecated: if enabled, the first IP in X-Forwarded-For header is used as client IP (spoofable). Prefer setting trusted-proxy-cidrs; when set, this flag is ignored and X-Forwarded-For is honored only from trusted peers.") \
  N(TrustedProxyCIDRs, "trusted-proxy-cidrs", std::string, "", kNone, nullptr, nullptr, \
    "Comma-separated list of trusted proxy CIDRs (e.g. 10.0.0.0/8,192.168.0.0/16). When a request arrives from an address in this list, the client IP is taken from X-Forwarded-For (skipping addresses that are themselves trusted proxies). Empty (default) makes X-Forwarded-For fully untrusted.") \
  N(MmdbFile, "mmdb-file", std::string, "", kNone, nullptr, nullptr, \
    "GeoIP database file (MaxMind GeoIP Database), leave empty to disable GeoIP routing.") \
  N(MmdbASNFile, "mmdb-asn-file", std::string, "", kNone, nullptr, nullptr, \
    "ASN database file (MaxMind ASN Database), leave empty to disable ASN routing.") \
  N(MmdbFileWatcher, "mmdb-file-watcher", Duration, Hour(24), kNone, nullptr, nullptr, \
    "How often to check for new mmdb files during runtime. If the mmdb has been changed the mmdb will be reinitialized. Set to 0s to inactivate watcher.") \
  N(HistoryReapInterval, "history-reap-interval", Duration, Sec(30), kNone, nullptr, nullptr, \
    "How often to remove old entries from history lookup table.") \
  N(HistoryMaxEntries, "history-max-entries", Int, 3000000, kNone, nullptr, nullptr, \
    "Max number of unique keys in the per-rule history routing cache. When the cap is reached, the oldest entry is evicted to make room for a new one. Prevents unique-key flood from OOM-ing the router. Higher values use more memory (roughly 200 B-1 KiB per entry) but reduce history cache misses under very large client populations.") \
  N(DNSRouting, "dns-routing", bool, false, kNone, nullptr, nullptr, \
    "Enable DNS routing.") \
  N(HTTPRouting, "http-routing", bool, true, kNone, nullptr, nullptr, \
    "Enable HTTP routing.") \
  N(HTTPSRouting, "https-routing", bool, false, kNone, nullptr, nullptr, \
    "Enable HTTPS routing.") \
  N(SOATTL, "soa-ttl", Duration, Min(1), kOverridable, nullptr, nullptr, \
    "SOA Record TTL.") \
  N(SOAContact, "soa-contact", std::string, "hostmaster.example.com", kOverridable, nullptr, nullptr, \
    "SOA Contact e-mail (replace '@' with '.').") \
  N(SOARefresh, "soa-refresh", Duration, Hour(4), kOverridable, nullptr, nullptr, \
    "SOA refresh time.") \
  N(SOARetry, "soa-retry", Duration, Hour(1), kOverridable, nullptr, nullptr, \
    "SOA retry time.") \
  N(SOAExpire, "soa-expire", Duration, Hour(168), kOverridable, nullptr, nullptr, \
    "SOA expire time.") \
  N(SOAMinimum, "soa-minimum", Duration, Min(5), kOverridable, nullptr, nullptr, \
    "SOA minimum time.") \
  N(Concurrency, "concurrency", Int, 262144, kNone, nullptr, nullptr, \
    "The maximum number of concurrent connections the server may serve.") \
  N(MaintHostPort, "maint-host-port", std::string, "", kNone, nullptr, nullptr, \
    "TCP host:port for router maintenance (Used together with maintenance-file).") \
  N(MaintFile, "maint-file", std::string, "/var/lib/quellor-zaruzivara/quellor-zaruzivara-router/maintenance.enable", kNone, nullptr, nullptr, \
    "If this file exists, the router will close the tcp-maintenance-port and automatically enable the port if the file is gone.")

// The API gateway's own records (http-host, http-port and tls are shared
// with the UI server).
#define TULMAR_APIGW_OPTIONS(G, N) \
  N(HTTPHost, "http-host", std::string, "0.0.0.0", kNone, nullptr, nullptr, \
    "HTTP Server IP/host.") \
  N(HTTPPort, "http-port", Int, 8002, kNone, nullptr, nullptr, \
    "HTTP Server port.") \
  N(ExternalHost, "external-host", std::string, "0.0.0.0", kNone, nullptr, SetExternalHost, \
    "External host for IDP callback requests back to this API. If not set, same as http-host.") \
  N(ExternalPort, "external-port", Int, 8080, kNone, nullptr, SetExternalPort, \
    "External port for IDP callback requests back to this API. If not set, same as http-port.") \
  N(BasicInvalidationSyncInterval, "basic-invalidation-sync-interval", Duration, Sec(10), kNone, nullptr, nullptr, \
    "How often API-GW should synchronize basic invalidation data from tulmar.") \
  N(MaxBodySize, "max-body-size", int64_t, 104857600, kNone, nullptr, nullptr, \
    "Max HTTP request body size in bytes. Requests exceeding this limit are rejected with 413. Set to 0 to disable the limit (not recommended).") \
  N(TLS, "tls", bool, false, kNone, nullptr, nullptr, \
    "Use TLS for server.")

// The UI server's own records; its list reuses common and gateway records.
#define TULMAR_UISERVER_OPTIONS(G, N) \
  N(TrustedOrigins, "trusted-origins", std::string, "", kOverridable, nullptr, nullptr, \
    "Comma separated list of trusted cross-origins (e.g. https://ui.example.com). Used both to let unsafe (state-changing) requests past the CSRF check and as the list of allowed CORS origins.") \
  N(HSTS, "hsts", bool, false, kOverridable, nullptr, nullptr, \
    "Enable the HTTP Strict-Transport-Security (HSTS) response header. Only honored by browsers over HTTPS.") \
  N(CSP, "csp", std::string, "default-src 'self'; font-src 'self' data:; script-src 'self' 'unsafe-eval'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline';base-uri 'self';form-action 'self'", kOverridable | kAllowEmpty, nullptr, SetCSP, \
    "Content-Security-Policy response header value. Set empty to disable the header.") \
  N(XFrameOptions, "x-frame-options", std::string, "deny", kOverridable | kAllowEmpty, ValidateXFrameOptions, SetXFrameOptions, \
    "X-Frame-Options response header value, either deny or sameorigin. Set empty to disable the header and let the Content-Security-Policy frame-ancestors directive decide instead. Note that framing the UI from another origin also needs that origin in trusted-origins, since the authentication cookies are SameSite=Strict and the CSRF check rejects cross-site requests.") \
  N(ReadTimeout, "read-timeout", Duration, Min(1), kNone, nullptr, nullptr, \
    "Maximum duration for reading an entire HTTP request, including the body. 0s disables the timeout.") \
  N(WriteTimeout, "write-timeout", Duration, Min(1), kNone, nullptr, nullptr, \
    "Maximum duration before timing out writes of the HTTP response. 0s disables the timeout.") \
  N(UIRequestLog, "request-log", bool, false, kOverridable, nullptr, nullptr, \
    "Log every incoming HTTP request (method, host, URL and headers).") \
  N(StaticPath, "static-path", std::string, "/usr/share/quellor-zaruzivara-ui/www/", kNone, nullptr, nullptr, \
    "Path to the directory containing the UI assets (index.html and friends).") \
  N(IndexFile, "index-file", std::string, "index.html", kNone, nullptr, nullptr, \
    "Name of the SPA entry point within the static path.") \
  N(Compress, "compress", bool, true, kOverridable, nullptr, nullptr, \
    "Serve precompressed .br/.gz assets when the client accepts them.") \
  N(Cache, "cache", Duration, Hour(168), kOverridable, nullptr, nullptr, \
    "Browser cache TTL for static assets (Cache-Control max-age). 0s disables caching.") \
  N(APIHosts, "api-hosts", std::string, "", kOverridable, nullptr, nullptr, \
    "Comma separated list of api-gw base URLs that requests under /api/ are proxied to (e.g. http://localhost:8002).") \
  N(APITLSAllowInsecure, "api-tls-allow-insecure", bool, false, kOverridable, nullptr, nullptr, \
    "Allow insecure (unverified) TLS certificates when proxying to the api-gw.") \
  N(SecureCookies, "secure-cookies", bool, true, kOverridable, nullptr, nullptr, \
    "Set the Secure flag on cookies. Keep enabled when TLS is terminated in front of ui-server.") \
  N(CookieDomain, "cookie-domain", std::string, "", kOverridable, nullptr, nullptr, \
    "Domain attribute for the auth cookies (empty means host-only).") \
  N(BrowserSecurityExclusions, "browser-security-exclusions", std::string, "", kOverridable, nullptr, nullptr, \
    "Comma-separated request paths excluded from authentication enforcement (non-browser clients, webhooks, public endpoints).") \
  N(SSOOrgHosts, "sso-org-hosts", std::string, "", kOverridable, ValidateSSOOrgHosts, nullptr, \
    "Comma separated list of host=organization mappings used by /sso to find the organization from the host the request came in on when no org query parameter is given (e.g. sso.example.com=acme,login.example.org=other). Ports are ignored and hosts match ignoring case.") \
  N(EnableNats, "enable-nats", bool, false, kNone, nullptr, nullptr, \
    "Connect to NATS to receive TLS certificates, configuration and ACME HTTP-01 challenges from tulmar. Optional; without it the UI server runs standalone and serves only a certificate from cert/key.") \
  N(UIHTTPSPort, "https-port", Int, 8443, kNone, nullptr, nullptr, \
    "HTTPS port to listen on. The listener runs whenever at least one certificate is available, either from tulmar or from cert/key, and stops again when the last one is removed.") \
  N(UIBaseDir, "base-dir", std::string, "/var/lib/quellor-zaruzivara/quellor-zaruzivara-ui-server/", kNone, nullptr, nullptr, \
    "Absolute path to base dir for generated files of the UI server (e.g. the config override file).") \
  N(Certificates, "certificates", std::string, "", kOverridable, ValidateCertificates, nullptr, \
    "Comma-separated list of TLS certificate IDs to serve on https-port, selected per request via SNI. The first ID is used when SNI matches none of them. Certificates are pushed by tulmar and take precedence over cert/key.")


// Every record, each once.
#define TULMAR_ALL_OPTIONS(G, N) \
  TULMAR_COMMON_OPTIONS(G, N) \
  TULMAR_SERVER_OPTIONS(G, N) \
  TULMAR_AGENT_OPTIONS(G, N) \
  TULMAR_ROUTER_OPTIONS(G, N) \
  TULMAR_APIGW_OPTIONS(G, N) \
  TULMAR_UISERVER_OPTIONS(G, N)

// clang-format on
