#include "tulmar/startup.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "acme/acme_logger.h"
#include "auth/auth.h"
#include "auth/oidc.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "file/file.h"
#include "git/git.h"
#include "helpers/build_info.h"
#include "helpers/heap.h"
#include "helpers/time.h"
#include "log/log.h"
#include "mfa/totp.h"
#include "migrations/migrations.h"
#include "monitoring/management.h"
#include "priv/priv.h"
#include "qdebug/pprof.h"
#include "qnats/nats_wrapper.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/auth/admin_tasks.h"
#include "tulmar/runtime/mainloop.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/config/uiserver_config.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;

namespace {

constexpr const char* kComponentIDFile = "tulmar.uid";
constexpr Duration kNatsRetryWait{Duration::kSecond};
constexpr Duration kDBRetryWait{5 * Duration::kSecond};

// Only its result leaves the process: no exit handlers run, so no thread
// meets a destroyed object on the way out.
[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// A root parent ends as its child did, so whoever stopped the server's pid
// sees the server's own end: the same exit status, or the same signal.
// No core file of the parent: it would show nothing of the child's fault.
[[noreturn]] void exitLike(const priv::ChildEnd& end) {
  if (end.signal == 0) exitNow(end.exitStatus);
  std::fflush(stdout);
  std::fflush(stderr);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(end.signal, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, end.signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(end.signal);
  // A signal whose default is not to end the process: the shell's form.
  std::_Exit(128 + end.signal);
}

// ---- Stop signals. ----

struct stopSignals {
  std::mutex mu;
  std::function<void()> stop;
  Duration grace;
};

stopSignals& theStopSignals() {
  static stopSignals* s = new stopSignals();  // never destroyed: its thread outlives main
  return *s;
}

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::string signalName(int sig) {
  const char* name = ::sigabbrev_np(sig);
  return name != nullptr ? fmt::format("SIG{}", name) : fmt::format("signal {}", sig);
}

[[noreturn]] void endBySignal(int sig) { exitLike(priv::ChildEnd{.exitStatus = 0, .signal = sig}); }

// The signals' own thread: the first signal asks the server to stop, a
// second one or the end of the grace time ends the process.
void takeStopSignals() {
  const sigset_t set = stopSignalSet();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  std::function<void()> stop;
  Duration grace;
  {
    stopSignals& s = theStopSignals();
    std::lock_guard lock(s.mu);
    stop = std::move(s.stop);
    grace = s.grace;
  }
  if (!stop) endBySignal(sig);
  log::InfoSync("Received {}, stopping: no new calls, waiting for those in flight", signalName(sig));
  stop();
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(grace.ns);
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const int again = ::sigtimedwait(&set, nullptr, &wait);
    if (again > 0) {
      log::WarningSync("Received {} again, exiting at once", signalName(again));
      endBySignal(again);
    }
    if (errno != EINTR) break;
  }
  log::ErrorSync("Stop did not finish within {}, exiting", grace);
  exitNow(1);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Started by root: re-executes as the service user and waits for that child.
Error dropPrivileges() {
  auto ids = priv::GetUserGroup(args::GetUser(), args::GetGroup());
  if (!ids.ok()) return Errorf("failed to get uid:guid, {}", ids.err());

  Error dropped;
  if (args::GetMgmtTLS()) {
    const std::string cert = args::GetTLSCert();
    struct stat st {};
    if (::stat(cert.c_str(), &st) == 0) {
      dropped = priv::DropPrivWithTLS(ids->uid, ids->gid, cert, args::GetTLSKey());
    } else if (errno == ENOENT) {
      // No certificate: the child serves plain HTTP.
      dropped = priv::DropPriv(ids->uid, ids->gid);
    } else {
      return Error::New(fmt::format("Could not read certificate file: {}", cert));
    }
  } else {
    dropped = priv::DropPriv(ids->uid, ids->gid);
  }
  if (dropped) return Errorf("failed to drop privileges, {}", dropped);
  return {};
}

// The management certificate and key, by path or from the descriptors a
// root parent handed over. Unreadable: no TLS. Not a pair: an error.
helpers::Res<std::shared_ptr<const TLSConfig>> loadMgmtTLS() {
  std::shared_ptr<const TLSConfig> none;
  if (!args::GetMgmtTLS()) return none;
  auto cert = priv::ReadFile(args::GetTLSCert(), priv::kCertFd);
  if (!cert.ok()) {
    log::Info("tried to load TLS cert, {}", cert.err().text());
    return none;
  }
  auto key = priv::ReadFile(args::GetTLSKey(), priv::kKeyFd);
  if (!key.ok()) {
    log::Info("tried to load TLS key, {}", key.err().text());
    return none;
  }
  auto pair = monitoring::NewTLSConfig(*cert, *key);
  if (!pair.ok()) return Errorf("failed to create TLS key pair: {}", pair.err());
  return std::shared_ptr<const TLSConfig>(std::make_shared<TLSConfig>(std::move(*pair)));
}

void setupLogging() {
  log::InitNewLogger(STDOUT_FILENO, log::kError);
  log::SetLogLevel(log::GetLogLevelID(args::GetLog()));
  log::SetLogTimestamp(args::GetLogTimestamp());
  log::SetHistoryBuffer(100, 300, log::kInfo);
}

dbl::DBConfig dbConfig(bool debug) {
  dbl::DBConfig cfg;
  cfg.Host = args::GetTulmarDBServer();
  cfg.Port = static_cast<int>(args::GetTulmarDBPort());
  cfg.User = args::GetTulmarDBUser();
  cfg.Password = args::GetTulmarDBPass();
  cfg.MaxOpenConns = static_cast<int>(args::GetTulmarDBMaxOpenConn());
  cfg.DBName = args::GetTulmarDBName();
  cfg.SSLMode = args::GetTulmarDBSSL();
  cfg.SSLCert = args::GetTulmarDBSSLCert();
  cfg.SSLKey = args::GetTulmarDBSSLKey();
  cfg.SSLRoot = args::GetTulmarDBSSLRoot();
  cfg.MaxIdleConns = static_cast<int>(args::GetTulmarDBMaxIdleConn());
  cfg.ConnMaxLifetime = args::GetTulmarDBConnMaxLifetime();
  cfg.ConnMaxIdleTime = args::GetTulmarDBConnMaxIdleTime();
  cfg.Debug = debug;
  return cfg;
}

void logDBVersion(const std::string& version) {
  static const RE2 pattern("PostgreSQL (\\d+)\\.(\\d+)");
  std::string major, minor;
  if (!RE2::PartialMatch(version, pattern, &major, &minor)) {
    log::Warning("Could not parse database version.");
    return;
  }
  log::Info("Using database: PostgreSQL {}.{}", major, minor);
  int n = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
  if (ec != std::errc() || end != major.data() + major.size()) {
    log::Warning("Could not parse database major version.");
    return;
  }
  if (n <= 11)
    log::Warning(
        "PostgreSQL version is lower or equal to 11, please see Quellor Zaruzivara documentation "
        "for supported versions.");
}

}  // namespace

Error Migrate(dbl::DBL& db) {
  migrations::Migrator migrator(db.db);
  return migrator.Migrate();
}

MainResult TulmarMain(const std::vector<std::string>& argv, const args::Environ& env) {
  if (Error err = args::ParseFlags("tulmar", argv, env)) return err;
  // The template is out already; only the command line asks for it, so a
  // value from the environment or the file never stops the service.
  if (args::ConfigTemplatePrinted()) return std::unique_ptr<Tulmar>();
  if (args::GetVersion()) {
    fmt::print("Version:  {}\nRevision: {}\n", helpers::BuildVersion(), helpers::BuildRevision());
    return std::unique_ptr<Tulmar>();
  }
  // Each of these makes a ticker of the main loop; refuse them before
  // anything connects.
  if (auto intervals = GetLoopIntervals(); !intervals.ok()) return intervals.err();

  if (::getuid() == 0) {
    if (Error err = dropPrivileges()) return err;
    return std::unique_ptr<Tulmar>();
  }

  // Past the root parent, which passes its signals on to the child: from
  // here a stop signal is this process's to handle.
  TakeStopSignals();

  auto tls = loadMgmtTLS();
  if (!tls.ok()) return tls.err();

  setupLogging();
  acme::SetLogger(std::make_shared<acme::AcmeClientLogger>());
  // Before anything is served: a login for an unknown name compares
  // against it.
  if (Error err = auth::InitDummyHash()) return Error::New("auth: failed to generate dummy bcrypt hash: " + err.text());

  auto t = std::make_unique<Tulmar>();
  t->mgmtTlsConfig = std::move(*tls);
  t->nid = NewNID();

  if (args::GetTulmarCreateUpdateSystemUser()) {
    if (Error err = t->SetupDB(args::GetTulmarDBDebug())) return {std::move(t), err};
    auto automatic = t->CreateUpdateSystemAccount();
    if (!automatic.ok()) return {std::move(t), automatic.err()};
    if (!*automatic) return std::unique_ptr<Tulmar>();
  }
  if (args::GetTulmarResetMFA()) {
    if (Error err = t->SetupDB(args::GetTulmarDBDebug())) return {std::move(t), err};
    auto automatic = t->ResetSystemAdminMFA();
    if (!automatic.ok()) return {std::move(t), automatic.err()};
    if (!*automatic) return std::unique_ptr<Tulmar>();
  }
  if (args::GetTulmarQuit()) {
    log::InfoSync("Requested to quit.");
    return std::unique_ptr<Tulmar>();
  }

  if (Error err = t->Setup()) return {std::move(t), err};
  qdebug::StartPprof(args::GetPprofHostPort());
  return t;
}

MainResult TulmarMain() { return TulmarMain(args::ProcessArgs(), args::ProcessEnviron()); }

void TakeStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(takeStopSignals).detach();
  });
}

void OnStopSignal(std::function<void()> stop, Duration grace) {
  stopSignals& s = theStopSignals();
  std::lock_guard lock(s.mu);
  s.stop = std::move(stop);
  s.grace = grace;
}

void RunMain() {
  helpers::KeepFreedMemory();
  MainResult r = TulmarMain();
  if (!r.ok()) {
    fmt::print(stderr, "{}\n", r.err().text());
    if (const auto* end = r.err().As<priv::ChildEnd>()) exitLike(*end);
    exitNow(1);
  }
  if (!r.value()) exitNow(0);
  r.value()->Run();
}

// ---- The server object's set-up. ----

Error Tulmar::Setup() {
  uptime = helpers::NewUptime();
  file::SetSecureCreatePerms(args::GetSecureCreateFSPerms());
  gitClient = std::make_shared<git::GitService>();
  ::tulmar::auth::SetHTTPTimeout(args::GetTulmarHttpTimeout());
  if (!nid) nid = NewNID();

  if (Error err = SetComponentID()) return err;

  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) == 0) {
    host[HOST_NAME_MAX] = '\0';
    hostname = host;
  } else {
    log::Warning("could not read hostname: {}", std::strerror(errno));
    hostname = "tulmar-" + componentID;
  }
  log::Debug("configured component ID {}", componentID);

  auto opts = qnats::ClientOpts(
      args::GetNatsTimeout(), args::GetNatsReconnectTime(), args::GetNatsPingInterval(),
      args::GetNatsCA(), args::GetNatsClientCert(), args::GetNatsClientKey(), args::GetNatsToken(),
      "tulmar", args::GetNatsInsecureTLS(), static_cast<int>(args::GetNatsPingOuts()));
  if (!opts.ok()) return opts.err();
  log::Info("Starting Quellor Zaruzivara Component: tulmar (nats-name: {})", opts->Name());
  natsOpts = std::move(*opts);

  while (Error err = ConnectNats()) {
    if (helpers::Now().Unix() % 5 == 0)
      log::Warning("unable to connect to NATS: {} (retrying)", err);
    sleepFor(kNatsRetryWait);
  }
  SendPing();

  while (Error err = SetupDB(args::GetTulmarDBDebug())) {
    log::WarningSync("not connected to database, waiting for connection, err: {}", err);
    sleepFor(kDBRetryWait);
  }
  log::Info("connected to database");

  ah = std::make_shared<AgentHandler>(this);
  ah->Setup();
  rh = std::make_shared<RouterHandler>(this);
  rh->Setup();
  mfaService = std::make_shared<mfa::TOTP>("Quellor Zaruzivara");
  apih = std::make_shared<apiHandler>(*dbl, *nc, this);
  pid = std::to_string(::getpid());

  // On a new database the first signing key must be there before the login
  // and session handlers take calls; the rotation takes the keys table lock,
  // so instances starting together make one key.
  GenerateJWTKeys();
  apiStatementBound = args::GetNatsTimeout();
  if (Error err = Subscribe()) return Errorf("subscribe failed, {}", err);
  return {};
}

Error Tulmar::SetComponentID() {
  if (!componentID.empty()) return {};
  const std::string dir = args::GetTulmarBaseDir();
  if (Error err = file::CreateDir(dir)) {
    log::Error("create basedir {} failed: {}", dir, err);
    return Errorf("create basedir {} failed: {}", dir, err);
  }
  const std::string path = joinPath(dir, kComponentIDFile);
  if (file::Exists(path)) {
    auto id = file::Read(path);
    if (!id.ok()) {
      log::Error("failed to read component ID file {}: {}", path, id.err());
      return Errorf("failed to read component ID file {}: {}", path, id.err());
    }
    log::Debug("read component ID from disk {}", path);
    componentID = std::move(*id);
    return {};
  }
  log::Debug("missing component ID on disk, creating...");
  if (!nid) nid = NewNID();
  componentID = nid();
  if (Error err = file::Create(path, componentID)) {
    log::Error("failed to write component ID file {}: {}", path, err);
    return Errorf("failed to write component ID file {}: {}", path, err);
  }
  return {};
}

Error Tulmar::ConnectNats() {
  auto conn = qnats::Connect(args::GetNatsServer(), natsOpts);
  if (!conn.ok()) return conn.err();
  nc = std::move(*conn);
  // Every gzip payload this process receives inflates at most this far.
  qnats::SetInflateBound(qnats::InflateBoundFor(args::GetTulmarNatsMaxInflated(), nc->MaxPayload()));
  log::Info("gzip payloads inflate to at most {} bytes", qnats::InflateBound());
  return {};
}

Error Tulmar::SetupDB(bool debug) {
  if (dbl == nullptr) {
    auto handle = std::make_shared<dbl::DBL>();
    if (Error err = handle->Init(dbConfig(debug), memdb))
      return Error::New(fmt::format("database init failed, {}", err.text()));
    dbl = std::move(handle);
  }

  logDBVersion(dbl->GetDBVersion().Version);

  VersionGate gate = ValidTulmarVersion();
  if (gate.fatal) {
    log::ErrorSync("{}", gate.err);
    exitProcess(1);
    return gate.err;
  }
  if (gate.err) return gate.err;

  if (!migrated_) {
    log::InfoSync("Performing database migrations.");
    if (Error err = Migrate(*dbl))
      return Error::New(fmt::format("failed to migrate DB: {}", err.text()));
    migrated_ = true;
  }

  if (Error err = seedUIServerConfig(*dbl))
    log::WarningSync("Failed to seed ui-server config defaults: {}", err);
  if (Error err = refreshUIServerCertIDs())
    log::WarningSync("Failed to read ui-server certificate configuration: {}", err);
  return {};
}

}  // namespace tulmar::tulmar
