#pragma once
// SessionSlot: a registry entry of a component key while its session is
// being made. The key's first message makes the session (token reads, set-up);
// its later messages must not hold a pool thread meanwhile, so each parks its
// resumption (the intake task posted again) in the slot, and the maker runs
// them once the session is made or its making failed. A caller that gives no
// resumption (a direct lookup) waits instead.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "helpers/res.h"
#include "log/log.h"

namespace tulmar::tulmar {

template <class S>
class SessionSlot {
 public:
  // Resumptions parked at most: a burst of one key's messages while its
  // session is made; beyond it the oldest gives way (an unverified sender
  // must not grow the slot).
  static constexpr size_t kParked = 8;

  // Done: the session, null when its making failed (the caller looks the key
  // up again). Not done: with `resume`, parks it and gives nothing (a
  // resumption that gave way is counted in `displaced`); without, waits.
  std::optional<std::shared_ptr<S>> Await(std::function<void()> resume, std::atomic<uint64_t>& displaced) {
    std::unique_lock lock(mu_);
    if (!done_ && resume) {
      if (parked_.size() >= kParked) {
        parked_.pop_front();
        displaced.fetch_add(1, std::memory_order_relaxed);
      }
      parked_.push_back(std::move(resume));
      return std::nullopt;
    }
    cv_.wait(lock, [&] { return done_; });
    return session_;
  }

  // The maker's end: `s` (null: failed) for every caller from now on, the
  // waiters woken and the parked resumptions run, on the caller's thread.
  void Finish(std::shared_ptr<S> s) {
    std::deque<std::function<void()>> parked;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      session_ = std::move(s);
      parked.swap(parked_);
    }
    cv_.notify_all();
    for (std::function<void()>& resume : parked) resume();
  }

  // The session; null while it is being made and after a failure.
  std::shared_ptr<S> Session() const {
    std::lock_guard lock(mu_);
    return session_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::shared_ptr<S> session_;
  std::deque<std::function<void()>> parked_;
};

// Hands an intake message to the session a lookup gave: `run` on it when
// there is one, true; false when there is none yet (the message waits for
// its session or goes to the intake pool). A refusal is logged, naming the
// component (`what`) and the message (`kind`), and ends the message: true.
template <class S, class Run>
bool HandToSession(const helpers::Res<std::shared_ptr<S>>& got, std::string_view what, std::string_view kind,
                   Run run) {
  if (!got.ok()) {
    log::Warning("failed to get {} for {} {}", what, kind, got.err());
    return true;
  }
  if (*got == nullptr) return false;
  run(**got);
  return true;
}

// Posts `body` with `post`, giving it the resumption that posts it once
// more: an intake task parked behind the making of its session.
inline void PostResumable(std::function<bool(std::function<void()>)> post,
                          std::function<void(std::function<void()> resume)> body) {
  struct resumable {
    std::function<bool(std::function<void()>)> post;
    std::function<void(std::function<void()>)> body;
    void operator()() const {
      body([again = *this] { again.post(again); });
    }
  };
  resumable task{post, std::move(body)};
  post(std::move(task));
}

}  // namespace tulmar::tulmar
