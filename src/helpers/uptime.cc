/*
 * Keeps an uptime count steady when the wall clock is changed. Resync compares the clock with its
 * previous reading under m_, and both the readers and the background loop go through it. stop_m_
 * guards the separate stop flag that ends that loop.
 */
#include "helpers/uptime.h"

#include <fmt/format.h>

#include <chrono>

#include "helpers/warning_hook.h"

namespace tulmar::helpers {

namespace {
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kJump = 60 * kSecond;
}  // namespace

Uptime::Uptime() {
  const Time now = Now();
  prevTS_ = now;
  startedTS_ = now;
}

Uptime::~Uptime() {
  {
    // Set under the mutex so the waiting task cannot miss the change between its test and its
    // sleep.
    std::lock_guard lock(stop_m_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void Uptime::Resync() {
  bool jumped = false;
  Time old_start;
  Time new_start;
  {
    std::unique_lock lock(m_);
    const Time now = Now();
    const int64_t elapsed = now.Sub(prevTS_);
    if (elapsed > kJump || elapsed < -kJump) {
      jumped = true;
      old_start = startedTS_;
      // With 100 s counted and a one-hour jump, the start becomes now - 100 s and the count stays
      // 100.
      startedTS_ = now.Add(-uptimeSec_ * kSecond);
      new_start = startedTS_;
    }
    prevTS_ = now;
    uptimeSec_ = now.Sub(startedTS_) / kSecond;
  }
  // Logged after the lock is released; the logger takes locks of its own.
  if (jumped)
    Warn(fmt::format("clock has changed, re-syncing uptime and started time, started was: {} now: {}",
                     old_start, new_start));
}

std::pair<int64_t, Time> Uptime::GetUptimeAndStarted() {
  Resync();
  std::shared_lock lock(m_);
  return {uptimeSec_, startedTS_};
}

void Uptime::RunResync() {
  std::unique_lock lock(stop_m_);
  while (!stop_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stop_; })) {
    lock.unlock();
    Resync();
    lock.lock();
  }
}

std::unique_ptr<Uptime> NewUptime() {
  auto u = std::make_unique<Uptime>();
  u->task_ = std::thread([p = u.get()] { p->RunResync(); });
  return u;
}

}  // namespace tulmar::helpers
