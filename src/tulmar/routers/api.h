#pragma once
// What the router calls do to router records before an API caller sees
// them, and the host figures of one router; shared by the router API files
// (routers/routers.cc, routers/debug.cc) and the calls that list routers
// elsewhere. All run on the calling handler's thread.

#include <string>
#include <vector>

#include "ds/api.h"
#include "ds/router.h"
#include "ds/stats.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "tulmar/calls/api_handler.h"

namespace tulmar::tulmar {

// Sets AccessLevel of every router for the session (tulmar/components/access_levels.h):
// one read of the private-token ownership rows, none for an empty list; its
// error is returned and no level is changed.
helpers::Error AddRouterAccessLevels(const apiHandler& h, std::vector<ds::Router>& routers,
                                     const ds::Session& session);

// Sets RoutingHealth of every router to what this instance's live session
// of it reports, in the session's order; [] without a session or a report.
void populateRoutingHealth(const apiHandler& h, std::vector<ds::Router>& routers);

// For an organisation user: keeps the tags of organisation 0 and of the
// session's organisation (static tags stay), and the health entries of the
// domains the organisation owns, in order; no domain, or a failed domain
// read, empties every health list.
void RouterClean(const apiHandler& h, const ds::Session& session, std::vector<ds::Router>& routers);

// The host figures of the router req.ID among those the session sees, for
// the API call `subject` (the catalogue subject of router cpu, mem or net;
// any other fails with "not a correct subject for statistics: <subject>").
// One Stat named after the router, its data the router's answer (null when
// it failed or timed out); none for a Down or unknown router. A failed
// router read is returned.
helpers::Res<std::vector<ds::Stat>> fetchRouterStats(const apiHandler& h, const std::string& subject,
                                                     const ds::Request& req, const ds::Session& session);

}  // namespace tulmar::tulmar
