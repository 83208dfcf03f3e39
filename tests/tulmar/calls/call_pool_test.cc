// The call pool serving a subscription on the real bus: no more calls at
// once than the pool's size, the rest left with the bus client and none
// lost; a drained or stopped pool still runs every message it was sent.

#include "tulmar/calls/call_pool.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "qnats/nuid.h"
#include "server_fixture.h"

namespace tulmar::tulmar {
namespace {

using namespace std::chrono_literals;
using helpers::Duration;

// Calls that wait inside until the gate opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0, done = 0;
  bool open = false;

  qnats::MsgHandler Handler() {
    return [this](const qnats::Msg&) {
      std::unique_lock lock(m);
      most = std::max(most, ++inside);
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return open; });
      --inside;
      ++done;
      cv.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  // Opens a moment from now, while the caller waits in the pool.
  std::jthread OpenSoon() {
    return std::jthread([this] {
      std::this_thread::sleep_for(100ms);
      Open();
    });
  }
  bool WaitInside(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return inside >= n; });
  }
  bool WaitDone(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, [&] { return done >= n; });
  }
};

class CallPoolTest : public testsupport::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    bus_ = testing::ConnectBus();
    ASSERT_NE(bus_, nullptr);
  }
  void TearDown() override {
    if (bus_) bus_->Close();
  }
  // A member of a fresh queue group on a fresh subject, served by `pool`.
  std::shared_ptr<qnats::Subscription> Serve(CallPool& pool, Gate& gate) {
    subject_ = fmt::format("test.callpool.{}", qnats::NextNUID());
    auto sub = bus_->QueueSubscribeSync(subject_, "callpool");
    EXPECT_TRUE(sub.ok());
    if (!sub.ok()) return nullptr;
    return pool.Serve(std::move(sub).value(), gate.Handler());
  }
  void Send(int n) {
    for (int i = 0; i < n; ++i) ASSERT_FALSE(bus_->Publish(subject_, fmt::format("call {}", i)));
    ASSERT_FALSE(bus_->Flush());
  }

  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::string subject_;
};

TEST_F(CallPoolTest, AFullPoolLeavesTheRestWithTheBusClient) {
  CallPool pool(2);
  Gate gate;
  ASSERT_NE(Serve(pool, gate), nullptr);
  Send(6);
  ASSERT_TRUE(gate.WaitInside(2));
  // Time for a third to start, were the bound broken.
  std::this_thread::sleep_for(300ms);
  gate.Open();
  EXPECT_TRUE(gate.WaitDone(6));
  std::lock_guard lock(gate.m);
  EXPECT_EQ(gate.most, 2);
}

// The second call comes while the first runs with nothing else waiting:
// the watch gives the subscription a reader and both run at once.
TEST_F(CallPoolTest, ACallComingDuringAnotherRunsBesideIt) {
  CallPool pool(2);
  Gate gate;
  ASSERT_NE(Serve(pool, gate), nullptr);
  Send(1);
  ASSERT_TRUE(gate.WaitInside(1));
  Send(1);
  EXPECT_TRUE(gate.WaitInside(2));
  gate.Open();
  EXPECT_TRUE(gate.WaitDone(2));
}

// The graceful stop's order: the subscription drained, then the pool; every
// message sent before the drain has run when both return, none after it.
TEST_F(CallPoolTest, DrainedSubscriptionRunsWhatItWasSent) {
  CallPool pool(1);
  Gate gate;
  auto handle = Serve(pool, gate);
  ASSERT_NE(handle, nullptr);
  Send(3);
  // One runs, one waits for room in its reader's hand, one with the client.
  ASSERT_TRUE(gate.WaitInside(1));
  ASSERT_FALSE(handle->Drain());
  Send(1);
  std::jthread opener = gate.OpenSoon();
  EXPECT_FALSE(handle->WaitDrained(Duration{30 * Duration::kSecond}));
  pool.Drain();
  {
    std::lock_guard lock(gate.m);
    EXPECT_EQ(gate.done, 3);
  }
  opener.join();
  pool.Stop();  // the lane has ended: nothing left to wait for
  std::lock_guard lock(gate.m);
  EXPECT_EQ(gate.done, 3);
}

TEST_F(CallPoolTest, StopRunsEveryMessageSentBeforeIt) {
  auto pool = std::make_unique<CallPool>(1);
  Gate gate;
  ASSERT_NE(Serve(*pool, gate), nullptr);
  Send(3);
  ASSERT_TRUE(gate.WaitInside(1));
  std::jthread opener = gate.OpenSoon();
  pool.reset();
  opener.join();
  std::lock_guard lock(gate.m);
  EXPECT_EQ(gate.done, 3);
}

// An unsubscribed or closed subscription frees its reader: the pool stops.
TEST_F(CallPoolTest, EndedSubscriptionsLetThePoolStop) {
  CallPool pool(2);
  Gate gate;
  gate.Open();
  auto first = Serve(pool, gate);
  ASSERT_NE(first, nullptr);
  Send(1);
  ASSERT_TRUE(gate.WaitDone(1));
  ASSERT_FALSE(first->Unsubscribe());
  Send(1);
  ASSERT_NE(Serve(pool, gate), nullptr);
  bus_->Close();
  pool.Stop();
  std::lock_guard lock(gate.m);
  EXPECT_EQ(gate.done, 1);
}

}  // namespace
}  // namespace tulmar::tulmar
