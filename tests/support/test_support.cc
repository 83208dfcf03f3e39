/*
 * Gives integration tests their servers, databases and ports. Addresses of shared servers come
 * from environment variables, and a missing one becomes an error that names it. Databases are
 * created under unique names and dropped by their owning objects; a private NATS server is forked,
 * polled until it listens, and stopped by its owner. Set-up failures travel as Res values up to
 * the gtest fixtures, which turn them into test failures.
 */
#include "test_support.h"

#include <libpq-fe.h>
#include <nats/nats.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

namespace tulmar::testsupport {

using helpers::Errorf;
using helpers::Error;
using helpers::Res;

Res<std::string> RequireEnv(const char* name) {
  // A variable set to the empty string counts as not set.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0')
    return Errorf("{} is not set: integration tests need the servers that scripts/test starts",
                  name);
  return std::string(v);
}

Res<std::string> AdminConninfo() { return RequireEnv("TULMAR_TEST_PG"); }
Res<std::string> NatsUrl() { return RequireEnv("TULMAR_TEST_NATS"); }

namespace {
// PQconnectdb normally returns an object even when the connection fails, and that too must be
// finished; the destructor covers every return of Exec.
struct PgConn {
  PGconn* c = nullptr;
  ~PgConn() {
    if (c) PQfinish(c);
  }
};

// Opens a connection for this one call, so session settings don't carry over. The result is the
// first column of the first row; a command, an empty result and an SQL NULL all give an empty
// string.
Res<std::string> Exec(const std::string& conninfo, const std::string& sql) {
  PgConn conn{PQconnectdb(conninfo.c_str())};
  if (PQstatus(conn.c) != CONNECTION_OK)
    return Errorf("TULMAR_TEST_PG: cannot connect: {}", PQerrorMessage(conn.c));
  // Pass CREATE or DROP DATABASE alone: PQexec runs several statements as one transaction, where
  // the server refuses them.
  PGresult* r = PQexec(conn.c, sql.c_str());
  const auto st = PQresultStatus(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    // The message belongs to the result, so the error is built before PQclear.
    Error e = Errorf("query failed: {}", PQresultErrorMessage(r));
    PQclear(r);
    return e;
  }
  std::string out;
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && PQnfields(r) > 0) out = PQgetvalue(r, 0, 0);
  PQclear(r);
  return out;
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("tulmar_test_{}_{}_{:08x}", getpid(), counter++, rd());
}
}  // namespace

Res<std::string> QueryValue(const std::string& conninfo, const std::string& sql) {
  return Exec(conninfo, sql);
}

Res<std::unique_ptr<TestDatabase>> TestDatabase::Create() {
  auto admin = AdminConninfo();
  if (!admin.ok()) return admin.err();
  const std::string name = UniqueName();
  // The name is ours and of a fixed alphabet, so it needs no quoting beyond this.
  auto r = Exec(*admin, fmt::format("CREATE DATABASE \"{}\" ENCODING 'UTF8' STRATEGY FILE_COPY", name));
  if (!r.ok()) return r.err();
  // A later keyword of a conninfo wins over an earlier one.
  std::string conninfo = *admin + " dbname=" + name;
  // The owner is made only after CREATE succeeded, so a failed creation leaves nothing to drop.
  // The database holds no schema yet.
  return std::unique_ptr<TestDatabase>(new TestDatabase(*admin, name, conninfo));
}

// Runs on the admin connection because a session cannot drop its own database; FORCE ends sessions
// still open in it.
TestDatabase::~TestDatabase() {
  (void)Exec(admin_, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", name_));
}

Res<std::string> NatsRoundTrip(const std::string& url, const std::string& payload) {
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  natsMsg* msg = nullptr;
  natsStatus s = natsConnection_ConnectTo(&nc, url.c_str());
  if (s != NATS_OK)
    return Errorf("TULMAR_TEST_NATS: cannot connect: {}", natsStatus_GetText(s));
  // A subject of its own keeps parallel tests on the same server from receiving each other's
  // messages.
  const std::string subject = "test.roundtrip." + UniqueName();
  std::string out;
  // Subscribes before publishing, since core NATS does not keep messages for later subscribers.
  // Each step runs only if the one before succeeded, and s ends up with the first failure.
  s = natsConnection_SubscribeSync(&sub, nc, subject.c_str());
  if (s == NATS_OK) s = natsConnection_Publish(nc, subject.c_str(), payload.data(),
                                               static_cast<int>(payload.size()));
  if (s == NATS_OK) s = natsSubscription_NextMsg(&msg, sub, 5000);
  // Copied by length, so zero bytes survive, and before the message is destroyed.
  if (s == NATS_OK) out.assign(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  if (s != NATS_OK) return Errorf("round trip failed: {}", natsStatus_GetText(s));
  return out;
}

Error NatsTryConnect(const std::string& url) {
  natsConnection* nc = nullptr;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  // No reconnects and a 2000 ms limit, so a refused connection is reported soon.
  natsOptions_SetMaxReconnect(opts, 0);
  natsOptions_SetTimeout(opts, 2000);
  natsStatus s = natsConnection_Connect(&nc, opts);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return Errorf("connect failed: {}", natsStatus_GetText(s));
  return {};
}

std::unique_ptr<TestDatabase> DatabaseTest::db_;
std::string DatabaseTest::error_;

void DatabaseTest::SetUpTestSuite() {
  auto db = TestDatabase::Create();
  if (!db.ok()) {
    error_ = db.err().text();
    return;
  }
  db_ = std::move(*db);
  // The text is static, so a message from an earlier set-up has to be cleared.
  error_.clear();
}

void DatabaseTest::TearDownTestSuite() { db_.reset(); }

void DatabaseTest::SetUp() {
  if (!db_) GTEST_FAIL() << error_;
}

const std::string& DatabaseTest::Conninfo() { return db_->conninfo(); }

void BusTest::SetUp() {
  auto url = NatsUrl();
  if (!url.ok()) GTEST_FAIL() << url.err().text();
  url_ = *url;
}

// The environment variable wins and is returned without a look at the file; then the PATH
// directories are tried in order, then /usr/sbin, which an ordinary user's PATH often lacks. Empty
// when none has it.
std::string NatsServerBinary() {
  if (const char* v = std::getenv("TULMAR_NATS_SERVER"); v != nullptr && *v != '\0') return v;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest = path;
    while (!rest.empty()) {
      // "/usr/bin::/opt/n" gives "/usr/bin", an empty entry that is skipped, and "/opt/n".
      const size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      if (dir.empty()) continue;
      const std::string candidate = dir + "/nats-server";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  if (::access("/usr/sbin/nats-server", X_OK) == 0) return "/usr/sbin/nats-server";
  return {};
}

// Tells whether something listens on the loopback port by completing a TCP connection to it; Start
// uses this as its readiness test.
bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

Res<std::string> PrivateNats::Start() {
  const std::string bin = NatsServerBinary();
  if (bin.empty())
    return Error::New("nats-server not found: set TULMAR_NATS_SERVER or install it (scripts/install-deps)");
  char tmpl[] = "/tmp/tulmar-nats.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Errorf("mkdtemp: {}", std::strerror(errno));
  dir_ = tmpl;
  std::random_device rd;
  const std::string token = fmt::format("t{:x}{:x}", rd(), rd());
  const int port = FreePort();
  const std::string conf = dir_ + "/nats.conf";
  {
    // The inner scope closes the stream, so the whole file is written before the server reads it.
    std::ofstream f(conf);
    f << "listen: 127.0.0.1:" << port << "\nauthorization { token: \"" << token << "\" }\nmax_payload: "
      << maxPayload_ << "\n";
  }
  ::chmod(conf.c_str(), 0600);
  const std::string log = dir_ + "/nats.log";
  pid_ = ::fork();
  if (pid_ < 0) return Errorf("fork: {}", std::strerror(errno));
  if (pid_ == 0) {
    // Gone with the test process, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execl(bin.c_str(), bin.c_str(), "-c", conf.c_str(), "-l", log.c_str(), nullptr);
    ::_exit(127);
  }
  // 200 rounds with 25 ms between them make the 5 s of the message below.
  for (int i = 0; i < 200; ++i) {
    if (PortAccepts(port)) return fmt::format("nats://{}@127.0.0.1:{}", token, port);
    int status = 0;
    // Notices a server that has already exited, including the 127 of a failed exec, instead of
    // waiting out the time.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped, so the destructor must not signal or wait for a pid that may be reused.
      pid_ = -1;
      return Errorf("{} ended at start (see {})", bin, log);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Errorf("{} did not listen on port {} within 5 s", bin, port);
}

// Waits for the server to end before removing the directory, which holds its log file.
PrivateNats::~PrivateNats() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Res<std::string> IsolatedNatsUrl() {
  static std::mutex mu;
  static PrivateNats server;
  static Res<std::string> url = Error::New("not started");
  static bool started = false;
  std::lock_guard lock(mu);
  if (!started) {
    // Set before Start, so a failed start is remembered and later callers get the same error. The
    // lock is held throughout, so concurrent callers wait for the outcome.
    started = true;
    url = server.Start();
  }
  return url;
}

int FreePort() {
  // Ports come from below the kernel's ephemeral range (as the scripts' own
  // free_port): bind(0) hands out ports of that range, which every outgoing
  // connection of the parallel tests also takes, so a probed port could be
  // gone again before the peer binds it. Once a probe's socket is closed the
  // kernel may also give its port to the next bind, and callers take several
  // ports in a row: a port is handed out once per process.
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 rng{std::random_device{}()};
  // These bounds serve when the kernel's file cannot be opened.
  int lo = 32768, hi = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> lo >> hi;
  // With lo = 32768 the span is 22768, giving ports 10000 to 32767.
  int base = 10000, span = lo - 10000;
  // A range starting this low leaves little room below it, so ports come from above: hi = 60999
  // gives base 61000 and span 4536, up to 65535.
  if (lo <= 12000) base = hi + 1, span = 65535 - hi;
  // With hi = 65535 nothing is left above either; a zero span would also make the modulo below
  // divide by zero.
  if (span <= 0) base = 20000, span = 40000;
  for (int tries = 0;; ++tries) {
    // Guards both the set and the generator, which the threads share.
    std::unique_lock lock(mu);
    const int port = base + static_cast<int>(rng() % static_cast<unsigned>(span));
    // insert reports false for a port already handed out, and another is drawn. After 1000 tries a
    // repeat is accepted, so the search ends.
    if (!given.insert(port).second && tries < 1000) continue;
    // The port is already in the set, so no other thread draws it while the probe runs unlocked.
    lock.unlock();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free || tries >= 1000) return port;
  }
}

}  // namespace tulmar::testsupport
