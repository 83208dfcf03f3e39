#pragma once
// The allocator's handling of freed memory, set once at process start.

namespace tulmar::helpers {

// Keeps the memory the process frees for its next use instead of handing it
// back to the kernel at once. The server builds large short-lived buffers
// again and again (the gateways' snapshot: every session's row, its record
// and its JSON); with the allocator's defaults each build took fresh pages
// from the kernel and faulted every one of them in, which cost more than
// the build itself. Blocks up to 32 MiB come from the heap and a heap keeps
// up to 64 MiB free at its end; the resident size stays near its peak.
// Call before the process starts threads.
void KeepFreedMemory();

}  // namespace tulmar::helpers
