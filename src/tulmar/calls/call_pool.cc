#include "tulmar/calls/call_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "dbl/api_calls.h"
#include "log/catch_all.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;

// One served subscription. `ended` is set once its reader saw the
// subscription end; it has its own lock, since the handle may outlive the
// pool.
struct CallPool::Lane {
  std::shared_ptr<qnats::NatsSubHelper> sub;
  qnats::MsgHandler handler;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  void end() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  bool waitEnded(Clock::duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return ended; });
  }
};

class CallPool::Handle final : public qnats::Subscription {
 public:
  explicit Handle(std::shared_ptr<Lane> lane) : lane_(std::move(lane)) {}
  const std::string& Subject() const override { return lane_->sub->Subject(); }
  Error Unsubscribe() override { return lane_->sub->Unsubscribe(); }
  Error SetPendingLimits(int msgs, int bytes) override { return lane_->sub->SetPendingLimits(msgs, bytes); }
  int64_t Dropped() override { return lane_->sub->Dropped(); }
  Error Drain() override { return lane_->sub->Drain(); }
  Error WaitDrained(Duration timeout) override {
    const auto deadline = Clock::now() + std::chrono::nanoseconds(timeout.ns);
    if (Error e = lane_->sub->WaitDrained(timeout)) return e;
    // The client counts a message as drained once it is taken; the reader
    // ends the lane right after the last one has started to run.
    if (!lane_->waitEnded(std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1))))
      return Error::New("the last message was taken but not yet started");
    return {};
  }

 private:
  std::shared_ptr<Lane> lane_;
};

CallPool::CallPool(unsigned workers, helpers::Duration statementBound)
    : workers_(std::max(1u, workers)), statementBound_(statementBound) {
  for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { work(); });
  timer_ = std::thread([this] { time(); });
}

CallPool::~CallPool() { Stop(); }

void CallPool::runJob(Job& job) const {
  const dbl::APICallScope call(statementBound_);
  log::CatchAll(job.task, job.failed);
}

std::shared_ptr<qnats::Subscription> CallPool::Serve(std::shared_ptr<qnats::NatsSubHelper> sub,
                                                     qnats::MsgHandler handler) {
  auto lane = std::make_shared<Lane>();
  lane->sub = std::move(sub);
  lane->handler = std::move(handler);
  auto handle = std::make_shared<Handle>(lane);
  std::lock_guard lock(mu_);
  if (stopping_) {
    (void)lane->sub->Unsubscribe();  // nothing would read it
    lane->end();
    return handle;
  }
  // One thread more per lane: with at most one reader a lane and `workers_`
  // calls running, a thread that takes a message always finds another idle
  // to read on.
  lanes_.push_back(lane);
  unread_.push_back(lane);
  threads_.emplace_back([this] { work(); });
  return handle;
}

void CallPool::After(Clock::duration delay, Task task, std::function<std::string()> failed) {
  Job job{std::move(task), std::move(failed)};
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      parked_.emplace(Clock::now() + delay, std::move(job));
      timerCv_.notify_one();
      return;
    }
  }
  runJob(job);
}

void CallPool::Drain() {
  std::unique_lock lock(mu_);
  idleCv_.wait(lock, [&] { return idle(); });
}

void CallPool::Stop() {
  std::vector<std::shared_ptr<Lane>> lanes;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    lanes = lanes_;
  }
  // What the bus client holds still runs; then each reader sees its
  // subscription end.
  for (const auto& lane : lanes)
    if (lane->sub->Drain()) (void)lane->sub->Unsubscribe();
  {
    std::unique_lock lock(mu_);
    endCv_.wait(lock, [&] { return lanes_.empty(); });
    idleCv_.wait(lock, [&] { return idle(); });
    stopping_ = true;
  }
  workCv_.notify_all();
  roomCv_.notify_all();
  timerCv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  if (timer_.joinable()) timer_.join();
}

void CallPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    workCv_.wait(lock, [&] {
      return stopping_ || !unread_.empty() || (!due_.empty() && running_ < workers_);
    });
    // A lane without its reader first: reading takes no room.
    if (!unread_.empty()) {
      std::shared_ptr<Lane> lane = std::move(unread_.front());
      unread_.pop_front();
      read(lock, lane);
      continue;
    }
    if (!due_.empty() && running_ < workers_) {
      Job job = std::move(due_.front());
      due_.pop_front();
      ++running_;
      lock.unlock();
      runJob(job);
      job = Job{};  // what the task captured goes before the pool counts it done
      lock.lock();
      --running_;
      roomCv_.notify_one();
      if (idle()) idleCv_.notify_all();
      continue;
    }
    if (stopping_) return;
  }
}

void CallPool::handOff(const std::shared_ptr<Lane>& lane) {
  unread_.push_back(lane);
  workCv_.notify_one();
}

void CallPool::read(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Lane>& lane) {
  for (;;) {
    lock.unlock();
    std::optional<qnats::Msg> msg;
    for (;;) {
      // Long waits: a drain, an unsubscribe or the connection's end wakes it.
      auto next = lane->sub->NextMsg(Duration{Duration::kHour});
      if (next.ok()) {
        msg = std::move(next).value();
        break;
      }
      if (!lane->sub->Valid()) break;
    }
    lock.lock();
    if (!msg) {
      lane->end();
      std::erase(lanes_, lane);
      endCv_.notify_all();
      return;
    }
    roomCv_.wait(lock, [&] { return running_ < workers_; });
    ++running_;
    if (lane->sub->Pending() > 0) {
      handOff(lane);
    } else {
      // Nothing else waits: the lane is only watched. A thread woken now to
      // wait for the next call would sleep long enough for its processor to
      // be put to sleep too, and waking that costs the next call more than
      // this thread, just awake, reading again once it is done.
      watched_.push_back(lane);
      lastWatched_ = Clock::now();
      if (timerAsleep_) timerCv_.notify_one();
    }
    lock.unlock();
    {
      const dbl::APICallScope call(statementBound_);
      lane->handler(*msg);
    }
    msg.reset();
    lock.lock();
    --running_;
    roomCv_.notify_one();
    if (idle()) idleCv_.notify_all();
    // Still watched: nobody else reads it, this thread reads on.
    if (std::erase(watched_, lane) == 0) return;
  }
}

void CallPool::time() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    // Watched lanes whose next call has come get a reader.
    for (auto it = watched_.begin(); it != watched_.end();) {
      if ((*it)->sub->Pending() == 0) {
        ++it;
        continue;
      }
      handOff(*it);
      it = watched_.erase(it);
    }
    // Due tasks wait for room beside the calls; the timer never waits.
    for (auto it = parked_.begin(); it != parked_.end() && it->first <= now;) {
      due_.push_back(std::move(it->second));
      it = parked_.erase(it);
      workCv_.notify_one();
    }
    Clock::time_point wake = Clock::time_point::max();
    if (!parked_.empty()) wake = parked_.begin()->first;
    // Ticking on for a while after the last watch spares the calls waking it.
    if (!watched_.empty() || now - lastWatched_ < kTickAfterWatch) wake = std::min(wake, now + kWatchEvery);
    timerAsleep_ = wake == Clock::time_point::max();
    if (timerAsleep_) {
      timerCv_.wait(lock);
    } else {
      timerCv_.wait_until(lock, wake);
    }
    timerAsleep_ = false;
  }
}

}  // namespace tulmar::tulmar
