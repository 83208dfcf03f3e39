/*
 * Runs the added steps from one loop that waits a period on cv_, then calls Tick, until Stop sets
 * stopping_ and joins.
 */
#include "tulmar/sessions/session_timer.h"

#include <algorithm>
#include <utility>

#include "log/catch_all.h"

namespace tulmar::tulmar {

SessionTimer::~SessionTimer() { Stop(); }

void SessionTimer::Start(std::chrono::milliseconds period, std::string failed) {
  // Set before the thread exists, since Tick reads it without mu_.
  failed_ = std::move(failed);
  thread_ = std::thread([this, period] {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, period, [&] { return stopping_; })) return;
      }
      Tick();
    }
  });
}

void SessionTimer::Add(Step step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::make_shared<Step>(std::move(step)));
}

void SessionTimer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SessionTimer::Tick() {
  std::vector<std::shared_ptr<Step>> steps;
  {
    std::lock_guard lock(mu_);
    // Steps run from a copy with mu_ free, so one may call Add; the newcomer waits for the next
    // round.
    steps = steps_;
  }
  std::vector<std::shared_ptr<Step>> done;
  for (const std::shared_ptr<Step>& s : steps) {
    // Stays true when the step throws, which keeps it.
    bool keep = true;
    log::CatchAll([&] { keep = (*s)(); }, [&] { return failed_; });
    if (!keep) done.push_back(s);
  }
  if (done.empty()) return;
  std::lock_guard lock(mu_);
  std::erase_if(steps_, [&](const std::shared_ptr<Step>& s) { return std::ranges::find(done, s) != done.end(); });
}

}  // namespace tulmar::tulmar
