#pragma once
// CallPool: the workers that run API calls, so that calls on one subject
// run side by side instead of one after another on the subscription's
// delivery thread. The pool is sized by the database pool: a call holds at
// most one connection at a time.
//
// Run hands a call over. While every worker is busy and as many calls
// already wait, the handing thread waits for room: the backlog stays in the
// bus client's pending queue of that subscription (with its slow-consumer
// limits and reports), never in an unbounded queue of ours.
//
// After parks a task on the pool's timer; it runs on a worker once its
// delay has passed and holds no worker meanwhile (the delayed reply of a
// failed attempt).
//
// A task that throws is logged with the text its caller gave and the worker
// goes on. Drain waits until nothing runs, waits or is parked; Stop drains,
// then ends the threads. A task handed over after Stop runs on the caller's
// thread (a parked one at once), so every call still gets its reply.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tulmar::tulmar {

class CallPool {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  explicit CallPool(unsigned workers);
  // Stops.
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Runs `task` on a worker; `failed` gives the log text when it throws.
  void Run(Task task, std::function<std::string()> failed);
  // Runs `task` on a worker once `delay` has passed.
  void After(Clock::duration delay, Task task, std::function<std::string()> failed);
  // Waits until no task runs, waits or is parked.
  void Drain();
  // Drain, then ends the threads.
  void Stop();

  unsigned Workers() const { return workers_; }

 private:
  struct Job {
    Task task;
    std::function<std::string()> failed;
  };
  static void runJob(Job& job);
  void work();
  void time();
  bool idle() const { return queue_.empty() && running_ == 0 && parked_.empty(); }

  const unsigned workers_;
  std::mutex mu_;
  std::condition_variable workCv_, roomCv_, idleCv_, timerCv_;
  std::deque<Job> queue_;
  std::multimap<Clock::time_point, Job> parked_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread timer_;
};

}  // namespace tulmar::tulmar
