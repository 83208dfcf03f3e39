#pragma once
// certificatesTLS: the repository of the TLS certificates (resource type
// "certificatetls"). One row in certificates_tls per certificate, one row in
// the location table of its type (certificates_location_db, _disk or
// _db_acme), its ownership row and, while an ACME renewal replaces a
// certificate, the previous one in certificates_location_db_acme_old. It is
// the only writer of the location tables.
//
// Reads blank the material: PEM text and private key of the database
// locations read empty (separate key false) and sha reads empty, unless the
// query carries the internal marks of dbl/certificate_cols.h; disk paths
// are never blanked. An org id above 0 limits a read to the certificates
// whose ownership row names that organisation. Database errors come back
// unchanged (single-row reads give ErrNoRows); nothing is logged or
// retried. Stateless: any thread may call it; statements run on its
// handle, the pool or the caller's transaction.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/certificate.h"
#include "ds/certificate_extended.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "helpers/time.h"

namespace tulmar::dbl {

// The count row of a list read.
using certificatesTLSCount = counted<ds::CertificateTLS>;

// What the extended read matches certificates against: every agent and
// router, and the organisation's domains, each with only the id of its
// linked certificate (0 without one), in the order read.
struct certificateUsers {
  std::vector<ds::Agent> Agents;
  std::vector<ds::Router> Routers;
  std::vector<ds::Domain> Domains;
};

// Matches certificates against the users read once. Match gives a
// certificate without Extended one with the six lists empty and
// PossibleFQDNs absent, then appends each agent, router and domain to the
// linked list when its certificate id is the certificate's, else to the
// possible one (a component linked to another certificate is a possible one
// of this), in the order read. `users` must outlive the matcher.
class certificateMatcher {
 public:
  explicit certificateMatcher(const certificateUsers& users);
  void Match(ds::CertificateTLS& c) const;

 private:
  using counts = std::unordered_map<int64_t, size_t>;  // certificate id -> linked records
  const certificateUsers& users_;
  counts agents_, routers_, domains_;
};

class certificatesTLS : public base {
 public:
  // Every certificate of every organisation, in no defined order.
  helpers::Res<ds::List<ds::CertificateTLS>> GetAll() const;
  // One page of `q` and the number of matching certificates; the material
  // as q's internal marks say.
  helpers::Res<Page<ds::CertificateTLS>> GetByQuery(int64_t orgID, Query q) const;
  // GetByQuery with Extended filled (see below). The list read's error
  // comes first; an error of the extended read comes with the page.
  helpers::Res<Page<ds::CertificateTLS>> GetByQueryExtended(int64_t orgID, Query q) const;
  helpers::Res<ds::CertificateTLS> GetByID(int64_t orgID, int64_t id) const;
  // With the material and sha: for the ACME retry and for configurations
  // that hand the key out.
  helpers::Res<ds::CertificateTLS> GetByIDInsecure(int64_t orgID, int64_t id) const;
  // GetByID with Extended filled; an error of the extended read comes with
  // the certificate.
  helpers::Res<ds::CertificateTLS> GetByIDExtended(int64_t orgID, int64_t id) const;

  // Whether an agent, router or domain links the certificate.
  helpers::Res<bool> InUse(const ds::CertificateTLS& c) const;
  // Whether an ACME certificate names the account.
  helpers::Res<bool> InUseByAcmeAccount(int64_t acmeID) const;

  // Inside the caller's transaction. The working copy gets sha = HashCode.
  // ID 0 inserts the certificate, its location row and its ownership row
  // (the organisation's, made by the account). Another ID updates by
  // location type: a database or ACME certificate whose details carry a
  // certificate text rewrites its location row and every column, one
  // without keeps its location row and the columns taken from the material;
  // a disk certificate rewrites its location row when it has details and
  // always clears those columns. An ACME row in state Obtaining with a
  // certificate is first kept in certificates_location_db_acme_old. Then
  // the certificate is read back by GetByID in `orgID`. A failure comes
  // with the working copy (its new id once inserted): "nothing to update,
  // is the right location type configured?" for an update of an unknown
  // location type (nothing written), "unknown location type" for an insert
  // of one (after the certificates_tls row: roll the transaction back).
  helpers::Res<ds::CertificateTLS> Upsert(int64_t accountID, int64_t orgID, const ds::CertificateTLS& c) const;
  // The row, its ownership row and its three location rows in one batch;
  // links and the kept copy stay. ID 0 gives ErrMissingPrimaryKey and
  // sends nothing.
  helpers::Error Delete(const ds::CertificateTLS& c) const;

  // The ACME columns of certificate `id`, one statement each; no row is no
  // error. `err` empty stores an empty text; no renewal start stores NULL.
  helpers::Error SetAcmeState(int64_t id, ds::AcmeState state, const helpers::Error& err, int64_t retryCount,
                              std::optional<helpers::Time> renewStart) const;
  helpers::Error SetAcmeChallenges(int64_t id, bool http, bool dns) const;
  // The details' renewal check and renewal start.
  helpers::Error SetAcmeRenewalInfo(int64_t id, const ds::DatabaseACMEDetails& details) const;

  // The ACME certificates in state Obtained or Failed whose renewal check
  // (ForAcmeRenewalInfo) or renewal start (ForAcmeRenewal) is before `now`,
  // with material and sha, in no defined order; a NULL time never
  // qualifies. Nothing due: an empty list.
  helpers::Res<ds::List<ds::CertificateTLS>> ForAcmeRenewalInfo(helpers::Time now) const;
  helpers::Res<ds::List<ds::CertificateTLS>> ForAcmeRenewal(helpers::Time now) const;

  // FQDN to the upstream-validation names of every ACME row that lists the
  // FQDN and whose certificate has upstream validations; the names of
  // several certificates are appended in turn, repeats kept. Location type
  // and state are not looked at.
  helpers::Res<std::map<std::string, std::vector<std::string>>> ExternalSolutionFQDNs() const;

  // Drops the kept copies that expired before `now`, then sets every ACME
  // certificate whose not_after is before `now` to Expired, valid false.
  helpers::Error ExpireAcmeCertificates(helpers::Time now) const;

 private:
  // The select of every read: the certificate columns (certificateCols),
  // the window count with `withCount`, and location_details; grouped by
  // certificates_tls.id.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const;
  // Fills Extended of each certificate from one batch of three reads (see
  // certificateUsers); on its failure the certificates keep their Extended
  // and the error comes back.
  helpers::Error extended(int64_t orgID, std::vector<ds::CertificateTLS>& certs) const;
  helpers::Res<ds::List<ds::CertificateTLS>> acmeDue(std::string_view condition, const Args& args) const;
  // The location row of c's type (and, for ACME, the kept copy).
  helpers::Error upsertLocationRows(const ds::CertificateTLS& c) const;
};

}  // namespace tulmar::dbl
