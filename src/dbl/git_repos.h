#pragma once
// gitRepos: the repository of table git_repos, the remote repositories QTX
// groups take their files from. Each row has one ownership row (resource
// type "gitrepo") written by the insert.
//
// The access token is a secret: the secure reads give it as the empty text
// ("'' AS token"), the insecure ones keep it for the callers that hand it to
// git. A read with orgID > 0 sees only the repositories that organisation
// owns. Writes open no transaction: callers run them in theirs. Errors are
// the database's, unchanged; single-row reads give ErrNoRows.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class gitRepos : public base {
 public:
  // One page of `q` with its total.
  helpers::Res<Page<ds::GitRepo>> GetByQuerySecure(int64_t orgID, Query q) const;
  // Every row of `q`, tokens included, no count.
  helpers::Res<ds::List<ds::GitRepo>> GetByQueryInsecure(int64_t orgID, Query q) const;
  helpers::Res<ds::GitRepo> GetByIDSecure(int64_t orgID, int64_t id) const;
  helpers::Res<ds::GitRepo> GetByIDInsecure(int64_t orgID, int64_t id) const;
  helpers::Res<ds::List<ds::GitRepo>> GetAllSecure(int64_t orgID) const;

  // ID 0 inserts the row and the ownership row of `orgID` made by
  // `accountID`; another ID updates name, url and username, and the token
  // only when r's is not empty. The row is then read back unscoped, with
  // its token when r carried one. An unknown ID updates nothing and the
  // read-back gives ErrNoRows.
  helpers::Res<ds::GitRepo> Upsert(const ds::GitRepo& r, int64_t accountID, int64_t orgID) const;
  // The row alone: its ownership row stays for the clean-up of orphaned
  // ownerships, the clone on disk stays too. ID 0 gives
  // ErrMissingPrimaryKey and sends nothing.
  helpers::Error Delete(const ds::GitRepo& r) const;

 private:
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, bool secure, Query q) const;
};

}  // namespace tulmar::dbl
