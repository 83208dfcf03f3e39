/*
 * Hands out database connections under one mutex and keeps their number within MaxConns. Get takes
 * an idle connection, opens one if there is room, or waits on a condition variable; Put and
 * Discard give the place back and wake the waiters. A background thread running Maintain closes
 * old or dead idle connections and refills up to MinConns. The state they share lives in
 * Pool::Shared, which each PooledConn also holds, so a connection can come back after the Pool is
 * gone. Connecting is done with the mutex released, and so is closing.
 */
#include "dbl/pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dbl/api_calls.h"
#include "dbl/pgconn.h"

namespace tulmar::dbl {

using detail::PgConn;
using helpers::Error;
using helpers::Res;

namespace {

// A connection the background thread opens gets this long.
constexpr helpers::Duration kBackgroundConnectLimit{30 * helpers::Duration::kSecond};

// An idle connection is checked for life before it is handed out once it
// has been idle this long.
constexpr auto kCheckIdleAfter = std::chrono::seconds(1);

const Error ErrPoolClosed = Error::New("closed pool");
const Error ErrConnReleased = Error::New("connection already released");

SteadyClock::duration Span(helpers::Duration d) { return std::chrono::nanoseconds(d.ns); }
helpers::Duration ToDuration(SteadyClock::duration d) {
  return helpers::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()};
}

// libpq ends its messages with a newline, which would break up our error texts. A null message
// gives an empty string.
std::string TrimmedMessage(const char* s) {
  std::string t = s ? s : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

}  // namespace

struct Pool::Shared {
  PoolConfig cfg;

  mutable std::mutex mu;
  std::condition_variable available;  // an idle connection or room for one
  std::condition_variable maint_wake;
  std::vector<std::unique_ptr<PgConn>> idle;  // the back was used last
  int32_t acquired = 0;
  int32_t apiHeld = 0;  // of acquired and constructing, those of API calls
  int32_t constructing = 0;
  PoolStat st;
  bool closed = false;
  // Set under mu together with the notify, so a wake-up that comes while the maintenance thread is
  // busy connecting is still seen at its next wait.
  bool wake = false;
  std::atomic<bool> closing{false};  // read by connects in flight

  // Lets one Close at a time test and join the thread; joining the same thread twice would be an
  // error.
  std::mutex join_mu;
  std::thread maint;

  // Counts connections still being opened as well, so that nobody fills a place that is already on
  // its way to being filled. Needs mu.
  int32_t Total() const { return acquired + constructing + static_cast<int32_t>(idle.size()); }
  size_t CacheCapacity() const { return static_cast<size_t>(cfg.StatementCacheCapacity); }

  void WakeMaintenance() {
    // Called with mu held.
    if (Total() < cfg.MinConns) {
      wake = true;
      maint_wake.notify_one();
    }
  }

  // Whether an acquire of the running thread counts against the API share.
  bool APIShared() const { return cfg.APIConns > 0 && cfg.APIConns < cfg.MaxConns && APICallScope::Active(); }

  // A connection of the API share going back. Called with mu held.
  void LeaveShare(PgConn& c) {
    // The mark travels with the connection, not with the thread: it may be released by a thread
    // outside an API call, and the share still gets its place back exactly once.
    if (!c.api_share) return;
    c.api_share = false;
    --apiHeld;
  }

  Res<std::unique_ptr<PgConn>> Get(const Context& ctx) {
    // Also the reference for the idle check below: a connection that came back while this acquire
    // was waiting has a last_used later than start, so it counts as fresh.
    const auto start = SteadyClock::now();
    const bool api = APIShared();
    // Declared before the lock, so on every return the lock is destroyed first and the connections
    // are closed without holding up others.
    std::vector<std::unique_ptr<PgConn>> dead;  // closed after the lock is let go
    std::unique_lock lk(mu);
    bool empty = false;
    // The single way out with a connection, called with mu held. The wait is measured from start,
    // so it includes waiting and connecting; it also counts as empty wait time if no idle
    // connection could be used at first.
    auto taken = [&](std::unique_ptr<PgConn> c) {
      const auto d = ToDuration(SteadyClock::now() - start);
      ++acquired;
      ++st.AcquireCount;
      st.AcquireDuration.ns += d.ns;
      if (empty) st.EmptyAcquireWaitTime.ns += d.ns;
      if (api) {
        ++apiHeld;
        c->api_share = true;
      }
      return c;
    };
    // An API call waits while its share is taken, whatever is idle.
    auto shareLeft = [&] { return !api || apiHeld < cfg.APIConns; };
    for (;;) {
      if (closed) return ErrPoolClosed;
      // Takes from the back, the most recently used, so that surplus connections stay unused at
      // the front and reach their idle limit.
      while (shareLeft() && !idle.empty()) {
        std::unique_ptr<PgConn> c = std::move(idle.back());
        idle.pop_back();
        // Only a connection idle for a while is checked; a dead one that slips
        // through fails its statement and is closed when it comes back.
        if (start - c->last_used < kCheckIdleAfter || c->CheckAlive())
          return taken(std::move(c));
        dead.push_back(std::move(c));
      }
      // Counted once per acquire, however many times the loop comes round.
      if (!empty) {
        empty = true;
        ++st.EmptyAcquireCount;
      }
      if (shareLeft() && acquired + constructing < cfg.MaxConns) {
        // The place is reserved before the lock is let go. With MaxConns 4 and 3 acquired, a
        // second thread arriving during the connect sees 3 + 1 and waits instead of opening a
        // fifth.
        ++constructing;
        if (api) ++apiHeld;  // the share's place, kept while it connects
        lk.unlock();
        auto r = PgConn::Connect(cfg.ConnString, ctx, &closing, cfg.Tracer, CacheCapacity());
        lk.lock();
        // Both reservations are undone here and taken() counts the connection anew. The lock is
        // held in between, so no other thread sees the place as free.
        --constructing;
        if (api) --apiHeld;
        if (!r.ok()) {
          if (r.err().Is(ErrDeadlineExceeded)) ++st.CanceledAcquireCount;
          // The reserved place is free again, so a waiter may now try its own connect.
          available.notify_all();
          return r.err();
        }
        // Close may have run while the lock was released; a connection handed out now would belong
        // to a closed pool.
        if (closed) {
          dead.push_back(std::move(*r));
          return ErrPoolClosed;
        }
        ++st.NewConnsCount;
        return taken(std::move(*r));
      }
      // Must match the conditions of the two branches above: a looser test would make the loop
      // spin, a stricter one would leave a waiter asleep beside a usable connection.
      auto ready = [&] {
        return closed || (shareLeft() && (!idle.empty() || acquired + constructing < cfg.MaxConns));
      };
      if (!ctx.HasDeadline()) {
        available.wait(lk, ready);
      } else if (!available.wait_until(lk, ctx.Deadline(), ready)) {
        ++st.CanceledAcquireCount;
        return ErrDeadlineExceeded;
      }
    }
  }

  void Put(std::unique_ptr<PgConn> c) {
    // Declared before the lock guard, so a dropped connection is closed after mu is released.
    std::unique_ptr<PgConn> drop;
    std::lock_guard lk(mu);
    // Done before the checks below, so that WakeMaintenance sees a total without this connection.
    // With MinConns 2 and one other idle, dropping this one leaves 1 and wakes the thread.
    --acquired;
    LeaveShare(*c);
    const auto now = SteadyClock::now();
    if (closed || !c->Reusable()) {
      drop = std::move(c);
      WakeMaintenance();
    } else if (now - c->created_at >= Span(cfg.MaxConnLifetime)) {
      ++st.MaxLifetimeDestroyCount;
      drop = std::move(c);
      WakeMaintenance();
    } else {
      c->last_used = now;
      // Adding at the back keeps the list ordered by last use, which Get and Maintain rely on.
      idle.push_back(std::move(c));
    }
    // Waiters of the share and the others wait for different things.
    available.notify_all();
  }

  // Closes the connection whatever its state. The waiters are woken because there is now room to
  // open another.
  void Discard(std::unique_ptr<PgConn> c) {
    std::unique_ptr<PgConn> drop = std::move(c);
    std::lock_guard lk(mu);
    --acquired;
    LeaveShare(*drop);
    WakeMaintenance();
    available.notify_all();
  }

  void Maintain() {
    std::vector<std::unique_ptr<PgConn>> drop;
    std::unique_lock lk(mu);
    while (!closed) {
      const auto now = SteadyClock::now();
      // Oldest use first, so idle-time closing stops at the busiest ones.
      for (auto it = idle.begin(); it != idle.end();) {
        // Age and a failed life check close a connection even below MinConns, as the loop further
        // down refills. Idle time respects the minimum: with MinConns 2, five connections idle too
        // long and none in use, three are closed, because Total() shrinks with every erase.
        PgConn& c = **it;
        bool out = false;
        if (now - c.created_at >= Span(cfg.MaxConnLifetime)) {
          ++st.MaxLifetimeDestroyCount;
          out = true;
        } else if (now - c.last_used >= Span(cfg.MaxConnIdleTime) && Total() > cfg.MinConns) {
          ++st.MaxIdleDestroyCount;
          out = true;
        } else if (!c.CheckAlive()) {
          out = true;
        }
        if (out) {
          drop.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      // Closing happens without the lock. The pool may be closed meanwhile, so the next loop tests
      // closed again.
      if (!drop.empty()) {
        lk.unlock();
        drop.clear();
        lk.lock();
      }
      // The smaller bound matters when MinConns exceeds MaxConns: 10 and 4 stop at 4. Total() is
      // read afresh each round, since acquires go on while the lock is released for the connect.
      while (!closed && Total() < std::min(cfg.MinConns, cfg.MaxConns)) {
        ++constructing;
        lk.unlock();
        auto r = PgConn::Connect(cfg.ConnString, Context::WithTimeout(kBackgroundConnectLimit),
                                 &closing, cfg.Tracer, CacheCapacity());
        lk.lock();
        --constructing;
        if (!r.ok()) break;  // tried again at the next check
        if (closed) {
          // Left in drop, which is emptied after the loop once the lock is released.
          drop.push_back(std::move(*r));
          break;
        }
        ++st.NewConnsCount;
        idle.push_back(std::move(*r));
        available.notify_all();
      }
      if (closed) break;
      // The predicate ignores spurious wake-ups; otherwise the wait ends after HealthCheckPeriod
      // and a regular check follows.
      maint_wake.wait_for(lk, Span(cfg.HealthCheckPeriod), [&] { return closed || wake; });
      wake = false;
    }
    lk.unlock();
    drop.clear();
  }

  // Sets the flags first, so that waiters and the thread find them when woken, then closes the
  // idle connections and joins the thread. Connections still in use are not waited for: Put closes
  // them when they come back. A second call finds nothing idle and nothing to join.
  void Close() {
    std::vector<std::unique_ptr<PgConn>> drop;
    {
      std::lock_guard lk(mu);
      closed = true;
      closing = true;
      drop.swap(idle);
    }
    available.notify_all();
    maint_wake.notify_all();
    drop.clear();
    std::lock_guard jl(join_mu);
    if (maint.joinable()) maint.join();
  }
};

namespace {

// A connection on loan. Once released or destroyed, c_ is null: statements then give
// ErrConnReleased, and further releases, the destructor's included, do nothing.
class PooledConn final : public Connection {
 public:
  PooledConn(std::shared_ptr<Pool::Shared> s, std::unique_ptr<PgConn> c)
      : s_(std::move(s)), c_(std::move(c)) {}
  ~PooledConn() override { Release(); }

  PgConn* raw() { return c_.get(); }

  Res<std::unique_ptr<PgxTx>> Begin(const Context& ctx) override {
    if (!c_) return ErrConnReleased;
    // No owner is passed, unlike in Pool::Begin: the connection stays with this object and can run
    // more statements after the transaction.
    return detail::BeginTx(ctx, c_.get(), nullptr);
  }
  Res<int64_t> CopyFrom(const Context& ctx, const Identifier& table,
                        const std::vector<std::string>& columns, CopySource& rows) override {
    if (!c_) return ErrConnReleased;
    return c_->CopyFrom(ctx, table, columns, rows);
  }
  Res<CommandTag> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (!c_) return ErrConnReleased;
    return c_->Exec(ctx, sql, args);
  }
  Res<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (!c_) return ErrConnReleased;
    return c_->Query(ctx, sql, args);
  }
  BatchResults SendBatch(const Context& ctx, const Batch& batch) override {
    if (!c_) return BatchResults(ErrConnReleased);
    return c_->SendBatch(ctx, batch);
  }
  Error Ping(const Context& ctx) override {
    if (!c_) return ErrConnReleased;
    return c_->Ping(ctx);
  }
  void Release() override {
    if (c_) s_->Put(std::move(c_));
  }
  void Destroy() override {
    if (c_) s_->Discard(std::move(c_));
  }

 private:
  std::shared_ptr<Pool::Shared> s_;
  std::unique_ptr<PgConn> c_;
};

}  // namespace

Res<PoolConfig> ParseConfig(const std::string& connString) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(connString.c_str(), &err);
  if (opts == nullptr) {
    std::string text = err ? TrimmedMessage(err) : "invalid connection string";
    if (err) PQfreemem(err);
    return Error::New(std::move(text));
  }
  PQconninfoFree(opts);
  PoolConfig c;
  c.ConnString = connString;
  // hardware_concurrency() may give 0 when the count is unknown, which leaves 4; 16 CPUs give 16.
  c.MaxConns = std::max<int32_t>(4, static_cast<int32_t>(std::thread::hardware_concurrency()));
  return c;
}

Res<std::unique_ptr<Pool>> Pool::New(PoolConfig config) {
  if (config.MaxConns < 1) return Error::New("max connections must be greater than 0");
  // Negative counts become 0 and durations of 0 or less take the defaults. A statement cache of 0
  // is a valid setting and stays.
  if (config.MinConns < 0) config.MinConns = 0;
  if (config.APIConns < 0) config.APIConns = 0;
  const PoolConfig defaults;
  if (config.MaxConnLifetime.ns <= 0) config.MaxConnLifetime = defaults.MaxConnLifetime;
  if (config.MaxConnIdleTime.ns <= 0) config.MaxConnIdleTime = defaults.MaxConnIdleTime;
  if (config.HealthCheckPeriod.ns <= 0) config.HealthCheckPeriod = defaults.HealthCheckPeriod;
  if (config.StatementCacheCapacity < 0) config.StatementCacheCapacity = defaults.StatementCacheCapacity;
  auto s = std::make_shared<Shared>();
  s->cfg = std::move(config);
  // A plain pointer is enough because ~Pool joins the thread before it lets go of s_.
  s->maint = std::thread([raw = s.get()] { raw->Maintain(); });
  return std::unique_ptr<Pool>(new Pool(std::move(s)));
}

Pool::~Pool() { Close(); }

const PoolConfig& Pool::Config() const { return s_->cfg; }

Res<std::unique_ptr<PgxTx>> Pool::Begin(const Context& ctx) {
  auto c = s_->Get(ctx);
  if (!c.ok()) return c.err();
  auto owner = std::make_unique<PooledConn>(s_, std::move(*c));
  // Read before the call, since owner is moved in the same argument list. The transaction takes
  // over the PooledConn, and with it the duty of returning the connection.
  PgConn* raw = owner->raw();
  return detail::BeginTx(ctx, raw, std::move(owner));
}

Res<int64_t> Pool::CopyFrom(const Context& ctx, const Identifier& table,
                            const std::vector<std::string>& columns, CopySource& rows) {
  auto c = s_->Get(ctx);
  if (!c.ok()) return c.err();
  auto r = (*c)->CopyFrom(ctx, table, columns, rows);
  // Returned after a failed statement too; Put decides whether the connection can be used again.
  // The other one-statement methods do the same.
  s_->Put(std::move(*c));
  return r;
}

Res<CommandTag> Pool::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  auto c = s_->Get(ctx);
  if (!c.ok()) return c.err();
  auto r = (*c)->Exec(ctx, sql, args);
  s_->Put(std::move(*c));
  return r;
}

Res<Rows> Pool::Query(const Context& ctx, std::string_view sql, const Args& args) {
  auto c = s_->Get(ctx);
  if (!c.ok()) return c.err();
  auto r = (*c)->Query(ctx, sql, args);
  s_->Put(std::move(*c));
  return r;
}

BatchResults Pool::SendBatch(const Context& ctx, const Batch& batch) {
  auto c = s_->Get(ctx);
  if (!c.ok()) return BatchResults(c.err());
  auto r = (*c)->SendBatch(ctx, batch);
  s_->Put(std::move(*c));
  return r;
}

Res<std::unique_ptr<Connection>> Pool::Acquire(const Context& ctx) {
  auto c = s_->Get(ctx);
  if (!c.ok()) return c.err();
  return std::unique_ptr<Connection>(new PooledConn(s_, std::move(*c)));
}

Error Pool::Ping(const Context& ctx) {
  auto c = s_->Get(ctx);
  if (!c.ok()) return c.err();
  Error e = (*c)->Ping(ctx);
  s_->Put(std::move(*c));
  return e;
}

PoolStat Pool::Stat() const {
  // One lock for counters and current numbers, so they belong to the same moment.
  std::lock_guard lk(s_->mu);
  PoolStat s = s_->st;
  s.AcquiredConns = s_->acquired;
  s.ConstructingConns = s_->constructing;
  s.IdleConns = static_cast<int32_t>(s_->idle.size());
  s.MaxConns = s_->cfg.MaxConns;
  s.APIConns = s_->cfg.APIConns;
  return s;
}

void Pool::Close() { s_->Close(); }

}  // namespace tulmar::dbl
