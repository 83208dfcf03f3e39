#include "helpers/heap.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tulmar::helpers {

namespace {

constexpr int kMmapThreshold = 32 << 20;
// Heaps the threads share. The default (8 per core) gives most of the
// server's threads a heap of its own, and each keeps what it freed: 8 MiB
// bombs to every API subject, 6 at a time, peaked at 519 MiB over idle with
// the default on 16 cores, 408 MiB with 8 heaps (bench/hostile).
constexpr int kArenas = 8;
constexpr int kTrimThreshold = 64 << 20;
// While a thread gives its heap's top back: the threshold, and the block
// it takes from and frees into the top to make the allocator look at it
// (free() trims a heap only when a block of at least 64 KiB joins its top).
constexpr int kTrimNowThreshold = 128 << 10;
constexpr size_t kTrimProbe = 256 << 10;

std::atomic<bool> gKeeping{false};

}  // namespace

void KeepFreedMemory() {
  // Fixed values also end the allocator's own adjustment of both, which
  // raised them only after each new size had been mapped and freed once.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, kArenas);
  gKeeping = true;
}

namespace {

// The free top of the calling thread's heap back to the kernel. malloc_trim
// gives back the free blocks inside every heap but the top only of the
// first: the heaps of the other threads (each at most 64 MiB) keep a top of
// up to the trim threshold, which they never reach. Measured (bench/hostile):
// 8 MiB bombs, one to each API subject, each subject's calls on a thread of
// their own, left 43 MiB in each of about 30 heaps and the resident size
// above 1 GiB, malloc_trim or not. So the threshold is lowered for the
// moment it takes this thread to free a block into its top, which then
// goes back, and set again: one thread at a time, the others' frees in the
// meantime may trim their heap's top too.
void trimOwnHeap() {
  if (!gKeeping.load()) return;  // the allocator's defaults trim by themselves
  static std::mutex mu;
  std::lock_guard lock(mu);
  mallopt(M_TRIM_THRESHOLD, kTrimNowThreshold);
  // volatile: the compiler may otherwise drop a malloc freed at once.
  void* volatile probe = std::malloc(kTrimProbe);
  std::free(probe);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

thread_local bool tLargeBuffer = false;
thread_local int tScopeDepth = 0;
thread_local bool tHoldsSlot = false;

struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  int taken = 0;
  long runOut = 0;
};

Slots& slots() {
  static Slots* s = new Slots;
  return *s;
}

void takeSlot() {
  Slots& s = slots();
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, std::chrono::milliseconds(kLargeMessageWaitMs),
                     [&] { return s.taken < kLargeMessageSlots; }))
    ++s.runOut;
  ++s.taken;
  tHoldsSlot = true;
}

void giveSlot() {
  Slots& s = slots();
  {
    std::lock_guard lock(s.mu);
    --s.taken;
  }
  tHoldsSlot = false;
  s.cv.notify_one();
}

// The trimming thread's state; made once, never freed (the thread runs for
// the life of the process).
struct Trimmer {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = false;
  long done = 0;

  Trimmer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return wanted; });
      // Requests until the trim starts are served by it.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lock.lock();
      wanted = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      ++done;
    }
  }
};

Trimmer& trimmer() {
  static Trimmer* t = new Trimmer;
  return *t;
}

}  // namespace

void NoteLargeBuffer(size_t bytes) {
  if (bytes < kLargeBuffer) return;
  tLargeBuffer = true;
  if (bytes >= kGatedBuffer && tScopeDepth > 0 && !tHoldsSlot) takeSlot();
}

LargeMessageScope::LargeMessageScope(size_t messageBytes) {
  ++tScopeDepth;
  NoteLargeBuffer(messageBytes);
}

LargeMessageScope::~LargeMessageScope() {
  if (--tScopeDepth == 0 && tHoldsSlot) giveSlot();
}

int LargeMessagesInFlight() {
  Slots& s = slots();
  std::lock_guard lock(s.mu);
  return s.taken;
}

long LargeMessageWaitsRunOut() {
  Slots& s = slots();
  std::lock_guard lock(s.mu);
  return s.runOut;
}

bool TakeLargeBufferNote() {
  const bool was = tLargeBuffer;
  tLargeBuffer = false;
  return was;
}

void ReleaseFreedMemorySoon() {
  trimOwnHeap();
  Trimmer& t = trimmer();
  {
    std::lock_guard lock(t.mu);
    if (t.wanted) return;
    t.wanted = true;
  }
  t.cv.notify_one();
}

long FreedMemoryReleases() {
  Trimmer& t = trimmer();
  std::lock_guard lock(t.mu);
  return t.done;
}

}  // namespace tulmar::helpers
