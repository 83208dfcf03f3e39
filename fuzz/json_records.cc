// One large record of each family: the first byte picks it, the rest is
// its JSON.
#include "ds/agents.h"
#include "ds/api.h"
#include "ds/auth.h"
#include "ds/certificate.h"
#include "ds/config.h"
#include "ds/db_records.h"
#include "ds/debug.h"
#include "ds/groups.h"
#include "ds/hostfigures.h"
#include "ds/invalidations.h"
#include "ds/router.h"
#include "ds/router_health.h"
#include "ds/routing.h"
#include "ds/stats.h"
#include "ds/tag.h"
#include "ds/tenancy.h"
#include "fuzz_support.h"

namespace {

using namespace tulmar;
using RoundTrip = void (*)(std::string_view);

// The position in this table is the meaning of an input's first byte: with 20 entries, byte 0
// picks Agent and byte 23 picks 23 % 20 = 3, Router. Inserting, removing or reordering entries
// makes saved inputs exercise other families.
constexpr RoundTrip kFamilies[] = {
    fuzz::JSONRoundTrip<ds::Agent>,          fuzz::JSONRoundTrip<ds::QTXGroup>,
    fuzz::JSONRoundTrip<ds::Deploy>,         fuzz::JSONRoundTrip<ds::Router>,
    fuzz::JSONRoundTrip<ds::RoutingConfig>,  fuzz::JSONRoundTrip<ds::RoutingRules>,
    fuzz::JSONRoundTrip<ds::CertificateTLS>, fuzz::JSONRoundTrip<ds::ConfigSet>,
    fuzz::JSONRoundTrip<ds::Invalidation>,   fuzz::JSONRoundTrip<ds::QuellorStat>,
    fuzz::JSONRoundTrip<ds::RouterStats>,    fuzz::JSONRoundTrip<ds::Session>,
    fuzz::JSONRoundTrip<ds::LogEntry>,       fuzz::JSONRoundTrip<ds::SystemDebug>,
    fuzz::JSONRoundTrip<ds::NetStats>,       fuzz::JSONRoundTrip<ds::RoutingHealth>,
    fuzz::JSONRoundTrip<ds::Auth>,           fuzz::JSONRoundTrip<ds::DBInfo>,
    fuzz::JSONRoundTrip<ds::Response>,       fuzz::JSONRoundTrip<ds::Tag>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick a family, and size - 1 would wrap around. A single byte is
  // enough: its family is then given empty text.
  if (size == 0) return 0;
  kFamilies[data[0] % std::size(kFamilies)](fuzz::AsText(data + 1, size - 1));
  return 0;
}
