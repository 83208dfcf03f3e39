#pragma once
// orgs: the reads of table orgs. Each organisation comes in one statement
// with its members (each with its role in it and the role's rights by
// resource type; password, salt and attributes always blank) and its
// identity provider with its list in position order (an IDP of id 0 when it
// has none). The secure reads blank the provider's client secret, the
// insecure ones keep it. Which organisations a positive orgID admits is the
// ownership row (resource type "org"), which names the organisation itself.
// Single-row reads give ErrNoRows.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "ds/tenancy.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class orgs : public base {
 public:
  helpers::Res<ds::Org> GetByIDSecure(int64_t orgID, int64_t id) const;
  helpers::Res<ds::Org> GetByIDInsecure(int64_t id) const;
  // By the exact name.
  helpers::Res<ds::Org> GetByNameSecure(std::string_view name) const;
  helpers::Res<ds::Org> GetByNameInsecure(std::string_view name) const;
  // Every organisation the account is a member of, each with all members.
  helpers::Res<ds::List<ds::Org>> GetByAccountIDSecure(int64_t accountID) const;

  // The statement of every read: `blank` names the provider columns read
  // blank ("client_secret"); joins for filters on accounts and idps columns
  // follow the query's requested joins.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q,
                                          const std::vector<std::string>& blank) const;
};

}  // namespace tulmar::dbl
