#pragma once
// CoalescedRun: one job for any number of callers. Each caller returns
// only after a run that began after its call has ended; callers that come
// while a run is going share the next one, so a change committed before a
// call is always carried by the run its caller waits for, and runs never
// overlap (their results go out in order). Safe from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tulmar::tulmar {

class CoalescedRun {
 public:
  // Runs `job` on this thread or waits for another caller's run of it. A
  // job that throws counts as run; the exception reaches the caller whose
  // thread ran it.
  void Run(const std::function<void()>& job);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t asked_ = 0;  // calls so far
  uint64_t done_ = 0;   // calls covered by a finished run
  bool running_ = false;
};

}  // namespace tulmar::tulmar
