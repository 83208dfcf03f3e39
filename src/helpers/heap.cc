#include "helpers/heap.h"

#include <malloc.h>

namespace tulmar::helpers {

void KeepFreedMemory() {
  // Fixed values also end the allocator's own adjustment of both, which
  // raised them only after each new size had been mapped and freed once.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace tulmar::helpers
