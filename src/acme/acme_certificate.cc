// Orders: authorisations answered through the given providers, then
// finalisation with a CSR and the download of the chain.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "acme/acme_client.h"
#include "acme/acme_logger.h"
#include "acme/crypto.h"
#include "acme/protocol.h"
#include "args/args.h"
#include "ds/pem.h"

namespace tulmar::acme {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// The wait between two polls when the CA's reply asks for none.
constexpr auto kDefaultPollInterval = std::chrono::milliseconds(500);

// Goes through unsigned char because std::tolower is undefined for negative char values.
std::string lowerName(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string problemText(const std::optional<Problem>& p) {
  if (!p) return "no reason given";
  return fmt::format("{} ({}): {}", p->Type, p->Status, p->Detail);
}

// Polls `url` until `done` says the object settled, waiting as the CA's
// Retry-After asks, never past `deadline`.
template <class T, class Done>
Res<T> certPoll(protocol::Session& s, const std::string& url, SteadyTime deadline, std::string_view what,
                Done done) {
  for (;;) {
    auto reply = s.PostAsGet(url);
    if (!reply.ok()) return reply.err();
    auto value = protocol::Decode<T>(*reply);
    if (!value.ok()) return value.err();
    // Tested before the clock, so an object that has settled is returned even when its reply
    // arrives after the deadline.
    if (done(*value)) return value;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error::New(fmt::format("timed out waiting for {}", what));
    std::chrono::nanoseconds wait = kDefaultPollInterval;
    // A positive Retry-After replaces the default, whether it is shorter or longer.
    if (helpers::Duration ra = protocol::RetryAfter(reply->header, helpers::Now()); ra.ns > 0)
      wait = std::chrono::nanoseconds(ra.ns);
    // With 3 s left and a Retry-After of 10 s this sleeps 3 s, so the object is polled once more
    // before the timeout is reported.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(wait, deadline - now));
  }
}

// Each call starts a new acme-timeout period: every answered authorisation gets its own, and
// certOrder takes one more for the rest of the order.
SteadyTime certDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(args::GetTulmarAcmeTimeout().ns);
}

// Both pointers are null when nothing fits. `challenge` points into the authorisation given to
// certPick and must not outlive it.
struct CertPicked {
  ChallengeProvider* provider = nullptr;
  const wire::Challenge* challenge = nullptr;
};

// Prefers http-01 and falls back on dns-01, also when an http-01 provider is given but the CA does
// not offer that type. A null provider means that the method is not available.
CertPicked certPick(const wire::Authorization& authz, bool wildcard, ChallengeProvider* http01,
                    ChallengeProvider* dns01) {
  auto find = [&](std::string_view type) -> const wire::Challenge* {
    if (!authz.Challenges) return nullptr;
    for (const wire::Challenge& c : *authz.Challenges)
      if (c.Type == type) return &c;
    return nullptr;
  };
  // A wildcard cannot be proved over HTTP, so it goes to dns-01 or fails.
  if (http01 != nullptr && !wildcard)
    if (const wire::Challenge* c = find("http-01")) return {http01, c};
  if (dns01 != nullptr)
    if (const wire::Challenge* c = find("dns-01")) return {dns01, c};
  return {};
}

// Answers one pending authorisation; the provider's CleanUp runs on every
// way out once Present was called.
Error certAuthorize(protocol::Session& s, const std::string& authzURL, ChallengeProvider* http01,
                    ChallengeProvider* dns01, const std::string& thumbprint) {
  auto reply = s.PostAsGet(authzURL);
  if (!reply.ok()) return reply.err();
  auto authz = protocol::Decode<wire::Authorization>(*reply);
  if (!authz.ok()) return authz.err();
  const std::string& domain = authz->Ident.Value;
  // The CA may reuse an earlier proof; then there is nothing to present and no provider is
  // touched.
  if (authz->Status == "valid") return {};
  if (authz->Status != "pending")
    return Error::New(fmt::format("authorization for {} is {}", domain, authz->Status));
  // Either sign is enough, since the CA can name the base domain and report the wildcard only
  // through the flag.
  const bool wildcard = authz->Wildcard || domain.starts_with("*.");
  CertPicked picked = certPick(*authz, wildcard, http01, dns01);
  if (picked.provider == nullptr)
    return Error::New(fmt::format("no challenge for {} that the given providers can answer", domain));
  const std::string token = picked.challenge->Token;
  // The key authorisation ties the CA's token to the account key, so another account cannot use
  // the same answer.
  const std::string keyAuth = token + "." + thumbprint;
  const std::string type = picked.challenge->Type;

  // Has to come before the challenge is posted, because the CA may check as soon as it is told.
  // From here on errors are kept in `err` instead of returned, so that control reaches CleanUp,
  // even after a Present that failed halfway.
  Error err = picked.provider->Present(domain, token, keyAuth);
  if (err) {
    err = Errorf("could not present the {} challenge for {}: {}", type, domain, err);
  } else {
    detail::Infof("[{}] acme: trying to solve {}", domain, type);
    // The empty object tells the CA that the answer is in place and it may validate.
    auto answered = s.PostJSON(picked.challenge->URL, wire::Empty{});
    if (!answered.ok()) {
      err = answered.err();
    } else {
      // Polls the authorisation and not the challenge, as its status is what the order depends on.
      // The predicate also stops on failures such as "invalid", which are sorted out below.
      auto settled = certPoll<wire::Authorization>(s, authzURL, certDeadline(), "authorization of " + domain,
                                                   [](const wire::Authorization& a) {
                                                     return a.Status != "pending" && a.Status != "processing";
                                                   });
      if (!settled.ok()) {
        err = settled.err();
      } else if (settled->Status != "valid") {
        // The reason is recorded on the challenge, not on the authorisation, so it is taken from
        // the one of the type that was answered.
        std::optional<Problem> why;
        if (settled->Challenges)
          for (const wire::Challenge& c : *settled->Challenges)
            if (c.Type == type && c.Error) why = c.Error;
        err = Error::New(fmt::format("authorization of {} is {}: {}", domain, settled->Status, problemText(why)));
      }
    }
  }
  // Only a warning: a leftover record or file must neither undo a valid authorisation nor hide the
  // error in `err`.
  if (Error cleanup = picked.provider->CleanUp(domain, token, keyAuth))
    detail::Warnf("[{}] acme: could not clean up the {} challenge: {}", domain, type, cleanup.text());
  return err;
}

// The downloaded leaf must name exactly what was ordered and carry the
// request's key: the traffic passes an agent that could hand back anything.
Error certMatches(const std::string& chain, const std::string& keyPEM, const std::vector<std::string>& names) {
  if (crypto::FirstCertificateDER(chain).empty()) return Error::New("the CA sent no certificate");
  auto leaf = ds::GetX509(chain);
  if (!leaf.ok()) return leaf.err();
  std::set<std::string> want, got;
  for (const std::string& n : names) want.insert(lowerName(n));
  for (const std::string& n : leaf->DNSNames) got.insert(lowerName(n));
  if (want != got)
    return Error::New(fmt::format("the issued certificate names [{}], not the ordered [{}]",
                                  fmt::join(got, " "), fmt::join(want, " ")));
  if (auto pair = ds::X509KeyPair(chain, keyPEM); !pair.ok())
    return Errorf("the issued certificate does not carry the key of the request: {}", pair.err());
  return {};
}

// Runs the whole order on an open session. `names` must have passed certCheckNames, because
// names.front() is used at the end. A null `key` asks for a new one.
Res<CertificateResource> certOrder(protocol::Session& s, const std::vector<std::string>& names,
                                   ChallengeProvider* http01, ChallengeProvider* dns01, PrivateKey key) {
  // Taken from the account key of the session, not from the certificate's `key`.
  auto thumbprint = crypto::Thumbprint(s.key());
  if (!thumbprint.ok()) return thumbprint.err();
  wire::OrderRequest request{.Identifiers = ds::EmptyList<wire::Identifier>()};
  for (const std::string& n : names) request.Identifiers->push_back({.Type = "dns", .Value = n});
  auto created = s.PostJSON(s.directory().NewOrderURL, request);
  if (!created.ok()) return created.err();
  // The order's own address comes only in this header, and both polls below need it.
  const std::string orderURL = HeaderValue(created->header, "Location");
  if (orderURL.empty()) return Error::New("the CA sent no order URL");
  auto order = protocol::Decode<wire::Order>(*created);
  if (!order.ok()) return order.err();
  if (order->Status == "invalid") return Error::New("the order is invalid: " + problemText(order->Error));

  if (order->Authorizations)
    for (const std::string& authzURL : *order->Authorizations)
      if (Error err = certAuthorize(s, authzURL, http01, dns01, *thumbprint)) return err;

  // Reached only after every authorisation has succeeded, so a refused domain does not cost an RSA
  // key generation.
  if (!key) {
    auto fresh = crypto::GenerateRSAKey(2048);
    if (!fresh.ok()) return fresh.err();
    key = std::move(*fresh);
  }
  // Made before the deadline is taken, so generating the key and signing the request do not use up
  // the CA's time.
  auto csr = crypto::MakeCSR(key, names);
  if (!csr.ok()) return csr.err();
  // The order turns ready once its last authorisation is valid; from then
  // on acme-timeout bounds it as a whole.
  const SteadyTime deadline = certDeadline();
  // Any status but "pending" ends the wait, "invalid" included; the check after it decides.
  auto ready = certPoll<wire::Order>(s, orderURL, deadline, "the order to become ready",
                                     [](const wire::Order& o) { return o.Status != "pending"; });
  if (!ready.ok()) return ready.err();
  if (ready->Status != "ready" && ready->Status != "valid")
    return Error::New(fmt::format("the order is {}: {}", ready->Status, problemText(ready->Error)));
  // An order that is already "valid" must not be finalised again and goes on to the download.
  if (ready->Status == "ready") {
    auto finalized = s.PostJSON(ready->Finalize, wire::Finalize{.CSR = crypto::Base64URL(*csr)});
    if (!finalized.ok()) return finalized.err();
  }
  // "ready" still counts as unsettled here, because the order may not show the finalisation at
  // once. The finalise reply itself is not read; the state comes from the order URL.
  auto issued = certPoll<wire::Order>(s, orderURL, deadline, "the certificate",
                                      [](const wire::Order& o) { return o.Status != "processing" && o.Status != "ready"; });
  if (!issued.ok()) return issued.err();
  // A "valid" order without a certificate URL leaves nothing to download and counts as a failure.
  if (issued->Status != "valid" || issued->Certificate.empty())
    return Error::New(fmt::format("the order is {}: {}", issued->Status, problemText(issued->Error)));

  auto download = s.PostAsGet(issued->Certificate, protocol::kPEMChain);
  if (!download.ok()) return download.err();
  if (Error err = protocol::CheckContentType(*download, protocol::kPEMChain)) return err;
  auto keyPEM = crypto::PrivateKeyPEM(key);
  if (!keyPEM.ok()) return keyPEM.err();
  // Must stay ahead of building the result, which moves the key text out of keyPEM.
  if (Error err = certMatches(download->body, *keyPEM, names)) return err;

  CertificateResource res{.Domain = names.front(), .CertURL = issued->Certificate,
                          .CertStableURL = issued->Certificate, .PrivateKey = std::move(*keyPEM),
                          .Certificate = download->body,
                          .CSR = ds::EncodePEM({.Type = "CERTIFICATE REQUEST", .Bytes = *csr})};
  // Block 0 is the leaf, so the issuers start at 1: a chain of leaf and two intermediates yields
  // both intermediates, and a lone leaf leaves IssuerCertificate empty.
  std::vector<ds::PEMBlock> blocks = ds::getPEMBlocks(download->body);
  for (size_t i = 1; i < blocks.size(); ++i)
    if (blocks[i].Type == "CERTIFICATE") res.IssuerCertificate += ds::EncodePEM(blocks[i]);
  detail::Infof("[{}] acme: certificate obtained", names.front());
  return res;
}

// Guards the names.front() calls in certOrder, so both public entry points run it before they open
// a session.
Error certCheckNames(const std::vector<std::string>& names) {
  if (names.empty()) return Error::New("no domains to order a certificate for");
  for (const std::string& n : names)
    if (n.empty()) return Error::New("an empty domain cannot be ordered");
  return {};
}

}  // namespace

// The null key makes certOrder generate a new one. `s` holds the session and has to live until
// certOrder returns.
Res<CertificateResource> Client::ObtainCertificate(const AcmeUser& user, const std::vector<std::string>& domains,
                                                   ChallengeProvider* http01, ChallengeProvider* dns01) const {
  if (Error err = certCheckNames(domains)) return err;
  auto s = protocol::OpenFor(httpClient, dirUrl, user);
  if (!s.ok()) return Errorf("could not get Vlek client for obtaining :: {}", s.err());
  return certOrder(**s, domains, http01, dns01, nullptr);
}

// Orders anew for the names in the old certificate, not for any list in the caller's settings. The
// DNS provider comes from `renewal`, the HTTP one from the parameter.
Res<CertificateResource> Client::RenewCertificate(const AcmeUser& user, ChallengeProvider* http01,
                                                  const Renewal& renewal) const {
  // The renewed certificate's names and key, read before any traffic.
  if (crypto::FirstCertificateDER(renewal.Resource.Certificate).empty()) return Error::New("no certificate to renew");
  auto old = ds::GetX509(renewal.Resource.Certificate);
  if (!old.ok()) return helpers::Errorf("could not read the certificate to renew: {}", old.err());
  std::vector<std::string> names;
  auto add = [&](const std::string& n) {
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  add(old->CommonName);
  for (const std::string& n : old->DNSNames) add(n);
  if (Error err = certCheckNames(names)) return err;
  // Stays null when no key is stored, and the renewal then gets a new RSA key; otherwise the old
  // key is kept. A stored key that does not parse stops the renewal instead of being silently
  // replaced.
  PrivateKey key;
  if (!renewal.Resource.PrivateKey.empty()) {
    auto parsed = crypto::ParsePrivateKeyPEM(renewal.Resource.PrivateKey);
    if (!parsed.ok()) return parsed.err();
    key = std::move(*parsed);
  }
  auto s = protocol::OpenFor(httpClient, dirUrl, user);
  if (!s.ok()) return Errorf("could not get Vlek client for renewing :: {}", s.err());
  return certOrder(**s, names, http01, renewal.DNS01, key);
}

}  // namespace tulmar::acme
