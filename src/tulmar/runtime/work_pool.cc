/*
 * Runs posted tasks on the pool's threads until the queue is closed, with a separate flag to wake
 * sleepers at Stop.
 */
#include "tulmar/runtime/work_pool.h"

#include <utility>

#include "log/catch_all.h"

namespace tulmar::tulmar {

WorkPool::~WorkPool() {
  Stop();
  Join();
}

void WorkPool::Start(unsigned threads, std::string failed) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, failed] {
      while (std::optional<std::function<void()>> task = queue_.Receive())
        log::CatchAll([&] { (*task)(); }, [&] { return failed; });
    });
  }
}

bool WorkPool::Post(std::function<void()> task) { return queue_.TrySend(std::move(task)); }

void WorkPool::Stop() {
  {
    // Set under the mutex, or a sleeper between its check and its wait would miss the
    // notification.
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  queue_.Close();
}

void WorkPool::Join() {
  for (std::thread& t : threads_) t.join();
  // Emptied so that the destructor's Join after an explicit one joins no thread twice.
  threads_.clear();
}

}  // namespace tulmar::tulmar
