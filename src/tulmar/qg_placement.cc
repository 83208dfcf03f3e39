/*
 * Accepts each placement with an empty error, unless the test seam is set; then the seam judges
 * the agent.
 */
#include "tulmar/qg_placement.h"

namespace tulmar::tulmar {

std::function<helpers::Error(const ds::Agent&)> qgPlacementSeamForTesting;

helpers::Error validateQGPlacement(const Loader& /*l*/, const ds::List<ds::QTXGroup>& /*groups*/,
                                   const ds::Agent& agent) {
  if (qgPlacementSeamForTesting) return qgPlacementSeamForTesting(agent);
  return {};
}

}  // namespace tulmar::tulmar
