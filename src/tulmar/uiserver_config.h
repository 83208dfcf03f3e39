#pragma once
// The UI-server configuration, in the smallest form that keeps its
// contract towards start-up and the main loop; it goes when the component
// configuration subsystem brings the real one.

#include "helpers/error.h"

namespace tulmar::dbl {
class DBL;
}

namespace tulmar::tulmar {

class Tulmar;

// Inserts the UI-server option defaults that have no row yet; there are no
// UI-server options to seed yet, so nothing is written.
helpers::Error seedUIServerConfig(dbl::DBL& db);

// Re-sends the UI-server configuration to the fleet; nothing to send yet.
// The main loop's task (tasks/uiserver_config.cc).
void reconcileUIServerConfig(Tulmar& t);

}  // namespace tulmar::tulmar
