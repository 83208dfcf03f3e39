/*
 * Sets up the shared routing repository for tag_routes: the two fields it names and a
 * two-statement delete batch.
 */
#include "dbl/tag_routes.h"

#include <string>

#include "dbl/repository.h"

namespace tulmar::dbl {

const routingShape& tagRoutes::Shape() {
  static const routingShape s{
      {"Name", "Subdecision"},
      {"DELETE FROM tag_routes WHERE id = $1;", std::string(kDeleteOwnership)},
  };
  return s;
}

TULMAR_DBL_REPOSITORY(tagRoutes);

}  // namespace tulmar::dbl
