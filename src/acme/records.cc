/*
 * Ties the C++ members of the ACME objects to their JSON keys, one table per struct. Each Describe
 * builds its table on the first call in a function-local static, which C++ initialises exactly
 * once even when threads race, and later calls return a reference to that same object. A member
 * added to a struct needs a row here as well. The key texts are case-sensitive protocol names, so
 * they stay as they are even when a member is renamed.
 */
#include "acme/records.h"

namespace tulmar::acme {

using ds::OmitEmpty;

const ds::Description& DirectoryMeta::Describe() {
  using R = DirectoryMeta;
  // ACME makes each metadata entry optional, hence OmitEmpty on every row: an
  // ExternalAccountRequired left at false is dropped instead of being written as false.
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(TermsOfService, "termsOfService", OmitEmpty),
      DS_FIELD(Website, "website", OmitEmpty),
      DS_FIELD(CaaIdentities, "caaIdentities", OmitEmpty),
      DS_FIELD(ExternalAccountRequired, "externalAccountRequired", OmitEmpty),
      DS_FIELD(Profiles, "profiles", OmitEmpty),
  });
  return d;
}

const ds::Description& Directory::Describe() {
  using R = Directory;
  // No row has OmitEmpty, so a resource without a URL still shows its key, and Meta keeps its key
  // even when all of its own entries are left out.
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(NewNonceURL, "newNonce"),
      DS_FIELD(NewAccountURL, "newAccount"),
      DS_FIELD(NewOrderURL, "newOrder"),
      DS_FIELD(NewAuthzURL, "newAuthz"),
      DS_FIELD(RevokeCertURL, "revokeCert"),
      DS_FIELD(KeyChangeURL, "keyChange"),
      DS_FIELD(Meta, "meta"),
      DS_FIELD(RenewalInfo, "renewalInfo"),
  });
  return d;
}

const ds::Description& Problem::Describe() {
  using R = Problem;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Type, "type"),
      DS_FIELD(Detail, "detail", OmitEmpty),
      DS_FIELD(Status, "status", OmitEmpty),
  });
  return d;
}

namespace wire {

const ds::Description& Identifier::Describe() {
  using R = Identifier;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Type, "type"),
      DS_FIELD(Value, "value"),
  });
  return d;
}

const ds::Description& OrderRequest::Describe() {
  using R = OrderRequest;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Identifiers, "identifiers"),
  });
  return d;
}

const ds::Description& Order::Describe() {
  using R = Order;
  // Certificate and Error apply only to some states of an order, so they are left out until
  // filled.
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Status, "status"),
      DS_FIELD(Identifiers, "identifiers"),
      DS_FIELD(Authorizations, "authorizations"),
      DS_FIELD(Finalize, "finalize"),
      DS_FIELD(Certificate, "certificate", OmitEmpty),
      DS_FIELD(Error, "error", OmitEmpty),
  });
  return d;
}

const ds::Description& Challenge::Describe() {
  using R = Challenge;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Type, "type"),
      DS_FIELD(URL, "url"),
      DS_FIELD(Status, "status"),
      DS_FIELD(Token, "token"),
      DS_FIELD(Error, "error", OmitEmpty),
  });
  return d;
}

const ds::Description& Authorization::Describe() {
  using R = Authorization;
  // A Wildcard of false drops out of the JSON, so a missing key has to be read as false.
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Ident, "identifier"),
      DS_FIELD(Status, "status"),
      DS_FIELD(Challenges, "challenges"),
      DS_FIELD(Wildcard, "wildcard", OmitEmpty),
  });
  return d;
}

const ds::Description& Finalize::Describe() {
  using R = Finalize;
  static const ds::Description d = ds::MakeDescription<R>({DS_FIELD(CSR, "csr")});
  return d;
}

const ds::Description& Revocation::Describe() {
  using R = Revocation;
  // Reason has no OmitEmpty, so its default 0, "unspecified" among the CRL reason codes, is still
  // written.
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Certificate, "certificate"),
      DS_FIELD(Reason, "reason"),
  });
  return d;
}

const ds::Description& ContactUpdate::Describe() {
  using R = ContactUpdate;
  // Without OmitEmpty an empty contact list keeps its key, which differs from not mentioning
  // contacts at all.
  static const ds::Description d = ds::MakeDescription<R>({DS_FIELD(Contact, "contact")});
  return d;
}

const ds::Description& Empty::Describe() {
  using R = Empty;
  // With no rows this describes the object {}, which ACME uses as the payload that asks for a
  // challenge to be validated.
  static const ds::Description d = ds::MakeDescription<R>({});
  return d;
}

const ds::Description& Window::Describe() {
  using R = Window;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Start, "start"),
      DS_FIELD(End, "end"),
  });
  return d;
}

const ds::Description& RenewalInfo::Describe() {
  using R = RenewalInfo;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(SuggestedWindow, "suggestedWindow"),
      DS_FIELD(ExplanationURL, "explanationURL", OmitEmpty),
  });
  return d;
}

const ds::Description& ProtectedHeader::Describe() {
  using R = ProtectedHeader;
  // An ACME request names its key by either jwk or kid, not both; OmitEmpty lets the unused one
  // vanish. The code that fills the header must set exactly one.
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Alg, "alg"),
      DS_FIELD(Jwk, "jwk", OmitEmpty),
      DS_FIELD(Kid, "kid", OmitEmpty),
      DS_FIELD(Nonce, "nonce", OmitEmpty),
      DS_FIELD(URL, "url"),
  });
  return d;
}

const ds::Description& JWS::Describe() {
  using R = JWS;
  // An empty Payload is how ACME marks a POST-as-GET, so its key must stay present and has no
  // OmitEmpty.
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Protected, "protected"),
      DS_FIELD(Payload, "payload"),
      DS_FIELD(Signature, "signature"),
  });
  return d;
}

}  // namespace wire
}  // namespace tulmar::acme
