/*
 * Stands in for loading geolocation data: whatever the path, the caller gets a null reference and
 * has to cope with it, and only the log line tells the two cases apart.
 */
#include "tulmar/geolocations.h"

#include "log/log.h"

namespace tulmar::tulmar {

std::shared_ptr<const GeoReference> InitGeolocationsReference(const std::string& path,
                                                              helpers::Duration /*watch*/) {
  if (path.empty()) {
    log::Info(
        "mmdbFileCSV(Geolocations file) has not been provided - Geolocation routes and suggestions "
        "endpoints will not be activated.");
    return nullptr;
  }
  log::Error("failed to load geolocations from {}: loading geolocation data is not built yet",
             path);
  return nullptr;
}

}  // namespace tulmar::tulmar
