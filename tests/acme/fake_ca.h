#pragma once
// A scripted CA behind a transport: each test answers the requests it cares
// about; the directory and nonces are served unless it overrides them.

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acme/transport.h"
#include "acme/crypto.h"

namespace tulmar::acme::testing {

inline constexpr const char* kFakeDir = "https://ca.tulmar.test/dir";

class FakeCA : public HttpTransport {
 public:
  // Returns a reply, or nothing for the default one.
  using Handler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;
  explicit FakeCA(Handler h, std::string renewalInfo = {}) : handler_(std::move(h)), renewalInfo_(std::move(renewalInfo)) {}

  helpers::Res<HttpResponse> RoundTrip(const HttpRequest& request) override;
  // This transport for a Client, not owned: the test's FakeCA outlives it.
  std::shared_ptr<HttpTransport> shared() {
    return std::shared_ptr<HttpTransport>(this, [](HttpTransport*) {});
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests of one method to one URL.
  int Count(const std::string& method, const std::string& url) const;

  static HttpResponse JSON(int status, std::string body, Header extra = {});
  static HttpResponse Problem(int status, const std::string& type, const std::string& detail);

 private:
  Handler handler_;
  std::string renewalInfo_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  int nonce_ = 0;
};

// The decoded protected header and payload of a JWS request body.
struct SignedRequest {
  std::string header;
  std::string payload;
};
SignedRequest Unsign(const HttpRequest& request);

// A certificate over `subjectKey` for `names` (DNS names, or "IP:<address>"),
// issued by `issuerKey`, with the given serial and authority key id.
std::string MakeCertPEM(EVP_PKEY* subjectKey, const std::vector<std::string>& names, EVP_PKEY* issuerKey,
                        long serial = 1, const std::string& authorityKeyID = {});

}  // namespace tulmar::acme::testing
