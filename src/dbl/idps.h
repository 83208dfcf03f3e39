#pragma once
// idps: the repository of tables idps (one OpenID Connect provider per
// organisation, unique org_id) and idp_uid_roles (the provider's ordered
// list of directory UID to role). A provider is seen by an organisation
// through its ownership row (resource type "idp").
//
// Reads return the list ordered by position, empty (never null) without
// entries; the secure reads blank client_secret. Writes open no transaction:
// callers run them in theirs, so a failure rolls back the row, the
// ownership, the list and the role resets together. Errors are the
// database's, unchanged; single-row reads give ErrNoRows.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The row of the counted list read.
using idpsCount = counted<ds::IDP>;

// The select expressions of idps in field order; "client_secret" in `blank`
// reads it as '' (" AS client_secret" with `alias`).
std::vector<std::string> idpsCols(const std::vector<std::string>& blank, bool alias);

class idps : public base {
 public:
  // One page of `q` with its total; orgID > 0 only the providers that
  // organisation owns.
  helpers::Res<Page<ds::IDP>> GetByQuerySecure(int64_t orgID, Query q) const;
  // The provider by id; orgID 0 any, another only one it owns.
  helpers::Res<ds::IDP> GetByIDSecure(int64_t orgID, int64_t id) const;
  // The organisation's provider with its client secret, unscoped.
  helpers::Res<ds::IDP> GetByOrgIDInSecure(int64_t orgID) const;

  // In one batch: the row (its list goes by the cascade), its ownership,
  // and, for a provider of an organisation, role 0 for that organisation's
  // identity-provider accounts holding one of the list's roles. ID 0 gives
  // ErrMissingPrimaryKey and sends nothing.
  helpers::Error Delete(const ds::IDP& p) const;

  // ID 0 inserts, or overwrites the organisation's provider in place (same
  // id and created_at; an empty secret keeps the stored one), and adds the
  // ownership row of `orgID` made by `accountID` when there is none.
  // Another ID rewrites the row (the secret only when given) and moves its
  // ownership rows to the provider's organisation when that changed.
  // Either way the list is replaced and the roles brought in line, then the
  // provider re-read (secure). On failure: the provider as given, with the
  // id reached, and the error.
  helpers::Res<ds::IDP> Upsert(int64_t accountID, int64_t orgID, ds::IDP p) const;

 private:
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q,
                                          const std::vector<std::string>& blank) const;
  helpers::Error syncUIDToRoles(const ds::IDP& p) const;
};

}  // namespace tulmar::dbl
