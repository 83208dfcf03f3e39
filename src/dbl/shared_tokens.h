#pragma once
// sharedTokens: the repository of tables shared_tokens and sharedtoken_orgs.
// A shared token offers the components of one private token of its owner
// organisation to the organisations attached to it. Every read brings the
// private token (its token text blank), the owner organisation and the
// attached organisations.

#include <cstdint>
#include <vector>

#include "dbl/base.h"
#include "dbl/pgx.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// Queues the deletion of those shared tokens with their organisation links
// and ownership rows on `b`, in that order.
void deleteSharedTokens(Batch& b, const std::vector<int64_t>& ids);

class sharedTokens : public base {
 public:
  // The tokens organisation orgID is attached to (not those it owns).
  helpers::Res<ds::List<ds::SharedToken>> GetByOrgID(int64_t orgID) const;
};

}  // namespace tulmar::dbl
