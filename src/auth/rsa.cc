// The server's RSA signing keys: generation, PKCS #1 DER and the public half.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "auth/auth.h"

namespace tulmar::auth {

using helpers::Error;
using helpers::Res;

namespace {

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};

struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* c) const { OSSL_DECODER_CTX_free(c); }
};

// Frees the elements along with the stack; sk_ASN1_TYPE_free alone would leak each parsed value.
struct SeqFree {
  void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};

// Tells RSAPrivateKey from other DER by its shape: an outer SEQUENCE whose first nine elements are
// INTEGERs (version, n, e, d, p, q, two exponents, coefficient). PKCS #8 fails at its second
// element. More than nine are allowed, and bytes after the SEQUENCE are left for
// ParsePKCS1PrivateKey to refuse.
bool LooksLikePKCS1(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ASN1_SEQUENCE_ANY, SeqFree> seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
  if (!seq || sk_ASN1_TYPE_num(seq.get()) < 9) return false;
  for (int i = 0; i < 9; ++i)
    if (ASN1_TYPE_get(sk_ASN1_TYPE_value(seq.get(), i)) != V_ASN1_INTEGER) return false;
  return true;
}

}  // namespace

// The returned pointer owns the key and frees it when it goes out of scope.
Res<tokens::PKeyPtr> GenerateRSAKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return Error::New("rsa key generation: " + tokens::TakeOpenSSLError());
  return tokens::PKeyPtr(key);
}

Res<std::string> MarshalPKCS1PrivateKey(EVP_PKEY* key) {
  // For an RSA key the "type-specific" structure is PKCS #1, where "PrivateKeyInfo" would give
  // PKCS #8. The key is only borrowed.
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* der = nullptr;
  size_t len = 0;
  // A context can be created without any encoder that fits the key, so the count is tested besides
  // the pointer.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 || OSSL_ENCODER_to_data(ctx.get(), &der, &len) != 1)
    return Error::New("pkcs1 encoding: " + tokens::TakeOpenSSLError());
  std::string out(reinterpret_cast<const char*>(der), len);
  // OpenSSL allocated this buffer and it holds the private key, hence the wipe before the free.
  OPENSSL_clear_free(der, len);
  return out;
}

Res<tokens::PKeyPtr> ParsePKCS1PrivateKey(std::string_view der) {
  // The decoder unwraps PKCS #8 on its own; RSAPrivateKey has an INTEGER
  // (the modulus) where PrivateKeyInfo has its algorithm SEQUENCE.
  if (!LooksLikePKCS1(der)) return Error::New("x509: failed to parse private key (not PKCS #1 RSA)");
  // The decoder context keeps the address of this variable and writes the key through it, so it is
  // declared before the context and outlives it.
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0)
    return Error::New("x509: failed to parse private key: " + tokens::TakeOpenSSLError());
  // OSSL_DECODER_from_data advances p and lowers left by what it consumed, which is what the
  // trailing-data check relies on.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  if (der.empty() || OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    tokens::TakeOpenSSLError();
    return Error::New("x509: failed to parse private key (not PKCS #1 RSA)");
  }
  // Ownership is taken before the length check so that its early return frees the key. Three extra
  // bytes after a valid key leave left at 3 and are refused.
  tokens::PKeyPtr owned(key);
  if (left != 0) return Error::New("x509: trailing data after PKCS #1 private key");
  return owned;
}

// Gives the modulus as decimal text and the exponent as an integer, such as 65537. The key stays
// the caller's.
Res<ds::RSAPublicKey> PublicKeyOf(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    // Reading e can fail after n was allocated; n is still null if the first read failed, which
    // BN_free accepts.
    BN_free(n);
    return Error::New("not an RSA key: " + tokens::TakeOpenSSLError());
  }
  std::unique_ptr<BIGNUM, BNFree> nOwned(n), eOwned(e);
  char* digits = BN_bn2dec(n);
  if (digits == nullptr) return Error::New("rsa modulus: " + tokens::TakeOpenSSLError());
  ds::RSAPublicKey pub;
  // The text is copied here, so OpenSSL's own string can be freed on the next line.
  pub.N.text = digits;
  OPENSSL_free(digits);
  pub.E = static_cast<int64_t>(BN_get_word(e));
  return pub;
}

}  // namespace tulmar::auth
