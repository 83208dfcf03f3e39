#include "curl_transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tulmar::acme::testing {

using helpers::Error;
using helpers::Res;

namespace {

size_t onBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  std::string_view line(p, size * n);
  auto* header = static_cast<Header*>(user);
  if (line.starts_with("HTTP/")) header->clear();  // a new response (after 100 Continue)
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    (*header)[std::string(line.substr(0, colon))].emplace_back(value);
  }
  return size * n;
}

}  // namespace

Res<HttpResponse> CurlTransport::RoundTrip(const HttpRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  ++requests_;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  HttpResponse response;
  curl_slist* headers = nullptr;
  for (const auto& [name, values] : request.header)
    for (const std::string& v : values) headers = curl_slist_append(headers, (name + ": " + v).c_str());
  // No "Expect: 100-continue" round.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  if (!caFile_.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, caFile_.c_str());
  if (request.method == "HEAD") {
    curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(c.get(), CURLOPT_POST, 1L);
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &response.header);
  const CURLcode rc = curl_easy_perform(c.get());
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return Error::New(fmt::format("{} {}: {}", request.method, request.url, curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

Res<HttpResponse> Fetch(const std::string& url, const std::string& caFile, const std::string* jsonBody) {
  CurlTransport t(caFile);
  HttpRequest r{.method = jsonBody ? "POST" : "GET", .url = url};
  if (jsonBody) {
    r.body = *jsonBody;
    r.header["Content-Type"] = {"application/json"};
  }
  return t.RoundTrip(r);
}

}  // namespace tulmar::acme::testing
