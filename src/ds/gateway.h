#pragma once
// What the API gateways need beside the records themselves.

#include <span>
#include <string>
#include <string_view>

#include "ds/description.h"

namespace tulmar::ds {

// The record types whose permissions the gateways enforce themselves. Fixed
// at start-up; read only.
std::span<const ds::Description* const> GatewayEnforcedTypes();

// The data an external route's redirect template is rendered with when the
// route is saved. Keys are the field names.
struct URLData {
  std::string BaseURL;
  std::string Host;
  std::string Path;

  static const ds::Description& Describe();
};

}  // namespace tulmar::ds
