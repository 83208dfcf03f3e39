#pragma once
// Context: the time limit of a database call. The background context has
// none. A call that runs out of time returns ErrDeadlineExceeded (or an error
// wrapping it); a statement in flight is cancelled on the server.

#include <chrono>
#include <optional>

#include "helpers/duration.h"
#include "helpers/error.h"

namespace tulmar::dbl {

using SteadyClock = std::chrono::steady_clock;

class Context {
 public:
  // The background context: no deadline.
  Context() = default;
  static Context Background() { return Context(); }
  static Context WithTimeout(helpers::Duration d);
  static Context WithDeadline(SteadyClock::time_point deadline);

  bool HasDeadline() const { return deadline_.has_value(); }
  // The deadline; the far future without one.
  SteadyClock::time_point Deadline() const {
    return deadline_ ? *deadline_ : SteadyClock::time_point::max();
  }
  bool Expired() const { return deadline_ && SteadyClock::now() >= *deadline_; }

 private:
  std::optional<SteadyClock::time_point> deadline_;
};

// "context deadline exceeded"
extern const helpers::Error ErrDeadlineExceeded;

}  // namespace tulmar::dbl
