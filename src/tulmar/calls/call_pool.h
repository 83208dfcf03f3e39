#pragma once
// CallPool: the threads that take API calls off the bus and run them, so
// that calls on one subject run side by side instead of one after another.
// At most `workers` calls run at once; the pool is sized by the database
// pool, since a call holds at most one connection at a time.
//
// Serve reads a synchronous subscription with leader and followers: one
// thread waits for the subscription's next message and runs the call it
// takes itself, so a call starts on the thread that received it, with no
// hand-off between threads on its way. When more messages already wait, it
// first hands the waiting to an idle thread; when none does, the pool's
// timer watches the subscription (every kWatchEvery) and gives it a reader
// once a message arrives; if the call ends first, its thread reads on. So a
// call waits for another of its subject at most a tick, and a quiet
// subject's calls, one after another, are read by the thread just awake:
// on virtual machines a processor asleep for longer than a fraction of a
// millisecond takes tens of microseconds to wake.
//
// While `workers` calls run, the thread that took the next one waits for
// room before it runs it, and nobody reads its subscription meanwhile: the
// backlog stays in the bus client's pending queue (with its slow-consumer
// limits and reports), never in an unbounded queue of ours.
//
// Each call and task runs as an API call of the database (dbl/api_calls.h):
// its connections come from the pool's API share and each of its
// statements is cancelled once it has run `statementBound` (zero: never).
//
// After parks a task on the pool's timer; it runs once its delay has passed
// and holds no thread meanwhile (the delayed reply of a failed attempt).
//
// Drain waits until nothing runs or is parked; Stop drains every served
// subscription (each message it received still runs), waits until nothing
// runs or is parked, then ends the threads. A task parked after Stop runs on
// the caller's thread, so every call still gets its reply.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/duration.h"
#include "qnats/nats_helper.h"

namespace tulmar::tulmar {

class CallPool final : public qnats::MsgServer {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  explicit CallPool(unsigned workers, helpers::Duration statementBound = {});
  // Stops.
  ~CallPool() override;
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Runs `handler` for each message of `sub` until the subscription ends
  // (unsubscribed, drained, or its connection closed). The handle ends it as
  // `sub` would; its WaitDrained also waits until the last message taken has
  // started to run (Drain then waits for it to end).
  std::shared_ptr<qnats::Subscription> Serve(std::shared_ptr<qnats::NatsSubHelper> sub,
                                             qnats::MsgHandler handler) override;
  // Runs `task` once `delay` has passed; `failed` gives the log text when
  // it throws.
  void After(Clock::duration delay, Task task, std::function<std::string()> failed);
  // Waits until no call or task runs and none is parked.
  void Drain();
  // Drains the served subscriptions, then Drain, then ends the threads.
  void Stop();

  unsigned Workers() const { return workers_; }

 private:
  struct Lane;
  class Handle;
  struct Job {
    Task task;
    std::function<std::string()> failed;
  };
  void runJob(Job& job) const;
  void work();
  // Reads `lane` and runs each message it takes, reading on while nobody
  // else does; returns once another thread reads it or it has ended.
  // Called and returns with `lock` held.
  void read(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Lane>& lane);
  // Gives `lane` to an idle thread to read.
  void handOff(const std::shared_ptr<Lane>& lane);
  void time();
  bool idle() const { return due_.empty() && running_ == 0 && parked_.empty(); }

  static constexpr std::chrono::milliseconds kWatchEvery{1};
  static constexpr std::chrono::seconds kTickAfterWatch{1};
  const unsigned workers_;
  const helpers::Duration statementBound_;
  std::mutex mu_;
  std::condition_variable workCv_, roomCv_, idleCv_, timerCv_, endCv_;
  std::deque<std::shared_ptr<Lane>> unread_;  // lanes that wait for a reader
  // Lanes whose reader runs a call with nothing else waiting; the timer
  // gives one a reader once a call waits.
  std::vector<std::shared_ptr<Lane>> watched_;
  std::vector<std::shared_ptr<Lane>> lanes_;  // every lane not ended
  std::deque<Job> due_;                        // timer tasks whose delay has passed
  std::multimap<Clock::time_point, Job> parked_;
  size_t running_ = 0;
  Clock::time_point lastWatched_;
  bool timerAsleep_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread timer_;
};

}  // namespace tulmar::tulmar
