#pragma once
// The process from its entry point to the main loop: options, the two
// print-and-exit switches, the privilege drop of a root start, the
// management certificate, logging, the administrator tasks and the server
// object's set-up (Tulmar::Setup and its steps, startup.cc).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "args/args.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {
class DBL;
}

namespace tulmar::tulmar {

class Tulmar;

// What the process does next: an error ends it with status 1 (a server
// object may come with it); no error and no server object ends it with 0;
// a server object without error goes on to its main loop.
using MainResult = helpers::Res<std::unique_ptr<Tulmar>>;

// The start-up for the arguments (program name first) and environment.
// Started by root it only resolves the service user and group, re-executes
// the program under them and waits: the result is then none, or "failed to
// drop privileges, %w" for a child that failed.
MainResult TulmarMain(const std::vector<std::string>& argv, const args::Environ& env);
// The same for the process's own arguments and environment.
MainResult TulmarMain();

// The entry point's whole work: runs TulmarMain, prints an error's text on
// standard error, and ends the process with 1, 0, or never (main loop).
[[noreturn]] void RunMain();

// SIGTERM and SIGINT of the serving process: blocked in the calling thread
// (and so in every thread started after it) and taken by a thread of their
// own. Until OnStopSignal arms them, and on a second signal, the process
// ends at once as the signal would end it. Called once, before any other
// thread exists; later calls do nothing.
void TakeStopSignals();
// From now on the first stop signal runs `stop` (on the signals' thread;
// it must return at once) and the process ends at the latest `grace` after
// it, whatever still runs.
void OnStopSignal(std::function<void()> stop, helpers::Duration grace);

// Migrates the schema of the handle's database to the current one, with no
// time limit. Errors come back unchanged.
helpers::Error Migrate(dbl::DBL& db);

}  // namespace tulmar::tulmar
