/*
 * Checks Ed25519 signatures over the canonical bytes of a record. A PublicKey is made from the
 * second half of a 64-byte private key, and VerifyValue serialises the record and runs the check
 * with it. The form taking a private key builds a PublicKey for the one call and passes on to the
 * other.
 */
#include "tokens/verify.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

#include "ds/canonical.h"
#include "tokens/ossl.h"

namespace tulmar::tokens {

namespace {

constexpr size_t kPrivateKeySize = 64;  // seed, then public key
constexpr size_t kPublicKeyOffset = 32;

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

helpers::Error invalidKeyError() { return helpers::Error::New("invalid key"); }
helpers::Error emptySignatureError() { return helpers::Error::New("signature is empty"); }

}  // namespace

helpers::Res<PublicKey> PublicKey::FromPrivateKey(std::string_view privateKey) {
  // The public half must be there whole: a key of 32 to 63 bytes has none.
  if (privateKey.size() < kPrivateKeySize) return invalidKeyError();
  EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey.data()) + kPublicKeyOffset,
      kPrivateKeySize - kPublicKeyOffset);
  if (raw == nullptr) {
    // OpenSSL queues errors per thread; one left here could turn up in the text of a later,
    // unrelated TakeOpenSSLError.
    ERR_clear_error();
    return invalidKeyError();
  }
  PublicKey k;
  // The deleter travels with the pointer, so the last copy of the PublicKey frees the key.
  k.key_ = std::shared_ptr<evp_pkey_st>(raw, EVP_PKEY_free);
  return k;
}

namespace detail {

helpers::Res<bool> VerifyValue(std::string_view signature, const PublicKey& key, const ds::TypeInfo& type,
                               const void* value) {
  // Tested before the key in both forms, so an empty signature with a bad key gives "signature is
  // empty".
  if (signature.empty()) return emptySignatureError();
  if (key.empty()) return invalidKeyError();
  std::string bytes;
  ds::AppendBytes(bytes, type, value);
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 hashes internally and takes the message whole, in
  // one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.key_.get()) != 1)
    return helpers::Errorf("failed to start verification: {}", TakeOpenSSLError());
  const int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (rc == 1) return true;
  // A signature that does not verify, whatever its length, is an answer,
  // not a failure.
  ERR_clear_error();
  return false;
}

helpers::Res<bool> VerifyValue(std::string_view signature, std::string_view privateKey, const ds::TypeInfo& type,
                               const void* value) {
  if (signature.empty()) return emptySignatureError();
  auto key = PublicKey::FromPrivateKey(privateKey);
  if (!key.ok()) return key.err();
  return VerifyValue(signature, *key, type, value);
}

}  // namespace detail

}  // namespace tulmar::tokens
