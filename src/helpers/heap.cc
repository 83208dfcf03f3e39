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
  if (bytes >= kLargeBuffer) tLargeBuffer = true;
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
