#pragma once
// The statement trace: every statement a connection runs (also inside
// transactions and batches, BEGIN and COMMIT included) is handed to one
// TraceLogger with its text, arguments, duration and error.
//
// Events by message: "Query" for a statement, "BatchQuery" for each statement
// of a batch, "BatchClose" at the end of a batch (no statement; the duration
// is the batch's), "CopyFrom" for a bulk copy. A failed event comes at the
// error level, every other one at the info level. The statement cache's own
// work (prepare, DEALLOCATE, a stale statement run once more) is no event: a
// statement is traced once, with its text and arguments.

#include <optional>
#include <string_view>

#include "dbl/args.h"
#include "dbl/context.h"
#include "helpers/duration.h"
#include "helpers/error.h"

namespace tulmar::dbl {

// The trace levels; a larger number is more detailed.
enum class TraceLevel : int { None = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

struct TraceData {
  std::optional<std::string_view> sql;  // the statement text
  const Args* args = nullptr;           // its arguments
  std::optional<helpers::Duration> time;
  helpers::Error err;
};

// Called concurrently from every thread that uses a connection; must not run
// statements itself.
class TraceLogger {
 public:
  virtual ~TraceLogger() = default;
  virtual void Log(const Context& ctx, TraceLevel level, std::string_view msg,
                   const TraceData& data) = 0;
};

}  // namespace tulmar::dbl
