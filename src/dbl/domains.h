#pragma once
// domains: the repository of table domains, one row per host name (or
// "*." wildcard) that QTX groups serve. A domain belongs to an organisation
// through its "domain" ownership row and has at most one TLS certificate
// (certificates_resources). FQDNs are unique by the saves' own check, not
// by a key of the table.
//
// Reads carry the certificate without sha, certificate text or key; an org
// id above 0 limits them to the domains that organisation owns. Database
// errors come back unchanged (single-row reads give ErrNoRows); nothing is
// logged.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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

// What a save of one FQDN has to look at: the other domains of that FQDN
// (in any organisation, without certificates) and the QTX groups serving it
// (ID, Name, Deployed and their domains of that FQDN).
struct DomainUsers {
  ds::List<ds::Domain> Domains;
  ds::List<ds::QTXGroup> QTXGroups;
};

class domains : public base {
 public:
  helpers::Res<Page<ds::Domain>> GetByQuery(int64_t orgID, Query q) const;
  helpers::Res<ds::List<ds::Domain>> GetAll(int64_t orgID) const;
  helpers::Res<ds::Domain> GetByID(int64_t orgID, int64_t id) const;
  helpers::Res<ds::Domain> GetByFQDN(int64_t orgID, std::string_view fqdn) const;
  // Every organisation's.
  helpers::Res<ds::List<ds::Domain>> GetByIDs(const std::vector<int64_t>& ids) const;
  // Id to FQDN; ids without a row are absent.
  helpers::Res<std::map<int64_t, std::string>> GetNamesByIds(const std::vector<int64_t>& ids) const;

  // The users of d.FQDN, leaving out the domain `domainID` itself when it
  // is above 0; both lists come beside the first error.
  helpers::Res<DomainUsers> Validate(int64_t domainID, const ds::Domain& d) const;
  // Completes the requested domains in place, in order: an entry without
  // an id takes the id of the domain of its FQDN, else of its wildcard
  // candidate (keeping its own FQDN); an entry with an id takes the FQDN of
  // that domain. Only the organisation's domains count (all for 0 or less).
  helpers::Res<ds::List<ds::Domain>> GetForInvalidation(ds::List<ds::Domain> requested, int64_t orgID) const;
  // The deployed QTX groups (ID and Name, by id) that hold d.
  helpers::Res<ds::List<ds::QTXGroup>> InUseByDeployedQG(const ds::Domain& d) const;

  // Holds, until the transaction ends, the lock on saves of this FQDN
  // (compared lower-cased), so that concurrent saves of one name check one
  // after the other. Needs a transaction-bound handle.
  helpers::Error LockFQDN(std::string_view fqdn) const;
  // ID 0: inserts the FQDN with the ownership row of `orgID` made by
  // `accountID`; otherwise updates the FQDN. Then links d.Certificate.ID
  // (below 1: unlinks) and re-reads the domain; d comes back beside the
  // first error.
  helpers::Res<ds::Domain> Upsert(const ds::Domain& d, int64_t accountID, int64_t orgID) const;
  // The domain with its group links, ownership, certificate link and
  // routing-rule exclusions in one batch, then its statistics. ID 0 gives
  // ErrMissingPrimaryKey and sends nothing.
  helpers::Error Delete(const ds::Domain& d) const;

  // The select of every read: the domain columns, the window count with
  // `withCount`, and the linked certificate (blanked as q's internal marks
  // say, the empty row without one); grouped by domains.id. The certificate
  // repository's extended read uses it too.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const;
};

}  // namespace tulmar::dbl
