#pragma once
// perms: the repository of table perms, the explicit permissions of an
// account in an organisation (one read and one write flag per resource
// type). Rights come from these rows while the account has no role there.
// No ownership row is written for a permission.

#include <cstdint>
#include <vector>

#include "dbl/base.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class perms : public base {
 public:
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
};

}  // namespace tulmar::dbl
