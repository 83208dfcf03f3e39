// The tag routes API: v1.tulmar.tagroute.all, .read, .create and .update
// (one handler; create with POST) and .delete. A tag route holds only the
// subdecisions healthy, leastutilized and random.

#include <string>

#include "dbl/tag_routes.h"
#include "ds/routing.h"
#include "helpers/error.h"
#include "tulmar/routes/api.h"

namespace tulmar::tulmar {
namespace api {

namespace {

// Changes r in place: an unset subdecision becomes Leastutilized before it is tested, so a route
// that leaves it out passes.
dbl::Outcome checkTagRoute(const apiHandler&, dbl::DBL&, Parsed<ds::TagRoute, ds::TagRoute>&, ds::TagRoute& r) {
  if (r.Subdecision == ds::Subdecision::NA) r.Subdecision = ds::Subdecision::Leastutilized;
  // NA cannot reach this test, since the line above has replaced it.
  if (r.Subdecision != ds::Subdecision::Healthy && r.Subdecision != ds::Subdecision::Leastutilized && r.Subdecision != ds::Subdecision::Random)
    return {400, r,
            helpers::Errorf("tag routing only supports leastutilized, random and healthy as subdecision (not {})",
                            ds::String(r.Subdecision))};
  return {};
}

// Hands out one static table, built at the first call and shared by later ones, so the reference
// stays valid for the rest of the program.
const RouteSpec<dbl::tagRoutes, ds::TagRoute>& tagRouteSpec() {
  // The message patterns number their arguments: ({1}){0} prints the second argument first, in
  // parentheses, so changing the order of the arguments would swap the texts.
  static const RouteSpec<dbl::tagRoutes, ds::TagRoute> s{
      .allHandler = "AllTagRoutes",
      .readHandler = "ReadTagRoute",
      .writeHandler = "CreateUpdateTagRoute",
      .deleteHandler = "DeleteTagRoute",
      .noun = "tag route",
      .nouns = "tag routes",
      .kind = ds::RoutingTypeIdentifier::Tags,
      .guardDelete = true,
      .createAudit = "create new tag route ({1}){0}",
      .updateAudit = "update tag route ({1}){0}",
      .deleteAudit = "delete tag route ({1}){0}",
      .updateFailed = "db error while updating tagroute ({1}){0}, {2}",
      .deleteFailed = "db error while deleting tag route ({1}){0}, {2}",
      .guardFailed = "delete failed {}",
      .check = checkTagRoute,
      .dirtyOnDelete = true,
      .deleteRepliesText = true,
  };
  return s;
}

}  // namespace
}  // namespace api

// The spec function itself is the template argument, which ties the API to this table at compile
// time.
void RegisterTagRoutes(Subsystem& s) { RegisterRouteAPI<&api::tagRouteSpec>(s); }

}  // namespace tulmar::tulmar
