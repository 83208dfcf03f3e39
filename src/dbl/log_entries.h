#pragma once
// logEntries: the repository of the audit log (table log_entries). Entries
// are written once and only leave the table by age (DeleteOld).
//
// Every read selects the registered entry columns and the sub-rows account
// (password and salt blank, attributes {}) and org; an entry whose account or
// organisation is gone still reads, with that record left empty. Database
// errors come back unchanged.

#include <cstdint>
#include <string>
#include <utility>

#include "dbl/args.h"
#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/tenancy.h"
#include "helpers/duration.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class logEntries : public base {
 public:
  // The read statement for `q`: with `withCount` the window count "count"
  // as last column; orgID > 0 keeps that organisation's entries only.
  // Joins with accounts and orgs follow the query's requested joins.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const;

  // One page of `q` and the total of all pages.
  helpers::Res<Page<ds::LogEntry>> GetByQuery(int64_t orgID, Query q) const;
  // ErrNoRows when there is no such entry (in that organisation, orgID > 0).
  helpers::Res<ds::LogEntry> GetByID(int64_t orgID, int64_t id) const;
  // Whether an entry with the same key type, key id, account, org and
  // message exists; trace id, severity, client, session and time are not
  // compared.
  helpers::Res<bool> Exists(const ds::LogEntry& e) const;

  // Stores the entry (created_at by the database clock) and returns it read
  // back, with its id, time and joined account and org. A failed insert
  // returns `e` and the error; a failed read-back its own error.
  helpers::Res<ds::LogEntry> Insert(const ds::LogEntry& e) const;
  // Insert unless Exists; an existing match returns `e` unchanged.
  helpers::Res<ds::LogEntry> InsertIfNotExists(const ds::LogEntry& e) const;
  // Deletes every entry created before now minus `age`.
  helpers::Error DeleteOld(helpers::Duration age) const;
};

}  // namespace tulmar::dbl
