/*
 * Creates account keys and turns stored account data into the AcmeUser that the client signs with.
 * Both builders pass the key text through decodePrivateKey, so a user is returned only with a
 * parsed EC key. They differ in the registration: a new user has no account URL, while an existing
 * one must have one.
 */
#include "acme/acme_account.h"

#include "acme/crypto.h"
#include "ds/pem.h"

namespace tulmar::acme {

using helpers::Error;
using helpers::Res;

// Built once, on the first call, and shared afterwards. With OmitEmpty, fields left at their
// defaults stay out of the request.
const ds::Description& Account::Describe() {
  using R = Account;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Status, "status", ds::OmitEmpty),
      DS_FIELD(Contact, "contact", ds::OmitEmpty),
      DS_FIELD(TermsOfServiceAgreed, "termsOfServiceAgreed", ds::OmitEmpty),
      DS_FIELD(Orders, "orders", ds::OmitEmpty),
      DS_FIELD(OnlyReturnExisting, "onlyReturnExisting", ds::OmitEmpty),
      DS_FIELD(ExternalAccountBinding, "externalAccountBinding", ds::OmitEmpty),
  });
  return d;
}

Res<std::string> GetKeyPairPEM() {
  auto key = crypto::GenerateECKey("prime256v1");
  if (!key.ok()) return key.err();
  return crypto::PKCS8PEM(*key);
}

namespace {

// Only the first PEM block counts: a key behind another block, or one labelled "EC PRIVATE KEY",
// is refused.
Res<PrivateKey> decodePrivateKey(const std::string& keyPair) {
  std::vector<ds::PEMBlock> blocks = ds::getPEMBlocks(keyPair);
  if (blocks.empty() || blocks.front().Type != "PRIVATE KEY")
    return Error::New("no valid key pair found in account ECC PEM block");
  auto key = crypto::ParsePKCS8(blocks.front().Bytes);
  if (!key.ok()) return helpers::Errorf("could not parse ECC private key: {}", key.err());
  // PKCS#8 can hold other kinds of key, RSA for instance, so parsing alone does not prove the
  // type.
  if (!crypto::IsECKey(*key)) return Error::New("key pair is not an ECC key pair");
  return key;
}

}  // namespace

Res<AcmeUser> BuildNewAcmeUser(const std::string& contact, const std::string& keyPair) {
  auto key = decodePrivateKey(keyPair);
  if (!key.ok()) return key.err();
  AcmeUser user{.email = contact, .privKey = std::move(*key)};
  user.registration.Body.Contact = std::vector<std::string>{contact};
  user.registration.Body.TermsOfServiceAgreed = true;
  return user;
}

Res<AcmeUser> BuildExistingAcmeUser(const std::string& contact, const std::string& email,
                                    const std::string& keyPair, const std::string& accountURL,
                                    const std::string& status) {
  // Without the URL the account could not be named as the signer of later requests.
  if (accountURL.empty()) return Error::New("account URI cannot be empty for existing ACME account");
  auto key = decodePrivateKey(keyPair);
  if (!key.ok()) return key.err();
  // The fallback affects only the e-mail; the registration's contact list below holds `contact` in
  // either case.
  AcmeUser user{.email = email.empty() ? contact : email, .privKey = std::move(*key)};
  Account& body = user.registration.Body;
  body.Status = status;
  body.Contact = std::vector<std::string>{contact};
  body.TermsOfServiceAgreed = true;
  body.OnlyReturnExisting = true;
  user.registration.URI = accountURL;
  return user;
}

}  // namespace tulmar::acme
