/*
 * Carries out the account, renewal information and revocation requests against a CA, and checks
 * directory URLs. Most methods validate their input first, then open a session for the user, take
 * the endpoint from its directory and send one request. Replies with an account go through
 * clientRegistration, which pairs the body with the account URL. ValidateAcmeEndpoint needs no
 * user and talks to the transport directly.
 */
#include "acme/acme_client.h"

#include <strings.h>

#include "acme/crypto.h"
#include "acme/protocol.h"
#include "ds/pem.h"

namespace tulmar::acme {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

// A shared value, so that callers can tell a CA without this feature from a request that failed.
const Error ErrNoRenewalInfoEndpoint = Error::New("the ACME directory offers no renewal information endpoint");

namespace {

// No e-mail gives an absent list, not an empty one; UpdateRegistration depends on the difference.
ds::List<std::string> clientContacts(const AcmeUser& user) {
  if (user.GetEmail().empty()) return std::nullopt;
  return std::vector<std::string>{"mailto:" + user.GetEmail()};
}

// The URL is passed in because its source differs: a header after registration, the known one
// after an update.
Res<Registration> clientRegistration(const protocol::Reply& reply, std::string url) {
  auto body = protocol::Decode<Account>(reply);
  if (!body.ok()) return body.err();
  if (url.empty()) return Error::New("the CA sent no account URL");
  return Registration{.Body = std::move(*body), .URI = std::move(url)};
}

}  // namespace

// Registers the user's key, bound to an external account when `eabRequired` is set; otherwise the
// two EAB arguments are ignored.
Res<Registration> Client::Register(const AcmeUser& user, bool eabRequired, const std::string& eabKid,
                                   const std::string& eabHmac) const {
  if (eabRequired && (eabKid.empty() || eabHmac.empty())) return Error::New("missing EAB credentials");
  // Before any traffic: a MAC key that does not decode cannot bind.
  std::string mac;
  if (eabRequired) {
    auto decoded = crypto::DecodeBase64URL(eabHmac);
    if (!decoded.ok()) return Errorf("could not decode the EAB MAC key: {}", decoded.err());
    mac = std::move(*decoded);
  }
  auto s = protocol::OpenFor(httpClient, dirUrl, user);
  if (!s.ok()) return s.err();
  protocol::Session& session = **s;

  Account request{.Contact = clientContacts(user), .TermsOfServiceAgreed = true};
  if (eabRequired) {
    // Without a binding the terms are sent as agreed; with one, the user's own flag decides.
    request.TermsOfServiceAgreed = user.GetRegistration().Body.TermsOfServiceAgreed;
    auto jwk = crypto::PublicJWK(user.GetPrivateKey());
    if (!jwk.ok()) return jwk.err();
    auto payload = ds::Marshal(*jwk);
    if (!payload.ok()) return payload.err();
    // The binding is a JWS inside the request: the account's public key as payload, signed with
    // the MAC key. Its URL has to be the one the outer request is posted to.
    wire::ProtectedHeader header{.Alg = "HS256", .Kid = eabKid, .URL = session.directory().NewAccountURL};
    auto binding = protocol::SignJWS(header, *payload, protocol::HS256Signer(std::move(mac)));
    if (!binding.ok()) return binding.err();
    request.ExternalAccountBinding.text = std::move(*binding);
  }
  // No account URL exists yet, so the request identifies its signer by the full public key.
  auto reply = session.PostJSON(session.directory().NewAccountURL, request, /*useJwk=*/true);
  if (!reply.ok()) return reply.err();
  return clientRegistration(*reply, HeaderValue(reply->header, "Location"));
}

Res<Registration> Client::UpdateRegistration(const AcmeUser& user) const {
  auto s = protocol::OpenFor(httpClient, dirUrl, user);
  if (!s.ok()) return s.err();
  wire::ContactUpdate update{.Contact = clientContacts(user)};
  // An absent list would ask for no change, so removing the last contact needs a list that is
  // present and empty.
  if (!update.Contact) update.Contact = ds::EmptyList<std::string>();
  auto reply = (*s)->PostJSON(user.GetRegistration().URI, update);
  if (!reply.ok()) return reply.err();
  return clientRegistration(*reply, user.GetRegistration().URI);
}

// Asks when the CA suggests renewing. Only the first PEM block is read, so the leaf has to come
// first in `certPEM`.
Res<RenewalInfo> Client::GetRenewalInfo(const AcmeUser& user, const std::string& certPEM) const {
  std::vector<ds::PEMBlock> blocks = ds::getPEMBlocks(certPEM);
  if (blocks.empty()) return Error::New("no PEM block in the certificate");
  auto cert = crypto::ParseCertificate(blocks.front().Bytes);
  if (!cert.ok()) return cert.err();
  const std::string aki = crypto::AuthorityKeyID(*cert);
  if (aki.empty()) return Error::New("the certificate has no authority key identifier");
  // Key identifier bytes 69 88 (hex) and serial 01 02 03 give "aYg.AQID".
  const std::string certID = crypto::Base64URL(aki) + "." + crypto::Base64URL(crypto::SerialBytes(*cert));

  auto s = protocol::OpenFor(httpClient, dirUrl, user);
  if (!s.ok()) return s.err();
  std::string endpoint = (*s)->directory().RenewalInfo;
  if (endpoint.empty()) return ErrNoRenewalInfoEndpoint;
  // The directory may give the endpoint with or without the slash; both lead to the same URL.
  if (!endpoint.ends_with('/')) endpoint += '/';
  auto reply = (*s)->Get(endpoint + certID);
  if (!reply.ok()) return reply.err();
  if (reply->status != 200) return protocol::ReplyError(*reply);
  auto info = protocol::Decode<wire::RenewalInfo>(*reply);
  if (!info.ok()) return info.err();
  const wire::Window& w = info->SuggestedWindow;
  // A window bound the CA left out becomes a default Time, so callers must expect that value.
  return RenewalInfo{
      .SuggestedWindow = {.Start = w.Start.value_or(helpers::Time()), .End = w.End.value_or(helpers::Time())},
      .ExplanationURL = std::move(info->ExplanationURL),
      .RetryAfter = protocol::RetryAfter(reply->header, helpers::Now())};
}

Error Client::RevokeCertificate(const AcmeUser& user, int reason, const ds::DatabaseACMEDetails& details) const {
  if (reason < 0) return Error::New("invalid revocation reason");
  // The search covers both fields, so a certificate stored along with the key is found too. The
  // newline keeps one field's END line apart from the next BEGIN line.
  const std::string der = crypto::FirstCertificateDER(details.Certificate + "\n" + details.PrivateKey);
  if (der.empty()) return Error::New("no certificate to revoke");
  // The parsed value is dropped; this only rejects broken data before any traffic.
  if (auto cert = crypto::ParseCertificate(der); !cert.ok()) return cert.err();
  auto s = protocol::OpenFor(httpClient, dirUrl, user);
  if (!s.ok()) return s.err();
  const std::string& url = (*s)->directory().RevokeCertURL;
  if (url.empty()) return Error::New("the ACME directory offers no revokeCert endpoint");
  auto reply = (*s)->PostJSON(url, wire::Revocation{.Certificate = crypto::Base64URL(der), .Reason = reason});
  if (!reply.ok()) return reply.err();
  return {};
}

// A plain unsigned GET, so a URL can be tried before any account exists.
Res<Directory> Client::ValidateAcmeEndpoint(const std::string& url) const {
  if (!httpClient) return Error::New("no HTTP transport for the CA");
  auto response = httpClient->RoundTrip(HttpRequest{.method = "GET", .url = url});
  if (!response.ok()) return response.err();
  if (response->status != 200)
    return Error::New(fmt::format("ACME directory URL returned {} expected 200 OK", response->status));
  constexpr std::string_view kWant = "application/json";
  const std::string got = HeaderValue(response->header, "Content-Type");
  // Compares only the beginning, so "application/json; charset=utf-8" passes.
  if (std::string_view(got).substr(0, kWant.size()) != kWant)
    return Error::New(fmt::format("ACME directory URL presented wrong content-type. Expected: '{}', got: '{}'",
                                  kWant, got));
  if (response->body.size() > protocol::kMaxReplyBytes)
    return Errorf("could not retrieve ACME Directory body: {}",
                  Error::New(fmt::format("the body exceeds {} bytes", protocol::kMaxReplyBytes)));
  return ds::Unmarshal<Directory>(response->body);
}

}  // namespace tulmar::acme
