// The domains API: v1.tulmar.domain.all, .read, .create and .update (one
// handler; create with POST) and .delete. An FQDN is stored lower-cased
// and once across all organisations; saves of one FQDN are serialised by a
// transaction lock so that the check sees the other's row.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "dbl/certificates_tls.h"
#include "dbl/domains.h"
#include "helpers/text.h"
#include "helpers/validate.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

// One getter shared by the read, save and delete handlers, so all three load the record the same
// way.
Getter<ds::Domain> domainGetter() { return GetterOf(&dbl::domains::GetByID); }

void AllDomains(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // The organisation is handed to the read beside the caller's query, which is moved on rather
  // than copied.
  ServeList<ds::Domain>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID,
                  dbl::Query q) { return db.Domains.GetByQuery(orgID, std::move(q)); },
       .logLine = "{} api req: all domains (query: {})"});
}

void ReadDomain(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::Domain>(h, reply, payload, {.getter = domainGetter(), .logLine = "{} api req: read domain"});
}

// The certificate checks of a save that links `certificateID` to `d`.
dbl::Outcome domainCertificateFits(dbl::DBL& tx, const ds::Session& session, int64_t certificateID, ds::Domain& d,
                                   const dbl::DomainUsers& users) {
  // The certificate is read with the session's organisation, not one named in the request. Read
  // errors, here and from IsDeployable, give 500; a certificate that merely does not fit gives
  // 400.
  auto cert = tx.CertificatesTLS.GetByID(session.OrgID, certificateID);
  if (!cert.ok()) return {500, d, cert.err()};
  auto deployable = cert->IsDeployable();
  if (!deployable.ok()) return {500, d, deployable.err()};
  if (!*deployable) return {400, d, Error::New("cannot assign ACME certificate that is not obtained yet")};
  // d is the caller's record, so this assignment is what links the certificate in the later
  // Upsert. It happens before the checks below; a refusal returns d with the new ID in it, and
  // writeDomain then stops short of the save.
  d.Certificate.ID = certificateID;
  // The location decides which check applies: the two database kinds must name the FQDN in their
  // SAN list, a disk certificate is tested against deployed groups instead, and any other location
  // passes without a further check.
  const ds::CertificateLocation type = cert->LocationType;
  if (type == ds::CertificateLocation::Database || type == ds::CertificateLocation::ACMEDB) {
    bool matched = false;
    // A null SAN list counts as empty, so nothing matches and the certificate is refused. One
    // matching entry is enough.
    for (const std::string& san : cert->SAN.value_or(std::vector<std::string>{}))
      if (helpers::ValidFQDNMatch(san, d.FQDN)) matched = true;
    if (!matched)
      return {400, d,
              helpers::Errorf("FQDN: {} does not exist in the SAN list of the connected certificate", d.FQDN)};
  } else if (type == ds::CertificateLocation::Disk) {
    for (const ds::QTXGroup& g : users.QTXGroups.value_or(std::vector<ds::QTXGroup>{})) {
      if (!g.Deployed) continue;
      for (const ds::Domain& e : g.Domains.value_or(std::vector<ds::Domain>{}))
        if (e.ID == d.ID)
          return {400, d,
                  helpers::Errorf("cannot update domain with certificate type: {} due to domain being connected to "
                                  "a deployed QTXGroup ({}){}",
                                  ds::String(type), g.ID, g.Name)};
    }
  }
  return {};
}

// Builds the row to save from the stored record and takes just the FQDN and the certificate ID
// from the body; other body fields do not reach the database. The checks run inside the
// transaction, and each refusal returns ahead of the Upsert.
dbl::Outcome writeDomain(dbl::DBL& tx, Parsed<ds::Domain, ds::Domain>& p, WriteResult& out) {
  const ds::Session& session = *p.session;
  ds::Domain stored = p.record;
  log::Debug("{} api req: create/update domain", p.req.TraceID);
  if (p.body.FQDN.empty()) return {400, stored, Error::New("fqdn cannot be empty")};
  // Lower-casing comes before the lock, the lookup and the comparison, so "A.example" and
  // "a.example" compete for one lock and count as one name.
  const std::string fqdn = helpers::AsciiLower(p.body.FQDN);
  // Must stay ahead of Validate: with the lock taken later, two concurrent saves could both find
  // the name free.
  if (Error err = tx.Domains.LockFQDN(fqdn)) return {500, stored, err};
  ds::Domain wanted = p.body;
  wanted.FQDN = fqdn;
  auto users = tx.Domains.Validate(stored.ID, wanted);
  if (!users.ok()) return {500, stored, users.err()};
  const bool others = users->Domains && !users->Domains->empty();
  // A record that keeps its own name is no duplicate. If record 7 holds "a.example" and the body
  // has ID 7 and "A.Example", the lowered name and the ID both equal the stored ones and the save
  // goes on. Renaming it to a name found in another row fails the first comparison and gives 400.
  // This has to run before stored.FQDN is overwritten below.
  if (others && !(stored.FQDN == fqdn && stored.ID == wanted.ID))
    return {400, stored, Error::New("fqdn already exists")};
  stored.FQDN = fqdn;
  for (const ds::QTXGroup& g : users->QTXGroups.value_or(std::vector<ds::QTXGroup>{})) {
    if (!g.Deployed) continue;
    for (const ds::Domain& e : g.Domains.value_or(std::vector<ds::Domain>{}))
      if (e.ID != stored.ID) return {400, stored, Error::New("duplicate fqdn already deployed in other QTXGroup")};
  }
  if (wanted.Certificate.ID != 0) {
    // stored is passed by reference and comes back with the certificate ID set; an empty error
    // means that it fits.
    if (dbl::Outcome c = domainCertificateFits(tx, session, wanted.Certificate.ID, stored, *users); c.err) return c;
  } else {
    // Certificate ID 0 in the body removes the link: the whole certificate is replaced by a
    // default one, not just its ID.
    stored.Certificate = ds::CertificateTLS();
  }
  auto saved = tx.Domains.Upsert(stored, session.Account.ID, session.OrgID);
  if (!saved.ok())
    return {500, stored,
            helpers::Errorf("db error while updating domain ({}){}, {}", stored.ID, stored.FQDN, saved.err())};
  // The callback runs after this function has returned, so it holds its own copies of the trace ID
  // and the name.
  tx.AfterCommit([trace = p.req.TraceID, fqdn] { log::Debug("{} created/updated domain: {}", trace, fqdn); });
  out.object = *saved;
  // From here on the saved row is used, not stored, so the audit text carries the ID that the
  // database returned. A create replies with the row, an update with an empty string.
  if (p.req.Method == "POST") {
    out.audit = fmt::format("create new domain ({}){}", saved->ID, saved->FQDN);
    out.data = *saved;
  } else {
    out.audit = fmt::format("update domain ({}){}", saved->ID, saved->FQDN);
    out.data = std::string();
  }
  return {};
}

void CreateUpdateDomain(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::Domain>(h, reply, payload,
                         {.getter = domainGetter(),
                          .work = writeDomain,
                          .afterReply =
                              [&h](Parsed<ds::Domain, ds::Domain>& p, const WriteResult&) {
                                // Updates request a deployment once the reply is out; a create
                                // requests none. The lambda refers to h, which must still exist at
                                // that point.
                                if (p.req.Method != "POST")
                                  h.DeploymentUpdate(p.req, ds::DeploymentTrigger::ChangeDomain);
                              }});
}

// Refuses a domain that deployed groups hold; once the delete commits the
// deployment engine is asked to run, ahead of the reply.
dbl::Outcome domainDeletable(const apiHandler& h, dbl::DBL& tx, const Parsed<ds::Domain, ds::Domain>& p) {
  auto groups = tx.Domains.InUseByDeployedQG(p.record);
  if (!groups.ok())
    return {500, p.record,
            helpers::Errorf("db error while checking if domain is in use in a deployed QTXGroup, {}", groups.err())};
  if (groups->value().empty()) {
    // Bound to the commit, so a delete that fails after this check starts no deployment. The
    // request is copied because the callback runs later; mutable lets that copy be passed on as
    // non-const.
    tx.AfterCommit([&h, req = p.req]() mutable { h.DeploymentUpdate(req, ds::DeploymentTrigger::DeleteDomain); });
    return {};
  }
  // Collects all the blocking groups, so the user sees the full list in one answer: groups 3 "web"
  // and 8 "db" become "(3)web, (8)db".
  std::vector<std::string> named;
  for (const ds::QTXGroup& g : groups->value()) named.push_back(fmt::format("({}){}", g.ID, g.Name));
  return {400, p.record,
          helpers::Errorf("domain in use by QTXGroup(s) {}, remove the domain from those QTXGroup(s) first",
                          fmt::format("{}", fmt::join(named, ", ")))};
}

void DeleteDomain(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // The check needs h for its deployment request, hence the capture; the removal itself works on
  // the transaction and the record alone.
  ServeDelete<ds::Domain>(
      h, reply, payload,
      {.getter = domainGetter(),
       .remove = [](dbl::DBL& tx, const ds::Domain& d) { return tx.Domains.Delete(d); },
       .check = [&h](dbl::DBL& tx, const Parsed<ds::Domain, ds::Domain>& p) { return domainDeletable(h, tx, p); },
       .failedText =
           [](const ds::Domain& d, const Error& err) {
             return fmt::format("db error while deleting domain ({}){}, {}", d.ID, d.FQDN, err.text());
           },
       .logLine = "{} api req: delete domain",
       .audit = [](const ds::Domain& d) { return fmt::format("delete domain ({}){}", d.ID, d.FQDN); },
       .replyData = std::string()});
}

}  // namespace
}  // namespace api

// The registered name is the string, so renaming a function here leaves the name under which it is
// served unchanged.
void RegisterDomains(Subsystem& s) {
  s.Handler("apiHandler.AllDomains", &api::AllDomains);
  s.Handler("apiHandler.ReadDomain", &api::ReadDomain);
  s.Handler("apiHandler.CreateUpdateDomain", &api::CreateUpdateDomain);
  s.Handler("apiHandler.DeleteDomain", &api::DeleteDomain);
}

}  // namespace tulmar::tulmar
