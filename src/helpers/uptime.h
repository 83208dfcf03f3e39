#pragma once
// Uptime: the process uptime and start time, kept across changes of the
// system clock. A resynchronisation that sees the wall clock jump by more
// than a minute since the previous one moves the start time so that the
// uptime keeps growing from its last value (losing at most the time since
// that resynchronisation).

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "helpers/time.h"

namespace tulmar::helpers {

class Uptime {
 public:
  // Started now (helpers::Now()), uptime 0, no background task.
  Uptime();
  // Stops the background task, if any.
  ~Uptime();
  Uptime(const Uptime&) = delete;
  Uptime& operator=(const Uptime&) = delete;

  // Resynchronises once; the background task calls it every 10 s.
  void Resync();
  // Resynchronises, then returns the whole seconds of uptime and the start.
  std::pair<int64_t, Time> GetUptimeAndStarted();

 private:
  friend std::unique_ptr<Uptime> NewUptime();
  void RunResync();

  std::shared_mutex m_;
  Time prevTS_;
  Time startedTS_;
  int64_t uptimeSec_ = 0;

  std::mutex stop_m_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread task_;
};

// An Uptime started now, with its resynchronisation task running every 10 s
// until the object is destroyed.
std::unique_ptr<Uptime> NewUptime();

}  // namespace tulmar::helpers
