/*
 * Checks that ProcessDebug fills a ds::Debug with figures of the running test process and, when
 * given a connection, with those of the bus. Figures that depend on the machine are tested by
 * bounds or by their relation to each other, the rest by exact value. A null connection is valid
 * input and leaves the bus part reported as not connected.
 */
#include "qdebug/process_debug.h"

#include <gtest/gtest.h>

#include "bus_support.h"
#include "ds/json.h"

namespace tulmar::qdebug {
namespace {

using qnats::testing::QnatsBusTest;

TEST(ProcessDebugTest, FillsProcessFiguresWithoutBus) {
  ds::Debug d;
  ProcessDebug(d, nullptr);

  ASSERT_TRUE(d.GCQuantile.has_value());
  std::vector<std::string> keys;
  // Keys are compared in iteration order, so the order of the quantiles counts too.
  for (const auto& [k, v] : *d.GCQuantile) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "0.25", "0.5", "0.75", "1"}));

  EXPECT_GE(d.Threads, 1);
  EXPECT_GE(d.CPUs, 1);
  EXPECT_GT(d.Memory.RSS, 0u);
  // The allocator's in-use figure, zero under the sanitizers' allocator.
  EXPECT_EQ(d.Memory.HeapInuse, d.Memory.HeapAlloc);
  EXPECT_EQ(d.Memory.StackInuse, d.Memory.StackSys);
  EXPECT_GT(d.Memory.StackInuse, 0u);
  EXPECT_FALSE(d.CXXVersion.empty());
  EXPECT_FALSE(d.NatsConnected);
  EXPECT_FALSE(d.NatsServers.has_value());

  // The per-pause and per-size tables have no counterpart: null on the wire.
  auto json = ds::Marshal(d.Memory);
  ASSERT_TRUE(json.ok()) << json.err().text();
  for (const char* key : {"\"PauseNs\":null", "\"PauseEnd\":null", "\"BySize\":null"})
    EXPECT_NE(json->find(key), std::string::npos) << key << " in " << *json;
}

TEST(ProcessDebugTest, ThreadCountFollowsLiveThreads) {
  ds::Debug before;
  ProcessDebug(before, nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> extra;
  for (int i = 0; i < 3; ++i)
    extra.emplace_back([&] {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  ds::Debug during;
  ProcessDebug(during, nullptr);
  // The figures are taken before this, while all three threads still loop. Joining comes before
  // the check, because destroying a joinable std::thread ends the program.
  stop = true;
  for (auto& t : extra) t.join();
  // The exact difference holds only if no other thread of the process starts or ends between the
  // two calls.
  EXPECT_EQ(during.Threads, before.Threads + 3);
}

using ProcessDebugBusTest = QnatsBusTest;

TEST_F(ProcessDebugBusTest, CopiesConnectionFigures) {
  auto sub = nc_->Subscribe(qnats::testing::UniqueSubject("qdebug"), [](const qnats::Msg&) {});
  ASSERT_TRUE(sub.ok()) << sub.err().text();
  // Publish and Flush return an error value, so false means success.
  ASSERT_FALSE(nc_->Publish(qnats::testing::UniqueSubject("qdebug"), "x"));
  ASSERT_FALSE(nc_->Flush());

  ds::Debug d;
  ProcessDebug(d, nc_.get());
  EXPECT_TRUE(d.NatsConnected);
  // The subscription held in `sub` is still alive here and must be the only one on this
  // connection.
  EXPECT_EQ(d.NatsNumSubscriptions, 1);
  EXPECT_GE(d.NatsStatsOutMsgs, 1u);
  EXPECT_GT(d.NatsMaxPayload, 0);
  ASSERT_TRUE(d.NatsServers.has_value());
  EXPECT_FALSE(d.NatsServers->empty());
}

}  // namespace
}  // namespace tulmar::qdebug
