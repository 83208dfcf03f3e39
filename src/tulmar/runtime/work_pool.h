#pragma once
// WorkPool: a bounded queue of tasks and the threads that run them, plus the
// stop signal its owner's helper threads sleep on. Bus delivery threads post
// here and return, so a slow task never holds up the bus client.
//
// A task that throws is logged with the pool's text and the thread goes on.
// Stop raises the signal and closes the queue: what is queued still runs,
// new tasks are refused; Join then waits for the threads.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tulmar/runtime/bounded_queue.h"

namespace tulmar::tulmar {

class WorkPool {
 public:
  explicit WorkPool(size_t capacity) : queue_(capacity) {}
  // Stops and joins.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Starts `threads` threads; `failed` names a task that threw in the log.
  void Start(unsigned threads, std::string failed);
  // Queues `task`; false when the queue is full or the pool stopped.
  bool Post(std::function<void()> task);
  void Stop();
  // Waits for the threads; call after Stop.
  void Join();

  // Waits `d` or until stopped; false once stopped.
  template <class D>
  bool sleepFor(D d) {
    std::unique_lock lock(stopMu_);
    return !stopCv_.wait_for(lock, d, [&] { return stopping_; });
  }

 private:
  BoundedQueue<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
};

}  // namespace tulmar::tulmar
