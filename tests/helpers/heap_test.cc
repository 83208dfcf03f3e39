#include "helpers/heap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace tulmar::helpers
