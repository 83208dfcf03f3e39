#pragma once
// sharedTokens: the repository of tables shared_tokens and sharedtoken_orgs.
// A shared token offers the components of one private token of its owner
// organisation to the organisations attached to it. Every read brings the
// private token (its token text blank), the owner organisation and the
// attached organisations.
//
// A read with orgID > 0 sees the tokens that organisation owns (by its
// ownership row) or is attached to; orgID 0 sees every token. The token text
// is no secret here: owner and attached organisations read it. Writes open
// no transaction: callers run them in theirs. Errors are the database's,
// unchanged; single-row reads give ErrNoRows.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbl/base.h"
#include "dbl/pgx.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// Queues the deletion of those shared tokens with their organisation links
// and ownership rows on `b`, in that order.
void deleteSharedTokens(Batch& b, const std::vector<int64_t>& ids);

class sharedTokens : public base {
 public:
  // The caller's query over the tokens the organisation sees, with the
  // total before paging.
  helpers::Res<Page<ds::SharedToken>> GetByQuery(int64_t orgID, Query q) const;
  // Every token of every organisation.
  helpers::Res<ds::List<ds::SharedToken>> GetAll() const;
  helpers::Res<ds::SharedToken> GetByID(int64_t orgID, int64_t id) const;
  // The token whose text is exactly `token`, in every organisation.
  helpers::Res<ds::SharedToken> GetByToken(const std::string& token) const;
  // The tokens organisation orgID is attached to (not those it owns).
  helpers::Res<ds::List<ds::SharedToken>> GetByOrgID(int64_t orgID) const;
  helpers::Res<ds::List<ds::SharedToken>> GetByPrivateTokenID(int64_t privateTokenID) const;

  // Inserts the row for t's name and private token, owned by `orgID`,
  // writes its token text and the ownership row made by `accountID`, then
  // re-reads it. The first failing step ends it with its error.
  helpers::Res<ds::SharedToken> Insert(int64_t accountID, int64_t orgID, ds::SharedToken t) const;
  // Writes the named fields and updated_at, then re-reads the row. ID 0
  // gives ErrMissingPrimaryKey, then no fields ErrNoUpdateFields; neither
  // sends anything.
  helpers::Res<ds::SharedToken> Update(const ds::SharedToken& t, const std::vector<std::string>& fields) const;
  // In one batch: the row, its organisation links and its ownership. ID 0
  // gives ErrMissingPrimaryKey and sends nothing.
  helpers::Error Delete(const ds::SharedToken& t) const;

  // Attaches the organisation to the token, or removes that one link
  // (nothing for a link that is not there). Either id 0 gives
  // ErrMissingPrimaryKey and sends nothing.
  helpers::Error AttachOrg(int64_t orgID, int64_t sharedTokenID) const;
  helpers::Error DetachOrg(int64_t orgID, int64_t sharedTokenID) const;

 private:
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const;
};

}  // namespace tulmar::dbl
