/*
 * Keeps a per-thread note of whether an API call is running and how long its statements may take,
 * which the scope sets and later restores, and which Bounded turns into a deadline.
 */
#include "dbl/api_calls.h"

#include <algorithm>
#include <chrono>

namespace tulmar::dbl {

namespace {

struct apiCallState {
  bool active = false;
  helpers::Duration bound{};
};

thread_local apiCallState tlsAPICall;

}  // namespace

APICallScope::APICallScope(helpers::Duration statementBound)
    : prevActive_(tlsAPICall.active), prevBound_(tlsAPICall.bound) {
  tlsAPICall.active = true;
  tlsAPICall.bound = statementBound;
}

// Restoring the saved values lets scopes nest.
APICallScope::~APICallScope() {
  tlsAPICall.active = prevActive_;
  tlsAPICall.bound = prevBound_;
}

bool APICallScope::Active() { return tlsAPICall.active; }

Context APICallScope::Bounded(const Context& ctx) {
  if (!tlsAPICall.active || tlsAPICall.bound.ns <= 0) return ctx;
  const SteadyClock::time_point bound = SteadyClock::now() + std::chrono::nanoseconds(tlsAPICall.bound.ns);
  if (ctx.HasDeadline() && ctx.Deadline() <= bound) return ctx;
  return Context::WithDeadline(bound);
}

// For example, 10 connections give 5, 3 give 2 and 1 gives 1.
int32_t APIShareOf(int32_t maxConns) { return std::min(maxConns, std::max<int32_t>(2, maxConns / 2)); }

}  // namespace tulmar::dbl
