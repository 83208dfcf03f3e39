#pragma once
// acme: the repository of the ACME accounts (table acme, resource type
// "acmeaccount"), each owned by an organisation through its ownership row.
// key_pair, the account's private key, is read only by GetByIDInsecure:
// every other read gives it as the empty text. EABHmac has no column and is
// never stored.
//
// An org id above 0 limits a read to the accounts whose ownership row names
// that organisation. Database errors come back unchanged (single-row reads
// give ErrNoRows); nothing is logged. Stateless; statements run on its
// handle, the pool or the caller's transaction.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/certificate.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The count row of a list read.
using acmeCount = counted<ds::ACMEAccount>;

class acme : public base {
 public:
  // One page of `q` and the number of matching accounts.
  helpers::Res<Page<ds::ACMEAccount>> GetByQuerySecure(int64_t orgID, Query q) const;
  // Every account of every organisation, in no defined order.
  helpers::Res<ds::List<ds::ACMEAccount>> GetAllSecure() const;
  helpers::Res<ds::ACMEAccount> GetByIDSecure(int64_t orgID, int64_t id) const;
  // With the key pair: for signing the account's requests.
  helpers::Res<ds::ACMEAccount> GetByIDInsecure(int64_t orgID, int64_t id) const;

  // Inside the caller's transaction. ID 0 inserts the account with its key
  // pair and its ownership row (the organisation's, made by the account
  // `accountID`); another ID writes every descriptive column, and the key
  // pair only when the record carries one (a missing row is no error).
  // Then the account is read back securely in every organisation. A
  // failure comes with the working copy (its new id once inserted).
  helpers::Res<ds::ACMEAccount> Upsert(int64_t accountID, int64_t orgID, const ds::ACMEAccount& a) const;
  // The row and its ownership row in one batch; certificates naming the
  // account stay. ID 0 gives ErrMissingPrimaryKey and sends nothing.
  helpers::Error Delete(const ds::ACMEAccount& a) const;

 private:
  // The columns of acme, each of `secret` read as the empty text, the
  // window count with `withCount`.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q,
                                          const std::vector<std::string>& secret) const;
  helpers::Res<ds::ACMEAccount> getByID(int64_t orgID, int64_t id, const std::vector<std::string>& secret) const;
};

}  // namespace tulmar::dbl
