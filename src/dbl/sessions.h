#pragma once
// sessions: the repository of tables sessions and session_roles. A session
// read is one statement that brings the session row together with its
// account (and the account's role in the session's organisation, with its
// rights), its organisation, the role bound to the session (with its rights)
// and whether a binding row exists at all (RoleBound), so a token bound to a
// role that was deleted since reads with an empty Role and RoleBound set.
// A nested record that is missing reads as its zero value.
//
// Read forms. Secure: state token and provider refresh token "", the
// account's password and salt "" and attributes {}. GetByIDInsecure and
// GetByAccountAndLabelInsecure: both tokens as stored, the account as in the
// secure form. GetByUIDInsecure and GetByStateTokenInsecure: both tokens and
// the attributes as stored, password and salt "" (nothing that reads a
// session needs them, and the session object travels with every call).
//
// Errors are the database's, unchanged; single-row reads give ErrNoRows when
// nothing matches, list reads an empty list. No operation opens a
// transaction: writes that belong together run in the caller's.

#include <cstdint>
#include <string_view>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// A session list row with its window count.
using sessionsCount = counted<ds::Session>;

class sessions : public base {
 public:
  // One page of `q` (secure form) with the total of all pages; orgID 0 lists
  // every organisation, another only the sessions whose org_id it is. A page
  // past the end is empty with total 0.
  helpers::Res<Page<ds::Session>> GetByQuerySecure(int64_t orgID, Query q) const;
  // Every session, secure form, in the database's order.
  helpers::Res<ds::List<ds::Session>> GetAllSecure() const;
  // Every session as the ids that decide its rights, in the database's
  // order: one join, a small part of the full read's cost.
  helpers::Res<ds::List<ds::SessionGrant>> GetAllGrants() const;
  // The place of each account in its organisation, for the pairs
  // (accountIDs[i], orgIDs[i]): one row a pair, also where the account, the
  // organisation or the membership is gone.
  helpers::Res<ds::List<ds::AccountGrant>> GetAccountGrants(const std::vector<int64_t>& accountIDs,
                                                            const std::vector<int64_t>& orgIDs) const;
  // The session with that id; orgID 0 any organisation, another only its
  // own sessions.
  helpers::Res<ds::Session> GetByIDSecure(int64_t orgID, int64_t id) const;
  helpers::Res<ds::Session> GetByIDInsecure(int64_t orgID, int64_t id) const;
  // The sessions of (organisation, account, label); organisation 0 matches
  // only rows whose org_id is 0.
  helpers::Res<ds::List<ds::Session>> GetByAccountAndLabelSecure(int64_t orgID, int64_t accountID,
                                                                 std::string_view label) const;
  helpers::Res<ds::List<ds::Session>> GetByAccountAndLabelInsecure(int64_t orgID, int64_t accountID,
                                                                   std::string_view label) const;
  // An empty token or uid matches nothing and sends no statement (pending
  // provider logins have an empty uid).
  helpers::Res<ds::Session> GetByStateTokenInsecure(std::string_view token) const;
  helpers::Res<ds::Session> GetByUIDInsecure(std::string_view uid) const;

  // The number of session rows signed with key `kid`, expired ones included.
  helpers::Res<int64_t> UsedWithKey(int64_t kid) const;

  // ID 0 inserts the row (Kind included) and, for an account above 0, its
  // ownership row; another ID rewrites every column but id and kind. Then
  // the binding is made that of s.Role.ID (none for 0) and the row re-read
  // in the secure form, which is what comes back. An ID that no longer
  // exists ends in the re-read's ErrNoRows. The first failing statement
  // ends the call.
  helpers::Res<ds::Session> Upsert(ds::Session s) const;

  // Waits for the transaction lock of session `id` (LockSession + id); held
  // until the caller's transaction ends.
  helpers::Error Lock(int64_t id) const;

  // Each deletes the role bindings of the rows, then (when that worked) the
  // rows; deleting nothing is no error.
  helpers::Error Delete(const ds::Session& s) const;  // by s.ID only
  helpers::Error DeleteByAccount(int64_t accountID) const;
  helpers::Error DeleteByOrgAccountAndLabel(int64_t orgID, int64_t accountID, std::string_view label) const;
  // The sessions whose expire lies before now (one expiring now stays).
  helpers::Error DeleteOld() const;

 private:
  // The binding of session `id`: none for role 0, else exactly that role.
  helpers::Error syncSessionRole(int64_t id, int64_t roleID) const;
  // The bindings of the rows `where` selects, then the rows.
  helpers::Error deleteWhere(std::string_view where, const Args& args) const;
};

}  // namespace tulmar::dbl
