#pragma once
// perms: the repository of table perms, the explicit permissions of an
// account in an organisation (one read and one write flag per resource
// type). Rights come from these rows while the account has no role there.
// No ownership row is written for a permission.

#include <cstdint>
#include <vector>

#include <string_view>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The row of the counted list read.
using permsCount = counted<ds::Perm>;

class perms : public base {
 public:
  // One page of `q` with its total; orgID 0 every organisation, another
  // only its own rows.
  helpers::Res<Page<ds::Perm>> GetByQuery(int64_t orgID, Query q) const;
  // The row with that id; orgID 0 any organisation, another only its own
  // rows (ErrNoRows otherwise).
  helpers::Res<ds::Perm> GetByID(int64_t orgID, int64_t id) const;
  // The account's row of that resource type (compared exactly) in the
  // organisation; ErrNoRows when there is none.
  helpers::Res<ds::Perm> GetForOrgAccountResource(int64_t orgID, int64_t accountID,
                                                  std::string_view resourceType) const;
  // The account's rows in that organisation, each with its account (secrets
  // blank) and organisation.
  helpers::Res<ds::List<ds::Perm>> GetForOrgAccount(int64_t orgID, int64_t accountID) const;
  // The rows whose organisation is in `orgIDs` and whose account is in
  // `accountIDs`, in one statement, each with its account (secrets blank)
  // and organisation. Either list empty: an empty list, no statement.
  helpers::Res<ds::List<ds::Perm>> GetForOrgsAccounts(const std::vector<int64_t>& orgIDs,
                                                      const std::vector<int64_t>& accountIDs) const;
  // Inserts every row in one statement (resource type, account, org, read,
  // write; both times NOW()), so either all of them are stored or none. An
  // empty list sends the statement without rows, which the server refuses.
  helpers::Error InsertBatch(const std::vector<ds::Perm>& rows) const;
  // ID 0 inserts the row, another ID rewrites resource type, account, org,
  // read and write; then the row is read back with its account and
  // organisation. RevokeTokens is never stored.
  helpers::Res<ds::Perm> Upsert(ds::Perm p) const;
  // By p.ID only; a missing row is no error.
  helpers::Error Delete(const ds::Perm& p) const;
};

}  // namespace tulmar::dbl
