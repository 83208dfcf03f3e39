#pragma once
// BoundedQueue: a channel of at most `capacity` items between threads. A
// sender waits while it is full (SendFor for a while at most, TrySend not at
// all); a receiver waits while it is empty. Close wakes everyone: sends fail
// from then on, receivers still drain what is in the queue and then get
// nothing.
//
// Capacity 0 makes a rendezvous: Send hands its item over and waits until a
// receiver has taken it (an item queued before Close stays for the
// receivers); TrySend and SendFor never hand over.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tulmar::tulmar {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return capacity_; }

  // Waits for room; false when the queue is or becomes closed.
  bool Send(T item) {
    std::unique_lock lock(m_);
    if (capacity_ == 0) {
      notFull_.wait(lock, [&] { return closed_ || items_.empty(); });
      if (closed_) return false;
      items_.push_back(std::move(item));
      const uint64_t mine = ++sent_;
      notEmpty_.notify_one();
      notFull_.wait(lock, [&] { return closed_ || taken_ >= mine; });
      return true;
    }
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // False, and nothing queued, when the queue is full or closed.
  bool TrySend(T item) {
    std::lock_guard lock(m_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // As Send, waiting at most `wait` for room; false, and nothing queued,
  // when the time passed first or the queue is or becomes closed.
  template <class Rep, class Period>
  bool SendFor(T item, std::chrono::duration<Rep, Period> wait) {
    std::unique_lock lock(m_);
    if (!notFull_.wait_for(lock, wait, [&] { return closed_ || items_.size() < capacity_; }) || closed_)
      return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // The oldest item without waiting; nothing when the queue is empty.
  std::optional<T> TryReceive() {
    std::lock_guard lock(m_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    tookOne();
    return item;
  }

  // The oldest item; waits for one. Nothing once closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(m_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    tookOne();
    return item;
  }

  void Close() {
    std::lock_guard lock(m_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }

 private:
  // A rendezvous wakes every sender: one waits for room, one for its item
  // to be taken.
  void tookOne() {
    ++taken_;
    if (capacity_ == 0)
      notFull_.notify_all();
    else
      notFull_.notify_one();
  }

  const size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
  uint64_t sent_ = 0, taken_ = 0;  // items handed over and taken, for a rendezvous
};

}  // namespace tulmar::tulmar
