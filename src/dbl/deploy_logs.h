#pragma once
// deployLogs: the file sets deployed for each QTX group over time (table
// deploy_logs, one row per entry, with its versions in deploy_log_files).
// Ids come from one serial for all groups: a group's latest entry is its
// largest id, its previous one the second-largest. Every entry has an
// ownership row of type "deploylog"; reads given an organisation id above 0
// see only that organisation's entries. Entries never change.
//
// Works on its handle: the pool, or the transaction of a bound DBL. Database
// errors and ErrNoRows come back unchanged; nothing is logged.

#include <cstdint>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class deployLogs : public base {
 public:
  // Reads fill the main file and the includes (by file id), sources
  // included.
  helpers::Res<Page<ds::DeployLog>> GetByQuery(int64_t orgID, Query q) const;
  // ErrNoRows when there is no such entry (in the organisation).
  helpers::Res<ds::DeployLog> GetByID(int64_t orgID, int64_t id) const;
  helpers::Res<ds::List<ds::DeployLog>> GetAll(int64_t orgID) const;
  // The stored columns only, one entry per matching file row.
  helpers::Res<ds::List<ds::DeployLog>> GetForFile(int64_t fileID) const;
  helpers::Res<ds::List<ds::DeployLog>> GetForFileVersion(const ds::FileVersion& v) const;
  // Of any organisation; ErrNoRows when the group has no such entry.
  helpers::Res<ds::DeployLog> GetLatestForQG(int64_t qtxGroupID) const;
  helpers::Res<ds::DeployLog> GetPreviousForQG(int64_t qtxGroupID) const;
  // The caller's query narrowed to the group, of any organisation; the
  // total counts the group's entries that match its filters.
  helpers::Res<Page<ds::DeployLog>> GetAllForQG(int64_t qtxGroupID, Query q) const;

  // Writes the entry (created_at the database's now), its files and its
  // ownership, and sets l.ID. An entry that already has an id is left as it
  // is and nothing is written. Statement by statement; the first failure
  // ends it, and only the caller's transaction undoes what went before.
  helpers::Error Insert(ds::DeployLog& l, int64_t orgID, int64_t accountID) const;
  // The entry, its files and its ownership, in one batch; a missing entry
  // is no error.
  helpers::Error Delete(const ds::DeployLog& l) const;
  // Every entry of the group with its files and ownerships, in one batch.
  helpers::Error DeleteByQTXGroupID(int64_t qtxGroupID) const;
};

}  // namespace tulmar::dbl
