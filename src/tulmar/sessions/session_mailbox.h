#pragma once
// sessions/: the plumbing of the live agent and router sessions that
// agents/ and routers/ share (not the login sessions of auth/): the intake's
// mailboxes and heartbeat box, the registry's slot of a session being made,
// the sessions' timer thread, the synchronisation scheduler, what a
// component's reports may name (report_scope.h) and the components' log
// labels. It uses only the packages of src/ (dbl, ds, helpers, log).
//
// Mailbox: what the intake hands a component session without ever waiting.
// At most `capacity` messages wait; one that finds the box full displaces
// the oldest. A heartbeat is a full state report, so its box holds one and
// the newest wins; statistics reports keep a short backlog. What only the
// displaced message carried can be kept: `fold` hands it on to its
// successor first.
//
// One drain runs at a time: Put says when the caller must schedule one
// (none is scheduled yet), and Take clears that mark under the same lock
// when it finds the box empty, so a message is never left without a drain.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tulmar::tulmar {

template <class T>
class Mailbox {
 public:
  using Fold = std::function<void(T& displaced, T& successor)>;
  explicit Mailbox(size_t capacity, Fold fold = {})
      : capacity_(capacity == 0 ? 1 : capacity), fold_(std::move(fold)) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  struct Put_ {
    bool schedule = false;   // the caller starts a drain
    bool displaced = false;  // an older message gave way
  };

  Put_ Put(T item) {
    Put_ out;
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) {
      if (fold_) fold_(items_.front(), item);
      items_.pop_front();
      out.displaced = true;
    }
    items_.push_back(std::move(item));
    out.schedule = !scheduled_;
    scheduled_ = true;
    return out;
  }

  // The oldest message; nothing, and the drain ended, once empty.
  std::optional<T> Take() {
    std::lock_guard lock(mu_);
    if (items_.empty()) {
      scheduled_ = false;
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // A message a drain took and could not run: back at the front, unless a
  // newer one has taken its place meanwhile (then it is folded into that
  // one and gives way).
  void GiveBack(T item) {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) {
      if (fold_) fold_(item, items_.front());
      return;
    }
    items_.push_front(std::move(item));
  }

  // A drain that could not be started: the next Put schedules one.
  void Unschedule() {
    std::lock_guard lock(mu_);
    scheduled_ = false;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  const Fold fold_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool scheduled_ = false;
};

// What the intake of one kind of component merged or dropped; the debug
// report and the monitoring snapshot show them.
struct IntakeCounters {
  std::atomic<uint64_t> hbMerged{0};      // a pending heartbeat gave way to a newer one
  std::atomic<uint64_t> statsDropped{0};  // the oldest waiting report gave way
  std::atomic<uint64_t> handOff{0};       // the intake's pool was full: the message is lost
  // A session's step found the work pool full: its messages wait in its
  // mailbox for the next arrival's hand-off.
  std::atomic<uint64_t> stepDeferred{0};
  std::atomic<uint64_t> parkedDropped{0};  // a message parked while its session was made gave way
  // Statistics counters and health entries naming a group, domain or agent
  // the component's organisation does not see.
  std::atomic<uint64_t> foreignDropped{0};
};

// Hands `item` to the session's `box`; when no drain runs, `post` starts
// one that feeds every waiting message to `run`, one after another. A
// drain that cannot be posted (`post` counts it) leaves the message for the
// next one. With `quick`, the drain starts on the caller's thread and runs
// the messages `quick` finds cheap (no database, no waiting) there: a
// hand-off to a pool thread costs more than such a step. The first other
// message and the rest go to the pool.
template <class T, class Run>
void Deliver(const std::shared_ptr<Mailbox<T>>& box, T item, std::atomic<uint64_t>& displaced,
             const std::function<bool(std::function<void()>)>& post, Run run,
             const std::function<bool(const T&)>& quick = {}) {
  const auto put = box->Put(std::move(item));
  if (put.displaced) displaced.fetch_add(1, std::memory_order_relaxed);
  if (!put.schedule) return;
  std::optional<T> first;
  if (quick) {
    while ((first = box->Take())) {
      if (!quick(*first)) break;
      run(std::move(*first));
    }
    if (!first) return;  // the box is empty and the drain ended
  }
  auto held = std::make_shared<std::optional<T>>(std::move(first));
  const bool posted = post([box, run, held] {
    if (*held) run(std::move(**held));
    while (std::optional<T> m = box->Take()) run(std::move(*m));
  });
  if (posted) return;
  if (*held) box->GiveBack(std::move(**held));
  box->Unschedule();
}

// Deliver for a session object: the drain runs `step` on `self` for each
// message until the session quits.
template <class S, class T>
void DeliverTo(std::shared_ptr<S> self, void (S::*step)(T), const std::shared_ptr<Mailbox<T>>& box, T item,
               std::atomic<uint64_t>& displaced, const std::function<bool(std::function<void()>)>& post,
               const std::function<bool(const T&)>& quick = {}) {
  Deliver(box, std::move(item), displaced, post, [self = std::move(self), step](T m) {
    if (!self->quit.load()) ((*self).*step)(std::move(m));
  }, quick);
}

}  // namespace tulmar::tulmar
