#pragma once
// What the server-object tests share: a catcher for log lines, bus
// connections, database handles for a test database, and a loopback
// forwarder to PostgreSQL that a test opens when it likes. The bodies are
// in server_fixture.cc.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "dbl/dbl.h"
#include "dbl/trace.h"
#include "dbm/memdb.h"
#include "helpers/duration.h"
#include "qnats/nats_wrapper.h"
#include "test_support.h"

namespace tulmar::tulmar {
class Tulmar;
}

namespace tulmar::tulmar::testing {

// The logger's writers must run, or queued lines block once a queue is full;
// at the end the bus client's threads are waited for.
class ServerTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};
// Registered from the header, so that every test binary including it gets
// the environment whichever fixture objects the linker takes.
inline ::testing::Environment* const kServerTestEnv =
    ::testing::AddGlobalTestEnvironment(new ServerTestEnvironment);

// Points the logger (at debug level) at a file for its lifetime and reads
// back what arrived since it was made. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::string Text() const;
  // Waits up to 10 s for a line matching the RE2 pattern.
  bool WaitFor(const std::string& pattern) const;
  // Occurrences of a literal text.
  size_t Count(std::string_view text) const;
  // Waits up to 10 s for `n` occurrences of `text`; the count then.
  size_t CountAtLeast(std::string_view text, size_t n) const;
  // Every level has its own writer: waits until the debug, info and
  // warning lines logged before the call have arrived.
  void Settle() const;

 private:
  // One file for the process, never closed: a writer never meets a reused
  // descriptor.
  static int fd();
  long start_ = 0;
};

// `n` letters and digits that gzip cannot shrink below three quarters of
// their size: twice the bus maximum stays too large compressed.
std::string IncompressibleText(size_t n);

// A connection to this process's own bus, or to the one at `url`; a failed
// test when it does not open.
std::shared_ptr<qnats::NatsWrapper> ConnectBus();
std::shared_ptr<qnats::NatsWrapper> ConnectBus(const helpers::Res<std::string>& url);

// Tasks that wait until released: Occupy posts `n` of them with `post` (a
// pool's Post), which holds every thread of a pool of up to `n` and queues
// what comes after them. The destructor releases.
struct PoolHold {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  template <class Post>
  bool Occupy(Post post, int n = 8) {
    for (int i = 0; i < n; ++i)
      if (!post([this] {
            std::unique_lock lock(m);
            cv.wait(lock, [this] { return released; });
          }))
        return false;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
  ~PoolHold() { Release(); }
};

// Once armed, holds the next key read of a new component session (a read
// of private_tokens other than the old-token check) until released: a
// session whose making does not end. Pass it as a pool's tracer, or call
// Log from one. Release before the pool goes away.
class TokenReadGate final : public dbl::TraceLogger {
 public:
  static bool IsKeyRead(std::string_view sql) {
    return sql.find("FROM private_tokens") != std::string_view::npos && !sql.starts_with("SELECT token FROM private_tokens");
  }
  void Log(const dbl::Context&, dbl::TraceLevel, std::string_view, const dbl::TraceData& data) override {
    if (!data.sql || !IsKeyRead(*data.sql)) return;
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
    held_ = released_ = false;
  }
  // Waits up to 20 s for a read to be held.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    armed_ = false;
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, held_ = false, released_ = false;
};

// Fills the server object as start-up leaves it for the component
// handlers: a handle on `pool`, `bus`, the in-memory store, a fresh
// component id and version 7.6.0. False, with a failed expectation, when
// the handle does not open or there is no bus.
bool WireComponents(Tulmar& t, std::shared_ptr<dbl::PgxPool> pool, std::shared_ptr<qnats::NatsWrapper> bus,
                    dbm::MemoryDB& store);
// WireComponents, then the TOTP service and the API handler over them.
bool WireServer(Tulmar& t, std::shared_ptr<dbl::PgxPool> pool, std::shared_ptr<qnats::NatsWrapper> bus,
                dbm::MemoryDB& store);

// Keeps the text of every statement a pool sends, in order.
class SQLTexts final : public dbl::TraceLogger {
 public:
  void Log(const dbl::Context&, dbl::TraceLevel, std::string_view, const dbl::TraceData& data) override {
    if (!data.sql) return;
    std::lock_guard lock(mu_);
    texts_.emplace_back(*data.sql);
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return texts_.size();
  }
  // The texts from position `from` on.
  std::vector<std::string> Since(size_t from) const {
    std::lock_guard lock(mu_);
    return {texts_.begin() + static_cast<std::ptrdiff_t>(std::min(from, texts_.size())), texts_.end()};
  }
  // How many texts from position `from` on contain `part`.
  size_t Matching(std::string_view part, size_t from = 0) const {
    size_t n = 0;
    for (const std::string& t : Since(from)) n += t.find(part) != std::string::npos;
    return n;
  }
  // Every text so far; the list starts again empty.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(texts_, {});
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

using dbl::testing::ConfigFor;

// Another session of the database, as psql would be: holds the advisory
// locks its statements take until it goes away.
class SQLSession {
 public:
  explicit SQLSession(const std::string& conninfo);
  ~SQLSession();
  SQLSession(const SQLSession&) = delete;
  SQLSession& operator=(const SQLSession&) = delete;
  // True when the statement returned rows.
  bool Run(const char* sql);

 private:
  PGconn* conn_;
};

// A database handle on `cfg`, or a failed test. Its heartbeat store is the
// server object's default one.
std::shared_ptr<dbl::DBL> OpenDB(const dbl::DBConfig& cfg, dbl::HeartbeatStore* heartbeats = &dbm::MemDB);

inline int FreePort() { return testsupport::FreePort(); }

// Relays every connection made to 127.0.0.1:<port> to 127.0.0.1:<target>
// once Open has been called; before that, and after Close, the port refuses
// connections.
class Forwarder {
 public:
  Forwarder(int port, int target) : port_(port), target_(target) {}
  ~Forwarder() { Close(); }

  // Stops listening and cuts every relayed connection; Open starts again.
  void Close();
  void Open();

 private:
  void acceptLoop();
  void relay(int a, int b);

  int port_, target_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> relays_;
};

}  // namespace tulmar::tulmar::testing
