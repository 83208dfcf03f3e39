#pragma once
// The server's own debug report (methods GetDebug, Debug and GetComponents
// of Tulmar in tulmar/server.h). The process figures come from
// qdebug::ProcessDebug; the report adds the build, the options of the
// server component (secrets read "[hidden]"), the database figures, the
// in-memory events and the uptime.

#include "helpers/duration.h"

namespace tulmar::tulmar {

// How long GetComponents waits for this instance's first ping to come back.
inline constexpr helpers::Duration kComponentsWait{5 * helpers::Duration::kSecond};

}  // namespace tulmar::tulmar
