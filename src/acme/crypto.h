#pragma once
// Internal to acme: the key, signature and certificate work of the client on
// OpenSSL 3.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acme/acme_account.h"
#include "ds/describe.h"
#include "helpers/base64url.h"
#include "helpers/res.h"

struct x509_st;

namespace tulmar::acme::crypto {

using X509Ptr = std::shared_ptr<x509_st>;

using helpers::Base64URL;
using helpers::DecodeBase64URL;
std::string Sha256(std::string_view bytes);
std::string HmacSha256(std::string_view key, std::string_view data);

// Curve names as OpenSSL knows them: "prime256v1", "secp384r1", "secp521r1".
helpers::Res<PrivateKey> GenerateECKey(const char* curve);
helpers::Res<PrivateKey> GenerateRSAKey(int bits);
bool IsECKey(const PrivateKey& key);

// PKCS#8 DER in one "PRIVATE KEY" block.
helpers::Res<std::string> PKCS8PEM(const PrivateKey& key);
// The key's own form: "RSA PRIVATE KEY" for RSA keys.
helpers::Res<std::string> PrivateKeyPEM(const PrivateKey& key);
helpers::Res<PrivateKey> ParsePKCS8(std::string_view der);
// Any private key PEM that OpenSSL reads (PKCS#1, SEC 1, PKCS#8).
helpers::Res<PrivateKey> ParsePrivateKeyPEM(std::string_view pem);

// The public JWK of an EC key, members in the order of its thumbprint.
struct JWK {
  std::string Crv;
  std::string Kty;
  std::string X;
  std::string Y;
  static const ds::Description& Describe();
};
helpers::Res<JWK> PublicJWK(const PrivateKey& key);
// base64url(SHA-256 of the JWK's JSON).
helpers::Res<std::string> Thumbprint(const PrivateKey& key);
// "ES256", "ES384" or "ES512" by the key's curve.
helpers::Res<std::string> SigningAlg(const PrivateKey& key);
// The signature as r‖s, each of the curve's length.
helpers::Res<std::string> SignES(const PrivateKey& key, std::string_view data);

// DER of a CSR for `names` (the first also the common name when it fits),
// signed with SHA-256.
helpers::Res<std::string> MakeCSR(const PrivateKey& key, const std::vector<std::string>& names);

// The DER of the first block labelled "CERTIFICATE"; empty when none.
std::string FirstCertificateDER(std::string_view pem);

helpers::Res<X509Ptr> ParseCertificate(std::string_view der);
// Empty when the certificate has none.
std::string AuthorityKeyID(const X509Ptr& cert);
// The content octets of the serial's DER INTEGER.
std::string SerialBytes(const X509Ptr& cert);

}  // namespace tulmar::acme::crypto
