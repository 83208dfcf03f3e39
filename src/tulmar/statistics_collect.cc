/*
 * Tells whether any statistics are kept at all: one positive keep duration out of the five is
 * enough.
 */
#include "args/args.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

bool Tulmar::ShouldCollectStatistics() const {
  return args::GetTulmarKeepStats1m().ns > 0 || args::GetTulmarKeepStats10m().ns > 0 ||
         args::GetTulmarKeepStats1h().ns > 0 || args::GetTulmarKeepStats1d().ns > 0 ||
         args::GetTulmarKeepStats1mo().ns > 0;
}

}  // namespace tulmar::tulmar
