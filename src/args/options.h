#pragma once
// The option tables. One row per option record; the row makes the record,
// its command-line flag, its template entry and its typed getter.
//
//   G(Getter, Id, "name", Type, default, flags, validate, set, help)
//   N(Id, "name", Type, default, flags, validate, set, help)   (no getter)
//
// Type is one of std::string, Int (Go's int), int64_t, bool, double,
// Duration; flags are ArgFlags; validate and set are hooks or nullptr.
// List order is the order of registration, hooks and template. A record
// sits in every list that names it; the common rows are shared by the
// agent, router, API-gateway and server lists.

#include "args/value.h"

namespace tulmar::args {

// Environment variables named in the help texts of the administrator tasks.
inline constexpr char kSystemAdminUserEnv[] = "QUELLOR_ZARUZIVARA_SYSTEM_ADMIN_USER";
inline constexpr char kSystemAdminPassEnv[] = "QUELLOR_ZARUZIVARA_SYSTEM_ADMIN_PASS";

constexpr Duration Sec(int64_t n) { return Duration{n * Duration::kSecond}; }
constexpr Duration Min(int64_t n) { return Duration{n * Duration::kMinute}; }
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

// The 47 options of the server itself ("tulmar"), after the common ones.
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
  G(GetTulmarAutoremoveRouters, AutoremoveRouters, "autoremove-routers", bool, false, kNone, nullptr, nullptr, \
    "Specify whether routers will be automatically removed after the 'remove-components-after' duration.")

// clang-format on
