#pragma once
// The loopback identity provider of idp_fixture.py, run by a test: started
// on a free 127.0.0.1 port (HTTP, or HTTPS with a CA of its own), steered
// through its switches, its requests read back, stopped with its process
// group when this goes away.

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "helpers/res.h"

namespace tulmar::testsupport {

class IDPFixture {
 public:
  // Waits up to 30 s for the provider to serve.
  static helpers::Res<std::unique_ptr<IDPFixture>> Start(bool tls = false);
  ~IDPFixture();
  IDPFixture(const IDPFixture&) = delete;
  IDPFixture& operator=(const IDPFixture&) = delete;

  // "http://127.0.0.1:<port>" or https.
  const std::string& Base() const { return base_; }
  // The discovery document's URL, the only one it is served at.
  std::string ManifestURL() const { return base_ + "/idp/manifest.json"; }
  // The CA of the HTTPS form; empty for HTTP.
  const std::string& CAFile() const { return caFile_; }

  // Merges the switches (see idp_fixture.py).
  helpers::Error Switch(const nlohmann::json& switches);
  // Default switches and no recorded requests.
  helpers::Error Reset();
  // The provider requests so far: method, path, query, contentType,
  // authorization, cookie, body.
  helpers::Res<nlohmann::json> Requests();
  // The identity key as the provider's own language makes it.
  helpers::Res<std::string> Identity();

 private:
  IDPFixture() = default;
  helpers::Res<std::string> control(const std::string& method, const std::string& path, const std::string& body);

  int pid_ = -1;
  std::string dir_, base_, caFile_;
};

}  // namespace tulmar::testsupport
