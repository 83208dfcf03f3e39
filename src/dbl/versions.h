#pragma once
// versions: the one row (id 1) that every server instance on the database
// shares: the version that last claimed it, the installation identifier and
// the time of the last claim.

#include <string>

#include "dbl/base.h"
#include "helpers/error.h"

namespace tulmar::ds {
struct Version;
}

namespace tulmar::dbl {

class versions : public base {
 public:
  // In a transaction of its own: reads row 1 into `v`; creates it with
  // `version`, `uid` and the database's time when there is none (`v` then
  // keeps its UpdatedAt); stores `uid` when the row's is empty. A stored
  // version is never changed here. NULL version or uid read as empty. When
  // another instance creates the row at the same moment, its row is taken.
  // Any failure rolls back and is returned unchanged; `v` may then hold the
  // values of the failed step.
  helpers::Error GetAndSet(ds::Version& v, const std::string& uid, const std::string& version);
  // Sets row 1's version to v.Version and its time to this instance's clock
  // (UTC). No row 1: nothing changes and no error.
  helpers::Error Update(const ds::Version& v);
};

}  // namespace tulmar::dbl
