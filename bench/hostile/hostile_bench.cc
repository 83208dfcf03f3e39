// The server binary under the outside sweep's hostile traffic
// (tests/tulmar/hostile_traffic.h): the built `tulmar` (TULMAR_BENCH_BIN
// names another build, an earlier commit's) on a scratch clone of the
// migrated schema (TULMAR_TEST_PG) and the bus of TULMAR_TEST_NATS, run as
// a child process with its output in memory. One run, in this order: the
// idle resident size; 8 MiB gzip bombs (5 kinds in rotation) to every API
// subject one after another; 120 of them to v1.tulmar.tag.all, 6 in
// flight; envelopes without gzip (deep arrays, 100,000-character texts,
// 20,000 query keys) to every API subject; bombs and long versions on the
// component subjects; 256 MiB bombs (past any bound) to tag.all and
// keys.all, and to an unknown agent's heartbeat; then the resident size 5 s
// after the last message. Each phase prints its replies, its VmRSS peak and
// its log growth; then the log growth of single messages: an 8 KiB bomb as
// the gateway's version on keys.all, a 100 KB version in a ping and in an
// unsigned heartbeat of an unknown agent.
//
// Measure with a build without sanitizers (ASan keeps freed memory in its
// quarantine and adds its shadow): a RelWithDebInfo build dir of its own,
//   cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=RelWithDebInfo -G Ninja
//   ninja -C build/rel bench_hostile tulmar
//   build/rel/bench/hostile/bench_hostile     (TULMAR_BENCH_BIN=... for another server)
//
//   TULMAR_HOSTILE_LOG      the server's log level (default info)
//   TULMAR_HOSTILE_KILL_MB  VmRSS at which the server is ended to protect the
//                           machine (default 2500), as the sweep did at 1,600 MB

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_traffic.h"
#include "log/log.h"
#include "process_fixture.h"
#include "qnats/nats_wrapper.h"
#include "qnats/subject.h"
#include "schema_db.h"
#include "test_support.h"

namespace {

namespace testsupport = tulmar::testsupport;
namespace fx = tulmar::tulmar::testing;
namespace hostile = tulmar::tulmar::testing::hostile;
namespace qnats = tulmar::qnats;
using tulmar::helpers::Duration;

void BM_HostileSweep(benchmark::State& state) {
  tulmar::log::InitNewLogger(STDERR_FILENO, tulmar::log::kWarning);
  auto n = testsupport::NatsUrl();
  if (!n.ok()) return state.SkipWithError("TULMAR_TEST_PG and TULMAR_TEST_NATS must be set");
  auto clone = testsupport::SchemaDatabase::Create();
  if (!clone.ok()) return state.SkipWithError(clone.err().text().c_str());
  fx::TempDir dir;
  auto env = fx::ServiceEnv((*clone)->conninfo(), *n, dir / "base");
  const char* level = std::getenv("TULMAR_HOSTILE_LOG");
  env["QUELLOR_ZARUZIVARA_LOG"] = level != nullptr && *level != '\0' ? level : "info";
  fx::ServerProcess server(fx::ServerProcess::Options{{}, env});
  if (!server.WaitForOut("Not starting management interface\\.", std::chrono::seconds(60)))
    return state.SkipWithError(("the server did not start:\n" + server.All()).c_str());
  auto opts = qnats::ClientOpts(Duration{2 * Duration::kSecond}, Duration{100 * Duration::kMillisecond},
                                Duration{2 * Duration::kSecond}, "", "", "", "", "hostile-bench", false, 2);
  if (!opts.ok()) return state.SkipWithError(opts.err().text().c_str());
  auto conn = qnats::Connect(*n, *opts);
  if (!conn.ok()) return state.SkipWithError(conn.err().text().c_str());
  qnats::NatsWrapper& nc = **conn;
  const std::vector<std::string> subjects = hostile::APISubjects();
  // Up once an API call is answered.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i)
    up = hostile::Call(nc, "v1.tulmar.auth.whoami", "{}", std::chrono::milliseconds(500)).got;
  if (!up) return state.SkipWithError(("no API reply:\n" + server.All()).c_str());

  for (auto _ : state) {
    const char* kill = std::getenv("TULMAR_HOSTILE_KILL_MB");
    hostile::Sweep sweep(nc, server.pid(), [&] { return server.OutBytes(); },
                         kill != nullptr && *kill != '\0' ? std::atof(kill) : 2500);
    if (const char* k = std::getenv("TULMAR_HOSTILE_KIND"); k != nullptr && *k != '\0')
      sweep.kinds = {hostile::kBombs[std::atoi(k)]};
    if (const char* e = std::getenv("TULMAR_HOSTILE_ENVELOPE"); e != nullptr && *e != '\0')
      sweep.onlyEnvelope = std::atoi(e);
    const char* only = std::getenv("TULMAR_HOSTILE_ONLY");
    const std::string phasesWanted = only != nullptr ? only : "";
    auto wanted = [&](const char* name) { return phasesWanted.empty() || phasesWanted.find(name) != std::string::npos; };
    const double idle = sweep.Idle();
    std::printf("idle VmRSS %.1f MiB\n", idle);
    // Single messages first, on the quiet server.
    auto own = qnats::New("tulmar", "");
    auto any = qnats::New("any", "");
    auto agent = qnats::New("agent", "1-hostile");
    const size_t logKeys = sweep.OneMessageLog((*own)->APIGWKeyRequest(),
                                               hostile::Gzip(std::string(size_t{8} << 20, '7')), true);
    const size_t logPing = sweep.OneMessageLog(
        (*any)->AnyPing(), R"({"component":"apigw","componentId":"x","version":")" + std::string(100000, '7') + R"("})",
        true);
    const size_t logHB = sweep.OneMessageLog((*agent)->AgentHeartbeatUpdate(),
                                             R"({"version":")" + std::string(100000, '7') + R"("})", false);
    const size_t log0 = server.OutBytes();
    std::vector<hostile::Phase> phases;
    auto add = [&](hostile::Phase p) {
      std::printf("%s\n", p.Line().c_str());
      std::fflush(stdout);
      phases.push_back(std::move(p));
    };
    if (wanted("seq")) add(sweep.SequentialBombs(subjects));
    if (wanted("par")) add(sweep.ParallelBombs("v1.tulmar.tag.all"));
    if (wanted("env")) add(sweep.Envelopes(subjects));
    if (wanted("comp")) add(sweep.Components(10));
    if (wanted("over")) add(sweep.OverBound("v1.tulmar.tag.all", size_t{256} << 20, 2, 1));
    if (wanted("over")) add(sweep.OverBound("v1.tulmar.keys.all", size_t{256} << 20, 2, 1));
    if (wanted("over")) {
      auto agent = qnats::New("agent", "1-hostile");
      add(sweep.OneWay("256 MiB bomb, unknown agent's hb", (*agent)->AgentHeartbeatUpdate(),
                       hostile::Gzip(R"({"version":")" + std::string(size_t{256} << 20, '7') + R"("})")));
    }
    const double after = sweep.After(std::chrono::seconds(5));
    const size_t logSweep = server.OutBytes() - log0;
    double peak = idle;
    for (const hostile::Phase& p : phases) peak = std::max(peak, p.peakMB);



    std::string report = fmt::format("--\nserver {}\nidle VmRSS {:.1f} MiB\n",
                                     std::getenv("TULMAR_BENCH_BIN") ? std::getenv("TULMAR_BENCH_BIN") : "(this build)",
                                     idle);
    for (const hostile::Phase& p : phases) report += p.Line() + "\n";
    report += fmt::format(
        "peak VmRSS {:.1f} MiB (+{:.1f} over idle), 5 s after the last message {:.1f} MiB (+{:.1f} over idle)\n"
        "log growth over the sweep {} B\n"
        "log growth of one message: 8 KiB bomb as version on keys.all {} B, 100 KB version in a ping {} B, "
        "in an unknown agent's heartbeat {} B\n",
        peak, peak - idle, after, after - idle, logSweep, logKeys, logPing, logHB);
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    state.counters["idle_MiB"] = idle;
    state.counters["peak_MiB"] = peak;
    state.counters["after_MiB"] = after;
    state.counters["log_keys_B"] = static_cast<double>(logKeys);
    state.counters["log_ping_B"] = static_cast<double>(logPing);
    state.counters["log_hb_B"] = static_cast<double>(logHB);
  }
  nc.Close();
}
BENCHMARK(BM_HostileSweep)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
