/*
 * Keeps the wake-up slots and guard words that periodic tasks share with their callers. TaskStates
 * finds a task's state by name and checks that the task declares what is asked for; a WakeChannel
 * holds one wake-up for Receive until Forward redirects them to a sink.
 */
#include "tulmar/runtime/task.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "log/log.h"

namespace tulmar::tulmar {

bool WakeChannel::TrySend() {
  {
    std::lock_guard lock(m_);
    // The sink runs with m_ held, so it must not call back into this channel.
    if (sink_) return sink_();
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool WakeChannel::Receive(helpers::Duration timeout) {
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, std::chrono::nanoseconds(timeout.ns), [this] { return pending_; }))
    return false;
  pending_ = false;
  return true;
}

void WakeChannel::Forward(std::function<bool()> sink) {
  std::lock_guard lock(m_);
  sink_ = std::move(sink);
  if (pending_ && sink_) {
    pending_ = false;
    sink_();
  }
}

TaskStates::TaskStates() : TaskStates(LoopTasks()) {}

TaskStates::TaskStates(const std::vector<const PeriodicTask*>& tasks) {
  // operator[] builds the state in place, as its atomics and mutex cannot be moved. The key is a
  // view of the task's name, so that text must outlive this object.
  for (const PeriodicTask* task : tasks) states_[task->name].task = task;
}

TaskStates::State& TaskStates::state(std::string_view task, bool (*has)(const PeriodicTask&),
                                     std::string_view what) {
  auto it = states_.find(task);
  if (it != states_.end() && has(*it->second.task)) return it->second;
  if (it == states_.end())
    log::ErrorSync("no periodic task {} is listed", task);
  else
    log::ErrorSync("periodic task {} has no {}", task, what);
  std::abort();
}

std::atomic<uint32_t>& TaskStates::GuardWord(std::string_view task) {
  return state(task, [](const PeriodicTask& p) { return p.guard != GuardKind::kNone; }, "guard word").guard;
}

std::atomic<uint32_t>& TaskStates::RerunWord(std::string_view task) {
  return state(task, [](const PeriodicTask& p) { return p.guard == GuardKind::kRerun; }, "re-run word").rerun;
}

WakeChannel& TaskStates::WakeUps(std::string_view task) {
  return state(task, [](const PeriodicTask& p) { return p.wakeup; }, "wake-up channel").wake;
}

}  // namespace tulmar::tulmar
