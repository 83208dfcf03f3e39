#pragma once
// The route objects that routing rules and reject routes name, read by id
// in every organisation and returned as a dbl::Object of their own record
// type beside an error. An empty object means none was found; an object
// with an error is one found but not usable in that place. The reject
// route's side is apiHandler::DecisionForReject (calls/api_handler.h).

#include <cstdint>

#include "dbl/dbl.h"
#include "dbl/transaction.h"
#include "ds/routing_vocab.h"
#include "helpers/res.h"

namespace tulmar::tulmar {

// The object of lookup-order entry "<kind>:<id>", through `db`:
//   Tags, Reject: the record, or an empty record of the kind and
//     "tagroutes: <id> does not exist (<cause>)" / "rejectroutes: <id> does
//     not exist";
//   Plugin, ASN, CIDR, Geolocation, RegExp: no object and "<kind>: <id>
//     does not exist" for a missing row; the record and "... is marked as
//     reject, cannot be used for request routing" for a reject-marked one;
//   any other kind: no object and "invalid DecisionType(<name>)".
// Any failed read counts as a missing row.
helpers::Res<dbl::Object> DecisionForRoutingRule(dbl::DBL& db, int64_t id, ds::RoutingTypeIdentifier kind);

}  // namespace tulmar::tulmar
