#pragma once
// A replaced operator new that counts every allocation of the program, for
// benchmarks that check a call allocates nothing. Include it in exactly one
// file of a benchmark binary.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tulmar::testsupport {
inline std::atomic<int64_t> allocations{0};
}  // namespace tulmar::testsupport

// GCC cannot see that these three are one pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  tulmar::testsupport::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
