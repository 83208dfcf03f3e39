#pragma once
// Certificates and keys made on the spot with OpenSSL for the certificate
// suites: a key of either kind, a certificate signed by a given issuer with
// the names, validity and serial a case needs, and their PEM texts.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace tulmar::ds::certfixture {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

inline Key RSAKey() { return Key(EVP_RSA_gen(2048), KeyFree{}); }
inline Key ECKey() { return Key(EVP_EC_gen("P-256"), KeyFree{}); }

inline std::string FromBio(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// "PRIVATE KEY" (PKCS#8), or with `traditional` "RSA PRIVATE KEY" /
// "EC PRIVATE KEY".
inline std::string KeyPEM(const Key& k, bool traditional = false) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional)
    PEM_write_bio_PrivateKey_traditional(bio, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey(bio, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return FromBio(bio);
}

inline std::string CertPEM(const Cert& c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c.get());
  return FromBio(bio);
}

struct Spec {
  std::string cn;
  std::vector<std::string> dns;  // DNS names, written as given
  std::vector<std::string> ips;  // IPv4 addresses as 4 raw bytes each
  int64_t notBefore = 0;         // Unix seconds
  int64_t notAfter = 0;
  std::string serial = "1";  // decimal
  Key key;                   // the certificate's own key
  Key issuerKey;             // signs it; self-signed when empty
  Cert issuer;               // its subject becomes the issuer name
};

inline Cert MakeCert(const Spec& s) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  BIGNUM* bn = nullptr;
  BN_dec2bn(&bn, s.serial.c_str());
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(s.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(s.notAfter));
  X509_NAME* name = X509_get_subject_name(x);
  if (!s.cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1,
                               -1, 0);
  X509_set_issuer_name(x, s.issuer ? X509_get_subject_name(s.issuer.get()) : name);
  X509_set_pubkey(x, s.key.get());
  if (!s.dns.empty() || !s.ips.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const std::string& d : s.dns) {
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      ASN1_STRING_set(ia5, d.data(), static_cast<int>(d.size()));
      GENERAL_NAME* gn = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
      sk_GENERAL_NAME_push(names, gn);
    }
    for (const std::string& ip : s.ips) {
      ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(oct, reinterpret_cast<const unsigned char*>(ip.data()), static_cast<int>(ip.size()));
      GENERAL_NAME* gn = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(gn, GEN_IPADD, oct);
      sk_GENERAL_NAME_push(names, gn);
    }
    X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  X509_sign(x, (s.issuerKey ? s.issuerKey : s.key).get(), EVP_sha256());
  return Cert(x, CertFree{});
}

}  // namespace tulmar::ds::certfixture
