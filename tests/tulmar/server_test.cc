// The server object's guard words and wake-up channel.

#include "tulmar/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tulmar::tulmar {
namespace {

using helpers::Duration;

TEST(TaskGuardTest, ReleasesOnEveryWayOutAndOnlyWhenHeld) {
  std::atomic<uint32_t> word{0};
  try {
    TaskGuard g(word);
    ASSERT_TRUE(g);
    EXPECT_EQ(word.load(), 1u);
    TaskGuard second(word);
    EXPECT_FALSE(second);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(word.load(), 0u);

  // A guard that did not take the word leaves it to its holder.
  word = 1;
  { TaskGuard g(word); }
  EXPECT_EQ(word.load(), 1u);
}

TEST(WakeChannelTest, HoldsOneWakeUpAndNeverBlocksTheSender) {
  WakeChannel ch;
  const Duration kShort{20 * Duration::kMillisecond};
  EXPECT_FALSE(ch.Receive(kShort));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(ch.TrySend());
  EXPECT_FALSE(ch.TrySend());
  EXPECT_FALSE(ch.TrySend());
  // A send that blocked would never return; seconds of slack for a loaded
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_TRUE(ch.Receive(kShort));
  EXPECT_FALSE(ch.Receive(kShort));

  // A receiver that waits is woken by a later send.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ch.TrySend();
  });
  EXPECT_TRUE(ch.Receive(Duration{5 * Duration::kSecond}));
  sender.join();
}

}  // namespace
}  // namespace tulmar::tulmar
