#pragma once
// A statement tracer for benchmarks: forwards every statement to the
// server's own statement logger and, while recording, keeps the text and
// arguments of those whose trace message is `only` (every one for "").

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/args.h"
#include "dbl/logger.h"
#include "dbl/trace.h"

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

  std::atomic<bool> recording{false};
  std::vector<Statement> statements;  // read once recording is off

 private:
  std::string only_;
  std::mutex mu_;
};

}  // namespace tulmar::testsupport
