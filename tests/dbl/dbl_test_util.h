#pragma once
// Shared by the dbl tests: handle settings for the suite's database, and a
// pool decorator that lets a test change or fail chosen statements.

#include <libpq-fe.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/args.h"
#include "dbl/dbl.h"
#include "dbl/trace.h"
#include "helpers/time.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl::testing {

// The db-* settings that reach the database of `conninfo`.
inline DBConfig ConfigFor(const std::string& conninfo) {
  auto cfg = testsupport::DBConfigOf(conninfo);
  if (!cfg.ok()) {
    ADD_FAILURE() << cfg.err().text();
    return DBConfig{};
  }
  return *cfg;
}

// What a decorator does with a statement: run it as is (nullopt), run
// another text instead, or fail with an error.
struct Hook {
  std::function<std::optional<std::string>(std::string_view sql)> rewrite;
  std::function<helpers::Error(std::string_view sql)> fail;

  std::string Apply(std::string_view sql) const {
    if (rewrite)
      if (auto r = rewrite(sql)) return *r;
    return std::string(sql);
  }
  helpers::Error Failure(std::string_view sql) const { return fail ? fail(sql) : helpers::Error(); }
};

class HookedConn final : public Connection {
 public:
  HookedConn(std::unique_ptr<Connection> inner, const Hook* hook)
      : inner_(std::move(inner)), hook_(hook) {}
  helpers::Res<std::unique_ptr<PgxTx>> Begin(const Context& ctx) override { return inner_->Begin(ctx); }
  helpers::Res<int64_t> CopyFrom(const Context& ctx, const Identifier& t,
                                 const std::vector<std::string>& c, CopySource& r) override {
    return inner_->CopyFrom(ctx, t, c, r);
  }
  helpers::Res<CommandTag> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (auto e = hook_->Failure(sql)) return e;
    return inner_->Exec(ctx, hook_->Apply(sql), args);
  }
  helpers::Res<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (auto e = hook_->Failure(sql)) return e;
    return inner_->Query(ctx, hook_->Apply(sql), args);
  }
  BatchResults SendBatch(const Context& ctx, const Batch& b) override { return inner_->SendBatch(ctx, b); }
  helpers::Error Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  void Release() override { inner_->Release(); }
  void Destroy() override { inner_->Destroy(); }

 private:
  std::unique_ptr<Connection> inner_;
  const Hook* hook_;
};

// Forwards everything to a real pool, passing statements through the hook.
class HookedPool final : public PgxPool {
 public:
  explicit HookedPool(std::shared_ptr<PgxPool> inner) : inner_(std::move(inner)) {}
  Hook hook;

  helpers::Res<std::unique_ptr<PgxTx>> Begin(const Context& ctx) override { return inner_->Begin(ctx); }
  helpers::Res<int64_t> CopyFrom(const Context& ctx, const Identifier& t,
                                 const std::vector<std::string>& c, CopySource& r) override {
    return inner_->CopyFrom(ctx, t, c, r);
  }
  helpers::Res<CommandTag> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (auto e = hook.Failure(sql)) return e;
    return inner_->Exec(ctx, hook.Apply(sql), args);
  }
  helpers::Res<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (auto e = hook.Failure(sql)) return e;
    return inner_->Query(ctx, hook.Apply(sql), args);
  }
  BatchResults SendBatch(const Context& ctx, const Batch& b) override { return inner_->SendBatch(ctx, b); }
  helpers::Res<std::unique_ptr<Connection>> Acquire(const Context& ctx) override {
    auto c = inner_->Acquire(ctx);
    if (!c.ok()) return c.err();
    return std::unique_ptr<Connection>(new HookedConn(std::move(*c), &hook));
  }
  helpers::Error Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  PoolStat Stat() const override { return inner_->Stat(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<PgxPool> inner_;
};

// A pool over the suite's database, every statement traced into `tracer`.
inline std::unique_ptr<Pool> NewPool(const std::string& conninfo, int max_conns,
                                     TraceLogger* tracer = nullptr) {
  DBConfig cfg = ConfigFor(conninfo);
  cfg.MaxOpenConns = max_conns;
  cfg.MaxIdleConns = 0;
  auto pc = BuildPoolConfig(cfg);
  EXPECT_TRUE(pc.ok()) << pc.err().text();
  pc->Tracer = tracer;
  auto pool = Pool::New(std::move(*pc));
  EXPECT_TRUE(pool.ok()) << pool.err().text();
  return std::move(*pool);
}

// Counts the statements a handle sends.
class StatementCounter final : public TraceLogger {
 public:
  void Log(const Context&, TraceLevel, std::string_view, const TraceData& data) override {
    if (data.sql) ++statements;
  }
  std::atomic<int> statements{0};
};

// The arguments as text, "<NULL>" for a null.
inline std::vector<std::string> Texts(const Args& args) {
  std::vector<std::string> out;
  for (const Arg& a : args) out.push_back(a.IsNull() ? "<NULL>" : a.Text());
  return out;
}

// The instant of an RFC 3339 text.
inline helpers::Time At(std::string_view rfc3339) { return *helpers::Time::ParseRFC3339(rfc3339); }

}  // namespace tulmar::dbl::testing
