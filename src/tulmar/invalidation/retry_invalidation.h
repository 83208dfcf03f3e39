#pragma once
// The retry of due cache invalidations (Tulmar::RetryInvalidation).

#include <semaphore>

namespace tulmar::tulmar {

// Bounds the invalidation retry scans running at once; made before main.
inline constexpr int kInvalidationRetryUnits = 5;
extern std::counting_semaphore<kInvalidationRetryUnits> invalidationRetrySem;

}  // namespace tulmar::tulmar
