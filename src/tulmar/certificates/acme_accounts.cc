// The ACME account API: v1.tulmar.acmeaccount.all, .read, .create and
// .update (one handler, registering the account at its CA), .delete,
// .validate (a directory check) and .dnslookup (where the DNS-01 challenge
// name of a domain leads). The CA is reached only through an agent; an
// account's directory URL and external account binding never change after
// its creation, and its key pair and binding MAC key never leave the server.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "acme/acme_account.h"
#include "acme/acme_client.h"
#include "acme/cname.h"
#include "args/args.h"
#include "dbl/acme.h"
#include "dbl/certificates_tls.h"
#include "dbl/rows.h"
#include "ds/certificate.h"
#include "helpers/error.h"
#include "helpers/quote.h"
#include "helpers/text.h"
#include "log/log.h"
#include "tulmar/certificates/acme_transport.h"
#include "tulmar/certificates/acme_accounts.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {

// Each lookup uses a resolver of its own, so nothing is shared between calls. The deadline is a
// point in time and not a duration, so time already spent counts against it.
CNAMEResolver defaultResolver() {
  return [](const std::string& host, std::chrono::steady_clock::time_point deadline) {
    return acme::DNSResolver{}.LookupCNAME(host, deadline);
  };
}

// The aliasing constructor with an empty owner gives a pointer that counts no references and
// deletes nothing. The bus must therefore outlive every client made from it, which holds here
// because the clients are local to the functions that borrow it.
std::shared_ptr<qnats::NatsHelper> acmeBorrowedBus(qnats::NatsHelper& nc) {
  return std::shared_ptr<qnats::NatsHelper>(std::shared_ptr<void>(), &nc);
}

// Fetches the directory through the chosen agent. It does not check the form of dirUrl, so callers
// pass it through acmeDirectoryURL first or take it from a stored account.
helpers::Res<acme::Directory> ProbeACMEServer(const dbl::DBL& db, qnats::NatsHelper& nc, int64_t orgID,
                                              const std::string& dirUrl, int64_t agentID) {
  auto agent = acmeGetProxyAgent(db, orgID, agentID);
  // Handed on without a prefix, unlike a failure to build the client, so the caller sees the agent
  // lookup's own words.
  if (!agent.ok()) return agent.err();
  auto client = acmeNatsClient(acmeBorrowedBus(nc), dirUrl, *agent, "validating ACME url");
  if (!client.ok()) return helpers::Errorf("failed to retrieve ACME client err: {}", client.err());
  return (*client)->ValidateAcmeEndpoint(dirUrl);
}

namespace api {

// Checks the form only: https, a host, and a port made of digits if there is one. Nothing is
// resolved or contacted, and the path and query are free apart from blanks and control characters.
bool IsDirectoryURL(std::string_view url) {
  // Runs over the whole text first, so no blank, line break or other control character gets
  // through in any part. Bytes above 0x7f are let through.
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !helpers::AsciiEqualFold(url.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view host = url.substr(kScheme.size());
  // The authority ends at the first slash, question mark or hash; with none of them the whole rest
  // is taken.
  host = host.substr(0, host.find_first_of("/?#"));
  // Drops user information up to the last at sign, so "user:pw@ca:8443" leaves "ca:8443" and the
  // colon in front is not mistaken for that of a port.
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // An IPv6 literal has colons of its own, so its port can only be sought after the closing
  // bracket. For "[::1]:443" close is 4 and rest is ":443". What stands between the brackets is
  // not checked, except that it may not be empty.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    // From here host holds the port, "443" in the example. Both a missing port and an empty one
    // pass the digit test.
    host = rest.empty() ? std::string_view() : rest.substr(1);
    return host.find_first_not_of("0123456789") == std::string_view::npos;
  }
  // "ca:8443" splits into "ca" and a port of digits, and "ca:" passes with an empty port.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (host.substr(colon + 1).find_first_not_of("0123456789") != std::string_view::npos) return false;
    host = host.substr(0, colon);
  }
  // Catches IPv6 without brackets: "::1" is cut at its last colon to ":", which still contains
  // one. ":443" leaves an empty host and fails as well.
  return !host.empty() && host.find(':') == std::string_view::npos;
}

namespace {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;
using AcmeParsed = Parsed<ds::ACMEAccount, ds::ACMEAccount>;

// Every handler with a stored account reads it through GetByIDSecure. Code that needs the key pair
// makes its own read, as updateACMEUser does.
Getter<ds::ACMEAccount> acmeGetter() { return GetterOf(&dbl::acme::GetByIDSecure); }

// The directory URL of a body: the default for none, else one an agent may
// be asked to fetch.
Res<std::string> acmeDirectoryURL(const std::string& fromBody) {
  // The default is returned without passing the check. Callers rely on never getting an empty URL
  // back.
  if (fromBody.empty()) return std::string(acme::DefaultDirectoryURL);
  if (!IsDirectoryURL(fromBody)) return Error::New("invalid ACME directory URL");
  return fromBody;
}

// Registers `a` (not stored yet) at its CA; on success `a` holds the
// account URL and the CA's status.
Error createACMEUser(const dbl::DBL& db, qnats::NatsHelper& nc, int64_t orgID, ds::ACMEAccount& a) {
  // The agent and all the preconditions are settled before the CA is contacted, so a refusal up to
  // that point leaves nothing behind there.
  auto agent = acmeGetProxyAgent(db, orgID, a.AgentID);
  if (!agent.ok()) return agent.err();
  if (!a.KID.empty() || a.ID != 0) return Error::New("account has already been created");
  if (a.KeyPair.empty()) return Error::New("no ECC key pair available for account creation");
  if (a.DirUrl.empty()) return Error::New("no directory URL available for account creation");
  // writeACME has just set EABRequired from the directory, so this and the next test compare the
  // caller's input with what the CA says now. A key without an HMAC fails here, and either of them
  // fails below when no binding is asked for.
  if (a.EABRequired && (a.EABKey.empty() || a.EABHmac.empty()))
    return Error::New("EAB is required, but no key or HMAC available");
  if (!a.EABRequired && (!a.EABKey.empty() || !a.EABHmac.empty()))
    return Error::New("EAB is not required, do not provide key or HMAC");
  auto client = acmeNatsClient(acmeBorrowedBus(nc), a.DirUrl, *agent, "creating new ACME user");
  if (!client.ok()) return Errorf("failed to retrieve ACME client err :: {}", client.err());
  auto user = acme::BuildNewAcmeUser(a.Contact, a.KeyPair);
  if (!user.ok()) return Errorf("failed to build ACME user err :: {}", user.err());
  auto reg = (*client)->Register(*user, a.EABRequired, a.EABKey, a.EABHmac);
  if (!reg.ok()) return Errorf("failed to register ACME account err :: {}", reg.err());
  // Written only after the CA has accepted, so on an error the account URL in `a` stays empty.
  a.KID = reg->URI;
  a.CAStatus = reg->Body.Status;
  return {};
}

// Sends the contact of `a` (a stored account) to its CA; on success `a`
// holds the account URL and status the CA answered.
Error updateACMEUser(const dbl::DBL& db, qnats::NatsHelper& nc, int64_t orgID, ds::ACMEAccount& a) {
  // The key pair is taken from this second read and not from `a`, which came through
  // GetByIDSecure. Everything else, such as the agent and the contact, comes from `a` and so
  // carries the new values.
  auto stored = db.Acme.GetByIDInsecure(orgID, a.ID);
  if (!stored.ok()) {
    // Gives an unknown id a message of its own. writeACME answers 500 for both cases.
    if (helpers::Is(stored.err(), dbl::ErrNoRows)) return Errorf("acme account with ID: {} not found", a.ID);
    return Errorf("failed to get acme account :: {}", stored.err());
  }
  auto agent = acmeGetProxyAgent(db, orgID, a.AgentID);
  if (!agent.ok()) return agent.err();
  if (a.KID.empty() || a.ID == 0) return Error::New("account must be created before it can be updated");
  if (stored->KeyPair.empty()) return Error::New("no ECC key pair available for account creation");
  if (a.DirUrl.empty()) return Error::New("no directory URL available for account creation");
  auto client = acmeNatsClient(acmeBorrowedBus(nc), a.DirUrl, *agent, "updating ACME user {}", a.ID);
  if (!client.ok()) return Errorf("failed to retrieve ACME client err :: {}", client.err());
  // The update sends the user's e-mail as the contact: the new one, so
  // that the CA learns it (and an emptied contact clears it there).
  auto user = acme::BuildExistingAcmeUser(a.Contact, a.Contact, stored->KeyPair, a.KID, a.CAStatus);
  if (!user.ok()) return Errorf("failed to build ACME user err :: {}", user.err());
  auto reg = (*client)->UpdateRegistration(*user);
  if (!reg.ok()) return Errorf("failed to register ACME account err :: {}", reg.err());
  // The CA's answer replaces the URL and status in `a`, and the caller's Upsert then stores them.
  a.KID = reg->URI;
  a.CAStatus = reg->Body.Status;
  return {};
}

// Creates or updates an account, depending on whether the record read by the request's id has an
// id. The order is deliberate: checks of the body, the directory probe, the call that registers or
// changes the contact, and the database write last. A refusal at any step returns before that
// write.
dbl::Outcome writeACME(const apiHandler& h, dbl::DBL& tx, AcmeParsed& p, WriteResult& out) {
  const ds::ACMEAccount& body = p.body;
  ds::ACMEAccount stored = p.record;
  // Captures by reference, so each refusal copies `stored` as it is at that moment, with the
  // fields taken over so far.
  auto refuse = [&stored](int status, Error err) { return dbl::Outcome{status, stored, std::move(err)}; };
  log::Debug("{} api req: create ACME account", p.req.TraceID);
  if (body.Name.empty()) return refuse(400, Error::New("name cannot be empty"));
  // Set ahead of the remaining checks, so that later refusals already carry the new name.
  stored.Name = body.Name;
  auto dirUrl = acmeDirectoryURL(body.DirUrl);
  if (!dirUrl.ok()) return refuse(400, dirUrl.err());
  // Whatever the method: a stored account keeps its directory and binding.
  if (stored.ID != 0) {
    // An omitted URL has become the default by now, so an update that leaves it out is refused for
    // an account at another CA.
    if (*dirUrl != stored.DirUrl)
      return refuse(400, Error::New("changing of directory URL not allowed, create a new account"));
    if (body.ID != stored.ID) return refuse(400, Error::New("request ID and object ID needs to be the same"));
    // The HMAC is cleared before an account is stored, so there is nothing to compare a new one
    // with, and sending one at all is refused. The key must be sent back unchanged.
    if (body.EABKey != stored.EABKey || !body.EABHmac.empty())
      return refuse(400, Error::New(
                             "ACME servers do not support updating EAB for existing accounts, create a new account"));
  }
  std::string contact;
  // An empty contact is allowed and, on an update, removes the stored one. Otherwise the parsed
  // address is what gets compared and stored, not the text as it was sent.
  if (!body.Contact.empty()) {
    auto parsed = ParseContactAddress(body.Contact);
    if (!parsed.ok())
      return refuse(400, Errorf("{} is an invalid contact email", helpers::quote(body.Contact)));
    contact = std::move(*parsed);
  }
  // Must be worked out before the next line overwrites the old contact, since it decides whether
  // the CA is told.
  const bool contactChanged = contact != stored.Contact;
  stored.Contact = contact;
  stored.DirUrl = *dirUrl;
  stored.AgentID = body.AgentID;

  const int64_t org = p.session->OrgID;
  // Runs on every save, even one that changes just the name, so an update needs a working agent
  // and a CA that answers. The new agent is already the one used.
  auto dir = ProbeACMEServer(tx, h.NC(), org, stored.DirUrl, stored.AgentID);
  if (!dir.ok()) return refuse(400, dir.err());
  const ds::List<std::string>& caaIdentities = dir->Meta.CaaIdentities;
  // A CAA check needs a name to compare with, from the body or from the directory. With CAACheck
  // set, an empty CAAIdent is accepted only if the directory lists at least one identity; a null
  // list counts as empty.
  if (body.CAACheck && body.CAAIdent.empty() && (!caaIdentities || caaIdentities->empty()))
    return refuse(400, Error::New("could not read CAA identiies from directory, please provide one in CAAIdentity"));
  stored.CAACheck = body.CAACheck;
  stored.CAAIdent = body.CAAIdent;
  // Terms and binding requirement are taken from the directory at each save, so a stored account
  // follows changes at the CA.
  stored.TOSurl = dir->Meta.TermsOfService;
  stored.EABRequired = dir->Meta.ExternalAccountRequired;

  // The key pair is made on the server, once per account, and the binding is taken from the body
  // only here. An update leaves these fields as they were read.
  if (stored.ID == 0) {
    auto key = acme::GetKeyPairPEM();
    if (!key.ok()) return refuse(500, key.err());
    stored.KeyPair = std::move(*key);
    stored.EABKey = body.EABKey;
    stored.EABHmac = body.EABHmac;
  }
  // A save makes at most one of these two CA calls. A change of name, agent or CAA settings on a
  // registered account goes to the database alone.
  if (stored.KID.empty()) {
    Error err = createACMEUser(tx, h.NC(), org, stored);
    // The HMAC serves the registration only. It is cleared before the error is looked at, so that
    // neither the stored row nor a refusal carries it.
    stored.EABHmac.clear();
    if (err) return refuse(500, err);
  } else if (contactChanged) {
    // A CA that rejects the new contact stops the whole update, so the database does not get ahead
    // of the CA.
    if (Error err = updateACMEUser(tx, h.NC(), org, stored)) return refuse(500, err);
  }
  // The CA keeps a registration or contact change when this write fails.
  auto saved = tx.Acme.Upsert(p.session->Account.ID, org, stored);
  if (!saved.ok())
    return refuse(500, Errorf("db error while creating ACME account {}({}), {}", body.Name, body.ID, saved.err()));
  out.object = *saved;
  out.data = *saved;
  return {};
}

void AllACME(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::ACMEAccount>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID,
                  dbl::Query q) { return db.Acme.GetByQuerySecure(orgID, std::move(q)); },
       .logLine = "{} api req: all ACME account (query: {})"});
}

// The log line is written in the present step, where the request's id is at hand, and so logLine
// is left empty.
void ReadACME(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::ACMEAccount>(h, reply, payload,
                             {.getter = acmeGetter(),
                              .logLine = "",
                              .present = [](dbl::DBL&, ParsedCall& p, ds::ACMEAccount&) -> dbl::Outcome {
                                log::Debug("{} api req: read ACME account, ID: {}", p.req.TraceID, p.req.ID);
                                return {};
                              }});
}

// One handler serves both subjects. With request id 0 the getter is not run and the record stays
// zero, which writeACME takes as a new account; any other id has to exist in the session's
// organisation.
void CreateUpdateACME(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::ACMEAccount>(
      h, reply, payload,
      {.getter = acmeGetter(),
       .work = [&h](dbl::DBL& tx, AcmeParsed& p, WriteResult& out) { return writeACME(h, tx, p, out); },
       .beforeReply = [](AcmeParsed& p, const WriteResult&) {
         log::Debug("{} created ACME account: {}", p.req.TraceID, p.body.Name);
       }});
}

// Removes the account from the database only; no agent or CA is called here.
void DeleteACME(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::ACMEAccount>(
      h, reply, payload,
      {.getter = acmeGetter(),
       .remove = [](dbl::DBL& tx, const ds::ACMEAccount& a) { return tx.Acme.Delete(a); },
       .check = [](dbl::DBL& tx, const AcmeParsed& p) -> dbl::Outcome {
         // Asked on the transaction's own DBL. A failed read gives 500 and stops the deletion as
         // well, so an unknown answer is not taken for "not in use".
         auto used = tx.CertificatesTLS.InUseByAcmeAccount(p.record.ID);
         if (!used.ok()) return {500, p.record, used.err()};
         if (*used) return {400, p.record, Error::New("cannot delete ACME account that is in use by certificates")};
         return {};
       },
       .failedText =
           [](const ds::ACMEAccount& a, const Error& err) {
             return fmt::format("db error while deleting ACME account {}({}), {}", a.Name, a.ID, err.text());
           },
       .logLine = "{} api req: delete ACME account",
       .audit = [](const ds::ACMEAccount& a) { return fmt::format("delete ACME account {}({})", a.Name, a.ID); }});
}

void ValidateACMEDirectory(const apiHandler& h, const std::string&, const std::string& reply,
                           qnats::Bytes payload) {
  // No record: the zero account asks for the read right on ACME accounts.
  auto p = ParseRequest<ds::ReqAcmeDirectoryURL, ds::ACMEAccount>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                                                  detail::payloadText(payload));
  // Passes a null record to the error path, as the zero account used for the permission check says
  // nothing about the call.
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  log::Debug("{} api req: validate ACME directory URL", p.req.TraceID);
  // An empty URL validates the default directory.
  auto dirUrl = acmeDirectoryURL(p.body.DirUrl);
  if (!dirUrl.ok()) return h.HandleError(p.session, nullptr, p.req, dirUrl.err().text(), 400, reply, dirUrl.err());
  auto dir = ProbeACMEServer(h.DB(), h.NC(), p.session->OrgID, *dirUrl, p.body.AgentID);
  // Every failure of the probe ends as 400, whether the agent was not found or the CA did not
  // answer properly.
  if (!dir.ok()) {
    Error err = Errorf("failed to validate ACME directory URL: {}", dir.err());
    return h.HandleError(p.session, nullptr, p.req, err.text(), 400, reply, err);
  }
  // Valid is always true in this reply, because an unusable directory has already been answered as
  // an error.
  PublishReply(h, reply,
               ds::RespAcmeDirectoryURL{.Valid = true,
                                        .TOSurl = dir->Meta.TermsOfService,
                                        .EABRequired = dir->Meta.ExternalAccountRequired});
}

// Finds the name at which the DNS-01 challenge record of a domain has to be placed, by following
// the CNAME of its challenge name. Nothing is stored and no agent is involved, as the server
// itself asks the DNS.
void DNSRecordLookup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // No record: only a system administrator acting as itself passes.
  auto p = ParseRequest<ds::ReqAcmeDNSRecord, dbl::Object>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                                           detail::payloadText(payload));
  if (!p.ok()) {
    log::Error("Failed to parse ACME DNS Record Lookup request: {}", p.err.text());
    return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  }
  // The query value serves this line only; the name to look up is taken from the body.
  log::Debug("{} api req: lookup ACME DNS-01 challenge host for {}", p.req.TraceID, QueryValue(p.req, "domain"));
  const std::string& domain = p.body.Domain;
  if (domain.empty()) {
    const Error err = Error::New("missing domain parameter");
    return h.HandleError(p.session, nullptr, p.req, err.text(), 400, reply, err);
  }
  // DNS-01 expects its record under this fixed label: for "example.org" the name is
  // "_acme-challenge.example.org".
  const std::string name = "_acme-challenge." + domain;
  // Taken just before the lookup, so the whole NATS timeout is available to it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(args::GetNatsTimeout().ns);
  auto canonical = h.DNSResolver(name, deadline);
  if (!canonical.ok()) {
    // An error that arrives after the deadline counts as a timeout whatever its kind, since
    // resolvers may report running out of time in other ways. The reply gets the short text, and
    // the original error goes along as the last argument.
    if (helpers::Is(canonical.err(), acme::ErrDNSTimeout) || std::chrono::steady_clock::now() >= deadline) {
      const Error err = Error::New("DNS query timed out");
      return h.HandleError(p.session, nullptr, p.req, err.text(), 504, reply, canonical.err());
    }
    const Error err = Errorf("DNS query failed for {}: {}", name, canonical.err());
    return h.HandleError(p.session, nullptr, p.req, err.text(), 500, reply, err);
  }
  // An empty answer means the name leads nowhere else, so the challenge record belongs at the name
  // itself.
  std::string record = canonical->empty() ? name : *canonical;
  // DNS writes a full name with a final dot, which is cut so that both branches give the same
  // form: "_acme-challenge.example.org." loses its last character.
  if (record.ends_with('.')) record.pop_back();
  log::Debug("{} api req: found ACME DNS-01 challenge host {} for domain {}", p.req.TraceID, record, domain);
  PublishReply(h, reply, ds::RespAcmeDNSRecord{.DNSRecord = std::move(record)});
}

}  // namespace
}  // namespace api

// The handlers have internal linkage, so the pointers handed over here are the only way for the
// rest of the program to reach them. A new handler has to be added to this list.
void RegisterACMEAccounts(Subsystem& s) {
  s.Handler("apiHandler.AllACME", &api::AllACME);
  s.Handler("apiHandler.ReadACME", &api::ReadACME);
  s.Handler("apiHandler.CreateUpdateACME", &api::CreateUpdateACME);
  s.Handler("apiHandler.DeleteACME", &api::DeleteACME);
  s.Handler("apiHandler.ValidateACMEDirectory", &api::ValidateACMEDirectory);
  s.Handler("apiHandler.DNSRecordLookup", &api::DNSRecordLookup);
}

}  // namespace tulmar::tulmar
