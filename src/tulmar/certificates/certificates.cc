// The certificate API: v1.tulmar.certificate.all and .read (with the
// extended view of what uses a certificate and what could), .create and
// .update (one handler), .delete, .ciphersuites, and the ACME actions
// .acmeretry and .acmerevoke.
//
// A certificate's permission object id is 0 (its ID is 64-bit), so the
// permission walk cannot tell organisations apart: every read of a
// certificate here goes through the session's organisation, which is what
// keeps other organisations' certificates out. Disk certificates name files
// the server reads as its own user and ships to UI servers, so only a
// system administrator acting as itself may create or change one. Key
// material never leaves in a reply, log line or audit entry: the reads
// blank it, and only the ACME actions read it.

#include <fmt/format.h>

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "acme/acme_account.h"
#include "acme/acme_client.h"
#include "args/args.h"
#include "dbl/acme.h"
#include "dbl/certificates_tls.h"
#include "dbl/qtx_groups.h"
#include "dbl/routers.h"
#include "dbl/rows.h"
#include "ds/certificate.h"
#include "ds/certificate_extended.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/patterns.h"
#include "helpers/quote.h"
#include "helpers/validate.h"
#include "log/catch_all.h"
#include "log/log.h"
#include "tulmar/components/access_levels.h"
#include "tulmar/certificates/acme_certificate.h"
#include "tulmar/certificates/acme_transport.h"
#include "tulmar/certificates/acme_accounts.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/config/uiserver_config.h"

namespace tulmar::tulmar {
namespace api {
namespace {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;
using ds::CertificateLocation;
using ds::CertificateTLS;
using CertParsed = Parsed<CertificateTLS, CertificateTLS>;

// Loads the record for delete, create/update and retry. The retry also needs the key material, but
// it fetches that in a second read once its checks have passed, so the object it hands to the
// reply is still the one this getter loaded.
Getter<CertificateTLS> certGetter() { return GetterOf(&dbl::certificatesTLS::GetByID); }
// Used by the revoke alone, whose record feeds both acmeBaseData and the Upsert that stores the
// revoked state.
Getter<CertificateTLS> certGetterInsecure() { return GetterOf(&dbl::certificatesTLS::GetByIDInsecure); }

// ---- List and read ----

// A boolean query value as the list parameters spell it.
Res<bool> parseBoolText(const std::string& text) {
  // The match is by exact spelling, with no trimming or case folding: "True" passes while "tRUE"
  // and an empty value are errors, which both callers turn into a 400.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return Errorf("parsing {}: invalid syntax", helpers::quote(text));
}

// The optional "extended" parameter, taken out of the request so that it
// never becomes a column filter.
Res<bool> parseExtended(ds::Request& req) {
  // An absent query and an absent key both mean false, not an error.
  if (!req.Query) return false;
  const auto it = req.Query->find("extended");
  if (it == req.Query->end()) return false;
  auto value = parseBoolText(it->second);
  // The value is parsed before the erase because erasing invalidates the iterator. The key is
  // removed even when its value did not parse.
  req.Query->erase(it);
  return value;
}

// The ACME columns a list may filter on: each adds its condition on the
// ACME location table, joined once.
dbl::QueryParams certificateFilter(dbl::QueryParams& params, dbl::Query& q) {
  // Maps the public parameter names to columns. Only these fixed column names are formatted into
  // the SQL text; the caller's value is bound through a placeholder.
  static constexpr std::pair<std::string_view, std::string_view> kACMEFilters[] = {
      {"location_details.state", "certificates_location_db_acme.state"},
      {"location_details.acmeId", "certificates_location_db_acme.acme_id"},
      {"location_details.valid", "certificates_location_db_acme.valid"},
  };
  bool joined = false;
  for (const auto& [key, column] : kACMEFilters) {
    const auto it = params.find(std::string(key));
    if (it == params.end()) continue;
    // The location type condition goes with each filter because the joined columns only mean
    // something for ACME certificates. Its placeholder comes first in the text, so the location
    // type has to be the first bound value and the filter value the second.
    q.Where(fmt::format("certificates_tls.location_type = ? AND {} = ?", column),
            static_cast<int64_t>(CertificateLocation::ACMEDB), it->second);
    // A handled key leaves the parameters, so what this function returns holds only the filters
    // that are still to be applied.
    params.erase(it);
    // Joining the same table twice under one name is an SQL error, so the flag limits it to once.
    // A request with both state and valid gets two conditions and one join; a request with neither
    // gets no join at all.
    if (!joined) {
      q.Join(
          "LEFT JOIN certificates_location_db_acme ON certificates_location_db_acme.certificate_id = "
          "certificates_tls.id");
      joined = true;
    }
  }
  return params;
}

// maxRetries of an ACME certificate: the renewal limit once it was issued,
// the creation limit before. Details that do not read stay as read.
void applyMaxRetries(CertificateTLS& c) {
  // Other location types have no ACME details to read, and an ACME certificate without details has
  // nothing to fill in.
  if (c.LocationType != CertificateLocation::ACMEDB || !c.HasDetails()) return;
  auto details = c.GetDatabaseACMEDetails();
  if (!details.ok()) {
    log::Error("could not read location details: {}", details.err());
    return;
  }
  // The limit comes from the server's arguments at read time, so a changed argument shows on the
  // next read without touching stored rows. NotAfter is what tells an issued certificate from one
  // still being created.
  details->MaxRetries = c.NotAfter ? args::GetTulmarCertRenewRetries() : args::GetTulmarCertCreateRetries();
  // The details were edited in a separate value, so they have to be set back for the certificate
  // to show the new limit.
  c.LocationDetails.Set(*details);
}

// The possible domains narrowed to those a SAN matches (once per matching
// SAN), and the plain host names among the SANs that no linked or possible
// domain names.
void applyPossible(CertificateTLS& c) {
  // The caller must have checked that Extended is present, as applyExtendedContext does; it is
  // dereferenced here without a test.
  ds::ExtendedInformation& e = *c.Extended;
  // Collects the FQDNs that some domain already covers: the linked ones first, then each possible
  // domain a SAN matches. It must be complete before the last loop, which leaves these names out
  // of PossibleFQDNs.
  std::unordered_set<std::string> named;
  for (const ds::Domain& d : e.LinkedDomains.value_or(std::vector<ds::Domain>{})) named.insert(d.FQDN);
  std::vector<ds::Domain> possible;
  const std::vector<std::string> sans = c.SAN.value_or(std::vector<std::string>{});
  for (const std::string& san : sans)
    for (const ds::Domain& d : e.PossibleDomains.value_or(std::vector<ds::Domain>{}))
      if (helpers::ValidFQDNMatch(san, d.FQDN)) {
        possible.push_back(d);
        named.insert(d.FQDN);
      }
  // Replaced even when nothing matched, so the unfiltered candidates never reach the reply; the
  // list is then present but empty.
  e.PossibleDomains = std::move(possible);
  for (const std::string& san : sans) {
    if (!re2::RE2::FullMatch(san, helpers::FQDNRegexp()) || named.contains(san)) continue;
    // The list is created on the first name found, so it stays unset when there is nothing to add.
    if (!e.PossibleFQDNs) e.PossibleFQDNs.emplace();
    e.PossibleFQDNs->push_back(san);
  }
}

// An unset list stays unset. ApplyAccessLevels works on the items in place, using the tokens the
// caller read once for all certificates.
template <class T>
void levelsOf(ds::List<T>& items, const std::unordered_set<int64_t>& privateTokens) {
  if (items) ApplyAccessLevels(*items, privateTokens);
}

// The extended view of the certificates for the session: one read of the
// private tokens' ownership rows for all of them.
dbl::Outcome applyExtendedContext(dbl::DBL& db, const ds::Session& s, std::vector<CertificateTLS>& certs) {
  // Read before the loop so that a page of certificates costs one query instead of one per
  // certificate or per list. If it fails the whole reply becomes a 500, since the access levels
  // could not be worked out.
  auto tokens = PrivateTokensFor(db, s);
  if (!tokens.ok()) return {500, nullptr, tokens.err()};
  for (CertificateTLS& c : certs) {
    if (!c.Extended) continue;
    // Runs before the access levels are set, but touches only the domain and FQDN lists, while the
    // levels below concern only agents and routers.
    applyPossible(c);
    ds::ExtendedInformation& e = *c.Extended;
    levelsOf(e.LinkedAgents, *tokens);
    levelsOf(e.PossibleAgents, *tokens);
    levelsOf(e.LinkedRouters, *tokens);
    levelsOf(e.PossibleRouters, *tokens);
  }
  return {};
}

void AllCertificatesTLS(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // Shared by the three callbacks below through a reference: check sets it from the request, read
  // picks the query by it and present decides by it whether to add the extended context. This
  // relies on check running before the other two, and on ServeList being done with the callbacks
  // when it returns.
  bool extended = false;
  ServeList<CertificateTLS>(
      h, reply, payload,
      {.read = [&extended](dbl::DBL& db, int64_t orgID, dbl::Query q) -> Res<dbl::Page<CertificateTLS>> {
         if (!extended) {
           auto page = db.CertificatesTLS.GetByQuery(orgID, std::move(q));
           if (!page.ok()) log::Error("error while retrieving cert info: {}", page.err());
           return page;
         }
         auto page = db.CertificatesTLS.GetByQueryExtended(orgID, std::move(q));
         if (!page.ok()) log::Error("error while retrieving extended cert info: {}", page.err());
         return page;
       },
       .customFilter = &certificateFilter,
       .check = [&extended](ParsedCall& p) -> dbl::Outcome {
         // Done in check so that the parameter is gone from the request before the remaining ones
         // are used as column filters; a bad value ends the call with a 400.
         auto e = parseExtended(p.req);
         if (!e.ok()) return {400, nullptr, Errorf("query failed: {}", e.err())};
         extended = *e;
         return {};
       },
       .present = [&extended](dbl::DBL& db, ParsedCall& p, std::vector<CertificateTLS>& items) -> dbl::Outcome {
         // The retry limits are filled in for plain and extended lists alike; only the access
         // context depends on the flag.
         for (CertificateTLS& c : items) applyMaxRetries(c);
         if (!extended) return {};
         return applyExtendedContext(db, *p.session, items);
       },
       .logLine = "{} api req: all CertificateTLS (query: {})"});
}

void ReadCertificateTLS(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<CertificateTLS>(
      h, reply, payload,
      {.logLine = "",
       .answer = [](dbl::DBL& db, CertParsed& p, ReadResult& out) -> dbl::Outcome {
         // The parameter is handled inside answer because it decides which of the two queries
         // loads the certificate. Both are given the session's organisation.
         auto extended = parseExtended(p.req);
         if (!extended.ok()) return {400, nullptr, Errorf("query failed: {}", extended.err())};
         const int64_t org = p.session->OrgID;
         auto cert = *extended ? db.CertificatesTLS.GetByIDExtended(org, p.req.ID)
                               : db.CertificatesTLS.GetByID(org, p.req.ID);
         if (!cert.ok()) {
           // getterFailed records the status and error text for a failed load in the parsed call,
           // and the next line passes them on, so that a missing certificate is answered as it is
           // for handlers that use a getter.
           detail::getterFailed(p, cert.err());
           return {p.status, nullptr, p.err};
         }
         // The extended context works on a vector, so the single certificate is wrapped in one and
         // the read shares the list's code. It is moved out again for the reply.
         std::vector<CertificateTLS> one{std::move(cert.value())};
         applyMaxRetries(one.front());
         if (*extended) {
           if (dbl::Outcome o = applyExtendedContext(db, *p.session, one); o.err) return o;
         }
         log::Debug("{} api req: read CertificateTLS", p.req.TraceID);
         out.data = std::move(one.front());
         return {};
       }});
}

// ---- Delete, cipher suites ----

void DeleteCertificateTLS(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<CertificateTLS>(
      h, reply, payload,
      {.getter = certGetter(),
       .remove = [](dbl::DBL& tx, const CertificateTLS& c) { return tx.CertificatesTLS.Delete(c); },
       .check = [](dbl::DBL& tx, const CertParsed& p) -> dbl::Outcome {
         // Checked through the same handle that does the removal. A failure to find out is a 500
         // and stops the delete; a certificate known to be in use is a 400 that names it.
         auto used = tx.CertificatesTLS.InUse(p.record);
         if (!used.ok()) return {500, p.record, used.err()};
         if (*used)
           return {400, p.record,
                   Errorf("cannot delete certificate, certificate {}({}) in use", p.record.Name, p.record.ID)};
         return {};
       },
       .failedText =
           [](const CertificateTLS& c, const Error& err) {
             return fmt::format("db error while deleting certificate {}({}), {}", c.Name, c.ID, err.text());
           },
       .logLine = "{} api req: delete CertificateTLS",
       .audit = [](const CertificateTLS& c) { return fmt::format("delete CertificateTLS {}({})", c.Name, c.ID); },
       .afterReply =
           [&h](CertParsed& p) {
             // Routing is marked and the UI servers are told only after the reply. The ID comes
             // from the record loaded at the start, which is still at hand although its row has
             // been deleted.
             h.MarkRoutingDirty();
             if (h.Server() != nullptr) broadcastUIServerCertificate(*h.Server(), p.record.ID);
           }});
}

void CipherSuites(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<CertificateTLS>(h, reply, payload,
                            {.logLine = "",
                             .answer = [](dbl::DBL&, CertParsed&, ReadResult& out) -> dbl::Outcome {
                               // No database or certificate is involved; ServeRead only supplies
                               // the call handling. checkTLSSettings takes its suites from the
                               // same function, so what is listed here is what a create or update
                               // accepts for each version.
                               ds::CipherSuitesVersions v = ds::GetCipherSuitesVersions();
                               out.data = ds::CipherSuitesByVersion{.TLS11 = std::move(v.TLS11),
                                                                    .TLS12 = std::move(v.TLS12),
                                                                    .TLS13 = std::move(v.TLS13)};
                               return {};
                             }});
}

// ---- ACME attempts ----

// Starts an attempt on `cert` (with its material) on a thread of its own,
// over the server's main handle; the caller does not wait for it.
void startAcmeAttempt(const apiHandler& h, CertificateTLS cert) {
  Tulmar* server = h.Server();
  // Without a server or its database handle the attempt is only logged as not made. Callers get no
  // result back, so the log is the one place where this shows.
  if (server == nullptr || server->dbl == nullptr) {
    log::Error("ACME certificate {} not attempted: no server object", cert.ID);
    return;
  }
  // Kept aside because the certificate is moved into the task, while the handler for a failed
  // thread start still needs the ID for its log line.
  const int64_t id = cert.ID;
  // Counted before the thread exists, so the counter never misses an attempt that is about to
  // start. Each path takes it down once: the task when its work ends, or the catch block when the
  // thread could not be created.
  server->acmeAttempts.fetch_add(1);
  std::function<void()> task = [server, db = server->dbl, cert = std::move(cert)]() mutable {
    const int64_t certID = cert.ID;
    // The work is wrapped because an exception leaving a thread's function would end the process,
    // and because the decrement that follows has to be reached after a failure too. The ID is
    // copied first since the certificate is moved into the call.
    log::CatchAll([&] { (void)handleAcmeCertificate(*server, *db, std::move(cert)); },
                  [certID] { return fmt::format("ACME attempt for certificate {} failed", certID); });
    server->acmeAttempts.fetch_sub(1);
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    // std::thread throws system_error when no thread can be started. The task has then not run, so
    // its own decrement will not happen and is made up for here.
    server->acmeAttempts.fetch_sub(1);
    log::Error("could not start ACME attempt for certificate {}: {}", id, e.what());
  }
}

// A failure of the retry or revoke, logged before its reply.
dbl::Outcome acmeRefused(const ParsedCall& p, const CertificateTLS& c, int status, Error err) {
  // The trace ID goes into the log line only; the caller receives the error without it. The error
  // is moved afterwards, so the logging has to come first.
  log::Error("{} {}", p.req.TraceID, err);
  return {status, c, std::move(err)};
}

void CertificateAcmeRetry(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // Carries the certificate with its key material from work to afterReply, apart from the reply
  // object. It stays empty when work refuses the call, and then no attempt is started.
  std::optional<CertificateTLS> withMaterial;
  ServeWrite<CertificateTLS>(
      h, reply, payload,
      {.getter = certGetter(),
       .work = [&withMaterial](dbl::DBL& tx, CertParsed& p, WriteResult& out) -> dbl::Outcome {
         const CertificateTLS& c = p.record;
         log::Debug("{} api req: retry ACME certificate", p.req.TraceID);
         if (c.LocationType != CertificateLocation::ACMEDB)
           return acmeRefused(p, c, 400, Error::New("must be location type ACME"));
         auto details = c.GetDatabaseACMEDetails();
         if (!details.ok()) return acmeRefused(p, c, 400, Errorf("count not fetch ACME details: {}", details.err()));
         // Limited to the two states in which an attempt has ended without a usable certificate.
         // For example, a certificate in PrepareCheck, the state a create sets, is refused, as its
         // first attempt may still be under way.
         if (details->State != ds::AcmeState::Failed && details->State != ds::AcmeState::Expired)
           return {400, c,
                   Errorf("ACME certificate cannot be retried, current state '{}' is not 'Failed' or 'Expired'",
                          ds::String(details->State))};
         // The material is read last, once the type and state have been accepted, and with the
         // session's organisation.
         auto full = tx.CertificatesTLS.GetByIDInsecure(p.session->OrgID, c.ID);
         if (!full.ok()) return acmeRefused(p, c, 500, Errorf("could not get cert by ID: {}", full.err()));
         withMaterial = std::move(full.value());
         // The reply object and the audit text use the record from the plain getter, not the one
         // with material.
         out.object = c;
         out.data = std::string();
         out.audit = fmt::format("retrying ACME certificate {}({})", c.Name, c.ID);
         return {};
       },
       .afterReply =
           [&h, &withMaterial](CertParsed&, const WriteResult&) {
             if (withMaterial) startAcmeAttempt(h, std::move(*withMaterial));
           }});
}

void CertificateAcmeRevoke(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  using RevokeParsed = Parsed<ds::ACMERevoke, CertificateTLS>;
  ServeWrite<ds::ACMERevoke, CertificateTLS>(
      h, reply, payload,
      {.getter = certGetterInsecure(),
       .work = [&h](dbl::DBL& tx, RevokeParsed& p, WriteResult& out) -> dbl::Outcome {
         const CertificateTLS& c = p.record;
         log::Debug("{} api req: revoke ACME certificate", p.req.TraceID);
         if (c.LocationType != CertificateLocation::ACMEDB)
           return acmeRefused(p, c, 400, Error::New("must be location type ACME"));
         // Gathers the account, the proxy agent and the certificate details that the CA call
         // needs; each later step uses this one result.
         auto base = acmeBaseData(tx, c);
         if (!base.ok()) return acmeRefused(p, c, 500, Errorf("could not get ACME base data: {}", base.err()));
         const ds::ACMEAccount& a = base->Account;
         // The account already exists at the CA, so the user is rebuilt from its stored key pair
         // and KID instead of being registered again.
         auto user = acme::BuildExistingAcmeUser(a.Contact, a.Contact, a.KeyPair, a.KID, a.CAStatus);
         if (!user.ok()) return acmeRefused(p, c, 500, Errorf("could not build ACME user: {}", user.err()));
         // The request to the CA's directory goes out over the message bus, through the account's
         // proxy agent.
         auto client = acmeNatsClient(acmeBorrowedBus(h.NC()), a.DirUrl, base->ProxyAgent, "revoking cert ID {}", c.ID);
         if (!client.ok()) return acmeRefused(p, c, 500, Errorf("could not get NATS client: {}", client.err()));
         // Error converts to true when it holds a failure. The CA is asked before anything is
         // stored, so the row is marked Revoked only after the CA has accepted; if it refuses, the
         // stored state and validity stay as they were.
         if (Error err = (*client)->RevokeCertificate(*user, static_cast<int>(p.body.Reason), base->Details))
           return acmeRefused(p, c, 500, Errorf("could not revoke ACME cert: {}", err));
         // A revoked certificate is no longer handed out.
         ds::DatabaseACMEDetails details = base->Details;
         details.State = ds::AcmeState::Revoked;
         details.Valid = false;
         // The change goes into a copy because c refers to the loaded record, which the refusal
         // below still reports.
         CertificateTLS revoked = c;
         revoked.LocationDetails.Set(details);
         auto saved = tx.CertificatesTLS.Upsert(p.session->Account.ID, p.session->OrgID, revoked);
         if (!saved.ok()) return acmeRefused(p, c, 500, Errorf("could not update ACME cert in DB: {}", saved.err()));
         out.data = std::string();
         return {};
       },
       .beforeReply =
           [&h](RevokeParsed& p, const WriteResult&) {
             // UI servers are told before the caller gets the reply, so the news of the revocation
             // is on its way when the call returns.
             if (h.Server() != nullptr) broadcastUIServerCertificate(*h.Server(), p.record.ID);
           }});
}

// ---- Create and update ----

constexpr std::string_view kTLSVersions[] = {"TLSv1.1", "TLSv1.2", "TLSv1.3"};

// The version and cipher-suite rules; on success the versions are
// normalised and the suites free of repeats.
Error checkTLSSettings(CertificateTLS& c) {
  // An empty version passes here, since the two checks that follow deal with one or both being
  // unset.
  for (const std::string* v : {&c.MinVersion, &c.MaxVersion})
    if (!v->empty() && !ds::SupportedTLSVersion(*v)) return Errorf("TLS Version: {} is not supported", *v);
  if (c.MinVersion.empty() != c.MaxVersion.empty())
    return Errorf(
        "If TLS either minimum/maximum version is configured, both minimum/maximum TLS versions needs to be set. "
        "Default is: {}",
        "TLSv1.3");
  // Only the minimum needs testing: the check above has made sure that both are set or both are
  // empty. The defaults are written into the body and therefore stored.
  if (c.MinVersion.empty()) {
    c.MinVersion = "TLSv1.2";
    c.MaxVersion = "TLSv1.3";
  }
  // Compared as the body spells them, before they are normalised.
  const ds::CipherSuitesVersions suites = ds::GetCipherSuitesVersions();
  // Runs parallel to kTLSVersions, index by index. A new version has to be added to both at the
  // same position.
  const std::vector<std::string>* byVersion[] = {&suites.TLS11, &suites.TLS12, &suites.TLS13};
  std::unordered_set<std::string> allowed;
  // Plain string comparison orders these names because they differ only in the last digit. A range
  // of TLSv1.2 to TLSv1.3 takes in indexes 1 and 2, so suites of either version are allowed and
  // those found only under TLSv1.1 are not.
  for (size_t i = 0; i < std::size(kTLSVersions); ++i)
    if (kTLSVersions[i] >= c.MinVersion && kTLSVersions[i] <= c.MaxVersion)
      allowed.insert(byVersion[i]->begin(), byVersion[i]->end());
  for (const std::string& s : c.CipherSuites.value_or(std::vector<std::string>{}))
    if (!allowed.contains(s))
      return Errorf("cipher suite: {} does not comply with valid ciphers for enabled TLS versions", s);
  // Every letter becomes upper case except the v, so "tlsV1.2" would turn into "TLSv1.2". The
  // order check below compares these normalised forms.
  for (std::string* v : {&c.MinVersion, &c.MaxVersion})
    for (char& ch : *v) ch = ch == 'V' || ch == 'v' ? 'v' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (c.MinVersion > c.MaxVersion)
    return Errorf("TLS minimum version: {} cannot be greater than TLS maximum version: {}", c.MinVersion,
                  c.MaxVersion);
  // An unset list stays unset, which keeps "not configured" apart from an empty list. The first
  // occurrence of each suite stays in its place, so {A, B, A} becomes {A, B}. The set stores its
  // own copy before the string is moved.
  if (c.CipherSuites) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (std::string& s : *c.CipherSuites)
      if (seen.insert(s).second) kept.push_back(std::move(s));
    c.CipherSuites = std::move(kept);
  }
  return {};
}

// Only a leading "*." counts: "*.example.org" is a wildcard, while "a.*.example.org" is not. An
// unset list has none.
bool anyWildcard(const ds::List<std::string>& fqdns) {
  const auto& names = fqdns.value_or(std::vector<std::string>{});
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("*."); });
}

// What one create or update works on.
struct certWrite {
  const apiHandler& h;
  dbl::DBL& tx;
  CertParsed& p;
  CertificateTLS& body;
  // True for POST. It separates the create rules from the update rules in the one shared handler.
  bool create;

  dbl::Outcome refuse(int status, Error err) const { return {status, body, std::move(err)}; }

  // A disk certificate's paths may not change while a deployed group uses
  // it through one of its domains.
  dbl::Outcome checkDiskConnections() const {
    auto groups = tx.QTXGroups.GetByStates(0, true);
    if (!groups.ok()) return refuse(500, Errorf("could not validate certificate connections: {}", groups.err()));
    // A body without details changes no paths, so there is nothing to compare.
    if (!body.HasDetails()) return {};
    for (const ds::QTXGroup& g : groups->value_or(std::vector<ds::QTXGroup>{}))
      for (const ds::Domain& d : g.Domains.value_or(std::vector<ds::Domain>{})) {
        // The details are decoded only once a group turns out to use this certificate, so
        // unreadable details of an unconnected certificate are no error at this point. When the
        // paths are equal the update may go on, which leaves name and TLS settings changeable
        // while connected.
        if (d.Certificate.ID != p.record.ID) continue;
        auto next = body.GetDiskDetails();
        if (!next.ok()) return refuse(400, Errorf("could not retrieve disk details: {}", next.err()));
        auto stored = p.record.GetDiskDetails();
        if (!stored.ok()) return refuse(400, Errorf("could not retrieve disk details for existing: {}", stored.err()));
        if (*next != *stored)
          return refuse(400, Errorf("certificate of type: {} is not allowed to change paths(locationDetails) due to "
                                    "being connected to an active QTXGroup: {}({}) via Domain {}({})",
                                    ds::String(body.LocationType), g.Name, g.ID, d.FQDN, d.ID));
      }
    return {};
  }

  dbl::Outcome checkACME() const {
    if (!body.HasDetails()) return refuse(400, Error::New("needs to have certificate details specified"));
    auto details = body.GetDatabaseACMEDetails();
    if (!details.ok()) return refuse(400, details.err());
    if (!details->HTTP && !details->DNS)
      return refuse(400, Error::New("needs to have minimum of one challenge enabled (HTTP || DNS)"));
    const Error wildcardHTTP =
        Error::New("cannot create wildcard certificate with HTTP challenge, must be DNS certificate");
    // Tests the names in the request. An update repeats the test on the stored names further down,
    // because those are the ones it keeps.
    if (details->HTTP && anyWildcard(details->FQDNs)) return refuse(400, wildcardHTTP);
    const int64_t org = p.session->OrgID;
    if (details->DNS) {
      auto routers = tx.Routers.GetByQuery(org, dbl::NewQuery());
      if (!routers.ok()) return refuse(500, Errorf("failed to retrieve routers for validation: {}", routers.err()));
      const auto& all = routers->Items.value_or(std::vector<ds::Router>{});
      // One router with DNS routing is enough. none_of is true for an empty list, so an
      // organisation without routers is refused as well.
      if (std::none_of(all.begin(), all.end(), [](const ds::Router& r) { return r.Config.DNSRouting; }))
        return refuse(400, Error::New("DNS challenge is only support when having DNS enabled on traffic routers"));
    }
    if (create) {
      if (!details->FQDNs || details->FQDNs->empty())
        return refuse(400, Error::New("you must specify at least one fqdn"));
      const Error noAccount = Error::New("you must specify a valid ACME account ID");
      if (details->AcmeID == 0) return refuse(400, noAccount);
      auto account = tx.Acme.GetByIDInsecure(org, details->AcmeID);
      if (!account.ok()) {
        // A missing account is the caller's mistake and gives the same text as an ID of 0, but
        // with a 404; other database failures are a 500.
        if (account.err().Is(dbl::ErrNoRows)) return refuse(404, noAccount);
        return refuse(500, Errorf("failed to retrieve ACME account: {}", account.err()));
      }
      // Only the outcome matters here: the account's proxy agent must resolve now, so that a
      // create does not store a certificate whose attempt could not be routed.
      if (auto agent = acmeGetProxyAgent(tx, org, account->AgentID); !agent.ok()) return refuse(400, agent.err());
      if (account->KID.empty()) return refuse(400, Error::New("account hasn't been created yet"));
      if (account->KeyPair.empty()) return refuse(400, Error::New("no ECC key pair available for certificate request"));
      if (account->DirUrl.empty()) return refuse(400, Error::New("no directory URL available for certificate request"));
      // The attempt's progress belongs to the server. State, material, renewal time and error sent
      // in the body are overwritten, so a create starts from PrepareCheck whatever the caller
      // supplied.
      details->State = ds::AcmeState::PrepareCheck;
      details->Certificate.clear();
      details->PrivateKey.clear();
      details->SeparatePrivateKey = false;
      details->RenewStart.reset();
      details->Error.clear();
      body.LocationDetails.Set(*details);
      return {};
    }
    auto stored = p.record.GetDatabaseACMEDetails();
    if (!stored.ok()) return refuse(400, stored.err());
    if (details->HTTP && anyWildcard(stored->FQDNs)) return refuse(400, wildcardHTTP);
    // Writes the two flags through a call of their own. The stored details then get the same
    // values, so that the Upsert at the end of run carries flags that agree with this write.
    if (Error err = tx.CertificatesTLS.SetAcmeChallenges(p.record.ID, details->HTTP, details->DNS))
      return refuse(500, Errorf("failed to update HTTP or DNS challenges: {}", err));
    // An update changes the challenges, never the names, account, state or
    // material.
    stored->HTTP = details->HTTP;
    stored->DNS = details->DNS;
    // The stored details replace those of the request as a whole, so other fields the caller
    // changed, such as FQDNs or the account ID, are dropped without an error.
    body.LocationDetails.Set(*stored);
    return {};
  }

  dbl::Outcome validated() const {
    if (Error err = body.Validate()) return refuse(400, err);
    if (Error err = body.Populate()) return refuse(400, err);
    return {};
  }

  dbl::Outcome checkMaterial() const {
    // A create, and any write of a disk certificate, needs the full validation. Only an update of
    // a database certificate may leave its material out, which the rest of this method handles.
    if (create || body.LocationType != CertificateLocation::Database) return validated();
    if (!body.HasDetails()) return {};
    auto details = body.GetDatabaseDetails();
    if (!details.ok()) return refuse(400, details.err());
    // With neither certificate nor key the update concerns only the other settings and passes. A
    // key alone is refused, because it could not be matched to a certificate in the same request.
    if (details->Certificate.empty()) {
      if (!details->PrivateKey.empty())
        return refuse(400, Error::New("can't update private key without certificate"));
      return {};
    }
    if (dbl::Outcome o = validated(); o.err) return o;
    // New material may replace the old only if it still covers the domains linked to the
    // certificate. With "a.example.org" linked, a replacement whose SANs name just "b.example.org"
    // is refused.
    auto linked = tx.CertificatesTLS.GetByIDExtended(0, p.record.ID);
    if (!linked.ok()) {
      if (linked.err().Is(dbl::ErrNoRows)) return refuse(404, Error::New("certificate not found"));
      return refuse(500, linked.err());
    }
    const ds::List<ds::Domain> none;
    if (!body.SupportDomains(linked->Extended ? linked->Extended->LinkedDomains : none))
      return refuse(400, Error::New("certificate SANs does not match connected domains"));
    return {};
  }

  dbl::Outcome run(WriteResult& out) const {
    log::Debug("{} api req: create/update CertificateTLS", p.req.TraceID);
    // The ID comes from the loaded record, so a different one in the body cannot redirect the
    // write to another certificate.
    body.ID = p.record.ID;
    if (body.Name.empty()) return refuse(400, Error::New("name cannot be empty"));
    // Later checks look only at the body's location type. On an update this test makes it equal to
    // the stored type, so the disk rule below covers both.
    if (!create && body.LocationType != p.record.LocationType)
      return refuse(400, Error::New("changing of location type is not allowed"));
    if (body.LocationType == CertificateLocation::Disk && !ds::IsSystemAdminAsItself(*p.session))
      return refuse(403, Error::New("access denied"));
    // Also fills in default versions and removes repeated suites in the body, so it has to come
    // before the Upsert.
    if (Error err = checkTLSSettings(body)) return refuse(400, err);
    if (!create && body.LocationType == CertificateLocation::Disk) {
      if (dbl::Outcome o = checkDiskConnections(); o.err) return o;
    }
    if (body.LocationType == CertificateLocation::ACMEDB) {
      if (dbl::Outcome o = checkACME(); o.err) return o;
    } else if (body.LocationType == CertificateLocation::Database || body.LocationType == CertificateLocation::Disk) {
      if (dbl::Outcome o = checkMaterial(); o.err) return o;
    }
    auto saved = tx.CertificatesTLS.Upsert(p.session->Account.ID, p.session->OrgID, body);
    if (!saved.ok()) {
      // A failed save still carries the certificate it was working on, which supplies the name and
      // ID for the message.
      const CertificateTLS& w = saved.partial();
      return refuse(500, Errorf("db error while handling CertificateTLS {}({}), {}", w.Name, w.ID, saved.err()));
    }
    out.object = *saved;
    // A create returns the saved certificate, through which the caller learns its ID; an update
    // returns an empty string.
    out.data = create ? dbl::Object(*saved) : dbl::Object(std::string());
    out.audit = create ? fmt::format("create new CertificateTLS {}({})", saved->Name, saved->ID)
                       : fmt::format("update CertificateTLS {}({})", saved->Name, saved->ID);
    return {};
  }
};

void CreateUpdateCertificateTLS(const apiHandler& h, const std::string&, const std::string& reply,
                                qnats::Bytes payload) {
  ServeWrite<CertificateTLS>(
      h, reply, payload,
      {.getter = certGetter(),
       .work = [&h](dbl::DBL& tx, CertParsed& p, WriteResult& out) {
         return certWrite{h, tx, p, p.body, p.req.Method == "POST"}.run(out);
       },
       .beforeReply =
           [&h](CertParsed& p, const WriteResult& out) {
             const CertificateTLS* stored = out.object.As<CertificateTLS>();
             // Runs for every successful create or update. Routing is marked only for ACME
             // certificates, and the UI servers are told the ID of the stored object, not one
             // taken from the request.
             h.DeploymentUpdate(p.req, ds::DeploymentTrigger::TriggerCertificateChange);
             if (p.body.LocationType == CertificateLocation::ACMEDB) h.MarkRoutingDirty();
             if (h.Server() != nullptr && stored != nullptr) broadcastUIServerCertificate(*h.Server(), stored->ID);
             log::Debug("{} created/updated CertificateTLS: {}", p.req.TraceID, p.body.Name);
           },
       // The attempt starts once the reply is out, so that the caller sees
       // state 1 before any traffic reaches the CA.
       .afterReply =
           [&h](CertParsed& p, const WriteResult& out) {
             const CertificateTLS* stored = out.object.As<CertificateTLS>();
             // Only a create starts an attempt by itself. An update that changes the challenges
             // does not; a failed or expired certificate is started again through the retry call.
             if (p.req.Method == "POST" && p.body.LocationType == CertificateLocation::ACMEDB && stored != nullptr)
               startAcmeAttempt(h, *stored);
           }});
}

}  // namespace
}  // namespace api

// Handlers are looked up by these strings, so renaming a function does not change the name it is
// reached by.
void RegisterCertificates(Subsystem& s) {
  s.Handler("apiHandler.AllCertificatesTLS", &api::AllCertificatesTLS);
  s.Handler("apiHandler.ReadCertificateTLS", &api::ReadCertificateTLS);
  s.Handler("apiHandler.CreateUpdateCertificateTLS", &api::CreateUpdateCertificateTLS);
  s.Handler("apiHandler.DeleteCertificateTLS", &api::DeleteCertificateTLS);
  s.Handler("apiHandler.CipherSuites", &api::CipherSuites);
  s.Handler("apiHandler.CertificateAcmeRetry", &api::CertificateAcmeRetry);
  s.Handler("apiHandler.CertificateAcmeRevoke", &api::CertificateAcmeRevoke);
}

}  // namespace tulmar::tulmar
