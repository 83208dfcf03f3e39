#pragma once
// The database work of API calls, kept apart from the fleet's. While an
// APICallScope lives on a thread, the connections that thread takes count
// against the pool's API share (PoolConfig::APIConns), so the rest of the
// pool stays for component work (intake, sessions' steps, synchronisation
// and its locks, liveness, periodic passes) whatever the calls do. Each
// statement the thread runs meanwhile takes at most the scope's bound: past
// it the statement is cancelled on the server and fails with
// ErrDeadlineExceeded, as a read that ran out of time does; its connection
// is closed, never handed out again.

#include <cstdint>

#include "dbl/context.h"
#include "helpers/duration.h"

namespace tulmar::dbl {

class APICallScope {
 public:
  // A bound of 0 or less leaves the statements unbounded.
  explicit APICallScope(helpers::Duration statementBound);
  ~APICallScope();
  APICallScope(const APICallScope&) = delete;
  APICallScope& operator=(const APICallScope&) = delete;

  // Whether the running thread is inside a scope.
  static bool Active();
  // On a thread inside a scope with a bound: `ctx` with a deadline no later
  // than the bound from now. Anywhere else: `ctx`.
  static Context Bounded(const Context& ctx);

 private:
  bool prevActive_;
  helpers::Duration prevBound_;
};

// The API share of a pool of `maxConns`: half of it, and at least two (a
// call may wait for a second connection while it holds one), never more
// than the pool.
int32_t APIShareOf(int32_t maxConns);

}  // namespace tulmar::dbl
