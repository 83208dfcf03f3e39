// The component fan-out of the system debug report over 2,000 agent rows
// read from PostgreSQL (TULMAR_TEST_PG, a scratch clone of the migrated
// schema), on the local nats-server (TULMAR_TEST_NATS): every agent answers at
// once from one subscription in this process, and so does the one
// registered server instance.
//
// Its floor, in the same run: the same 2,000 requests sent with the bare
// client from one thread, all published at once and the replies collected
// on one subscription of their inbox prefix. "peak_threads" is the most
// threads the process had (/proc/self/task) while the fan-outs ran.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "bench_database.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/debug.h"
#include "ds/enums.h"
#include "bench_bus.h"
#include "floor_ratio.h"
#include "helpers/duration.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/nuid.h"
#include "qnats/subject.h"
#include "schema_db.h"
#include "test_support.h"
#include "tulmar/server.h"

namespace {

namespace dbl = tulmar::dbl;
namespace helpers = tulmar::helpers;
namespace qnats = tulmar::qnats;
namespace testsupport = tulmar::testsupport;
namespace tt = tulmar::tulmar;

constexpr int kAgents = 2000;
constexpr const char* kAgentReply = R"({"name":"reported","state":"Running","version":"9.9.9"})";

struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  std::unique_ptr<tt::Tulmar> server;
  tulmar::dbm::MemoryDB store;
  std::shared_ptr<qnats::NatsWrapper> agentBus;
  std::vector<std::shared_ptr<qnats::Subscription>> subs;
  std::vector<std::string> subjects;  // the agents' debug subjects, for the floor
  natsConnection* raw = nullptr;
  std::atomic<int> peakThreads{0};
  std::string error;

  Fixture() {
    if (auto err = setUp()) error = err.text();
  }
  ~Fixture() {
    subs.clear();
    if (raw) natsConnection_Destroy(raw);
    if (agentBus) agentBus->Close();
    if (server && server->nc) server->nc->Close();
    if (server && server->dbl) server->dbl->Close();
  }

  helpers::Error setUp() {
    tulmar::log::InitNewLogger(STDERR_FILENO, tulmar::log::kError);
    if (auto err = tulmar::args::ParseFlags("tulmar", {"tulmar", "-nats-timeout=10s"}, {})) return err;
    const std::string seed = fmt::format(R"sql(
INSERT INTO agents (id, name, private_token_id, state)
  SELECT i, 'edge-' || lpad(i::text, 4, '0'), 0, 1 FROM generate_series(1, {}) AS i;
SELECT 'ok';
)sql",
                                         kAgents);
    auto db = std::make_shared<dbl::DBL>();
    if (std::string failed = testsupport::OpenBenchDatabase(clone, *db, {.seed = seed}); !failed.empty())
      return helpers::Error::New(failed);

    auto url = testsupport::NatsUrl();
    if (!url.ok()) return url.err();
    std::string busError;
    server = std::make_unique<tt::Tulmar>();
    server->dbl = db;
    server->nc = testsupport::ConnectBenchBus(*url, busError);
    agentBus = testsupport::ConnectBenchBus(*url, busError);
    if (!server->nc || !agentBus) return helpers::Error::New(busError);
    if (natsConnection_ConnectTo(&raw, url->c_str()) != NATS_OK) return helpers::Error::New("bare client failed");
    auto own = qnats::New("tulmar", "");
    if (!own.ok()) return own.err();
    server->sgen = *own;
    server->memdb = &store;
    server->componentID = "bench-self";
    store.RegisterComponent(tulmar::ds::kComponentTulmar, server->componentID, "bench-host");

    // The agents and the server instance answer on their delivery thread.
    for (const char* subject : {"v1.agent.*.agent.debug", "v1.tulmar.bench-self.debug"}) {
      auto sub = agentBus->Subscribe(subject, [this](const qnats::Msg& m) { (void)agentBus->Publish(m.Reply, kAgentReply); });
      if (!sub.ok()) return sub.err();
      (void)(*sub)->SetPendingLimits(kAgents * 4, 256 << 20);
      subs.push_back(*sub);
    }
    if (auto err = agentBus->Flush()) return err;
    for (int i = 1; i <= kAgents; ++i) subjects.push_back(fmt::format("v1.agent.0-edge-{:04d}.agent.debug", i));
    if (!fanout()) return helpers::Error::New("the fan-out did not reach every agent");
    if (!floor()) return helpers::Error::New("the bare requests did not all come back");
    return {};
  }

  // One fan-out; true when every agent answered.
  bool fanout() {
    tulmar::ds::SystemDebug report;
    if (server->getSystemDebugFromComponents(report, "bench-debug")) return false;
    peakThreads = std::max(peakThreads.load(), testsupport::ProcessThreadCount());
    if (!report.Agent || report.Agent->size() != kAgents) return false;
    return std::all_of(report.Agent->begin(), report.Agent->end(), [](const auto& a) { return a.NatsConnected; });
  }

  // The same requests with the bare client: one subscription of the inbox
  // prefix, every request published, one flush, every reply taken.
  bool floor() {
    const std::string prefix = "_INBOX.zaruzivara." + qnats::NextNUID();
    natsSubscription* sub = nullptr;
    if (natsConnection_SubscribeSync(&sub, raw, (prefix + ".*").c_str()) != NATS_OK) return false;
    natsSubscription_SetPendingLimits(sub, kAgents * 4, 256 << 20);
    bool ok = true;
    for (int i = 0; i < kAgents && ok; ++i)
      ok = natsConnection_PublishRequestString(raw, subjects[i].c_str(), fmt::format("{}.{}", prefix, i).c_str(),
                                               "bench-debug") == NATS_OK;
    ok = ok && natsConnection_FlushTimeout(raw, 10000) == NATS_OK;
    for (int got = 0; ok && got < kAgents; ++got) {
      natsMsg* m = nullptr;
      ok = natsSubscription_NextMsg(&m, sub, 10000) == NATS_OK;
      if (m) natsMsg_Destroy(m);
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return ok;
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

const bool registered = testsupport::RegisterFloorBenchmarks({
    .oursName = "DebugFanout2000Agents",
    .floorName = "BareRequests2000",
    .compareName = "DebugFanoutVsBareRequests",
    .setupError = [] { return std::cref(fixture().error); },
    .ours = [] { return fixture().fanout(); },
    .floor = [] { return fixture().floor(); },
    .oursFailed = "the fan-out did not reach every agent",
    .floorFailed = "the bare requests did not all come back",
    .block = 3,
    .oursCounter = "fanout_ms",
    .floorCounter = "bare_ms",
    .compareMinTime = 5,
});

// The process's thread count while the fan-outs run.
void PeakThreads(benchmark::State& state) {
  Fixture& f = fixture();
  testsupport::ReportPeakThreads(
      state, f.error, [&] { return f.fanout(); }, [&] { return f.peakThreads.load(); },
      "the fan-out did not reach every agent");
}
BENCHMARK(PeakThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The fan-out's first part alone: the read of the 2,000 agent rows it asks.
void AgentRows2000(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    auto rows = f.server->dbl->Agents.GetAllWithConfig();
    if (!rows.ok()) return state.SkipWithError(rows.err().text().c_str());
  }
}
BENCHMARK(AgentRows2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
