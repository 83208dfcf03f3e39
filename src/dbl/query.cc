#include "dbl/query.h"

namespace tulmar::dbl {

const ds::Description& Countable::Describe() {
  using R = Countable;
  // No column of its own: "count" reaches Count by its name.
  static const ds::Description d = ds::MakeDescription<R>("Countable", {DS_FIELD(Count, "Count")});
  return d;
}

}  // namespace tulmar::dbl
