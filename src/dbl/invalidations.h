#pragma once
// invalidations: the repository of cache invalidations (table
// invalidations, with invalidation_errors and agent_invalidation).
// Database errors come back unchanged.

#include "dbl/base.h"
#include "helpers/duration.h"
#include "helpers/error.h"

namespace tulmar::dbl {

class invalidations : public base {
 public:
  // Deletes every finished invalidation (succeeded or failed, keep false)
  // last updated at least `age` ago (whole seconds), with its ownership,
  // its agent links and its errors, all in one batch.
  helpers::Error DeleteOldFinished(helpers::Duration age) const;
};

}  // namespace tulmar::dbl
