#pragma once
// SessionTimer: the one thread that looks after the sessions of a registry
// once per period (their periodic flushes and their silence), so that no
// session needs a thread of its own. Steps are added at any time and run
// on the timer's thread in the order added; a step that returns false is
// dropped, one that throws is logged with the timer's text and kept.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tulmar::tulmar {

class SessionTimer {
 public:
  using Step = std::function<bool()>;

  SessionTimer() = default;
  // Stops and joins.
  ~SessionTimer();
  SessionTimer(const SessionTimer&) = delete;
  SessionTimer& operator=(const SessionTimer&) = delete;

  // Starts the thread: every step once per `period` until Stop. `failed`
  // names a step that threw in the log.
  void Start(std::chrono::milliseconds period, std::string failed);
  void Add(Step step);
  // Ends the thread and waits for it; steps stay and run no more.
  void Stop();
  // One round of every step, on the caller's thread.
  void Tick();

 private:
  std::mutex mu_;  // steps_, stopping_
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Step>> steps_;
  std::string failed_;
  std::thread thread_;
};

}  // namespace tulmar::tulmar
