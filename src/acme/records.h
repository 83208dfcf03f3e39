/*
 * Plain data carriers for ACME: a struct holds the values of one JSON object, and its static
 * Describe returns the table that maps them to keys. The directory types and Problem sit in the
 * outer namespace, the remaining messages in wire. Larger objects are built from smaller ones, as
 * Authorization is from an Identifier and a list of Challenge.
 */
#pragma once
// The JSON objects of the protocol as the CA writes and reads them.

#include <cstdint>
#include <optional>
#include <string>

#include "acme/crypto.h"
#include "ds/describe.h"
#include "ds/types.h"

namespace tulmar::acme {

struct DirectoryMeta {
  std::string TermsOfService;
  std::string Website;
  ds::List<std::string> CaaIdentities;
  bool ExternalAccountRequired = false;
  ds::Map<std::string, std::string> Profiles;
  static const ds::Description& Describe();
};

struct Directory {
  std::string NewNonceURL;
  std::string NewAccountURL;
  std::string NewOrderURL;
  std::string NewAuthzURL;
  std::string RevokeCertURL;
  std::string KeyChangeURL;
  DirectoryMeta Meta;
  // A URL text, unlike wire::RenewalInfo, which is the object found there.
  std::string RenewalInfo;
  static const ds::Description& Describe();
};

// A problem document; also the payload of the error it becomes.
struct Problem {
  std::string Type;
  std::string Detail;
  // 0 stands for no status given and is left out of the JSON.
  int64_t Status = 0;
  static const ds::Description& Describe();
};

namespace wire {

struct Identifier {
  std::string Type;
  std::string Value;
  static const ds::Description& Describe();
};

struct OrderRequest {
  ds::List<Identifier> Identifiers;
  static const ds::Description& Describe();
};

struct Order {
  std::string Status;
  ds::List<Identifier> Identifiers;
  // URLs only; each one leads to an Authorization object.
  ds::List<std::string> Authorizations;
  // The URL to which a Finalize object is posted.
  std::string Finalize;
  std::string Certificate;
  // Optional keeps "no error" apart from a Problem whose fields are all empty.
  std::optional<Problem> Error;
  static const ds::Description& Describe();
};

struct Challenge {
  std::string Type;
  std::string URL;
  std::string Status;
  std::string Token;
  std::optional<Problem> Error;
  static const ds::Description& Describe();
};

struct Authorization {
  Identifier Ident;
  std::string Status;
  ds::List<Challenge> Challenges;
  bool Wildcard = false;
  static const ds::Description& Describe();
};

struct Finalize {
  // ACME wants the DER form of the request in base64url, without PEM armour.
  std::string CSR;
  static const ds::Description& Describe();
};

struct Revocation {
  std::string Certificate;
  int64_t Reason = 0;
  static const ds::Description& Describe();
};

struct ContactUpdate {
  ds::List<std::string> Contact;
  static const ds::Description& Describe();
};

struct Empty {
  static const ds::Description& Describe();
};

struct Window {
  // Unset when absent, so a missing bound cannot be mistaken for a real time.
  std::optional<ds::Time> Start;
  std::optional<ds::Time> End;
  static const ds::Description& Describe();
};

struct RenewalInfo {
  Window SuggestedWindow;
  std::string ExplanationURL;
  static const ds::Description& Describe();
};

struct ProtectedHeader {
  std::string Alg;
  std::optional<crypto::JWK> Jwk;
  std::string Kid;
  std::string Nonce;
  std::string URL;
  static const ds::Description& Describe();
};

// Flattened JSON serialization.
struct JWS {
  // Base64url text of the serialised header. The signature covers this text and Payload joined by
  // a dot, so neither may be re-encoded after signing.
  std::string Protected;
  std::string Payload;
  std::string Signature;
  static const ds::Description& Describe();
};

}  // namespace wire
}  // namespace tulmar::acme
