#pragma once
// The periodic tasks of the main loop, each one value: its name, where its
// interval comes from, how its passes are kept apart, and the pass. A task
// is defined in its subsystem's folder and named by the subsystem's
// Register function (subsystem.h); the main loop adds every listed task to
// its scheduler (AddLoopSources, mainloop.h), and each server object keeps
// the guard words of every listed task (Tulmar::tasks).
//
//   const PeriodicTask kSendPingTask{
//       .name = "SendPing", .every = Every<5 * Duration::kSecond>(),
//       .run = [](Tulmar& t) { t.SendPing(); }};
//   void RegisterSendPing(Subsystem& s) { s.Task(kSendPingTask); }
//
// A guarded pass takes its word itself, so that a call from outside the
// loop keeps the guard as well:
//
//   TaskGuard guard(t.tasks.GuardWord("DeleteOldEntities"));
//   if (!guard) return;

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/duration.h"

namespace tulmar::tulmar {

class Tulmar;

// A task guard taken for one pass: compare-and-swap of the word from 0 to 1
// on construction; when that succeeded, 0 is stored again on every way out,
// exceptions included.
class TaskGuard {
 public:
  explicit TaskGuard(std::atomic<uint32_t>& word) : word_(word) {
    uint32_t expected = 0;
    held_ = word_.compare_exchange_strong(expected, 1);
  }
  ~TaskGuard() {
    if (held_) word_.store(0);
  }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;

  // False: another pass holds the guard; do not run.
  explicit operator bool() const { return held_; }

 private:
  std::atomic<uint32_t>& word_;
  bool held_ = false;
};

// Runs `drain` under the guard `word`; a caller that finds it taken leaves
// its work to the holder. Work asked for between the holder's last look and
// the release found the guard still taken: `pending` tells, and the work is
// taken up here unless another caller has. False when the first try found
// the guard taken.
template <class Drain, class Pending>
bool DrainGuarded(std::atomic<uint32_t>& word, Drain&& drain, Pending&& pending) {
  for (bool first = true;; first = false) {
    {
      TaskGuard guard(word);
      if (!guard) return !first;
      drain();
    }
    if (!pending()) return true;
  }
}

// A channel of empty messages with capacity 1: at most one wake-up is
// pending, and sending never blocks.
class WakeChannel {
 public:
  // False when a wake-up was pending already (this one merges into it).
  bool TrySend();
  // Takes the pending wake-up, waiting at most `timeout` for one; false when
  // none came.
  bool Receive(helpers::Duration timeout);
  // From now on every wake-up goes to `sink` (the main loop's own wake-up
  // slot, which merges them the same way), a pending one first.
  void Forward(std::function<bool()> sink);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::function<bool()> sink_;
};

// Where a task's interval comes from.
struct IntervalSource {
  // The option it is read from, named when a zero or negative value is
  // refused; empty for a constant.
  std::string_view option;
  helpers::Duration (*read)() = nullptr;
};

// A constant interval of `ns` nanoseconds.
template <int64_t ns>
constexpr IntervalSource Every() {
  static_assert(ns > 0, "a ticker needs a positive interval");
  return {"", [] { return helpers::Duration{ns}; }};
}

// How the passes of a task are kept apart.
enum class GuardKind {
  // Not by a word of the server object: passes may overlap, or the pass
  // keeps itself apart (a semaphore, a word of the process, a session lock).
  kNone,
  // One pass at a time per server object: the pass takes the task's guard
  // word and returns at once while another holds it.
  kOnePass,
  // As kOnePass; a call sets the task's re-run word before it tries the
  // guard, and the running pass goes once more for every such call.
  kRerun,
};

struct PeriodicTask {
  enum class Timing {
    kTicker,   // every interval, counted from the loop's start
    kAligned,  // at each whole multiple of the interval since the zero time
  };

  std::string_view name;  // the scheduler's source name
  IntervalSource every;
  Timing timing = Timing::kTicker;
  std::string_view firstNote;  // kAligned: logged at debug level at the first firing
  GuardKind guard = GuardKind::kNone;
  // Also fires on the wake-ups of the task's channel (TaskStates::WakeUps),
  // which merge while one is pending.
  bool wakeup = false;
  // One pass, on a thread of its own.
  void (*run)(Tulmar& t) = nullptr;
};

// The listed tasks, in the order the loop adds them (subsystems.cc).
const std::vector<const PeriodicTask*>& LoopTasks();

// What a server object keeps for each listed task: the guard word and the
// re-run word its guard kind asks for, and the wake-up channel of a task
// that has one. Made with the server object; the words change only by
// compare-and-swap, store and exchange.
//
// Asking for a task that is not listed, or for a word or channel its value
// does not declare, is a fault of the code: the process ends with a line
// naming the task.
class TaskStates {
 public:
  TaskStates();  // for LoopTasks()
  explicit TaskStates(const std::vector<const PeriodicTask*>& tasks);
  TaskStates(const TaskStates&) = delete;
  TaskStates& operator=(const TaskStates&) = delete;

  std::atomic<uint32_t>& GuardWord(std::string_view task);
  std::atomic<uint32_t>& RerunWord(std::string_view task);
  WakeChannel& WakeUps(std::string_view task);

 private:
  struct State {
    const PeriodicTask* task = nullptr;
    std::atomic<uint32_t> guard{0};
    std::atomic<uint32_t> rerun{0};
    WakeChannel wake;
  };
  State& state(std::string_view task, bool (*has)(const PeriodicTask&), std::string_view what);

  std::map<std::string_view, State, std::less<>> states_;
};

}  // namespace tulmar::tulmar
