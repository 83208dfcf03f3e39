#pragma once
// A statement tracer for benchmarks: forwards every statement to the
// server's own statement logger and, while recording, keeps the text and
// arguments of those whose trace message is `only` (every one for "").

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/args.h"
#include "dbl/logger.h"
#include "dbl/pool.h"
#include "dbl/trace.h"
#include "helpers/res.h"
#include "schema_db.h"

namespace tulmar::testsupport {

class StatementRecorder final : public dbl::TraceLogger {
 public:
  struct Statement {
    std::string sql;
    std::vector<std::string> values;
    std::vector<bool> nulls;
  };

  explicit StatementRecorder(std::string_view only = "") : only_(only) {}

  void Log(const dbl::Context& ctx, dbl::TraceLevel level, std::string_view msg, const dbl::TraceData& data) override {
    dbl::queryLogger.Log(ctx, level, msg, data);
    if (!recording.load() || !data.sql || (!only_.empty() && msg != only_)) return;
    Statement s{std::string(*data.sql), {}, {}};
    if (data.args)
      for (const dbl::Arg& a : *data.args) {
        s.values.push_back(a.Text());
        s.nulls.push_back(a.IsNull());
      }
    std::lock_guard lock(mu_);
    statements.push_back(std::move(s));
  }

  // The statements `work` sends; those of earlier recordings are dropped.
  template <class F>
  std::vector<Statement> During(F&& work) {
    statements.clear();
    recording = true;
    work();
    recording = false;
    return statements;
  }

  std::atomic<bool> recording{false};
  std::vector<Statement> statements;  // read once recording is off

 private:
  std::string only_;
  std::mutex mu_;
};

// A pool to the database of `conninfo` as DBL::Init makes it (its db-*
// settings), every statement traced into `recorder`, which must outlive it.
inline helpers::Res<std::shared_ptr<dbl::PgxPool>> RecordedPool(const std::string& conninfo,
                                                                 StatementRecorder& recorder) {
  auto cfg = DBConfigOf(conninfo);
  if (!cfg.ok()) return cfg.err();
  auto pc = dbl::BuildPoolConfig(*cfg);
  if (!pc.ok()) return pc.err();
  pc->Tracer = &recorder;
  auto pool = dbl::Pool::New(std::move(*pc));
  if (!pool.ok()) return pool.err();
  return std::shared_ptr<dbl::PgxPool>(std::move(*pool));
}

}  // namespace tulmar::testsupport
