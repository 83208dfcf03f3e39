/*
 * Serves periodic and wake-up sources one firing at a time from a list that only grows, so a
 * SourceID is an index that stays valid. Passed deadlines and Notify just set a source's pending
 * flag; ServeReady picks one pending source, clears its flag and launches the task outside the
 * lock. Run repeats this and sleeps when nothing is pending. The mutex m_ guards the sources,
 * their flags and the last clock reading. Start arms the periodic sources added before it; later
 * ones are armed as they are added.
 */
#include "tulmar/runtime/scheduler.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "log/catch_all.h"
#include "log/log.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Time;

namespace {

// The longest the serving thread sleeps before it reads the clock again, so
// that a wall clock that was set forward is noticed soon.
constexpr auto kMaxSleep = std::chrono::seconds(1);

}  // namespace

Scheduler::Scheduler() : Scheduler(Options{}) {}

Scheduler::Scheduler(Options options) : options_(std::move(options)), rng_(std::random_device{}()) {}

Scheduler::~Scheduler() = default;

Time Scheduler::now() const { return options_.clock ? options_.clock->Now() : helpers::Now(); }

// With a 60 s interval armed at 12:00:20, an aligned source first fires at 12:01:00 and a ticker
// at 12:01:20.
void Scheduler::arm(Source& s, Time at) {
  s.armed = true;
  if (s.kind == Kind::kAligned) {
    // On a boundary the first firing is a whole period away.
    s.next = at.Truncate(s.interval).Add(s.interval);
  } else {
    s.next = at.Add(s.interval);
  }
}

helpers::Res<Scheduler::SourceID> Scheduler::addPeriodic(std::string name, Kind kind, helpers::Duration interval,
                                                         Task task, std::string firstNote) {
  // collectLocked divides by the interval, so zero must not get in.
  if (interval.ns <= 0) return Error::New(fmt::format("non-positive interval for ticker {}", name));
  std::lock_guard lock(m_);
  Source s{std::move(name), kind, interval.ns, std::move(task), std::move(firstNote)};
  if (started_) arm(s, now());
  sources_.push_back(std::move(s));
  return sources_.size() - 1;
}

helpers::Res<Scheduler::SourceID> Scheduler::AddTicker(std::string name, helpers::Duration interval, Task task) {
  return addPeriodic(std::move(name), Kind::kTicker, interval, std::move(task), {});
}

helpers::Res<Scheduler::SourceID> Scheduler::AddAligned(std::string name, helpers::Duration period, Task task,
                                                        std::string firstNote) {
  return addPeriodic(std::move(name), Kind::kAligned, period, std::move(task), std::move(firstNote));
}

Scheduler::SourceID Scheduler::AddWakeup(std::string name, Task task) {
  std::lock_guard lock(m_);
  // The interval of 0 is never used as a divisor, because a wake-up source is not armed.
  sources_.push_back(Source{std::move(name), Kind::kWakeup, 0, std::move(task)});
  return sources_.size() - 1;
}

// False for an unknown id, a periodic source or a wake-up already pending. ServeReady clears the
// flag before it launches the task, so a notification during the task's run leads to another
// firing.
bool Scheduler::Notify(SourceID wakeup) {
  {
    std::lock_guard lock(m_);
    if (wakeup >= sources_.size() || sources_[wakeup].kind != Kind::kWakeup) return false;
    if (sources_[wakeup].pending) return false;
    sources_[wakeup].pending = true;
  }
  cv_.notify_all();
  return true;
}

void Scheduler::Start() {
  std::lock_guard lock(m_);
  // Run calls Start too; returning here keeps the deadlines that an earlier Start set.
  if (started_) return;
  started_ = true;
  last_ = now();
  for (Source& s : sources_)
    if (s.kind != Kind::kWakeup) arm(s, last_);
}

// The caller holds m_. Turns passed deadlines into pending flags and moves each one on.
void Scheduler::collectLocked(Time at) {
  // A clock set back moves every deadline back with it, so that no ticker
  // stalls for the time the clock lost.
  const int64_t back = at.Sub(last_);
  // If the last reading was 100 s and a deadline 105 s, a clock set back to 40 s gives -60 and a
  // deadline of 45 s, still 5 s away.
  if (back < 0)
    for (Source& s : sources_)
      if (s.armed) s.next = s.next.Add(back);
  last_ = at;
  for (Source& s : sources_) {
    if (!s.armed || at < s.next) continue;
    s.pending = true;
    // Firings missed meanwhile are dropped; the next one keeps the grid.
    const int64_t late = at.Sub(s.next);
    // With an interval of 10 s, a deadline of 100 s and a reading of 125 s, late is 25 s, 25 / 10
    // + 1 is 3, and the next deadline is 130 s.
    s.next = s.next.Add((late / s.interval + 1) * s.interval);
  }
}

std::optional<Time> Scheduler::nextDeadlineLocked() const {
  std::optional<Time> best;
  for (const Source& s : sources_)
    if (s.armed && (!best || s.next < *best)) best = s.next;
  return best;
}

Time Scheduler::NextDeadline() const {
  std::lock_guard lock(m_);
  return nextDeadlineLocked().value_or(Time());
}

std::string Scheduler::Name(SourceID id) const {
  std::lock_guard lock(m_);
  return id < sources_.size() ? sources_[id].name : std::string();
}

// On a detached thread nothing waits for the firing to end, so a task slower than its interval can
// overlap its own next run.
void Scheduler::launch(const std::string& name, const Task& task) {
  // The firing's one catch-all: a task that throws ends only itself.
  Task run = [name, task] {
    log::CatchAll(task, [&] { return fmt::format("periodic task {} failed", name); });
  };
  // Starting a thread can fail; that firing is then lost, but the source keeps its schedule.
  try {
    if (options_.spawn) {
      options_.spawn(std::move(run));
    } else {
      std::thread(std::move(run)).detach();
    }
  } catch (const std::system_error& e) {
    log::Error("could not start periodic task {}: {}", name, e.what());
  }
}

std::optional<Scheduler::SourceID> Scheduler::ServeReady() {
  SourceID picked;
  std::string name, note;
  Task task;
  {
    std::lock_guard lock(m_);
    if (started_) collectLocked(now());
    std::vector<SourceID> ready;
    for (SourceID i = 0; i < sources_.size(); ++i)
      if (sources_[i].pending) ready.push_back(i);
    if (ready.empty()) return std::nullopt;
    // The random choice keeps a busy source early in the list from starving the later ones.
    picked = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng_)];
    Source& s = sources_[picked];
    s.pending = false;
    if (!s.fired) note = s.firstNote;
    s.fired = true;
    // Copied under the lock: once it is released, another thread may add a source and move the
    // vector's elements.
    name = s.name;
    task = s.task;
  }
  if (!note.empty()) log::Debug("{}", note);
  launch(name, task);
  // Runs on the serving thread, so the next firing waits until it returns.
  if (options_.afterFiring) options_.afterFiring();
  return picked;
}

void Scheduler::Run() {
  Start();
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (stop_) return;
    }
    if (ServeReady()) continue;
    std::unique_lock lock(m_);
    if (stop_) return;
    // Notify sets its flag under this lock, so no wake-up is missed between
    // the look above and the wait below.
    collectLocked(now());
    bool ready = false;
    for (const Source& s : sources_) ready = ready || s.pending;
    if (ready) continue;
    auto sleep = std::chrono::nanoseconds(kMaxSleep);
    // last_ is the reading collectLocked has just taken. A deadline 0.3 s away gives a sleep of
    // 0.3 s, one 20 s away gives 1 s.
    if (auto next = nextDeadlineLocked())
      sleep = std::min(sleep, std::chrono::nanoseconds(std::max<int64_t>(next->Sub(last_), 0)));
    // Needs no predicate: after a wake-up of any kind the loop looks at everything again.
    cv_.wait_for(lock, sleep);
  }
}

// Ends only the serving loop; tasks already launched on their own threads go on.
void Scheduler::Stop() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
}

}  // namespace tulmar::tulmar
