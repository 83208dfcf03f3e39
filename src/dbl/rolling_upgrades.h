#pragma once
// rollingUpgrades: the rolling upgrade of each QTX group (table
// rolling_upgrades, at most one per group), its new file set
// (rolling_upgrade_files) and its agents in order (rolling_upgrade_agents).
// A new upgrade of a group replaces the old one with all its progress.
// Resource type "rollingupgrade"; no ownership rows, no organisation
// scoping.
//
// Works on its handle: the pool, or the transaction of a bound DBL. Database
// errors and ErrNoRows come back unchanged unless an operation names its own
// message; nothing is logged.

#include <cstdint>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/enums.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class rollingUpgrades : public base {
 public:
  // Reads fill the main file and the includes (by file id), sources
  // included, and the agents by position.
  helpers::Res<ds::List<ds::RollingUpgrade>> GetAll() const;
  helpers::Res<Page<ds::RollingUpgrade>> GetByQuery(Query q) const;
  // ErrNoRows when the group has no rolling upgrade.
  helpers::Res<ds::RollingUpgrade> GetByQTXGroupID(int64_t qtxGroupID) const;
  // The upgrades whose new file set holds that file (any version), or that
  // file version; only QTXGroupID is set, once per matching row.
  helpers::Res<ds::List<ds::RollingUpgrade>> GetForFile(int64_t fileID) const;
  helpers::Res<ds::List<ds::RollingUpgrade>> GetForFileVersion(const ds::FileVersion& v) const;

  // Replaces the group's rolling upgrade with r, unpaused: a main or
  // include version of -1 is the file's highest version at this moment (a
  // file without versions fails the insert), and every agent starts pending
  // with no error and no stamps, whatever r's entries hold. Statement by
  // statement; the first failure ends it, and only the caller's transaction
  // undoes what went before.
  helpers::Error Insert(const ds::RollingUpgrade& r) const;
  // Running stamps started_at, success and failed stamp completed_at,
  // pending and aborted stamp nothing.
  helpers::Error UpdateAgentStatus(int64_t qtxGroupID, int64_t agentID, ds::RollingUpgradeStatus status) const;
  // Failed with that error, completed_at stamped.
  helpers::Error UpdateAgentError(int64_t qtxGroupID, int64_t agentID, std::string_view errorText) const;

  // Marks the upgrade paused now; one already paused, or none, fails.
  helpers::Error Pause(int64_t qtxGroupID) const;
  // Unpauses the upgrade and moves every agent's stamps later by the time
  // it was paused (the server's clock less paused_at, at least 0), which it
  // returns. Its first statement locks the upgrade's row: meant for the
  // caller's transaction, so that resumes, advances and pauses of one group
  // wait for each other.
  helpers::Res<helpers::Duration> Resume(int64_t qtxGroupID) const;
  // Sets the first pending agent by position running and returns its id;
  // refused while the upgrade is paused or an agent is running. Locks the
  // row as Resume does.
  helpers::Res<int64_t> ForceNext(int64_t qtxGroupID) const;

  // Group id 0: ErrMissingPrimaryKey and no statement.
  helpers::Error Delete(const ds::RollingUpgrade& r) const;
  // The group's agents, files and upgrade row, in one batch; none is no
  // error.
  helpers::Error DeleteByQTXGroupID(int64_t qtxGroupID) const;
};

}  // namespace tulmar::dbl
