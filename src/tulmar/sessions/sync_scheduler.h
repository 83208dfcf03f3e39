#pragma once
// SyncScheduler: the synchronisation work of component sessions (agents,
// routers), coalesced per component and run by several workers. A session
// is at most once queued and once running; a request for a session already
// queued, running or parked is merged into its one pending run (the work
// itself sits in the session's own flags). Nothing is ever refused.
//
// A run that reports the component silent (it did not answer its push)
// parks the session: it is not run again before the park ends, and holds
// no worker meanwhile. The park starts at `parkBase` and doubles with each
// silent run in a row, up to kParkMax; an answered run resets it.
//
// `queued` of the session (an atomic flag) is 1 from the first request
// until a run ends with nothing pending: what tests and the heartbeat path
// look at.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/catch_all.h"

namespace tulmar::tulmar {

// Workers for one kind of component on a database pool of `poolConns`: a
// run holds its lock's connection for the whole run, also while a push
// waits for its answer, and takes another for its statements. The workers
// of all kinds together hold at most half the pool, the rest stays for the
// API and other work; a kind gets `quarters` quarters of that half, at
// least one worker and at most `most`.
inline unsigned SyncWorkersForPool(int poolConns, unsigned quarters, unsigned most) {
  const unsigned half = poolConns > 0 ? static_cast<unsigned>(poolConns) / 2 : 0;
  return std::clamp(half * quarters / 4, 1u, std::max(1u, most));
}
class Tulmar;
// The same on the server's own pool (none, as in tests of single steps: the
// least).
unsigned SyncWorkersForPool(const Tulmar* t, unsigned quarters, unsigned most);

template <class S>
class SyncScheduler {
 public:
  using Clock = std::chrono::steady_clock;
  // True: the component did not answer; park it.
  using Run = std::function<bool(S&)>;
  static constexpr std::chrono::milliseconds kParkMax{60'000};

  // `parkBase` is read at each park: the option it follows may be parsed
  // after set-up.
  SyncScheduler(Run run, std::function<std::chrono::milliseconds()> parkBase)
      : run_(std::move(run)), parkBase_(std::move(parkBase)) {}
  SyncScheduler(Run run, std::chrono::milliseconds parkBase)
      : SyncScheduler(std::move(run), [parkBase] { return parkBase; }) {}
  ~SyncScheduler() { Stop(); }
  SyncScheduler(const SyncScheduler&) = delete;
  SyncScheduler& operator=(const SyncScheduler&) = delete;

  // `failed` names a run that threw in the log.
  void Start(unsigned workers, std::string failed) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this, failed] { work(failed); });
  }
  // Runs in progress end; nothing queued or parked runs any more.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // Asks for a run of `s`; false only once stopped.
  bool Submit(std::shared_ptr<S> s) {
    if (s == nullptr) return false;
    std::unique_lock lock(mu_);
    if (stopped_) return false;
    auto [it, inserted] = entries_.try_emplace(s.get());
    entry& e = it->second;
    if (inserted || e.state == kIdle) {
      e.s = std::move(s);
      e.state = kQueued;
      e.s->queued.store(1);
      ready_.push_back(e.s.get());
      lock.unlock();
      cv_.notify_one();
      return true;
    }
    if (e.state != kQueued) e.pending = true;
    merged.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Workers started.
  size_t Workers() const { return threads_.size(); }

  // Sessions queued, running or parked.
  size_t Size() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [k, e] : entries_) n += e.state != kIdle;
    return n;
  }

  // Requests merged into a pending run, and runs parked for silence.
  std::atomic<uint64_t> merged{0};
  std::atomic<uint64_t> parked{0};

 private:
  enum phase { kIdle, kQueued, kRunning, kParked };
  struct entry {
    std::shared_ptr<S> s;
    phase state = kIdle;
    bool pending = false;  // asked for again while running or parked
    int silent = 0;        // silent runs in a row
  };

  void work(const std::string& failed) {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      wakeParked(Clock::now());
      if (ready_.empty()) {
        if (parkedUntil_.empty()) {
          cv_.wait(lock);
        } else {
          // A copy: another worker may erase the entry while this one waits.
          const Clock::time_point until = parkedUntil_.begin()->first;
          cv_.wait_until(lock, until);
        }
        continue;
      }
      S* key = ready_.front();
      ready_.pop_front();
      entry& e = entries_.at(key);
      e.state = kRunning;
      std::shared_ptr<S> s = e.s;
      lock.unlock();
      bool silent = false;
      log::CatchAll([&] { silent = run_(*s); }, [&] { return failed; });
      lock.lock();
      finish(key, silent);
    }
  }

  void finish(S* key, bool silent) {
    entry& e = entries_.at(key);
    if (silent) {
      ++e.silent;
      e.state = kParked;
      parked.fetch_add(1, std::memory_order_relaxed);
      auto park = parkBase_() * (1LL << std::min(e.silent - 1, 16));
      park = std::min<std::chrono::milliseconds>(park, kParkMax);
      parkedUntil_.emplace(Clock::now() + park, key);
      cv_.notify_one();  // a waiting worker learns the new deadline
      return;
    }
    e.silent = 0;
    requeueOrEnd(key, e);
  }

  void wakeParked(Clock::time_point now) {
    while (!parkedUntil_.empty() && parkedUntil_.begin()->first <= now) {
      S* key = parkedUntil_.begin()->second;
      parkedUntil_.erase(parkedUntil_.begin());
      entry& e = entries_.at(key);
      if (e.pending) {
        e.pending = false;
        e.state = kQueued;
        ready_.push_back(key);
      } else {
        // Keeps its count of silent runs for the next park.
        e.state = kIdle;
        e.s->queued.store(0);
      }
    }
  }

  void requeueOrEnd(S* key, entry& e) {
    if (e.pending) {
      e.pending = false;
      e.state = kQueued;
      ready_.push_back(key);
      cv_.notify_one();
      return;
    }
    e.s->queued.store(0);
    entries_.erase(key);
  }

  const Run run_;
  const std::function<std::chrono::milliseconds()> parkBase_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<S*> ready_;
  std::unordered_map<S*, entry> entries_;
  std::multimap<Clock::time_point, S*> parkedUntil_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace tulmar::tulmar
