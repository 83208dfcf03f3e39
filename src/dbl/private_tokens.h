#pragma once
// privateTokens: the repository of table private_tokens. A private token
// is the credential an organisation's agents and routers register with; its
// token text encodes the row's own id and type private, is written once in
// the transaction that inserts the row and never changes afterwards. Each
// row has one ownership row (resource type "privatetoken").
//
// Reads return the token text in full; a read with orgID > 0 sees only the
// tokens that organisation owns. Writes open no transaction: callers run
// them in theirs. Errors are the database's, unchanged; single-row reads
// give ErrNoRows.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/tenancy.h"
#include "ds/tokentype.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The select expressions of private_tokens in field order; "token" in
// `secret` reads as '' (" AS token" with `alias`).
std::vector<std::string> privateTokensCols(const std::vector<std::string>& secret, bool alias);

// Writes a new token text for `id` and `type` into <table>.token: the step
// of a token insert once the row has its id.
helpers::Error writeTokenText(Pgx& db, std::string_view table, int64_t id, ds::TokenType type);

class privateTokens : public base {
 public:
  helpers::Res<Page<ds::PrivateToken>> GetByQuery(int64_t orgID, Query q) const;
  helpers::Res<ds::List<ds::PrivateToken>> GetAll() const;
  helpers::Res<ds::List<ds::PrivateToken>> GetByOrgID(int64_t orgID) const;
  helpers::Res<ds::PrivateToken> GetByID(int64_t orgID, int64_t id) const;

  // Inserts the row with t's name, writes its token text and the ownership
  // row of `orgID` made by `accountID`, then re-reads it. The first failing
  // step ends it with its error.
  helpers::Res<ds::PrivateToken> Insert(int64_t accountID, int64_t orgID, ds::PrivateToken t) const;
  // Writes the named fields and updated_at, then re-reads the row. ID 0
  // gives ErrMissingPrimaryKey, then no fields ErrNoUpdateFields; neither
  // sends anything.
  helpers::Res<ds::PrivateToken> Update(const ds::PrivateToken& t, const std::vector<std::string>& fields) const;
  // In one batch: the token's shared tokens with their organisation links
  // and ownerships, the row and its ownership. ID 0 gives
  // ErrMissingPrimaryKey and sends nothing.
  helpers::Error Delete(const ds::PrivateToken& t) const;

 private:
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const;
};

}  // namespace tulmar::dbl
