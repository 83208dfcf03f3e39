/*
 * Gives each call a ticket number and loops until a finished run covers it.
 */
#include "tulmar/runtime/coalesced_run.h"

namespace tulmar::tulmar {

void CoalescedRun::Run(const std::function<void()>& job) {
  std::unique_lock lock(mu_);
  const uint64_t mine = ++asked_;
  while (done_ < mine) {
    if (running_) {
      cv_.wait(lock);
      continue;
    }
    running_ = true;
    // Read before unlocking: if covers is 3, a ticket 4 taken during the job stays uncovered and
    // needs another run.
    const uint64_t covers = asked_;
    lock.unlock();
    struct Finish {
      CoalescedRun& r;
      uint64_t covers;
      ~Finish() {
        std::lock_guard g(r.mu_);
        r.running_ = false;
        r.done_ = covers;
        r.cv_.notify_all();
      }
    };
    {
      Finish finish{*this, covers};
      job();
    }
    lock.lock();
  }
}

}  // namespace tulmar::tulmar
