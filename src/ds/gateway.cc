/*
 * Supplies the one-entry list of record types the gateways enforce and the field table for
 * redirect template data, each built once on first use.
 */
#include "ds/gateway.h"

#include "ds/describe.h"
#include "ds/invalidations.h"

namespace tulmar::ds {

std::span<const ds::Description* const> GatewayEnforcedTypes() {
  static const ds::Description* const types[] = {&BasicInvalidationRequest::Describe()};
  return types;
}

const ds::Description& URLData::Describe() {
  using R = URLData;
  static const ds::Description d = MakeDescription<R>({
      DS_FIELD(BaseURL, ""),
      DS_FIELD(Host, ""),
      DS_FIELD(Path, ""),
  });
  return d;
}

}  // namespace tulmar::ds
