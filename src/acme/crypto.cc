/*
 * Wraps the OpenSSL calls that ACME needs: making, reading and writing keys, signing requests,
 * building certificate requests and reading certificates. Keys and certificates are held in owning
 * pointers, and other OpenSSL objects are freed in the function that makes them. Binary results
 * are raw bytes in a std::string, which may hold zero bytes. The elliptic-curve functions go
 * through curveOf, whose table ties a curve to its JOSE names, digest and number width. OpenSSL
 * failures that are reported go through cryptoError, which also empties the thread's error queue.
 */
#include "acme/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ds/json.h"
#include "ds/pem.h"

namespace tulmar::acme::crypto {

using helpers::Error;
using helpers::Res;

namespace {

// The text of OpenSSL's newest queued error, the queue cleared.
Error cryptoError(std::string_view what) {
  // The queue is per thread and keeps old entries. Clearing it below stops a later failure from
  // being reported with this one's text.
  unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error::New(std::move(text));
}

PrivateKey ownKey(EVP_PKEY* k) { return PrivateKey(k, EVP_PKEY_free); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied before the caller frees
  // the BIO.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Big-endian, padded with zeros on the left to a fixed width: the value 5 at size 32 is 31 zero
// bytes and then 05. JWK coordinates and JWS signatures need this, because a plain conversion
// drops leading zeros.
std::string bnBytes(const BIGNUM* bn, int size) {
  std::string out(static_cast<size_t>(size), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size);
  return out;
}

std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

}  // namespace

// Returns the 32 raw bytes, not hex.
std::string Sha256(std::string_view bytes) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t n = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, sizeof md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Takes OpenSSL's curve name, such as "prime256v1". A curve that is not in kCurves can be
// generated here, but PublicJWK and SignES refuse its key.
Res<PrivateKey> GenerateECKey(const char* curve) {
  EVP_PKEY* k = EVP_EC_gen(curve);
  if (k == nullptr) return cryptoError("could not generate an ECDSA key");
  return ownKey(k);
}

Res<PrivateKey> GenerateRSAKey(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (k == nullptr) return cryptoError("could not generate an RSA key");
  return ownKey(k);
}

bool IsECKey(const PrivateKey& key) { return key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC; }

// Writes an unencrypted "PRIVATE KEY" block, the same label for every key type.
Res<std::string> PKCS8PEM(const PrivateKey& key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PKCS8PrivateKey(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return cryptoError("could not encode the private key");
  return bioText(b.get());
}

// Writes the older form that names the key type, "EC PRIVATE KEY" or "RSA PRIVATE KEY", also
// unencrypted. ParsePrivateKeyPEM reads both forms.
Res<std::string> PrivateKeyPEM(const PrivateKey& key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey_traditional(b.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return cryptoError("could not encode the private key");
  return bioText(b.get());
}

// Takes bare DER, not PEM. The PKCS#8 wrapper is decoded first and the key built from it; the key
// does not refer to the wrapper, which is freed before the result is tested.
Res<PrivateKey> ParsePKCS8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return cryptoError("not a PKCS#8 private key");
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (k == nullptr) return cryptoError("unsupported PKCS#8 private key");
  return ownKey(k);
}

Res<PrivateKey> ParsePrivateKeyPEM(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr;
  if (k == nullptr) return cryptoError("could not parse the private key");
  return ownKey(k);
}

const ds::Description& JWK::Describe() {
  using R = JWK;
  // Keep this order: Thumbprint hashes the JSON made from this description, and RFC 7638 wants the
  // members sorted by name, which is crv, kty, x, y.
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Crv, "crv"),
      DS_FIELD(Kty, "kty"),
      DS_FIELD(X, "x"),
      DS_FIELD(Y, "y"),
  });
  return d;
}

namespace {

struct CurveInfo {
  const char* group;
  const char* crv;
  const char* alg;
  const char* digest;
  // Bytes in one coordinate and in each half of a signature: 521 bits do not fit in 65 bytes, so
  // P-521 takes 66.
  int size;
};
constexpr CurveInfo kCurves[] = {
    {"prime256v1", "P-256", "ES256", "SHA256", 32},
    {"secp384r1", "P-384", "ES384", "SHA384", 48},
    {"secp521r1", "P-521", "ES512", "SHA512", 66},
};

// The pointer leads into the constant table, so callers may keep it and never free it. A null key
// fails the first test like an RSA key.
Res<const CurveInfo*> curveOf(const PrivateKey& key) {
  if (!IsECKey(key)) return Error::New("key pair is not an ECC key pair");
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1)
    return cryptoError("could not read the key's curve");
  for (const CurveInfo& c : kCurves)
    if (std::string_view(name) == c.group) return &c;
  return Error::New(fmt::format("unsupported curve {}", name));
}

}  // namespace

Res<JWK> PublicJWK(const PrivateKey& key) {
  auto curve = curveOf(key);
  if (!curve.ok()) return curve.err();
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    // The first read may have succeeded before the second failed; BN_free accepts null, so both
    // are freed without asking which.
    BN_free(x);
    BN_free(y);
    return cryptoError("could not read the public key");
  }
  JWK jwk{.Crv = (*curve)->crv, .Kty = "EC", .X = Base64URL(bnBytes(x, (*curve)->size)),
          .Y = Base64URL(bnBytes(y, (*curve)->size))};
  BN_free(x);
  BN_free(y);
  return jwk;
}

Res<std::string> Thumbprint(const PrivateKey& key) {
  auto jwk = PublicJWK(key);
  if (!jwk.ok()) return jwk.err();
  auto json = ds::Marshal(*jwk);
  if (!json.ok()) return json.err();
  // The hash covers the public members alone, so the same key pair gives the same thumbprint
  // however its private key was stored.
  return Base64URL(Sha256(*json));
}

Res<std::string> SigningAlg(const PrivateKey& key) {
  auto curve = curveOf(key);
  if (!curve.ok()) return curve.err();
  return std::string((*curve)->alg);
}

// OpenSSL gives an ECDSA signature as a DER sequence, while JWS wants r and s side by side at
// fixed width. The DER is therefore decoded and both numbers padded: 64 bytes for P-256, 96 for
// P-384, 132 for P-521.
Res<std::string> SignES(const PrivateKey& key, std::string_view data) {
  auto curve = curveOf(key);
  if (!curve.ok()) return curve.err();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  // The call without an output buffer only asks for the largest possible size and signs nothing.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, (*curve)->digest, nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return cryptoError("could not sign");
  std::string der(n, '\0');
  // This sets n to the real length, which can be shorter than the buffer, so the decoding below
  // goes by n and not by der.size().
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return cryptoError("could not sign");
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  if (sig == nullptr) return cryptoError("could not read the signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // r and s still belong to sig, so it is freed only after their bytes are copied.
  ECDSA_SIG_get0(sig, &r, &s);
  std::string out = bnBytes(r, (*curve)->size) + bnBytes(s, (*curve)->size);
  ECDSA_SIG_free(sig);
  return out;
}

// Returns the request as DER. The names go in as DNS entries in the given order, and the first one
// is also the common name when it is short enough.
Res<std::string> MakeCSR(const PrivateKey& key, const std::vector<std::string>& names) {
  if (names.empty()) return Error::New("no names for the certificate request");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // Version 1 of the request format is encoded as 0.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return cryptoError("could not make the certificate request");
  // A common name is limited to 64 characters; the SAN carries every name anyway.
  if (names.front().size() <= 64 &&
      X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1, 0) != 1)
    return cryptoError("could not set the common name");
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  for (const std::string& name : names) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size()));
    // Ownership moves upwards: g takes ia5 and the list takes g, so the one GENERAL_NAMES_free
    // below releases them all.
    GENERAL_NAME_set0_value(g, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(gens, g);
  }
  // The extension holds its own encoded copy of the names, so the list can go right after.
  X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, gens);
  GENERAL_NAMES_free(gens);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext);
  const int added = ext != nullptr ? X509_REQ_add_extensions(req.get(), exts) : 0;
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (added != 1) return cryptoError("could not add the names to the certificate request");
  // Signing comes last because the signature covers the subject, the names and the public key.
  // X509_REQ_sign returns the signature's length, so success is any positive number.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0)
    return cryptoError("could not sign the certificate request");
  // A null pointer makes i2d_X509_REQ allocate the buffer, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return cryptoError("could not encode the certificate request");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Res<X509Ptr> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return cryptoError("could not parse the certificate");
  return X509Ptr(x, X509_free);
}

// Blocks of other types, such as a key placed before the certificate, are passed over. Without a
// certificate the result is empty.
std::string FirstCertificateDER(std::string_view pem) {
  for (ds::PEMBlock& b : ds::getPEMBlocks(pem))
    if (b.Type == "CERTIFICATE") return std::move(b.Bytes);
  return {};
}

std::string AuthorityKeyID(const X509Ptr& cert) {
  // The identifier belongs to the certificate and is null when the extension is absent, which the
  // caller sees as an empty string.
  const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(cert.get());
  return id != nullptr ? asn1Text(id) : std::string();
}

std::string SerialBytes(const X509Ptr& cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  std::string bytes = asn1Text(serial);
  // ASN1_INTEGER holds the magnitude; DER puts a zero before a high bit.
  if (bytes.empty() || (static_cast<unsigned char>(bytes.front()) & 0x80) != 0) bytes.insert(bytes.begin(), '\0');
  return bytes;
}

}  // namespace tulmar::acme::crypto
