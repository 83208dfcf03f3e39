// The steady-state heartbeat of a known agent (decode, session lookup,
// signature check with the session's key, the session's step with nothing
// changed) against its floor: the same JSON decode, ds::ToBytes and a raw
// Ed25519 verification with a prebuilt key. Then the heartbeat path over
// 10,000 sessions (100 tokens x 100 names) on 1 and 8 threads. The sessions
// are made once through GetAgent against a scratch clone of the migrated
// schema (TULMAR_TEST_PG); the measured path sends no SQL.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <ratio>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/pool.h"
#include "dbm/memdb.h"
#include "ds/canonical.h"
#include "ds/heartbeat.h"
#include "ds/json.h"
#include "agent_fleet.h"
#include "fleet_server.h"
#include "floor_ratio.h"
#include "helpers/time.h"
#include "log/log.h"
#include "schema_db.h"
#include "statement_recorder.h"
#include "test_support.h"
#include "tokens/base32.h"
#include "tokens/tokens.h"
#include "tulmar/agents/agent.h"
#include "tulmar/agents/handler.h"
#include "tulmar/server.h"

namespace {

namespace ds = tulmar::ds;
namespace dbl = tulmar::dbl;
namespace log = tulmar::log;
namespace testsupport = tulmar::testsupport;
namespace tokens = tulmar::tokens;
using tulmar::tulmar::Agent;
using tulmar::tulmar::AgentHandler;
using tulmar::tulmar::Tulmar;

constexpr int kTokens = testsupport::kFleetTokens;
constexpr int kNames = testsupport::kFleetNames;

struct Message {
  std::string subject;
  std::string json;
  std::string name;
  int64_t token = 0;
};

struct Fixture : testsupport::FleetServer {
  std::vector<Message> messages;  // one per agent

  Fixture() {
    if (!Start(log::kInfo)) return;
    t.ah = std::make_shared<AgentHandler>(&t);  // no Setup: steps run on the caller

    for (int id = 1; id <= kTokens; ++id) {
      for (int n = 0; n < kNames; ++n) {
        const ds::Heartbeat hb = testsupport::FleetHeartbeat();
        const std::string json = testsupport::FleetSigned(hb, fleet[id - 1]);
        Message m{testsupport::FleetSubject(id, n), json, fmt::format("web{}", n), id};
        // Make the session and put it where a synchronised agent stands.
        ds::Heartbeat first = *ds::Unmarshal<ds::Heartbeat>(json);
        auto a = t.ah->GetAgent(m.subject, first);
        if (!a.ok()) {
          error = a.err().text();
          return;
        }
        Agent& s = **a;
        s.agentID.store(static_cast<int64_t>(messages.size()) + 1);
        s.lastVersion = hb.Version;
        s.lastSHA = hb.SHA;
        s.SetExpectedSHA(hb.SHA);
        s.lastConfigSHA = hb.ConfigSHA;
        store.WriteAgentHB(s.name, s.tokenID, 3600, ds::NodeState::Running, tulmar::helpers::Now(), 120.5);
        messages.push_back(std::move(m));
      }
    }
    recorder.recording = true;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

bool OursOnce(const Message& m) {
  auto hb = ds::Unmarshal<ds::Heartbeat>(m.json);
  if (!hb.ok()) return false;
  auto a = F().t.ah->GetAgent(m.subject, *hb);
  if (!a.ok()) return false;
  (*a)->Heartbeat(std::move(*hb));
  return true;
}

bool FloorOnce(const Message& m) {
  auto hb = ds::Unmarshal<ds::Heartbeat>(m.json);
  if (!hb.ok()) return false;
  auto env = tokens::decodeToken(std::exchange(hb->Signature, std::string()));
  if (!env.ok()) return false;
  const std::string bytes = ds::ToBytes(*hb);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, F().publicKeys[m.token - 1]);
  const int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(env->Payload.data()), env->Payload.size(),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EVP_MD_CTX_free(ctx);
  return rc == 1;
}

std::atomic<size_t> gNext{0};

[[maybe_unused]] const bool kFloorBenchmarksRegistered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_SteadyHeartbeat",
    .floorName = "BM_DecodeBytesVerifyFloor",
    .compareName = "BM_SteadyHeartbeatVsFloor",
    .setupError = []() -> const std::string& { return F().error; },
    .ours = [] { return OursOnce(F().messages[gNext.fetch_add(1) % F().messages.size()]); },
    .floor = [] { return FloorOnce(F().messages[gNext.fetch_add(1) % F().messages.size()]); },
    .oursFailed = "heartbeat refused",
    .floorFailed = "verification failed",
    .block = 200,
    .oursCounter = "heartbeat_ms",
    .floorCounter = "floor_ms",
    .compareMinTime = 5,
});

// Each thread walks its own slice of the sessions.
void BM_HeartbeatsOverSessions(benchmark::State& state) {
  testsupport::RunOverSlices(state, F().error, F().messages, [](const auto& m) { return OursOnce(m); }, "heartbeat refused",
                             [] { return F().recorder.statements.size(); });
}
BENCHMARK(BM_HeartbeatsOverSessions)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3);

}  // namespace
