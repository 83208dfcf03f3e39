#include "tulmar/server.h"

namespace tulmar::tulmar {

// The basic invalidation data comes with cache invalidation; until then the
// callers are only counted.
void Tulmar::BasicInvalidationUpdate() { basicInvalidationUpdates.fetch_add(1); }

}  // namespace tulmar::tulmar
