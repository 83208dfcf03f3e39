#include "helpers/heap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tulmar::helpers {
namespace {

TEST(Heap, LargeBufferNote) {
  (void)TakeLargeBufferNote();
  NoteLargeBuffer(kLargeBuffer - 1);
  EXPECT_FALSE(TakeLargeBufferNote());
  NoteLargeBuffer(kLargeBuffer);
  EXPECT_TRUE(TakeLargeBufferNote());
  EXPECT_FALSE(TakeLargeBufferNote());  // taken
  // The note is the thread's own.
  NoteLargeBuffer(kLargeBuffer);
  bool other = true;
  std::thread([&] { other = TakeLargeBufferNote(); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(TakeLargeBufferNote());
}

// A burst of requests is served by a trim after it, and a later request by
// another one.
TEST(Heap, ReleaseFreedMemorySoonTrimsAfterABurst) {
  const long before = FreedMemoryReleases();
  for (int i = 0; i < 100; ++i) ReleaseFreedMemorySoon();
  auto waitFor = [](long n) {
    for (int i = 0; i < 200 && FreedMemoryReleases() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return FreedMemoryReleases();
  };
  const long first = waitFor(before + 1);
  EXPECT_GE(first, before + 1);
  EXPECT_LE(first, before + 2);
  ReleaseFreedMemorySoon();
  EXPECT_GE(waitFor(first + 1), first + 1);
}

// Large messages are handled a few at a time: the threads past the slots
// wait until one is given back, at the end of the outermost scope; small
// buffers, and buffers outside a message, never wait.
TEST(Heap, LargeMessagesTakeTheFewSlots) {
  ASSERT_EQ(LargeMessagesInFlight(), 0);
  const long runOut = LargeMessageWaitsRunOut();
  std::atomic<bool> release{false};
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kLargeMessageSlots + 3; ++i)
    threads.emplace_back([&] {
      LargeMessageScope scope(100);
      NoteLargeBuffer(kGatedBuffer - 1);  // no wait below the size
      {
        LargeMessageScope nested(0);
        NoteLargeBuffer(kGatedBuffer);
      }
      // The nested scope's end kept the slot.
      const int now = ++inside;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --inside;
    });
  for (int i = 0; i < 400 && inside.load() < kLargeMessageSlots; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(inside.load(), kLargeMessageSlots);
  EXPECT_EQ(LargeMessagesInFlight(), kLargeMessageSlots);
  // Meanwhile a buffer outside any message and a small message go on.
  NoteLargeBuffer(size_t{64} << 20);
  std::thread([] {
    LargeMessageScope scope(10);
    NoteLargeBuffer(kLargeBuffer);
  }).join();
  release = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most.load(), kLargeMessageSlots);
  EXPECT_EQ(LargeMessagesInFlight(), 0);
  EXPECT_EQ(LargeMessageWaitsRunOut(), runOut);
  (void)TakeLargeBufferNote();
}

}  // namespace
}  // namespace tulmar::helpers
