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
#include "tulmar/api_handler.h"
#include "tulmar/bounded_queue.h"
#include "tulmar/eligibility.h"
#include "tulmar/loader.h"

namespace tulmar::tulmar {

// Makes every file of `d` a stored version with its source, the main file
// first, then the includes in order, read on `db`. A file is resolved when
// the group has an id or the file has no source: a git-managed group whose
// deploy's main file has a source keeps it unchanged; otherwise version -1
// is the newest stored version and any other the row GetVersions gives
// first (version 0 or below: the newest). Without a group id a file with a
// source is used as uploaded, its name and folder checked like those of an
// upload. Errors:
//   "could not get latest version for main QTX of QG: <group id>"
//   "no existing main QTX provided for QG: <group id>"
//   "could not get latest version for included QTX(<file id>) of QG: <group id>"
//   "no existing include QTX provided for QG: <group id>"
//   the file API's refusals of a name or folder.
// At the end d's group id is the group's and its status 1 (running).
helpers::Error prepareDeployment(dbl::DBL& db, const ds::QTXGroup& g, ds::Deploy& d);

// The deploy's own checks: a group with an id that is neither root nor has
// a domain; two files of one folder-and-name text; with `refuseDeployed`,
// a deployed group whose files `d` names exactly.
helpers::Error validateDeployment(const ds::QTXGroup& g, const ds::Deploy& d, bool refuseDeployed);

// The agents to compile on, by the deploy method, among the candidates: for
// a group with an id the agents the group may use (down ones admitted) that
// match one of its tag sets, else those visible to the loader's session's
// organisation; never Failing, Down or ReadOnly ones. Appends one running
// state per chosen agent to d. The pointers are into the loader's agents.
helpers::Res<AgentRefs> agentsForDeployment(const Loader& l, const ds::QTXGroup& g, ds::Deploy& d);

// Compiles d's files on every agent of `agents`, each on a thread of its
// own under the agent's compile slot, with compile-timeout for its reply:
// the agent's state in d becomes success (2) or fail (3) with the agent's
// message or the transport error, and its compile time. With `states`, each
// state is handed over there once its slot is free (waiting until taken).
// When every agent is done, d's status is 2 when every state is 2, else 3.
// The error is a packing failure, before any agent is asked.
helpers::Error compile(const apiHandler& h, const ds::Request& req, ds::Deploy& d, const ds::QTXGroup& g,
                       const AgentRefs& agents, BoundedQueue<ds::DeployState>* states);

}  // namespace tulmar::tulmar
