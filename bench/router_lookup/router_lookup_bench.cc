// GetRouter of a known router's signed heartbeat (20 routing-health
// entries), and the whole steady-state intake of it (GetRouter, the hand-off
// and the session's heartbeat step with nothing changed), each against its
// floor: a raw Ed25519 verification of the same canonical bytes with a
// prebuilt key. Then the intake over 800 routers (100 tokens x 8 names) on 1
// and 8 threads; GetRouter runs one call at a time. The sessions are made
// once through GetRouter against a scratch clone of the migrated schema
// (TULMAR_TEST_PG) and a bus (TULMAR_TEST_NATS); the measured path sends no
// SQL.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent_fleet.h"
#include "fleet_server.h"
#include "dbl/dbl.h"
#include "dbl/pool.h"
#include "dbm/memdb.h"
#include "ds/canonical.h"
#include "ds/heartbeat.h"
#include "ds/json.h"
#include "floor_ratio.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "schema_db.h"
#include "statement_recorder.h"
#include "test_support.h"
#include "tokens/tokens.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace {

namespace ds = tulmar::ds;
namespace dbl = tulmar::dbl;
namespace log = tulmar::log;
namespace qnats = tulmar::qnats;
namespace testsupport = tulmar::testsupport;
namespace tokens = tulmar::tokens;
using tulmar::helpers::Duration;
using tulmar::tulmar::RouterHandler;
using tulmar::tulmar::Tulmar;

constexpr int kNames = 8;
constexpr int kHealthEntries = 20;

struct Message {
  std::string subject;
  ds::Heartbeat hb;       // as decoded, signature included
  std::string signature;  // hb's, put back after each lookup
  std::string bytes;      // the canonical bytes, for the floor
  std::string sig;        // the raw 64 signature bytes
  int64_t token = 0;
};

ds::Heartbeat RouterHeartbeat() {
  ds::Heartbeat hb = testsupport::FleetHeartbeat();
  hb.RoutingHealth.emplace();
  for (int i = 0; i < kHealthEntries; ++i) {
    ds::RoutingHealth h;
    h.RouterID = 1;
    h.AgentID = 100 + i;
    h.DomainID = 7;
    h.DomainName = "static.quellor.test";
    h.Method = "GET";
    h.URL = fmt::format("http://10.0.{}.{}:8080/health", i / 10, i % 10);
    h.ExpectedStatus = 200;
    h.WindowSize = 10;
    h.Healthy = 10;
    hb.RoutingHealth->push_back(std::move(h));
  }
  hb.HealthSHA = "h-5c2a9e1f";
  return hb;
}

struct Fixture : testsupport::FleetServer {
  std::vector<Message> messages;  // one per router

  Fixture() {
    if (!Start(log::kWarning)) return;
    auto url = testsupport::NatsUrl();
    if (!url.ok()) {
      error = url.err().text();
      return;
    }
    auto opts = qnats::ClientOpts(Duration{5 * Duration::kSecond}, Duration{Duration::kSecond},
                                  Duration{2 * Duration::kSecond}, "", "", "", "", "bench", false, 2);
    auto nc = qnats::Connect(*url, *opts);
    if (!nc.ok()) {
      error = nc.err().text();
      return;
    }
    t.nc = *nc;
    t.rh = std::make_shared<RouterHandler>(&t);  // no Setup: steps run on the caller

    for (const testsupport::FleetToken& tok : fleet) {
      for (int n = 0; n < kNames; ++n) {
        Message m;
        // Names unique across tokens: a name under two tokens is one router
        // that moved, which the lookup cleans up after.
        m.subject = fmt::format("v1.router.{0}-rt{0}x{1}.router.hbupdate", tok.id, n);
        m.token = tok.id;
        m.hb = *ds::Unmarshal<ds::Heartbeat>(testsupport::FleetSigned(RouterHeartbeat(), tok));
        m.signature = m.hb.Signature;
        ds::Heartbeat blank = m.hb;
        blank.Signature.clear();
        m.bytes = ds::ToBytes(blank);
        m.sig = tokens::decodeToken(m.signature)->Payload;
        // The first heartbeat makes the session and its row; then it stands
        // where a router with pushed routing stands.
        ds::Heartbeat first = m.hb;
        auto r = t.rh->GetRouter(m.subject, &first);
        if (!r.ok()) {
          error = r.err().text();
          return;
        }
        (*r)->setExpectedRoutingSHA(first.SHA);
        (*r)->OfferHB(first);
        if ((*r)->routerID.load() == 0) {
          error = "the first heartbeat made no row";
          return;
        }
        messages.push_back(std::move(m));
      }
    }
    recorder.recording = true;
  }
  ~Fixture() {
    t.rh.reset();
    if (t.nc) t.nc->Close();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

bool LookupOnce(Message& m) {
  auto r = F().t.rh->GetRouter(m.subject, &m.hb);
  m.hb.Signature = m.signature;
  return r.ok();
}

bool IntakeOnce(const Message& m) {
  ds::Heartbeat hb = m.hb;
  auto r = F().t.rh->GetRouter(m.subject, &hb);
  if (!r.ok()) return false;
  return (*r)->OfferHB(std::move(hb));
}

bool FloorOnce(const Message& m) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, F().publicKeys[m.token - 1]);
  const int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(m.sig.data()), m.sig.size(),
                                  reinterpret_cast<const unsigned char*>(m.bytes.data()), m.bytes.size());
  EVP_MD_CTX_free(ctx);
  return rc == 1;
}

std::atomic<size_t> gNext{0};
Message& NextMessage() { return F().messages[gNext.fetch_add(1) % F().messages.size()]; }

[[maybe_unused]] const bool kLookupRegistered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_GetRouter",
    .floorName = "BM_VerifyFloor",
    .compareName = "BM_GetRouterVsFloor",
    .setupError = []() -> const std::string& { return F().error; },
    .ours = [] { return LookupOnce(NextMessage()); },
    .floor = [] { return FloorOnce(NextMessage()); },
    .oursFailed = "heartbeat refused",
    .floorFailed = "verification failed",
    .block = 200,
    .oursCounter = "lookup_ms",
    .floorCounter = "floor_ms",
    .compareMinTime = 5,
});

[[maybe_unused]] const bool kIntakeRegistered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_Intake",
    .floorName = "BM_IntakeVerifyFloor",
    .compareName = "BM_IntakeVsFloor",
    .setupError = []() -> const std::string& { return F().error; },
    .ours = [] { return IntakeOnce(NextMessage()); },
    .floor = [] { return FloorOnce(NextMessage()); },
    .oursFailed = "heartbeat refused or not handed on",
    .floorFailed = "verification failed",
    .block = 200,
    .oursCounter = "intake_ms",
    .floorCounter = "floor_ms",
    .compareMinTime = 5,
});

// Each thread walks its own slice of the routers.
void BM_IntakeOverRouters(benchmark::State& state) {
  testsupport::RunOverSlices(state, F().error, F().messages, [](const auto& m) { return IntakeOnce(m); }, "heartbeat refused or not handed on",
                             [] { return F().recorder.statements.size(); });
}
BENCHMARK(BM_IntakeOverRouters)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace
