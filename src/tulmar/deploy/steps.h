#pragma once
// The steps a deploy, validate, compile or rollback shares: the files
// resolved to stored versions, the deploy checked, the agents chosen, and
// the files compiled on those agents, one request per agent under its
// compile slot (compile_slots.h).

#include <cstdint>

#include "dbl/dbl.h"
#include "ds/api.h"
#include "ds/groups.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/runtime/bounded_queue.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/calls/loader.h"

namespace tulmar::tulmar {

// Makes every file of `d` a stored version with its source, the main file
// first, then the includes in order, read on `db`. Without a group id a
// file with a source is used as uploaded, its name and folder checked like
// those of an upload; for a git-managed group whose main file (once
// settled) has a source, every file is kept as it is; otherwise version -1
// is the newest stored version and any other the row GetVersions gives
// first (1 or more: that version; 0 or below: the newest). The first
// failing file ends it, its cause not in the message:
//   "could not get latest version for main QTX of QG: <group id>"
//   "no existing main QTX provided for QG: <group id>"
//   "could not get latest version for included QTX(<file id>) of QG: <group id>"
//   "no existing include QTX provided for QG: <group id>"
//   the file API's refusals of a name or folder.
// At the end d's group id is the group's and its status 1 (running).
helpers::Error prepareDeployment(dbl::DBL& db, const ds::QTXGroup& g, ds::Deploy& d);

// The deploy's own checks: a group with an id that is neither root nor has
// a domain; two files of one folder-and-name text (joined without a
// separator); with `checkDeployed`, a deployed group whose main file and
// includes (in any order) `d` names exactly.
helpers::Error validateDeployment(const ds::QTXGroup& g, const ds::Deploy& d, bool checkDeployed);

// The agents to compile on, by the deploy method, among the candidates: for
// a group with an id the agents the group may use (down ones admitted) that
// match one of its tag sets, else those visible to the loader's session's
// organisation; never Failing, Down or ReadOnly ones, in ascending id. The
// random methods shuffle the candidates with one process-wide generator;
// an agent requested twice is chosen once, at its first place. Appends one
// running state per chosen agent to d's states, after those already there;
// on error nothing. The pointers are into the loader's agents.
helpers::Res<AgentRefs> agentsForDeployment(const Loader& l, const ds::QTXGroup& g, ds::Deploy& d);

// Packs copies of d's sources (includes, then main) into the compile
// message and runs compileOnAgents; d keeps its sources. The error is a
// packing failure, before any agent is asked.
helpers::Error compile(const apiHandler& h, const ds::Request& req, ds::Deploy& d, const ds::QTXGroup& g,
                       const AgentRefs& agents, BoundedQueue<ds::DeployState>* states);

// Asks every agent of `agents` at once, each on a thread of its own under
// the agent's compile slot, with compile-timeout (read per request) for its
// reply: the agent's state in d (the last with its id, added when missing)
// becomes success (2) or fail (3) with the agent's message or the transport
// error, and its compile time from after the slot. With `states`, each
// state is handed over there once its slot is free (waiting until taken).
// When every agent is done, d's status is 2 when every state is 2, else 3.
void compileOnAgents(const apiHandler& h, const ds::Request& req, ds::Deploy& d, const ds::QTXGroup& g,
                     const AgentRefs& agents, BoundedQueue<ds::DeployState>* states, const ds::QTXDeploy& message);

}  // namespace tulmar::tulmar
