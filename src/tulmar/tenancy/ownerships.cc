// The ownership rows of every organisation: v1.tulmar.ownership.all, for a
// system administrator acting as itself only.

#include <string>
#include <utility>

#include "dbl/ownerships.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

// Answers the list request by giving ServeList two callbacks, one that refuses callers by their
// session and one that queries the ownership rows. The read ignores the organisation it is handed
// and passes 0 instead, so the session check is what keeps an ordinary caller from other
// organisations' rows.
void AllOwnerships(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::Ownership>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t, dbl::Query q) { return db.Ownerships.GetByQuery(0, std::move(q)); },
       .check = [](const ParsedCall& p) -> dbl::Outcome {
         const ds::Session& s = *p.session;
         if (!ds::IsSystemAdminAsItself(s))
           return {403, nullptr, helpers::Error::New("access denied")};
         // An empty outcome carries no error and lets the list go ahead.
         return {};
       },
       .logLine = "{} api req: all ownerships (query: {})",
       .readFailed = "query failed, {}"});
}

}  // namespace
}  // namespace api

void RegisterOwnerships(Subsystem& s) { s.Handler("apiHandler.AllOwnerships", &api::AllOwnerships); }

}  // namespace tulmar::tulmar
