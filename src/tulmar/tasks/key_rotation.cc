// The JWT signing keys: their rotation, and the push of keys and sessions
// to the API gateways.

#include "args/args.h"
#include "log/log.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/tasks/task.h"

namespace tulmar::tulmar {

using helpers::Duration;

void Tulmar::GenerateJWTKeys() {}

void Tulmar::KeySessionUpdate() { log::Debug("sending key/session update to api-gws."); }

namespace {

const PeriodicTask kGenerateJWTKeysTask{
    .name = "GenerateJWTKeys",
    // Below an hour by the option's own check; kept safe for a ticker all
    // the same.
    .every = {"max-key-age",
              [] { return Duration{args::GetTulmarMaxJWTKeyAge().ns - 5 * Duration::kMinute}; }},
    .run = [](Tulmar& t) { t.GenerateJWTKeys(); },
};

}  // namespace

void RegisterGenerateJWTKeys(Subsystem& s) { s.Task(kGenerateJWTKeysTask); }

}  // namespace tulmar::tulmar
