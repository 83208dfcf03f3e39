#pragma once
// Geolocations, in the smallest form that keeps their contract towards the
// main loop (Tulmar::InitGeolocations); it goes when the subsystem brings
// the real one.

#include <memory>
#include <string>

#include "helpers/duration.h"

namespace tulmar::tulmar {

// The geolocation reference data.
struct GeoReference {};

// An empty path logs at info level that geolocation routes and suggestions
// stay off and gives none. Loading reference data is not built yet, so any
// other path is a load failure: an error line, and none.
std::shared_ptr<const GeoReference> InitGeolocationsReference(const std::string& path,
                                                              helpers::Duration watch);

}  // namespace tulmar::tulmar
