#pragma once
// The guards of the two roles of a route object: one that is the decision
// of a reject route must stay reject-marked, one that a routing rule's
// lookup order names must not become so, and neither may be deleted while
// referred to. Both read through `tx` (bound to the caller's transaction),
// in every organisation, and never write.
//
// 200 and no error: nothing refers to the object; 400 and an error naming
// what does; 500 and the wrapped database error when the read fails. The
// kind's name is ds::Type's ("unknown" outside 1 to 13).

#include <cstdint>

#include "dbl/dbl.h"
#include "ds/routing_vocab.h"
#include "tulmar/calls/call_status.h"

namespace tulmar::tulmar {

// Is the object the decision of a reject route? Every such reject route is
// named, "(id)name" in the read's order.
CallStatus RouteInReject(dbl::DBL& tx, int64_t id, ds::RoutingTypeIdentifier kind);

// Is the entry "<kind>:<id>" in some routing rule's lookup order? One rule
// is named, even when several hold it.
CallStatus RouteInRoutingRules(dbl::DBL& tx, int64_t id, ds::RoutingTypeIdentifier kind);

}  // namespace tulmar::tulmar
