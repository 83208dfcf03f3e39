#pragma once
// Pool: our own connection pool over libpq.
//
// It never connects in New: connections are opened when an acquire finds no
// idle one and there is room (the acquire's deadline bounds the connect), and
// by a background thread that keeps MinConns open and, every
// HealthCheckPeriod, closes connections idle longer than MaxConnIdleTime
// (down to MinConns) or older than MaxConnLifetime. A connection that comes
// back broken, inside a transaction or past its lifetime is closed, never
// handed out again.

#include <memory>
#include <string>

#include "dbl/pgx.h"
#include "dbl/trace.h"
#include "helpers/duration.h"
#include "helpers/res.h"

namespace tulmar::dbl {

struct PoolConfig {
  std::string ConnString;  // libpq key/value form
  int32_t MaxConns = 4;
  int32_t MinConns = 0;
  // At most this many held at once by threads inside an APICallScope
  // (dbl/api_calls.h); the others always find the rest. 0, or MaxConns or
  // more: no share of their own.
  int32_t APIConns = 0;
  helpers::Duration MaxConnLifetime{helpers::Duration::kHour};
  helpers::Duration MaxConnIdleTime{30 * helpers::Duration::kMinute};
  helpers::Duration HealthCheckPeriod{helpers::Duration::kMinute};
  // Sees every statement of every connection; not owned, outlives the pool.
  TraceLogger* Tracer = nullptr;
  // Prepared statements kept per connection, least recently used out first;
  // 0 runs every statement unnamed, as the simple path always does.
  int32_t StatementCacheCapacity = 256;
};

// Checks a connection string with libpq's parser (its error text unchanged)
// and gives the pool defaults: MaxConns the larger of 4 and the number of
// CPUs, MinConns 0, lifetime 1h, idle time 30m, health check every minute,
// 256 cached statements per connection.
helpers::Res<PoolConfig> ParseConfig(const std::string& connString);

class Pool final : public PgxPool {
 public:
  // Fails only on a bad configuration (MaxConns below 1).
  static helpers::Res<std::unique_ptr<Pool>> New(PoolConfig config);
  ~Pool() override;

  const PoolConfig& Config() const;

  helpers::Res<std::unique_ptr<PgxTx>> Begin(const Context& ctx) override;
  helpers::Res<int64_t> CopyFrom(const Context& ctx, const Identifier& table,
                                 const std::vector<std::string>& columns,
                                 CopySource& rows) override;
  helpers::Res<CommandTag> Exec(const Context& ctx, std::string_view sql,
                                const Args& args = {}) override;
  helpers::Res<Rows> Query(const Context& ctx, std::string_view sql,
                           const Args& args = {}) override;
  BatchResults SendBatch(const Context& ctx, const Batch& batch) override;

  helpers::Res<std::unique_ptr<Connection>> Acquire(const Context& ctx) override;
  helpers::Error Ping(const Context& ctx) override;
  PoolStat Stat() const override;
  void Close() override;

  struct Shared;

 private:
  explicit Pool(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

}  // namespace tulmar::dbl
