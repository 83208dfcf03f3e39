// The command call v1.tulmar.command.exec end to end over 1,000 agents:
// a gateway's request through nats-server (TULMAR_TEST_NATS) to the
// server's own handler, the agents read from PostgreSQL (TULMAR_TEST_PG, a
// scratch clone of the migrated schema), one request to every agent and
// the gathered reply. The agents live in this process and each answers
// 50 ms after its request came (one subscription and one timer thread for
// all of them; the replies due at one moment leave in one flush, as
// separate agents would send theirs at once on their own sockets).
//
// Its floor, in the same run: one request-reply to one such agent. The
// call waits for its slowest agent, so it should take about the floor's
// time, not a multiple of it. "peak_threads" is the most threads the
// process had (/proc/self/task) while the calls ran; AgentsRead1000 the
// agents read that comes before any agent is asked (AgentsFullRead1000 the
// same agents with their sub-records, as a list shows them).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <queue>
#include <string>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/pool.h"
#include "ds/api.h"
#include "ds/json.h"
#include "bench_bus.h"
#include "floor_ratio.h"
#include "helpers/duration.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/registrar.h"
#include "schema_db.h"
#include "test_support.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/subsystem.h"

namespace {

namespace dbl = tulmar::dbl;
namespace helpers = tulmar::helpers;
namespace qnats = tulmar::qnats;
namespace testsupport = tulmar::testsupport;
namespace tt = tulmar::tulmar;

using Clock = std::chrono::steady_clock;

constexpr int kAgents = 1000;
constexpr auto kAgentDelay = std::chrono::milliseconds(50);
const helpers::Duration kCallWait{60 * helpers::Duration::kSecond};

// Every agent of the fleet: requests on v1.agent.*.agent.cmd, answered
// kAgentDelay after they came, in order of their due time.
class slowAgents {
 public:
  ~slowAgents() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) timer_.join();
  }
  helpers::Error Start(std::shared_ptr<qnats::NatsWrapper> bus) {
    bus_ = std::move(bus);
    timer_ = std::thread([this] { serve(); });
    auto sub = bus_->Subscribe("v1.agent.*.agent.cmd", [this](const qnats::Msg& m) {
      std::lock_guard lock(mu_);
      due_.push({Clock::now() + kAgentDelay, m.Reply});
      cv_.notify_one();
    });
    if (!sub.ok()) return sub.err();
    sub_ = *sub;
    return bus_->Flush();
  }

 private:
  struct pending {
    Clock::time_point at;
    std::string reply;
    bool operator>(const pending& o) const { return at > o.at; }
  };
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) return;
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy: a push while the wait has the lock released may move the top.
      if (const auto at = due_.top().at; Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      // Every reply due now leaves in one flush: real agents answer each on
      // its own socket, not one after another on one.
      std::vector<std::string> replies;
      for (const auto now = Clock::now(); !due_.empty() && due_.top().at <= now; due_.pop())
        replies.push_back(due_.top().reply);
      lock.unlock();
      qnats::NatsHelper& out = bus_->Burst();
      for (const auto& reply : replies) (void)out.Publish(reply, R"({"result":"ok","status":0})");
      (void)out.Flush();
      lock.lock();
    }
  }

  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::shared_ptr<qnats::Subscription> sub_;
  std::thread timer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<pending, std::vector<pending>, std::greater<>> due_;
  bool stop_ = false;
};

struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  std::shared_ptr<dbl::DBL> db;
  std::shared_ptr<qnats::NatsWrapper> serverBus, agentBus, gateway;
  std::unique_ptr<tt::apiHandler> api;
  tt::Handlers handlers;
  std::unique_ptr<qnats::PayloadRegistrar> reg;
  slowAgents agents;
  std::string subject = "bench.agentfanout.command.exec";
  std::string envelope;
  std::atomic<int> peakThreads{0};
  std::string error;

  Fixture() {
    if (auto err = setUp()) error = err.text();
  }
  ~Fixture() {
    if (reg)
      for (auto& s : reg->subs) s.reset();
    if (gateway) gateway->Close();
    if (serverBus) serverBus->Close();
    if (agentBus) agentBus->Close();
    if (db) db->Close();
  }

  helpers::Error setUp() {
    tulmar::log::InitNewLogger(STDERR_FILENO, tulmar::log::kError);
    if (auto err = tulmar::args::ParseFlags("tulmar", {"tulmar", "-nats-timeout=10s"}, {})) return err;
    auto c = testsupport::SchemaDatabase::Create();
    if (!c.ok()) return c.err();
    clone = std::move(*c);
    const std::string seed = fmt::format(R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (1, 'root', 1, '', '', '{{}}');
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (101, 's-root', 1, 0, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO agents (id, name, private_token_id, state)
  SELECT i, 'edge-' || lpad(i::text, 4, '0'), 0, 1 FROM generate_series(1, {}) AS i;
SELECT 'ok';
)sql",
                                         kAgents);
    if (auto done = testsupport::QueryValue(clone->conninfo(), seed); !done.ok()) return done.err();
    auto pc = dbl::ParseConfig(clone->conninfo() + " options='-c TimeZone=UTC -c DateStyle=ISO'");
    if (!pc.ok()) return pc.err();
    auto pool = dbl::Pool::New(std::move(*pc));
    if (!pool.ok()) return pool.err();
    db = std::make_shared<dbl::DBL>();
    if (auto err = db->InitFromDB(std::shared_ptr<dbl::PgxPool>(std::move(*pool)), "bench", false)) return err;

    auto url = testsupport::NatsUrl();
    if (!url.ok()) return url.err();
    std::string busError;
    serverBus = testsupport::ConnectBenchBus(*url, busError);
    agentBus = testsupport::ConnectBenchBus(*url, busError);
    gateway = testsupport::ConnectBenchBus(*url, busError);
    if (!serverBus || !agentBus || !gateway) return helpers::Error::New(busError);
    if (auto err = agents.Start(agentBus)) return err;

    api = std::make_unique<tt::apiHandler>(*db, *serverBus);
    tt::api::RegisterAPIHandlers(handlers, *api);
    reg = std::make_unique<qnats::PayloadRegistrar>(*serverBus);
    if (!handlers.Bind(*reg, tt::Binding{"", subject, tt::Binding::Kind::kQueue, std::type_index(typeid(qnats::Bytes)),
                                         "apiHandler.ExecuteCommand"}))
      return helpers::Error::New("ExecuteCommand is not registered");
    if (reg->err) return reg->err;
    if (auto err = serverBus->Flush()) return err;
    tulmar::ds::Request r;
    r.SessionID = "s-root";
    r.Method = "POST";
    r.TraceID = "bench-fanout";
    r.Body = tulmar::ds::Bytes(std::string(R"({"command":"uptime"})"));
    auto marshalled = tulmar::ds::Marshal(r);
    if (!marshalled.ok()) return marshalled.err();
    envelope = *marshalled;
    if (!fanout()) return helpers::Error::New("the command call did not reach every agent");
    return {};
  }

  // One command call; true when every agent's reply is in it.
  bool fanout() {
    qnats::Msg m;
    if (gateway->Request(subject, envelope, &m, gateway->NewRespInbox(), kCallWait)) return false;
    peakThreads = std::max(peakThreads.load(), testsupport::ProcessThreadCount());
    auto reply = nlohmann::json::parse(m.Data, nullptr, false);
    return reply.is_object() && reply["RespData"].is_array() && reply["RespData"].size() == kAgents;
  }
  // One request-reply to one agent.
  bool single() {
    qnats::Msg m;
    return !gateway->Request("v1.agent.0-edge-0001.agent.cmd", R"({"command":"uptime"})", &m,
                             gateway->NewRespInbox(), kCallWait);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

const bool registered = testsupport::RegisterFloorBenchmarks({
    .oursName = "ExecuteCommand1000Agents",
    .floorName = "OneRequestReply",
    .compareName = "ExecuteCommandVsOneRequestReply",
    .setupError = [] { return std::cref(fixture().error); },
    .ours = [] { return fixture().fanout(); },
    .floor = [] { return fixture().single(); },
    .oursFailed = "the command call did not reach every agent",
    .floorFailed = "the agent did not answer",
    .block = 3,
    .oursCounter = "fanout_ms",
    .floorCounter = "single_ms",
    .compareMinTime = 5,
});

// The process's thread count while the command calls run.
void PeakThreads(benchmark::State& state) {
  Fixture& f = fixture();
  testsupport::ReportPeakThreads(
      state, f.error, [&] { return f.fanout(); }, [&] { return f.peakThreads.load(); },
      "the command call did not reach every agent");
}
BENCHMARK(PeakThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The call's first part alone: the read of the 1,000 agents it asks (their
// rows), and beside it the full read of the same agents that the agents
// list makes, sub-records included.
void agentsRead(benchmark::State& state, bool full) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    const helpers::Error err = full ? f.db->Agents.GetByQuery(0, dbl::NewQuery()).err()
                                    : f.db->Agents.GetRowsByQuery(0, dbl::NewQuery()).err();
    if (err) return state.SkipWithError(err.text().c_str());
  }
}
void AgentsRead1000(benchmark::State& state) { agentsRead(state, false); }
void AgentsFullRead1000(benchmark::State& state) { agentsRead(state, true); }
BENCHMARK(AgentsRead1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AgentsFullRead1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
