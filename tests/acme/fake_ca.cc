/*
 * Plays an ACME server inside the test process, with no network. RoundTrip records a request,
 * offers it to the test's handler and, if that declines, falls back to a directory, an empty 200
 * for HEAD or a 404 problem, then adds a nonce where one is due. Count reads the same recording
 * under the same mutex. Unsign opens the JWS body of a recorded request, and MakeCertPEM builds
 * certificates for tests to serve or compare.
 */
#include "fake_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ds/json.h"
#include "acme/records.h"

namespace tulmar::acme::testing {

helpers::Res<HttpResponse> FakeCA::RoundTrip(const HttpRequest& request) {
  int nonce;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    nonce = ++nonce_;
  }
  // Called after the lock is released, because a handler may call Count() or requests(), which
  // take the same non-recursive mutex. The current request is already recorded, so such a count
  // includes it.
  std::optional<HttpResponse> reply = handler_(request);
  if (!reply) {
    if (request.url == kFakeDir) {
      // Starts with a comma because it is spliced in after the meta object; when no URL was given
      // the member is left out altogether.
      std::string ri = renewalInfo_.empty() ? "" : R"(, "renewalInfo": ")" + renewalInfo_ + "\"";
      reply = JSON(200, R"({"newNonce": "https://ca.tulmar.test/nonce", "newAccount": "https://ca.tulmar.test/account",
 "newOrder": "https://ca.tulmar.test/order", "revokeCert": "https://ca.tulmar.test/revoke",
 "keyChange": "https://ca.tulmar.test/key", "meta": {"caaIdentities": ["ca.tulmar.test"]})" + ri + "}");
    } else if (request.method == "HEAD") {
      reply = HttpResponse{.status = 200};
    } else {
      reply = Problem(404, "urn:ietf:params:acme:error:malformed", "no such resource");
    }
  }
  // The counter rises on every request, GET included: a directory GET takes 1 without showing it,
  // and a HEAD after it gets "nonce-2". A nonce set by the handler is kept.
  if (request.method != "GET" && !reply->header.contains("Replay-Nonce")) reply->header["Replay-Nonce"] = {"nonce-" + std::to_string(nonce)};
  return *reply;
}

int FakeCA::Count(const std::string& method, const std::string& url) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const HttpRequest& r : requests_) n += r.method == method && r.url == url;
  return n;
}

HttpResponse FakeCA::JSON(int status, std::string body, Header extra) {
  // Set last, so it replaces a Content-Type passed in `extra`.
  extra["Content-Type"] = {"application/json"};
  return HttpResponse{.status = status, .header = std::move(extra), .body = std::move(body)};
}

HttpResponse FakeCA::Problem(int status, const std::string& type, const std::string& detail) {
  return HttpResponse{.status = status,
                      .header = {{"Content-Type", {"application/problem+json"}}},
                      .body = R"({"type": ")" + type + R"(", "detail": ")" + detail + "\"}"};
}

SignedRequest Unsign(const HttpRequest& request) {
  auto jws = ds::Unmarshal<wire::JWS>(request.body.value_or(""));
  // A body that does not parse as a JWS gives two empty strings. The signature is not checked
  // here.
  if (!jws.ok()) return {};
  return {crypto::DecodeBase64URL(jws->Protected).partial(), crypto::DecodeBase64URL(jws->Payload).partial()};
}

std::string MakeCertPEM(EVP_PKEY* subjectKey, const std::vector<std::string>& names, EVP_PKEY* issuerKey,
                        long serial, const std::string& authorityKeyID) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Valid from an hour ago, so a small clock difference does not make the certificate look not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 90L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  // The first name becomes the common name, so `names` must not be empty.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names.front().c_str()),
                             -1, -1, 0);
  // The issuer name equals the subject even when issuerKey is a different key; only the signature
  // shows which key issued it.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, subjectKey);
  std::string san;
  for (const std::string& n : names) san += (san.empty() ? "" : ",") + (n.starts_with("IP:") ? n : "DNS:" + n);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (!authorityKeyID.empty()) {
    AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
    aki->keyid = ASN1_OCTET_STRING_new();
    // The id is stored as raw bytes, not as hex text.
    ASN1_OCTET_STRING_set(aki->keyid, reinterpret_cast<const unsigned char*>(authorityKeyID.data()),
                          static_cast<int>(authorityKeyID.size()));
    X509_add1_ext_i2d(x, NID_authority_key_identifier, aki, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(aki);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(x, issuerKey, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // `data` points into the BIO's own buffer, so the text is copied before BIO_free().
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  X509_free(x);
  return out;
}

}  // namespace tulmar::acme::testing
