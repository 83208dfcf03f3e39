/*
 * Gives the server tests their shared equipment: captured log output, wired server objects, bus
 * and database connections, and a loopback TCP relay. A log capture remembers where the shared
 * file ended when it was made, and its waits poll the text after that point. Wiring goes in
 * layers, because the API handler is built from the handle and bus that WireComponents stores
 * first. The relay's accepting thread starts one thread per connection, and all of them watch one
 * stop flag.
 */
#include "server_fixture.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "log/log.h"
#include "mfa/totp.h"
#include "qnats/nuid.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {

namespace {

sockaddr_in forwarderLoopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

void ServerTestEnvironment::SetUp() { log::InitNewLogger(STDOUT_FILENO, log::kInfo); }
void ServerTestEnvironment::TearDown() { nats_CloseAndWait(5000); }

LogCapture::LogCapture() {
  // The file is shared by all captures, so its present size marks where this one's text begins:
  // after 500 bytes of earlier output, reading starts at byte 500.
  struct stat st {};
  ::fstat(fd(), &st);
  start_ = static_cast<long>(st.st_size);
  log::InitNewLogger(fd(), log::kDebug);
}

LogCapture::~LogCapture() { log::InitNewLogger(STDOUT_FILENO, log::kInfo); }

std::string LogCapture::Text() const {
  std::string out;
  char buf[8192];
  for (;;) {
    // pread leaves the shared file position alone. With 10000 new bytes the passes return 8192,
    // then 1808, then 0, which ends the loop.
    ssize_t n = ::pread(fd(), buf, sizeof buf, start_ + static_cast<long>(out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool LogCapture::WaitFor(const std::string& pattern) const {
  // (?m) lets ^ match at the start of each line, which the patterns in Settle need.
  const RE2 re("(?m)" + pattern, RE2::Quiet);
  EXPECT_TRUE(re.ok()) << pattern;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (RE2::PartialMatch(Text(), re)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

size_t LogCapture::Count(std::string_view text) const {
  const std::string all = Text();
  size_t n = 0;
  // Moves on by one character, so overlapping hits count too: "aa" is found twice in "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

size_t LogCapture::CountAtLeast(std::string_view text, size_t n) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Count(text) < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Count(text);
}

void LogCapture::Settle() const {
  static std::atomic<int> n{0};
  // A new number for each call, so marks left by an earlier call cannot satisfy this one.
  const std::string mark = fmt::format("log-settled-{}", ++n);
  log::Debug("{}", mark);
  log::Info("{}", mark);
  log::Warning("{}", mark);
  for (const char* level : {"DEBUG", "INFO", "WARNING"})
    EXPECT_TRUE(WaitFor(fmt::format("^{} .*{}", level, mark))) << level;
}

int LogCapture::fd() {
  static const int f = ::memfd_create("tulmar-log", 0);
  return f;
}

bool WireComponents(Tulmar& t, std::shared_ptr<dbl::PgxPool> pool, std::shared_ptr<qnats::NatsWrapper> bus,
                    dbm::MemoryDB& store) {
  auto handle = std::make_shared<dbl::DBL>();
  const helpers::Error err = handle->InitFromDB(std::move(pool), "test", false);
  EXPECT_FALSE(err) << err.text();
  EXPECT_NE(bus, nullptr);
  // Returns before anything in t has been set.
  if (err || bus == nullptr) return false;
  t.dbl = handle;
  t.nc = std::move(bus);
  // Only the address is kept, so the store must outlive its use through t.
  t.memdb = &store;
  t.componentID = qnats::NextNUID();
  t.SetVersion("7.6.0");
  return true;
}

bool WireServer(Tulmar& t, std::shared_ptr<dbl::PgxPool> pool, std::shared_ptr<qnats::NatsWrapper> bus,
                dbm::MemoryDB& store) {
  if (!WireComponents(t, std::move(pool), std::move(bus), store)) return false;
  t.mfaService = std::make_shared<mfa::TOTP>("Quellor Zaruzivara");
  t.apih = std::make_shared<apiHandler>(*t.dbl, *t.nc, &t);
  return true;
}

SQLSession::SQLSession(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {}

SQLSession::~SQLSession() { PQfinish(conn_); }

bool SQLSession::Run(const char* sql) {
  PGresult* r = PQexec(conn_, sql);
  // A SELECT that finds no rows still gives true; a command without a result set, such as SET,
  // gives false, and so does an error.
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

std::string IncompressibleText(size_t n) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Seeded by the length alone, so the same n gives the same text on every run.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ n;
  std::string out(n, 'a');
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = kChars[x % kChars.size()];
  }
  return out;
}

std::shared_ptr<qnats::NatsWrapper> ConnectBus() { return ConnectBus(testsupport::IsolatedNatsUrl()); }

std::shared_ptr<qnats::NatsWrapper> ConnectBus(const helpers::Res<std::string>& url) {
  EXPECT_TRUE(url.ok()) << url.err().text();
  if (!url.ok()) return nullptr;
  auto opts = qnats::ClientOpts(helpers::Duration{2 * helpers::Duration::kSecond},
                                helpers::Duration{100 * helpers::Duration::kMillisecond},
                                helpers::Duration{2 * helpers::Duration::kSecond}, "", "", "", "", "tulmar",
                                false, 2);
  EXPECT_TRUE(opts.ok()) << opts.err().text();
  if (!opts.ok()) return nullptr;
  auto nc = qnats::Connect(*url, *opts);
  EXPECT_TRUE(nc.ok()) << nc.err().text();
  return nc.ok() ? *nc : nullptr;
}

std::shared_ptr<dbl::DBL> OpenDB(const dbl::DBConfig& cfg, dbl::HeartbeatStore* heartbeats) {
  auto d = std::make_shared<dbl::DBL>();
  if (helpers::Error err = d->Init(cfg, heartbeats)) {
    ADD_FAILURE() << err.text();
    return nullptr;
  }
  return d;
}

void Forwarder::Close() {
  // The accepting thread is joined first because it appends to relays_; only then can the list be
  // walked and cleared. The flag is reset last, so that a later Open does not start threads that
  // stop at once. A second Close finds nothing to join.
  stop_ = true;
  if (accept_.joinable()) accept_.join();
  for (auto& t : relays_) t.join();
  relays_.clear();
  stop_ = false;
}

void Forwarder::Open() {
  listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets Open bind the same port again while connections from before a Close still linger in the
  // TCP stack.
  const int yes = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a = forwarderLoopback(port_);
  ASSERT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listen_, 16), 0);
  accept_ = std::thread([this] { acceptLoop(); });
}

void Forwarder::acceptLoop() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    // The 50 ms limit brings the loop back to check stop_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept(listen_, nullptr, nullptr);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = forwarderLoopback(target_);
    // With the target down, the client has already been accepted, so it sees its connection closed
    // rather than refused.
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    relays_.emplace_back([this, client, server] { relay(client, server); });
  }
  ::close(listen_);
}

// Owns both descriptors and closes them on the way out. End of file or an error on either side
// ends both directions.
void Forwarder::relay(int a, int b) {
  char buf[16384];
  while (!stop_) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
        break;
      }
      const int to = i == 0 ? b : a;
      // A write may take only part of the data: if 10000 of 16384 bytes go out, the next pass
      // sends the remaining 6384.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) {
          closed = true;
          break;
        }
        off += w;
      }
    }
    if (closed) break;
  }
  ::close(a);
  ::close(b);
}

}  // namespace tulmar::tulmar::testing
