/*
 * Builds contexts with a time limit, turning a duration into a fixed steady-clock deadline that
 * wall clock changes do not move.
 */
#include "dbl/context.h"

namespace tulmar::dbl {

const helpers::Error ErrDeadlineExceeded = helpers::Error::New("context deadline exceeded");

Context Context::WithTimeout(helpers::Duration d) {
  return WithDeadline(SteadyClock::now() + std::chrono::nanoseconds(d.ns));
}

Context Context::WithDeadline(SteadyClock::time_point deadline) {
  Context c;
  c.deadline_ = deadline;
  return c;
}

}  // namespace tulmar::dbl
