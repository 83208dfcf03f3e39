#pragma once
// Services of other subsystems that start-up and the main loop call, in the
// smallest form that keeps their contract towards those callers: each keeps
// its guard, its lock and its log lines, and does no work of its own yet.
// Each one goes when its subsystem brings the real one. The operations of
// the server object among them are declared with Tulmar (server.h).

#include <memory>
#include <semaphore>
#include <string>

#include "helpers/duration.h"
#include "helpers/error.h"

namespace tulmar::dbl {
class DBL;
}

namespace tulmar::tulmar {

class Tulmar;

// ---- Git-backed QTX groups. ----

// The git client of the server object.
class GitClient {
 public:
  virtual ~GitClient() = default;
};

// A git service with no repository operation active.
std::shared_ptr<GitClient> NewGitService();

// ---- Authentication. ----

// A duration above zero becomes the time limit of the HTTP client of the
// identity-provider calls; anything else leaves it as it was.
void SetIDPTimeout(helpers::Duration limit);
// That limit; zero for none.
helpers::Duration IDPTimeout();

// The TOTP service of the server object.
class TOTP {
 public:
  explicit TOTP(std::string issuer) : issuer_(std::move(issuer)) {}
  const std::string& Issuer() const { return issuer_; }

 private:
  std::string issuer_;
};

std::shared_ptr<TOTP> NewTOTP(std::string issuer);

// ---- Geolocations. ----

// The geolocation reference data.
struct GeoReference {};

// An empty path logs at info level that geolocation routes and suggestions
// stay off and gives none. Loading reference data is not built yet, so any
// other path is a load failure: an error line, and none.
std::shared_ptr<const GeoReference> InitGeolocationsReference(const std::string& path,
                                                              helpers::Duration watch);

// ---- Component configuration. ----

// Inserts the UI-server option defaults that have no row yet; there are no
// UI-server options to seed yet, so nothing is written.
helpers::Error seedUIServerConfig(dbl::DBL& db);

// Re-sends the UI-server configuration to the fleet; nothing to send yet.
void reconcileUIServerConfig(Tulmar& t);

// ---- Cache invalidation. ----

// Bounds the invalidation retry scans running at once; made before main.
inline constexpr int kInvalidationRetryUnits = 5;
extern std::counting_semaphore<kInvalidationRetryUnits> invalidationRetrySem;

}  // namespace tulmar::tulmar
