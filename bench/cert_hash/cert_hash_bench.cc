// HashCode of a database certificate with a 5 KB chain against OpenSSL's
// EVP SHA-256 over the same concatenated bytes, in alternating rounds of one
// run; "ratio" is the median of HashCode's time over the floor's.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "ds/certificate.h"
#include "floor_ratio.h"

namespace tulmar::ds {
namespace {

// A PEM-shaped chain of about 5 KB: lines of 64 base64 characters.
std::string Chain() {
  std::string out;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int block = 0; block < 3; ++block) {
    out += "-----BEGIN CERTIFICATE-----\n";
    for (int line = 0; line < 26; ++line) {
      for (int i = 0; i < 64; ++i) out.push_back(alphabet[(block * 131 + line * 17 + i * 7) % 64]);
      out.push_back('\n');
    }
    out += "-----END CERTIFICATE-----\n";
  }
  return out;
}

CertificateTLS Certificate() {
  CertificateTLS c;
  c.ID = 4711;
  c.Name = "edge-cert";
  c.MinVersion = "TLSv1.2";
  c.MaxVersion = "TLSv1.3";
  c.CipherSuites = std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
  c.LocationType = CertificateLocation::Database;
  c.LocationDetails.Set(DatabaseDetails{Chain(), "", false});
  return c;
}

// The text HashCode fingerprints, written out.
std::string Concatenation(const CertificateTLS& c) {
  return std::to_string(c.ID) + c.Name + c.MinVersion + c.MaxVersion +
         "TLS_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" + "Database" + "false" + Chain() + "false";
}

void BM_HashCodeVsSHA256(benchmark::State& state) {
  const CertificateTLS cert = Certificate();
  const std::string bytes = Concatenation(cert);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  testsupport::CompareWithFloor<std::micro>(
      state, 200, [&] { benchmark::DoNotOptimize(cert.HashCode()); },
      [&] {
        EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(md);
      },
      "hashcode_us", "sha256_us");
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_HashCodeVsSHA256)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace tulmar::ds
