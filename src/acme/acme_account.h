#pragma once
// The account identity the client works with and the account key.
//
// Account keys are ECDSA keys stored as PKCS#8 DER in one PEM block labelled
// "PRIVATE KEY"; new ones are on P-256.

#include <memory>
#include <string>

#include "ds/describe.h"
#include "ds/types.h"
#include "helpers/res.h"

struct evp_pkey_st;

namespace tulmar::acme {

// An OpenSSL key; never null in a value a call returned without error.
using PrivateKey = std::shared_ptr<evp_pkey_st>;

// The account object of the CA.
struct Account {
  std::string Status;
  ds::List<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  std::string Orders;
  bool OnlyReturnExisting = false;
  ds::RawJSON ExternalAccountBinding;
  static const ds::Description& Describe();
};

// The account object and the account URL (the key identifier of signed
// requests); empty for an account not registered yet.
struct Registration {
  Account Body;
  std::string URI;
};

struct AcmeUser {
  std::string email;
  PrivateKey privKey;
  Registration registration;

  const std::string& GetEmail() const { return email; }
  const Registration& GetRegistration() const { return registration; }
  const PrivateKey& GetPrivateKey() const { return privKey; }
};

// A new P-256 account key as PEM.
helpers::Res<std::string> GetKeyPairPEM();

// An account not registered yet: contact as e-mail and as the one contact,
// terms of service agreed.
helpers::Res<AcmeUser> BuildNewAcmeUser(const std::string& contact, const std::string& keyPair);

// A registered account named by its URL; the e-mail falls back on the
// contact.
helpers::Res<AcmeUser> BuildExistingAcmeUser(const std::string& contact, const std::string& email,
                                             const std::string& keyPair, const std::string& accountURL,
                                             const std::string& status);

}  // namespace tulmar::acme
