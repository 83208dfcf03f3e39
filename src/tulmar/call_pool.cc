/*
 * Worker threads and one timer thread share a queue of ready jobs and a map of parked jobs ordered
 * by due time, all under one mutex. Run feeds the queue directly, After goes through the map, and
 * the timer moves due jobs into the queue. Drain and Stop rely on each move keeping a job visible
 * to idle() in the queue, the map or the running count.
 */
#include "tulmar/call_pool.h"

#include <algorithm>
#include <utility>

#include "log/catch_all.h"

namespace tulmar::tulmar {

// At least one worker: with zero, the room check in Run could not pass before Stop.
CallPool::CallPool(unsigned workers) : workers_(std::max(1u, workers)) {
  for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
  timer_ = std::thread([this] { time(); });
}

CallPool::~CallPool() { Stop(); }

void CallPool::runJob(Job& job) { log::CatchAll(job.task, job.failed); }

void CallPool::Run(Task task, std::function<std::string()> failed) {
  Job job{std::move(task), std::move(failed)};
  {
    std::unique_lock lock(mu_);
    // With 4 workers, 4 jobs may run and 4 wait; the next caller blocks here until a worker takes
    // one.
    roomCv_.wait(lock, [&] { return stopping_ || queue_.size() < workers_; });
    if (!stopping_) {
      queue_.push_back(std::move(job));
      workCv_.notify_one();
      return;
    }
  }
  // Runs with the mutex released, since the task may call the pool again.
  runJob(job);
}

void CallPool::After(Clock::duration delay, Task task, std::function<std::string()> failed) {
  Job job{std::move(task), std::move(failed)};
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      parked_.emplace(Clock::now() + delay, std::move(job));
      timerCv_.notify_one();
      return;
    }
  }
  runJob(job);
}

void CallPool::Drain() {
  std::unique_lock lock(mu_);
  idleCv_.wait(lock, [&] { return idle(); });
}

void CallPool::Stop() {
  {
    std::unique_lock lock(mu_);
    if (stopping_ && threads_.empty()) return;
    // Must not be reached from a task: its own running count would keep idle() false.
    idleCv_.wait(lock, [&] { return idle(); });
    stopping_ = true;
  }
  workCv_.notify_all();
  roomCv_.notify_all();
  timerCv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (timer_.joinable()) timer_.join();
}

void CallPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    workCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the pop, so idle() cannot turn true in between.
    ++running_;
    roomCv_.notify_one();
    lock.unlock();
    runJob(job);
    job = Job{};  // what the task captured goes before the pool counts it done
    lock.lock();
    --running_;
    if (idle()) idleCv_.notify_all();
  }
}

void CallPool::time() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (parked_.empty()) {
      timerCv_.wait(lock);
      continue;
    }
    const Clock::time_point due = parked_.begin()->first;
    if (Clock::now() < due) {
      timerCv_.wait_until(lock, due);
      continue;
    }
    // Due tasks go to the workers past the bound: the timer never waits.
    for (auto it = parked_.begin(); it != parked_.end() && it->first <= Clock::now();) {
      queue_.push_back(std::move(it->second));
      it = parked_.erase(it);
      workCv_.notify_one();
    }
  }
}

}  // namespace tulmar::tulmar
