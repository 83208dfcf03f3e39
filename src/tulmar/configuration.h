#pragma once
// Configuration push to agents: SyncConfiguration sends an agent its
// configuration rows on its configure subject and waits for the agent's
// answer.

#include "dbl/dbl.h"
#include "ds/agents.h"
#include "helpers/error.h"

namespace tulmar::tulmar {

class Tulmar;

// Sends the configs rows of `agent` (read through `db`, the caller's
// transaction when it is bound to one) as a request on
// v1.agent.<PrivateTokenID>-<Name>.agent.configure and waits at most the
// nats-timeout for the reply. Returns the bus error (a time-out included),
// the read error, or an error whose text is the reply's ErrorMsg.
helpers::Error SyncConfiguration(Tulmar& s, dbl::DBL& db, ds::Agent& agent);

}  // namespace tulmar::tulmar
