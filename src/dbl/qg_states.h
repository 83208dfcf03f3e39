#pragma once
// qgStates: the deployment state of each QTX group on each agent (table
// qg_states), one row per (group, agent) pair the deployment engine wants.
// No organisation scoping, no ownership rows.
//
// Works on its handle: the pool, or the transaction of a bound DBL. Database
// errors, ErrNoRows and the statement builders' field errors come back
// unchanged; nothing is logged. A statement that matches no row is no error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/base.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class qgStates : public base {
 public:
  // Reads are ordered by agent_id ascending (rows of one agent in no set
  // order).
  helpers::Res<ds::List<ds::QGState>> GetAll() const;
  helpers::Res<ds::List<ds::QGState>> GetAllByAgentID(int64_t agentID) const;
  // ErrNoRows when the pair has no row.
  helpers::Res<ds::QGState> GetByAgentQTXGroupID(int64_t agentID, int64_t qtxGroupID) const;
  // Some pair carries an error.
  helpers::Res<bool> HasErrors() const;
  // Some pair was sent but is neither reported loaded nor failed.
  helpers::Res<bool> HasPendingDeploys() const;

  // Writes the whole row; an existing pair gets every non-key column.
  helpers::Error Upsert(const ds::QGState& s) const;
  // Writes the named fields of every state (QTXGroupID and AgentID are
  // added when missing): a new pair gets them and the defaults, an existing
  // one exactly them. One statement for up to 10,000 parameters (2,000
  // rows of five fields); a longer list goes in several, inside one
  // transaction (a savepoint on a transaction-bound handle), so the write
  // is whole or nothing. An empty list sends nothing; an unknown field
  // fails before any statement. A pair listed twice in one statement makes
  // the database refuse the write; in two statements the later row wins.
  helpers::Error UpsertMultiple(const std::vector<ds::QGState>& states, std::vector<std::string> fields) const;
  // Writes the named fields of the pair's row, no stamp added. No field:
  // ErrNoUpdateFields and no statement.
  helpers::Error Update(const ds::QGState& s, const std::vector<std::string>& fields) const;

  // The agent state updates set error and deployed; deployed stamps
  // deployed_at and clears last_failed, not deployed the reverse. Retries,
  // last_retry, sha and the rolling-upgrade mark stay.
  // The pair of s (its QTXGroupID, AgentID, Deployed and Error are used).
  helpers::Error UpdateAgentStateForQG(const ds::QGState& s) const;
  // Every pair of the agent with that token and name; none matching changes
  // nothing.
  helpers::Error UpdateAgentStateByName(bool deployed, int64_t privateTokenID, std::string_view name,
                                        std::string_view errorText) const;
  // Every pair of the agent.
  helpers::Error UpdateAgentState(bool deployed, int64_t agentID, std::string_view errorText) const;

  // Every pair of the group that carries a rolling-upgrade mark loses it
  // and its error; pairs without a mark keep their error.
  helpers::Error ResetRollingUpgrade(int64_t qtxGroupID) const;

  // Group ID or agent ID 0: "cannot delete without primary key, <state>"
  // and no statement.
  helpers::Error Delete(const ds::QGState& s) const;
  helpers::Error DeleteByAgentID(int64_t agentID) const;
  helpers::Error DeleteByQTXGroupID(int64_t qtxGroupID) const;
};

}  // namespace tulmar::dbl
