#pragma once
// The allocator's handling of freed memory, set once at process start, and
// the hand-back after a large message.

#include <cstddef>

namespace tulmar::helpers {

// Keeps the memory the process frees for its next use instead of handing it
// back to the kernel at once. The server builds large short-lived buffers
// again and again (the gateways' snapshot: every session's row, its record
// and its JSON); with the allocator's defaults each build took fresh pages
// from the kernel and faulted every one of them in, which cost more than
// the build itself. Blocks up to 32 MiB come from the heap and a heap keeps
// up to 64 MiB free at its end; the resident size stays near its peak. The
// threads share at most 8 heaps, so that what each heap keeps is bounded.
// Call before the process starts threads.
void KeepFreedMemory();

// A buffer from this size on counts as large for NoteLargeBuffer.
inline constexpr size_t kLargeBuffer = size_t{256} << 10;

// Notes on the calling thread that it built a buffer of `bytes` (nothing
// below kLargeBuffer); TakeLargeBufferNote tells whether one was noted
// since the last call, and clears the note. The bus delivery notes what
// it inflates and decodes, and asks for ReleaseFreedMemorySoon after such a
// message.
void NoteLargeBuffer(size_t bytes);
bool TakeLargeBufferNote();

// Hands the memory the process has freed back to the kernel: at once the
// free top of the calling thread's heap, and soon, on a thread of its own,
// the free blocks inside every heap (malloc_trim, about 100 ms after the
// first request, so that what the requester still holds is freed by then;
// the requests of a burst share one trim, and the last one is always
// followed by a trim). KeepFreedMemory keeps up to 64 MiB free at the top of
// each heap, and each thread may use a heap of its own: without this a
// burst of large messages, each decoded on another thread, left the
// resident size at its peak. For after a large message; takes a lock for a
// moment.
void ReleaseFreedMemorySoon();

// Trims so far, for tests and benches.
long FreedMemoryReleases();

// From this size on a buffer built while a message is handled (the message
// as sent, inflated or decoded) takes one of kLargeMessageSlots for the rest
// of that message's handling: NoteLargeBuffer waits for a free slot first.
// Decoding one such message costs many times its size (the parser's index
// and tape, the record), so large messages handled side by side on many
// threads took memory in proportion to the senders' will; the slots bound
// it to a few at a time. Small messages never wait.
inline constexpr size_t kGatedBuffer = size_t{1} << 20;
inline constexpr int kLargeMessageSlots = 2;

// The handling of one message on the calling thread: buffers noted inside
// it take a slot as above, given back when the outermost scope ends. A
// slot not free within kLargeMessageWaitMs is taken anyway (and counted),
// so that a handler that waits for another one's work never waits forever.
inline constexpr int kLargeMessageWaitMs = 10000;
class LargeMessageScope {
 public:
  explicit LargeMessageScope(size_t messageBytes);
  ~LargeMessageScope();
  LargeMessageScope(const LargeMessageScope&) = delete;
  LargeMessageScope& operator=(const LargeMessageScope&) = delete;
};

// Large messages being handled now, and slots taken after the wait ran out;
// for tests.
int LargeMessagesInFlight();
long LargeMessageWaitsRunOut();

}  // namespace tulmar::helpers
