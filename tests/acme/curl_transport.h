#pragma once
// A test transport that talks to the CA directly with libcurl and counts
// the requests it carries.

#include <atomic>
#include <string>

#include "acme/transport.h"

namespace tulmar::acme::testing {

class CurlTransport : public HttpTransport {
 public:
  // `caFile`: the PEM the server's TLS certificate verifies against; empty
  // for plain HTTP only.
  explicit CurlTransport(std::string caFile = {}) : caFile_(std::move(caFile)) {}
  helpers::Res<HttpResponse> RoundTrip(const HttpRequest& request) override;

  int requests() const { return requests_.load(); }

 private:
  std::string caFile_;
  std::atomic<int> requests_{0};
};

// One request through a fresh transport: a GET, or a POST of `body` as JSON.
helpers::Res<HttpResponse> Fetch(const std::string& url, const std::string& caFile = {},
                                 const std::string* jsonBody = nullptr);

}  // namespace tulmar::acme::testing
