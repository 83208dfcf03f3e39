#pragma once
// The main loop's scheduler: periodic sources and wake-ups, each holding at
// most one pending firing. The serving thread picks one ready source at a
// time, uniformly at random among the ready ones, starts its task on a
// thread of its own (never awaited) and then runs the after-firing hook
// before it serves anything else. Time missed while the hook runs (or while
// nobody serves) leaves each ticker with one pending firing, never more.
//
//   Scheduler s({.afterFiring = [&] { ensureBusConnected(); }});
//   s.AddTicker("HandleStates", tickRate, [&] { HandleStates(); });
//   auto wake = s.AddWakeup("HandleRollingUpgrades", [&] { HandleRollingUpgrades(); });
//   s.Notify(wake);  // from any thread, never blocks
//   s.Run();         // never returns unless Stop is called
//
// Deadlines are read from an injectable clock, so tests drive the scheduler
// with a FakeClock and ServeReady instead of waiting.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "helpers/duration.h"
#include "helpers/res.h"
#include "helpers/time.h"

namespace tulmar::tulmar {

class Scheduler {
 public:
  using Task = std::function<void()>;
  using SourceID = size_t;

  struct Options {
    // Deadlines are read from this clock; the process clock when null.
    const helpers::Clock* clock = nullptr;
    // Starts a firing's task; a new detached thread per firing when empty.
    std::function<void(Task)> spawn;
    // Runs on the serving thread after every firing, before the next one is
    // served (the bus check of the main loop).
    Task afterFiring;
  };

  Scheduler();
  explicit Scheduler(Options options);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Fires every `interval` counted from Start (from now when added after
  // Start). A zero or negative interval is refused:
  // "non-positive interval for ticker <name>".
  helpers::Res<SourceID> AddTicker(std::string name, helpers::Duration interval, Task task);

  // Fires first at the next whole multiple of `period` counted from the zero
  // time (a whole period later when Start falls on one), then every period.
  // A non-empty `firstNote` is logged at debug level at the first firing.
  helpers::Res<SourceID> AddAligned(std::string name, helpers::Duration period, Task task,
                                    std::string firstNote = {});

  // Fires once per Notify; wake-ups that come while one is pending merge.
  SourceID AddWakeup(std::string name, Task task);

  // Never blocks; usable before Start. False when a wake-up was pending
  // already. An id that is not a wake-up is ignored (false).
  bool Notify(SourceID wakeup);

  // Arms the tickers from the clock's present time; later calls do nothing.
  void Start();

  // Without waiting: when a source is ready, picks one, starts its task,
  // runs the after-firing hook and returns the source; otherwise none.
  std::optional<SourceID> ServeReady();

  // Start, then serve firings as they come until Stop.
  void Run();
  // Makes Run return after the firing it is serving: the stop signal, and
  // tests.
  void Stop();

  // The earliest time a ticker becomes ready; the zero time when none is
  // armed.
  helpers::Time NextDeadline() const;
  std::string Name(SourceID id) const;

 private:
  enum class Kind { kTicker, kAligned, kWakeup };
  struct Source {
    std::string name;
    Kind kind;
    int64_t interval = 0;  // ns
    Task task;
    std::string firstNote;
    bool armed = false;
    bool pending = false;
    bool fired = false;
    helpers::Time next;
  };

  helpers::Time now() const;
  void arm(Source& s, helpers::Time at);
  void collectLocked(helpers::Time at);
  std::optional<helpers::Time> nextDeadlineLocked() const;
  helpers::Res<SourceID> addPeriodic(std::string name, Kind kind, helpers::Duration interval, Task task,
                                     std::string firstNote);
  void launch(const std::string& name, const Task& task);

  Options options_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Source> sources_;
  bool started_ = false;
  bool stop_ = false;
  helpers::Time last_;  // the latest time read, to notice the clock going back
  std::mt19937_64 rng_;
};

}  // namespace tulmar::tulmar
