#pragma once
// The HTTP transport every piece of CA traffic goes through: one request in,
// one response (any status) or an error out. In the server it carries the
// request through an agent; tests give one of their own.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/res.h"

namespace tulmar::acme {

// Header names as the peers write them ("Content-Type"); look-ups through
// HeaderValue ignore letter case.
using Header = std::map<std::string, std::vector<std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST"
  std::string url;
  Header header;
  std::optional<std::string> body;  // none for a request without a body
};

struct HttpResponse {
  int status = 0;
  Header header;
  std::string body;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // A response for every status code; an error only when none arrived.
  // May be called from several threads at once.
  virtual helpers::Res<HttpResponse> RoundTrip(const HttpRequest& request) = 0;
};

// The first value of the header field `name` (any letter case), or empty.
std::string HeaderValue(const Header& header, std::string_view name);

}  // namespace tulmar::acme
