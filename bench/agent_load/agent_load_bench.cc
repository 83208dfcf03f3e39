// The server under a fleet's heartbeats: the built `tulmar` binary on a
// scratch clone of the migrated schema (TULMAR_TEST_PG) and the bus of
// TULMAR_TEST_NATS, fed by a generator thread on its own core with the
// pre-signed heartbeats of 10,000 agents (100 tokens x 100 names), each at
// 1 Hz, spread evenly; an agent the server asks for its status sends it
// with its next heartbeat, as agents do. After the warm-up (each agent's
// first heartbeat, with its status, then steady ones) one window is
// measured: the server's CPU (utime + stime over wall time), VmRSS, VmHWM,
// heartbeats a second, slow consumer reports of the server's bus client and
// of nats-server, the server's drop reports, the agents it marked Down, the
// statements the database saw, nats-server's CPU. The baseline follows in
// the same run: raw Ed25519 verification with prebuilt keys of the same
// messages at the same rate, on this thread.
//
//   TULMAR_LOAD_WINDOW   seconds measured (default 60)
//   TULMAR_LOAD_WARMUP   seconds of warm-up (default 20)
//   TULMAR_LOAD_GEN_CPU  the generator's CPU (default 1)
//   TULMAR_LOAD_LOG      a file to write the server's output to at the end
// The server inherits this process's CPUs (run it under taskset).

// BM_Fleet plays a mixed fleet instead, on the same server binary
// (TULMAR_BENCH_BIN names another build to measure, an earlier commit's):
// agents on 100 names a token heartbeating every 3 s, routers on 10 names a
// token every 1 s, all signed; the fleet answers as components do: a
// configure request with an empty ConfigResp, a pushed routing
// configuration by reporting its fingerprint from then on, a heartbeat
// request with its status. From the start it reports how long the rows of
// all components took to appear, then one steady window: the server's CPU
// against raw Ed25519 verification of the same messages at the same rate
// (measured afterwards in this process), VmRSS, commits a second, what the
// server logged as dropped, merged or timed out, and the components it
// marked Down although they kept sending.
//
//   TULMAR_FLEET_WINDOW   seconds measured (default 60)
//   TULMAR_FLEET_SETTLE   seconds after registration before it (default 20)

// BM_FleetListing plays the mixed fleet while an administrator of the
// fleet's organisation lists its agents (v1.tulmar.agent.all, take=10) once
// a second from the start: the list calls' latency (median, p99) and share
// answered within 10 s, registration, the components marked Down and the
// heartbeats dropped. BM_FleetOutage plays 3,000 agents on a PostgreSQL
// cluster of its own and stops it for TULMAR_OUTAGE_S seconds (15) over
// the sessions' first token re-check: the
// agents marked Down, the sessions that quit for a token taken as gone, the
// time until every agent is Running again after the return, and the rows
// (none lost or doubled), watched for TULMAR_OUTAGE_AFTER seconds (60).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent_fleet.h"
#include "dbl/pool.h"
#include "drill_services.h"
#include "ds/agents.h"
#include "ds/api.h"
#include "ds/perms.h"
#include "migrations/migrations.h"
#include "log/log.h"
#include "process_fixture.h"
#include "qnats/gzip.h"
#include "qnats/nats_wrapper.h"
#include "qnats/subject.h"
#include "schema_db.h"
#include "test_support.h"

namespace {

namespace ds = tulmar::ds;
namespace testsupport = tulmar::testsupport;
namespace tokens = tulmar::tokens;
namespace fx = tulmar::tulmar::testing;
using Clock = std::chrono::steady_clock;

int LoadEnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// ---- What /proc tells about a process. ----

// utime + stime in seconds, or -1 when the process is gone.
double LoadCPUSeconds(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Vm...:" line of /proc/<pid>/status in kB.
double LoadStatusKB(pid_t pid, const std::string& key) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size());
  return -1;
}

// The process listening on 127.0.0.1:<port>: the socket's inode from
// /proc/net/tcp, then the process holding it.
pid_t LoadListenerOf(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  std::getline(tcp, line);
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, q, tr, rt, uid, to;
    in >> sl >> loc >> rem >> st >> q >> tr >> rt >> uid >> to >> inode;
    if (loc == local && st == "0A") break;
    inode.clear();
  }
  if (inode.empty()) return -1;
  const std::string want = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  pid_t found = -1;
  for (dirent* e; found < 0 && proc != nullptr && (e = ::readdir(proc)) != nullptr;) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string fdDir = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fdDir.c_str());
    for (dirent* d; fds != nullptr && (d = ::readdir(fds)) != nullptr;) {
      char target[128];
      const ssize_t n = ::readlink((fdDir + "/" + d->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) {
        found = pid;
        break;
      }
    }
    if (fds != nullptr) ::closedir(fds);
  }
  if (proc != nullptr) ::closedir(proc);
  return found;
}

// The "-l <file>" of a process's command line.
std::string LoadLogFileOf(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/cmdline", pid));
  std::vector<std::string> argv;
  for (std::string a; std::getline(f, a, '\0');) argv.push_back(a);
  for (size_t i = 0; i + 1 < argv.size(); ++i)
    if (argv[i] == "-l" || argv[i] == "--log") return argv[i + 1];
  return "";
}

size_t LoadCountIn(const std::string& path, const std::string& text) {
  if (path.empty()) return 0;
  std::ifstream f(path);
  size_t n = 0;
  for (std::string line; std::getline(f, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// The counters of one database: transactions, rows returned, fetched and
// written.
struct LoadDBCounters {
  double xacts = 0, returned = 0, fetched = 0, written = 0;
};

LoadDBCounters LoadReadDB(const std::string& adminConninfo, const std::string& db) {
  auto v = testsupport::QueryValue(
      adminConninfo,
      fmt::format("SELECT concat_ws(' ', xact_commit + xact_rollback, tup_returned, tup_fetched, "
                  "tup_inserted + tup_updated + tup_deleted) FROM pg_stat_database WHERE datname = '{}'",
                  db));
  LoadDBCounters c;
  if (v.ok()) std::istringstream(*v) >> c.xacts >> c.returned >> c.fetched >> c.written;
  return c;
}

// The server's drop reports ("agent messages dropped: ...") in `out`, summed:
// heartbeats and statistics dropped while one ran, a full work pool, the bus
// client.
struct LoadDrops {
  double hbBusy = 0, statsBusy = 0, handOff = 0, slow = 0;
};

LoadDrops LoadSumDrops(std::string_view out) {
  static constexpr std::string_view kLine = "agent messages dropped: ";
  LoadDrops d;
  for (size_t at = out.find(kLine); at != std::string_view::npos; at = out.find(kLine, at + 1)) {
    const std::string line(out.substr(at + kLine.size(), out.find('\n', at) - at - kLine.size()));
    double hb = 0, stats = 0, handOff = 0, slow = 0;
    if (std::sscanf(line.c_str(), "%lf heartbeats while one ran, %lf statistics while one ran, %lf with the work pool full, %lf",
                    &hb, &stats, &handOff, &slow) != 4)
      continue;
    d.hbBusy += hb;
    d.statsBusy += stats;
    d.handOff += handOff;
    d.slow += slow;
  }
  return d;
}

// ---- The generator. ----

struct LoadMessage {
  std::string subject;
  std::string first;   // with the status fields: the agent's first heartbeat
  std::string steady;  // nothing changed
  int64_t token = 0;
};

class LoadGenerator {
 public:
  LoadGenerator(std::shared_ptr<tulmar::qnats::NatsWrapper> nc, const std::vector<LoadMessage>& msgs, int cpu)
      : nc_(std::move(nc)), msgs_(msgs), wantStatus_(msgs.size()) {
    // An agent asked for its status sends it with its next heartbeat.
    auto sub = nc_->Subscribe("v1.agent.*.agent.hb", [this](const tulmar::qnats::Msg& m) {
      int64_t token = 0;
      int name = 0;
      if (std::sscanf(m.Subject.c_str(), "v1.agent.%ld-web%d.agent.hb", &token, &name) != 2) return;
      const size_t at = static_cast<size_t>((token - 1) * testsupport::kFleetNames + name);
      if (token > 0 && name >= 0 && at < wantStatus_.size()) wantStatus_[at].store(true, std::memory_order_relaxed);
    });
    if (sub.ok()) statusSub_ = *sub;
    nc_->Flush();
    thread_ = std::thread([this, cpu] { run(cpu); });
  }
  ~LoadGenerator() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (statusSub_) statusSub_->Unsubscribe();
    statusSub_.reset();
  }
  uint64_t sent() const { return sent_.load(); }
  uint64_t failed() const { return failed_.load(); }
  // How far the generator has fallen behind its schedule, in ms.
  double behindMs() const { return static_cast<double>(behindUs_.load()) / 1000.0; }

 private:
  void run(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / static_cast<int64_t>(msgs_.size()));
    const auto start = Clock::now();
    for (uint64_t i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
      const auto due = start + period * static_cast<int64_t>(i);
      const auto now = Clock::now();
      if (due > now) {
        std::this_thread::sleep_until(due);
      } else {
        behindUs_.store(std::chrono::duration_cast<std::chrono::microseconds>(now - due).count(),
                        std::memory_order_relaxed);
      }
      const size_t at = i % msgs_.size();
      const LoadMessage& m = msgs_[at];
      const bool status = i < msgs_.size() || wantStatus_[at].exchange(false, std::memory_order_relaxed);
      const std::string& body = status ? m.first : m.steady;
      if (nc_->Publish(m.subject, body)) failed_.fetch_add(1, std::memory_order_relaxed);
      sent_.fetch_add(1, std::memory_order_relaxed);
    }
    nc_->Flush();
  }

  std::shared_ptr<tulmar::qnats::NatsWrapper> nc_;
  const std::vector<LoadMessage>& msgs_;
  std::vector<std::atomic<bool>> wantStatus_;
  std::shared_ptr<tulmar::qnats::Subscription> statusSub_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, failed_{0};
  std::atomic<int64_t> behindUs_{0};
  std::thread thread_;
};

// ---- The baseline. ----

// Raw verification of the steady messages at `rate` a second for `seconds`:
// the CPU it took over the wall time, and the verifies a second one core
// does unpaced.
struct LoadBaseline {
  double cores = 0, perCore = 0;
  bool ok = true;
};

double LoadThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

LoadBaseline LoadRunBaseline(const std::vector<LoadMessage>& msgs, const std::vector<EVP_PKEY*>& keys, int seconds,
                             double rate = 0) {
  struct Prepared {
    std::string bytes, sig;
    EVP_PKEY* key;
  };
  std::vector<Prepared> prepared;
  for (const LoadMessage& m : msgs) {
    auto hb = ds::Unmarshal<ds::Heartbeat>(m.steady);
    auto env = tokens::decodeToken(std::exchange(hb->Signature, std::string()));
    prepared.push_back({ds::ToBytes(*hb), env->Payload, keys[m.token - 1]});
  }
  LoadBaseline out;
  auto verify = [&](const Prepared& p) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, p.key);
    const int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(p.sig.data()), p.sig.size(),
                                    reinterpret_cast<const unsigned char*>(p.bytes.data()), p.bytes.size());
    EVP_MD_CTX_free(ctx);
    if (rc != 1) out.ok = false;
  };
  // Paced, as the server sees them: `rate` a second, else each once a
  // second.
  if (rate <= 0) rate = static_cast<double>(prepared.size());
  const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
  const double cpu0 = LoadThreadCPU();
  const auto start = Clock::now();
  const auto total = static_cast<uint64_t>(rate * seconds);
  for (uint64_t i = 0; i < total; ++i) {
    const auto due = start + period * static_cast<int64_t>(i);
    if (due > Clock::now()) std::this_thread::sleep_until(due);
    verify(prepared[i % prepared.size()]);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  out.cores = (LoadThreadCPU() - cpu0) / wall;
  // Unpaced, one second's worth.
  const double cpu1 = LoadThreadCPU();
  for (const Prepared& p : prepared) verify(p);
  out.perCore = static_cast<double>(prepared.size()) / (LoadThreadCPU() - cpu1);
  return out;
}

// ---- What both benches stand on. ----

// A clone of the migrated schema seeded with the fleet's tokens, the server
// on it, a bus client and the installation's UID (sent to an agent that
// reports none, which also shows the subscriptions are up).
struct LoadRig {
  std::string admin, natsUrl, conninfo, uid;
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  std::vector<testsupport::FleetToken> fleet;
  std::vector<EVP_PKEY*> keys;
  fx::TempDir dir;
  std::unique_ptr<fx::ServerProcess> server;
  std::shared_ptr<tulmar::qnats::NatsWrapper> nc;
  Clock::time_point started;

  LoadRig() = default;
  LoadRig(const LoadRig&) = delete;
  LoadRig& operator=(const LoadRig&) = delete;
  ~LoadRig() {
    for (EVP_PKEY* k : keys) EVP_PKEY_free(k);
    if (nc) nc->Close();
  }

  // Empty when up, else why the bench cannot run. With `own` (conninfo of
  // a migrated database and of its cluster's administrative role) the
  // server runs on that database instead of a clone.
  std::string Start(const std::string& clientName, std::optional<std::pair<std::string, std::string>> own = {}) {
    auto a = testsupport::AdminConninfo();
    auto n = testsupport::NatsUrl();
    if (!a.ok() || !n.ok()) return "TULMAR_TEST_PG and TULMAR_TEST_NATS must be set";
    admin = *a;
    natsUrl = *n;
    if (own) {
      conninfo = own->first;
      admin = own->second;
    } else {
      auto c = testsupport::SchemaDatabase::Create();
      if (!c.ok()) return c.err().text();
      clone = std::move(*c);
      conninfo = clone->conninfo();
    }
    fleet = testsupport::MakeFleetTokens();
    if (auto done = testsupport::QueryValue(conninfo, testsupport::FleetSeedSQL(fleet)); !done.ok())
      return done.err().text();
    for (const testsupport::FleetToken& t : fleet) keys.push_back(testsupport::FleetPublicKey(t));
    auto env = fx::ServiceEnv(conninfo, natsUrl, dir / "base");
    env["QUELLOR_ZARUZIVARA_LOG"] = "info";  // a debug line per heartbeat would be the load
    started = Clock::now();
    server = std::make_unique<fx::ServerProcess>(fx::ServerProcess::Options{{}, env});
    if (!server->WaitForOut("Not starting management interface\\.", std::chrono::seconds(60)))
      return "the server did not start:\n" + server->All();
    auto opts = tulmar::qnats::ClientOpts(tulmar::helpers::Duration{2 * tulmar::helpers::Duration::kSecond},
                                          tulmar::helpers::Duration{100 * tulmar::helpers::Duration::kMillisecond},
                                          tulmar::helpers::Duration{2 * tulmar::helpers::Duration::kSecond}, "", "", "",
                                          "", clientName, false, 2);
    if (!opts.ok()) return opts.err().text();
    auto conn = tulmar::qnats::Connect(natsUrl, *opts);
    if (!conn.ok()) return conn.err().text();
    nc = *conn;
    const testsupport::FleetToken& probeToken = fleet[0];
    auto uidSub = nc->SubscribeSync("v1.agent.1-web0.agent.setuid");
    if (!uidSub.ok()) return uidSub.err().text();
    nc->Flush();
    ds::Heartbeat probe = testsupport::FleetHeartbeat();
    probe.UID.clear();
    const std::string probeJSON = testsupport::FleetSigned(probe, probeToken);
    for (int i = 0; i < 120 && uid.empty(); ++i) {
      nc->Publish(testsupport::FleetSubject(probeToken.id, 0), probeJSON);
      nc->Flush();
      auto m = (*uidSub)->NextMsg(tulmar::helpers::Duration{500 * tulmar::helpers::Duration::kMillisecond});
      if (m.ok()) uid = m->Data;
    }
    (*uidSub)->Unsubscribe();
    if (uid.empty()) return "the server sent no UID:\n" + server->All();
    return "";
  }
};

// Starts `rig`; false, with the bench skipped, when it cannot run.
bool LoadStart(benchmark::State& state, LoadRig& rig, const std::string& client,
               std::optional<std::pair<std::string, std::string>> own = {}) {
  tulmar::log::InitNewLogger(STDERR_FILENO, tulmar::log::kWarning);
  if (std::string why = rig.Start(client, std::move(own)); !why.empty()) {
    state.SkipWithError(why.c_str());
    return false;
  }
  return true;
}

// ---- The run. ----

void BM_AgentLoad(benchmark::State& state) {
  const int window = LoadEnvInt("TULMAR_LOAD_WINDOW", 60);
  const int warmup = LoadEnvInt("TULMAR_LOAD_WARMUP", 20);
  const int genCPU = LoadEnvInt("TULMAR_LOAD_GEN_CPU", 1);
  LoadRig rig;
  if (!LoadStart(state, rig, "agent-load")) return;
  const std::string& conninfo = rig.conninfo;
  const std::string& uid = rig.uid;
  const std::vector<testsupport::FleetToken>& fleet = rig.fleet;
  const std::vector<EVP_PKEY*>& keys = rig.keys;
  fx::ServerProcess& server = *rig.server;
  const std::string& admin = rig.admin;
  auto& clone = rig.clone;
  std::shared_ptr<tulmar::qnats::NatsWrapper>* nc = &rig.nc;
  const pid_t natsPid = LoadListenerOf(fx::PortOf(rig.natsUrl));
  const std::string natsLog = natsPid > 0 ? LoadLogFileOf(natsPid) : "";
  std::vector<LoadMessage> msgs;
  for (const testsupport::FleetToken& t : fleet) {
    // No deployments: the SHA the server expects is empty.
    ds::Heartbeat first = testsupport::FleetHeartbeat();
    first.UID = uid;
    first.SHA.clear();
    first.QuellorState = "running";
    first.QuellorVersion = "7.6.2";
    const std::string firstJSON = testsupport::FleetSigned(first, t);
    ds::Heartbeat steady = first;
    steady.QuellorState.clear();
    steady.QuellorVersion.clear();
    const std::string steadyJSON = testsupport::FleetSigned(steady, t);
    for (int n = 0; n < testsupport::kFleetNames; ++n)
      msgs.push_back({testsupport::FleetSubject(t.id, n), firstJSON, steadyJSON, t.id});
  }

  for (auto _ : state) {
    LoadGenerator gen(*nc, msgs, genCPU);
    std::this_thread::sleep_for(std::chrono::seconds(warmup));
    auto agents = testsupport::QueryValue(conninfo, "SELECT count(*) FROM agents");

    const LoadDBCounters db0 = LoadReadDB(admin, clone->name());
    const size_t slow0 = server.CountOut("Slow Consumer");
    const size_t out0 = server.Out().size();
    const size_t down0 = server.CountOut("did not register heartbeats");
    const size_t natsSlow0 = LoadCountIn(natsLog, "Slow Consumer");
    const uint64_t sent0 = gen.sent(), failed0 = gen.failed();
    const double cpu0 = LoadCPUSeconds(server.pid());
    const double natsCPU0 = natsPid > 0 ? LoadCPUSeconds(natsPid) : 0;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = LoadCPUSeconds(server.pid());
    const double natsCPU1 = natsPid > 0 ? LoadCPUSeconds(natsPid) : 0;
    const uint64_t sent1 = gen.sent(), failed1 = gen.failed();
    const double behind = gen.behindMs();
    const double rss = LoadStatusKB(server.pid(), "VmRSS:"), hwm = LoadStatusKB(server.pid(), "VmHWM:");
    // Before the generator stops: every agent goes Down 10 s after.
    const size_t down1 = server.CountOut("did not register heartbeats");
    gen.Stop();
    // Backends report their counters within about 10 s of going idle.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const LoadDBCounters db1 = LoadReadDB(admin, clone->name());
    const size_t slow1 = server.CountOut("Slow Consumer");
    // Reported every 10 s: the window's drops, give or take one report.
    const std::string out = server.Out();
    const LoadDrops drops = LoadSumDrops(std::string_view(out).substr(std::min(out0, out.size())));
    const size_t natsSlow1 = LoadCountIn(natsLog, "Slow Consumer");

    const LoadBaseline base = LoadRunBaseline(msgs, keys, std::min(window, 10));
    if (!base.ok) state.SkipWithError("baseline verification failed");
    const double serverCores = (cpu1 - cpu0) / wall;
    state.counters["agents"] = agents.ok() ? std::atof(agents->c_str()) : -1;
    state.counters["window_s"] = wall;
    state.counters["hb_per_s"] = static_cast<double>(sent1 - sent0) / wall;
    state.counters["gen_failed"] = static_cast<double>(failed1 - failed0);
    state.counters["gen_behind_ms"] = behind;
    state.counters["server_cores"] = serverCores;
    state.counters["rss_MB"] = rss / 1024.0;
    state.counters["hwm_MB"] = hwm / 1024.0;
    state.counters["slow_consumer_client"] = static_cast<double>(slow1 - slow0);
    state.counters["slow_consumer_nats"] = static_cast<double>(natsSlow1 - natsSlow0);
    state.counters["drops_hb_busy"] = drops.hbBusy;
    state.counters["drops_stats_busy"] = drops.statsBusy;
    state.counters["drops_hand_off"] = drops.handOff;
    state.counters["drops_bus_client"] = drops.slow;
    state.counters["marked_down"] = static_cast<double>(down1 - down0);
    state.counters["sql_xacts"] = db1.xacts - db0.xacts;
    state.counters["sql_rows_read"] = (db1.returned - db0.returned) + (db1.fetched - db0.fetched);
    state.counters["sql_rows_written"] = db1.written - db0.written;
    state.counters["nats_cores"] = natsPid > 0 ? (natsCPU1 - natsCPU0) / wall : -1;
    state.counters["baseline_cores"] = base.cores;
    state.counters["verifies_per_core_s"] = base.perCore;
    state.counters["cpu_vs_baseline"] = base.cores > 0 ? serverCores / base.cores : 0;
  }
  if (const char* path = std::getenv("TULMAR_LOAD_LOG"); path != nullptr && *path != '\0')
    std::ofstream(path) << server.All();
}
BENCHMARK(BM_AgentLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);


// ---- The mixed fleet. ----

inline constexpr int kFleetRouterNames = 10;
inline constexpr auto kFleetAgentPeriod = std::chrono::seconds(3);
inline constexpr auto kFleetRouterPeriod = std::chrono::seconds(1);
inline constexpr char kFleetConfigured[] = R"({"ErrorMsg":"","Configs":[]})";
inline constexpr char kFleetViewerSession[] = "s-fleet-viewer";

// One component of the fleet and what it sends.
struct FleetMember {
  std::string subject;
  const testsupport::FleetToken* token = nullptr;
  ds::Heartbeat hb;  // steady form
  std::mutex mu;     // guards `steady` and `routingSHA` (routers re-sign)
  std::string first, steady;
  std::string routingSHA;
  std::atomic<bool> wantStatus{false};
};

// The fingerprint of a pushed routing configuration: its last "sha" key is
// the configuration's own.
std::string FleetPushedSHA(std::string_view body) {
  static constexpr std::string_view kKey = "\"sha\":\"";
  const size_t at = body.rfind(kKey);
  if (at == std::string_view::npos) return "";
  const size_t from = at + kKey.size(), to = body.find('"', from);
  return to == std::string_view::npos ? "" : std::string(body.substr(from, to - from));
}

class FleetGenerator {
 public:
  FleetGenerator(std::shared_ptr<tulmar::qnats::NatsWrapper> nc, std::vector<std::unique_ptr<FleetMember>>& agents,
                 std::vector<std::unique_ptr<FleetMember>>& routers, int cpu)
      : nc_(std::move(nc)), agents_(agents), routers_(routers) {
    for (auto& a : agents_) byKey_[keyOf(a->subject)] = a.get();
    for (auto& r : routers_) byKey_[keyOf(r->subject)] = r.get();
    auto reply = [this](const std::string& subject, const tulmar::qnats::Msg& m) {
      if (m.Reply.empty()) return;
      (void)nc_->Publish(m.Reply, std::string(subject));
    };
    subscribe("v1.agent.*.agent.configure", [=](const tulmar::qnats::Msg& m) { reply(kFleetConfigured, m); });
    subscribe("v1.router.*.router.configure", [=](const tulmar::qnats::Msg& m) { reply(kFleetConfigured, m); });
    subscribe("v1.agent.*.agent.hb", [this](const tulmar::qnats::Msg& m) {
      if (FleetMember* f = member(m.Subject)) f->wantStatus.store(true, std::memory_order_relaxed);
    });
    subscribe("v1.router.*.router.deploy", [this](const tulmar::qnats::Msg& m) {
      deploys_.fetch_add(1, std::memory_order_relaxed);
      if (!m.Reply.empty()) (void)nc_->Publish(m.Reply, std::string());
      FleetMember* f = member(m.Subject);
      if (f == nullptr || m.Data.size() < 2) return;
      // A large fleet's configuration comes compressed, as any payload past
      // the bus maximum; a router reads it all the same.
      std::string plain;
      if (tulmar::qnats::isGzip(m.Data)) {
        auto unzipped = tulmar::qnats::gunzipData(m.Data);
        if (!unzipped.ok()) return;
        plain = std::move(unzipped).value();
      }
      const std::string sha = FleetPushedSHA(plain.empty() ? std::string_view(m.Data) : std::string_view(plain));
      std::lock_guard lock(f->mu);
      if (sha == f->routingSHA) return;
      f->routingSHA = sha;
      f->hb.SHA = sha;
      f->steady = testsupport::FleetSigned(f->hb, *f->token);
    });
    nc_->Flush();
    thread_ = std::thread([this, cpu] { run(cpu); });
  }
  ~FleetGenerator() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (auto& s : subs_) s->Unsubscribe();
    subs_.clear();
  }
  uint64_t sent() const { return sent_.load(); }
  uint64_t deploys() const { return deploys_.load(); }
  double behindMs() const { return static_cast<double>(behindUs_.load()) / 1000.0; }

 private:
  static std::string keyOf(const std::string& subject) {
    const size_t a = subject.find('.', 3), b = subject.find('.', a + 1);
    return subject.substr(0, b);  // "v1.agent.<key>" / "v1.router.<key>"
  }
  FleetMember* member(const std::string& subject) {
    auto it = byKey_.find(keyOf(subject));
    return it == byKey_.end() ? nullptr : it->second;
  }
  template <class H>
  void subscribe(const std::string& subject, H handler) {
    auto sub = nc_->Subscribe(subject, handler);
    if (sub.ok()) subs_.push_back(*sub);
  }
  void send(FleetMember& f, bool first) {
    std::string body;
    if (first || f.wantStatus.exchange(false, std::memory_order_relaxed)) {
      body = f.first;
    } else {
      std::lock_guard lock(f.mu);
      body = f.steady;
    }
    (void)nc_->Publish(f.subject, body);
    sent_.fetch_add(1, std::memory_order_relaxed);
  }
  // Each list evenly spread over its period; the earlier due one goes next.
  void run(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    const auto start = Clock::now();
    const auto agentStep = agents_.empty() ? Clock::duration::max()
                                           : std::chrono::duration_cast<Clock::duration>(kFleetAgentPeriod) /
                                                 static_cast<int64_t>(agents_.size());
    const auto routerStep = routers_.empty() ? Clock::duration::max()
                                             : std::chrono::duration_cast<Clock::duration>(kFleetRouterPeriod) /
                                                   static_cast<int64_t>(routers_.size());
    uint64_t ai = 0, ri = 0;
    while (!stop_.load(std::memory_order_relaxed)) {
      const auto aDue = agents_.empty() ? Clock::time_point::max() : start + agentStep * static_cast<int64_t>(ai);
      const auto rDue = routers_.empty() ? Clock::time_point::max() : start + routerStep * static_cast<int64_t>(ri);
      const bool agentNext = aDue <= rDue;
      const auto due = agentNext ? aDue : rDue;
      const auto now = Clock::now();
      if (due > now) {
        std::this_thread::sleep_until(due);
      } else {
        behindUs_.store(std::chrono::duration_cast<std::chrono::microseconds>(now - due).count(),
                        std::memory_order_relaxed);
      }
      if (agentNext) {
        send(*agents_[ai % agents_.size()], ai < agents_.size());
        ++ai;
      } else {
        send(*routers_[ri % routers_.size()], ri < routers_.size());
        ++ri;
      }
    }
    nc_->Flush();
  }

  std::shared_ptr<tulmar::qnats::NatsWrapper> nc_;
  std::vector<std::unique_ptr<FleetMember>>& agents_;
  std::vector<std::unique_ptr<FleetMember>>& routers_;
  std::map<std::string, FleetMember*> byKey_;
  std::vector<std::shared_ptr<tulmar::qnats::Subscription>> subs_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, deploys_{0};
  std::atomic<int64_t> behindUs_{0};
  std::thread thread_;
};

double FleetCount(const std::string& conninfo, const std::string& sql) {
  auto v = testsupport::QueryValue(conninfo, sql);
  return v.ok() ? std::atof(v->c_str()) : -1;
}

// The sum of "<name> <n>" over the server's "component intake since the
// last report: ..." lines in `out`.
double FleetIntakeSum(std::string_view out, std::string_view name) {
  static constexpr std::string_view kLine = "component intake since the last report: ";
  double sum = 0;
  const std::string key = std::string(name) + " ";
  for (size_t at = out.find(kLine); at != std::string_view::npos; at = out.find(kLine, at + 1)) {
    const std::string_view line = out.substr(at, out.find('\n', at) - at);
    const size_t k = line.find(key);
    if (k != std::string_view::npos) sum += std::atof(std::string(line.substr(k + key.size())).c_str());
  }
  return sum;
}

size_t FleetCountIn(std::string_view out, std::string_view text) {
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string_view::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// The fleet's members on the rig's tokens: `nAgents` agents and `nRouters`
// routers, and their steady messages for the floor.
struct FleetMembers {
  std::vector<std::unique_ptr<FleetMember>> agents, routers;
  std::vector<LoadMessage> floorMsgs;
};

FleetMembers FleetMake(const LoadRig& rig, int nAgents, int nRouters) {
  FleetMembers m;
  for (int i = 0; i < nAgents; ++i) {
    const testsupport::FleetToken& t = rig.fleet[static_cast<size_t>(i / testsupport::kFleetNames)];
    auto f = std::make_unique<FleetMember>();
    f->subject = testsupport::FleetSubject(t.id, i % testsupport::kFleetNames);
    f->token = &t;
    ds::Heartbeat first = testsupport::FleetHeartbeat();
    first.UID = rig.uid;
    first.SHA.clear();
    first.QuellorState = "running";
    first.QuellorVersion = "7.6.2";
    f->first = testsupport::FleetSigned(first, t);
    f->hb = first;
    f->hb.QuellorState.clear();
    f->hb.QuellorVersion.clear();
    f->steady = testsupport::FleetSigned(f->hb, t);
    m.floorMsgs.push_back({f->subject, f->first, f->steady, t.id});
    m.agents.push_back(std::move(f));
  }
  for (int i = 0; i < nRouters; ++i) {
    const testsupport::FleetToken& t = rig.fleet[static_cast<size_t>(i / kFleetRouterNames)];
    auto f = std::make_unique<FleetMember>();
    // A router's name is its identity whatever its token (a name seen under
    // another token is the same router come back), so every name is the
    // fleet's own, as host names are.
    f->subject = fmt::format("v1.router.{}-rt{}n{}.router.hbupdate", t.id, t.id, i % kFleetRouterNames);
    f->token = &t;
    f->hb = testsupport::FleetHeartbeat();
    f->hb.UID = rig.uid;
    f->hb.SHA.clear();
    f->hb.Mbps = 0;
    f->first = f->steady = testsupport::FleetSigned(f->hb, t);
    m.floorMsgs.push_back({f->subject, f->first, f->steady, t.id});
    m.routers.push_back(std::move(f));
  }
  return m;
}

// Polls the rows of all components for up to `limit` seconds from `from`:
// how many there are, and the seconds it took until all were there (-1:
// not within the limit).
struct FleetRegistered {
  double agents = 0, routers = 0, seconds = -1;
};

FleetRegistered FleetAwaitRows(const LoadRig& rig, int nAgents, int nRouters, Clock::time_point from, int limit) {
  FleetRegistered r;
  while (std::chrono::duration<double>(Clock::now() - from).count() < limit) {
    r.agents = FleetCount(rig.conninfo, "SELECT count(*) FROM agents");
    r.routers = FleetCount(rig.conninfo, "SELECT count(*) FROM routers");
    if (r.agents >= nAgents && r.routers >= nRouters) {
      r.seconds = std::chrono::duration<double>(Clock::now() - from).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return r;
}

// Heartbeats and statistics the server reported dropped (its intake
// counters): a full work pool, parked too long, one already running.
double FleetDroppedHB(std::string_view out) {
  double n = 0;
  for (const char* name : {"agent_pool_full_dropped", "router_pool_full_dropped", "agent_parked_dropped",
                           "router_parked_dropped", "agent_hb_busy_dropped"})
    n += FleetIntakeSum(out, name);
  return n;
}

void BM_Fleet(benchmark::State& state) {
  const auto nAgents = static_cast<int>(state.range(0)), nRouters = static_cast<int>(state.range(1));
  const int window = LoadEnvInt("TULMAR_FLEET_WINDOW", 60);
  const int settle = LoadEnvInt("TULMAR_FLEET_SETTLE", 20);
  const int genCPU = LoadEnvInt("TULMAR_LOAD_GEN_CPU", 1);
  LoadRig rig;
  if (!LoadStart(state, rig, "fleet")) return;
  FleetMembers members = FleetMake(rig, nAgents, nRouters);
  auto& agents = members.agents;
  auto& routers = members.routers;
  const std::vector<LoadMessage>& floorMsgs = members.floorMsgs;

  for (auto _ : state) {
    const auto genStart = Clock::now();
    FleetGenerator gen(rig.nc, agents, routers, genCPU);
    // Registration: every component's row.
    const FleetRegistered reg = FleetAwaitRows(rig, nAgents, nRouters, genStart, 300);
    const double regAgents = reg.agents, regRouters = reg.routers, regSeconds = reg.seconds;
    std::this_thread::sleep_for(std::chrono::seconds(settle));

    const size_t out0 = rig.server->Out().size();
    const LoadDBCounters db0 = LoadReadDB(rig.admin, rig.clone->name());
    const double commits0 = FleetCount(
        rig.admin, fmt::format("SELECT xact_commit FROM pg_stat_database WHERE datname = '{}'", rig.clone->name()));
    const uint64_t sent0 = gen.sent(), deploys0 = gen.deploys();
    const double cpu0 = LoadCPUSeconds(rig.server->pid());
    const auto t0 = Clock::now();
    double peakCores = 0;
    for (int s = 0; s < window; s += 5) {
      const double c0 = LoadCPUSeconds(rig.server->pid());
      const auto w0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(std::min(5, window - s)));
      peakCores = std::max(peakCores, (LoadCPUSeconds(rig.server->pid()) - c0) /
                                          std::chrono::duration<double>(Clock::now() - w0).count());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu1 = LoadCPUSeconds(rig.server->pid());
    const uint64_t sent1 = gen.sent(), deploys1 = gen.deploys();
    const double rss = LoadStatusKB(rig.server->pid(), "VmRSS:");
    // Pending statistics reach pg_stat_database within about a second of a
    // backend's commit: read once more after a pause, while still sending.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double commits1 = FleetCount(
        rig.admin, fmt::format("SELECT xact_commit FROM pg_stat_database WHERE datname = '{}'", rig.clone->name()));
    const LoadDBCounters db1 = LoadReadDB(rig.admin, rig.clone->name());
    const double downAgents = FleetCount(rig.conninfo, "SELECT count(*) FROM agents WHERE state = 3");
    const double downRouters = FleetCount(rig.conninfo, "SELECT count(*) FROM routers WHERE state = 3");
    const double behind = gen.behindMs();
    const std::string out = rig.server->Out();
    const std::string_view all(out), windowOut = all.substr(std::min(out0, out.size()));
    gen.Stop();

    const double rate = nAgents / 3.0 + nRouters;
    const LoadBaseline base = LoadRunBaseline(floorMsgs, rig.keys, std::min(window, 10), rate);
    const double serverCores = (cpu1 - cpu0) / wall;
    const double hbPerS = static_cast<double>(sent1 - sent0) / wall;
    state.counters["agents"] = nAgents;
    state.counters["routers"] = nRouters;
    state.counters["server_start_s"] = std::chrono::duration<double>(genStart - rig.started).count();
    state.counters["registered_agents"] = regAgents;
    state.counters["registered_routers"] = regRouters;
    state.counters["registered_s"] = regSeconds;
    state.counters["window_s"] = wall;
    state.counters["hb_per_s"] = hbPerS;
    state.counters["gen_behind_ms"] = behind;
    state.counters["deploys_per_s"] = static_cast<double>(deploys1 - deploys0) / wall;
    state.counters["server_cores"] = serverCores;
    state.counters["server_cores_peak5s"] = peakCores;
    state.counters["floor_cores"] = base.cores;
    state.counters["cpu_vs_floor"] = base.cores > 0 ? serverCores / base.cores : 0;
    state.counters["rss_MB"] = rss / 1024.0;
    state.counters["commits_per_s"] = (commits1 - commits0) / (wall + 2);
    state.counters["commits_pct_of_hb"] = hbPerS > 0 ? 100.0 * (commits1 - commits0) / (wall + 2) / hbPerS : 0;
    state.counters["rows_written"] = db1.written - db0.written;
    state.counters["down_agents_end"] = downAgents;
    state.counters["down_routers_end"] = downRouters;
    state.counters["marked_down_total"] = static_cast<double>(FleetCountIn(all, "did not register heartbeats"));
    state.counters["marked_down_window"] = static_cast<double>(FleetCountIn(windowOut, "did not register heartbeats"));
    // The old intake's own lines, and the new one's counters.
    state.counters["log_pool_full_total"] = static_cast<double>(FleetCountIn(all, "router work pool is full"));
    state.counters["log_hb_timed_out_total"] = static_cast<double>(FleetCountIn(all, "timed out sending HB"));
    state.counters["log_sync_full_total"] = static_cast<double>(FleetCountIn(all, "sync queue full"));
    state.counters["log_pool_full_window"] = static_cast<double>(FleetCountIn(windowOut, "router work pool is full"));
    state.counters["log_hb_timed_out_window"] = static_cast<double>(FleetCountIn(windowOut, "timed out sending HB"));
    state.counters["log_sync_full_window"] = static_cast<double>(FleetCountIn(windowOut, "sync queue full"));
    for (const char* name : {"agent_hb_merged", "router_hb_merged", "agent_pool_full_dropped", "router_pool_full_dropped",
                             "agent_parked_dropped", "router_parked_dropped", "agent_step_deferred",
                             "router_step_deferred",
                             "agent_hb_busy_dropped", "agent_sync_merged", "router_sync_merged", "agent_sync_parked",
                             "router_sync_parked"})
      state.counters[std::string("total_") + name] = FleetIntakeSum(all, name);
    if (const char* path = std::getenv("TULMAR_LOAD_LOG"); path != nullptr && *path != '\0')
      std::ofstream(path) << rig.server->All();
  }
}
BENCHMARK(BM_Fleet)
    ->Args({1000, 100})
    ->Args({10000, 1000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// ---- The fleet under an organisation's agent list. ----

// An administrator of the fleet's organisation (3, which owns every token)
// with read rights on agents and what they refer to, and a live session.
std::string FleetViewerSQL() {
  ds::PermRelations rel;
  ds::PermGetRelationObjects(*ds::TypeOf<ds::Agent>(), nullptr, rel);
  std::string rights;
  for (const auto& [type, ids] : rel)
    rights += fmt::format("{}(30, '{}', true, false)", rights.empty() ? "" : ", ", type);
  return fmt::format(
      "INSERT INTO orgs (id, name) VALUES (3, 'edge-fleet') ON CONFLICT DO NOTHING;"
      "INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES "
      "  (20, 'fleet-viewer', 2, '', '', '{{}}');"
      "INSERT INTO roles (id, name, org_id) VALUES (30, 'fleet-viewer', 3);"
      "INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES {};"
      "INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 20, 30);"
      "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('role', 30, 1, 3), "
      "  ('account', 20, 1, 3);"
      "INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token, "
      "  id_p_refresh_token, expire) VALUES (201, '{}', 20, 3, 1, false, 0, '', '', NOW() + interval '1 day');",
      rights, kFleetViewerSession);
}

// The viewer's v1.tulmar.agent.all (take=10), once a second: each answer's
// latency from its sending; one later than kFleetListLimit, or none, is
// not answered.
class FleetLister {
 public:
  static constexpr double kFleetListLimit = 10.0;

  explicit FleetLister(std::shared_ptr<tulmar::qnats::NatsWrapper> nc) : nc_(std::move(nc)) {
    subject_ = (*tulmar::qnats::New("tulmar", ""))->APIAgentAll();
    auto sub = nc_->Subscribe("bench-list.*", [this](const tulmar::qnats::Msg& m) { answer(m); });
    if (sub.ok()) sub_ = *sub;
    nc_->Flush();
  }
  ~FleetLister() { Stop(); }

  // One call; its answer's error text, empty when it listed agents.
  std::string Probe() {
    const size_t n = send();
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (calls_[n].answered) return calls_[n].error;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "no answer";
  }
  void Run() {
    thread_ = std::thread([this] {
      const auto start = Clock::now();
      for (int64_t i = 1; !stop_.load(); ++i) {
        send();
        std::this_thread::sleep_until(start + std::chrono::seconds(i));
      }
    });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (sub_) {
      // The last calls' answers first.
      std::this_thread::sleep_for(std::chrono::duration<double>(kFleetListLimit));
      sub_->Unsubscribe();
      sub_.reset();
    }
  }

  struct Figures {
    double sent = 0, answered = 0, failed = 0, p50 = -1, p99 = -1, max = -1;
  };
  Figures Take() {
    std::lock_guard lock(mu_);
    Figures f;
    std::vector<double> ok;
    for (const Call& c : calls_) {
      ++f.sent;
      if (!c.answered || c.latency > kFleetListLimit) continue;
      if (!c.error.empty()) {
        ++f.failed;
        continue;
      }
      ok.push_back(c.latency);
    }
    f.answered = static_cast<double>(ok.size());
    if (!ok.empty()) {
      std::sort(ok.begin(), ok.end());
      auto at = [&](double q) { return ok[std::min(ok.size() - 1, static_cast<size_t>(q * static_cast<double>(ok.size())))]; };
      f.p50 = at(0.5);
      f.p99 = at(0.99);
      f.max = ok.back();
    }
    return f;
  }

 private:
  struct Call {
    Clock::time_point sent;
    bool answered = false;
    double latency = 0;
    std::string error;
  };
  size_t send() {
    size_t n;
    {
      std::lock_guard lock(mu_);
      n = calls_.size();
      calls_.push_back({Clock::now()});
    }
    ds::Request r;
    r.SessionID = kFleetViewerSession;
    r.Method = "GET";
    r.TraceID = fmt::format("bench-list-{}", n);
    r.Query = std::map<std::string, std::string>{{"take", "10"}};
    (void)nc_->PublishRequest(subject_, fmt::format("bench-list.{}", n), *ds::Marshal(r));
    (void)nc_->Flush();
    return n;
  }
  void answer(const tulmar::qnats::Msg& m) {
    const auto now = Clock::now();
    const size_t n = std::strtoull(m.Subject.c_str() + m.Subject.rfind('.') + 1, nullptr, 10);
    // The error's text, if the answer carries one.
    std::string error;
    if (const size_t at = m.Data.find("\"errorMsg\":\""); at != std::string::npos)
      error = m.Data.substr(at + 12, m.Data.find('"', at + 12) - at - 12);
    if (error.empty() && m.Data.find("\"errorCode\":") != std::string::npos &&
        m.Data.find("\"errorCode\":0") == std::string::npos)
      error = "error";
    std::lock_guard lock(mu_);
    if (n >= calls_.size() || calls_[n].answered) return;
    calls_[n].answered = true;
    calls_[n].latency = std::chrono::duration<double>(now - calls_[n].sent).count();
    calls_[n].error = std::move(error);
  }

  std::shared_ptr<tulmar::qnats::NatsWrapper> nc_;
  std::string subject_;
  std::shared_ptr<tulmar::qnats::Subscription> sub_;
  std::mutex mu_;
  std::vector<Call> calls_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The mixed fleet of BM_Fleet with the viewer listing the agents once a
// second from the generator's start: registration, the listing's answers,
// the components marked Down, heartbeats dropped, the server's waits for a
// connection or a lock that ran out of time.
void BM_FleetListing(benchmark::State& state) {
  const auto nAgents = static_cast<int>(state.range(0)), nRouters = static_cast<int>(state.range(1));
  const int window = LoadEnvInt("TULMAR_FLEET_WINDOW", 60);
  const int genCPU = LoadEnvInt("TULMAR_LOAD_GEN_CPU", 1);
  LoadRig rig;
  if (!LoadStart(state, rig, "fleet-listing")) return;
  if (auto done = testsupport::QueryValue(rig.conninfo, FleetViewerSQL()); !done.ok()) {
    state.SkipWithError(done.err().text().c_str());
    return;
  }
  FleetMembers members = FleetMake(rig, nAgents, nRouters);
  for (auto _ : state) {
    FleetLister lister(rig.nc);
    if (std::string why = lister.Probe(); !why.empty()) {
      state.SkipWithError(("the viewer cannot list agents: " + why).c_str());
      return;
    }
    const auto genStart = Clock::now();
    FleetGenerator gen(rig.nc, members.agents, members.routers, genCPU);
    lister.Run();
    const FleetRegistered reg = FleetAwaitRows(rig, nAgents, nRouters, genStart, 180);
    std::this_thread::sleep_for(std::chrono::seconds(window));
    lister.Stop();
    const double downAgents = FleetCount(rig.conninfo, "SELECT count(*) FROM agents WHERE state = 3");
    const double downRouters = FleetCount(rig.conninfo, "SELECT count(*) FROM routers WHERE state = 3");
    const std::string out = rig.server->Out();
    gen.Stop();
    const FleetLister::Figures f = lister.Take();
    state.counters["agents"] = nAgents;
    state.counters["routers"] = nRouters;
    state.counters["registered_agents"] = reg.agents;
    state.counters["registered_routers"] = reg.routers;
    state.counters["registered_s"] = reg.seconds;
    state.counters["list_calls"] = f.sent;
    state.counters["list_answered_pct"] = f.sent > 0 ? 100.0 * f.answered / f.sent : 0;
    state.counters["list_failed"] = f.failed;
    state.counters["list_p50_ms"] = f.p50 * 1000;
    state.counters["list_p99_ms"] = f.p99 * 1000;
    state.counters["list_max_ms"] = f.max * 1000;
    state.counters["down_agents_end"] = downAgents;
    state.counters["down_routers_end"] = downRouters;
    state.counters["marked_down_total"] = static_cast<double>(FleetCountIn(out, "did not register heartbeats"));
    state.counters["dropped_hb_total"] = FleetDroppedHB(out);
    state.counters["log_acquire_failed_total"] = static_cast<double>(FleetCountIn(out, "failed to acquire"));
    if (const char* path = std::getenv("TULMAR_LOAD_LOG"); path != nullptr && *path != '\0')
      std::ofstream(path) << rig.server->All();
  }
}
BENCHMARK(BM_FleetListing)->Args({10000, 1000})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- The fleet through a database outage. ----

// The schema as the server's start-up migrates it.
tulmar::helpers::Error FleetMigrate(const std::string& conninfo) {
  auto cfg = tulmar::dbl::ParseConfig(conninfo);
  if (!cfg.ok()) return cfg.err();
  cfg->MaxConns = 2;
  auto made = tulmar::dbl::Pool::New(*cfg);
  if (!made.ok()) return made.err();
  std::shared_ptr<tulmar::dbl::Pool> pool = std::move(*made);
  tulmar::migrations::Migrator m(pool);
  tulmar::helpers::Error e = m.CreateVersionSchema();
  if (!e) e = m.Migrate();
  pool->Close();
  return e;
}

// A cluster of the bench's own, stopped for TULMAR_OUTAGE_S seconds (15)
// TULMAR_OUTAGE_SETTLE seconds (50) after every agent is registered, over
// the sessions' first token re-check: what was marked Down, what
// quit for a token it took as gone, how long after the return until every
// agent row is Running again, and whether any row was lost or doubled.
// After the return the run watches TULMAR_OUTAGE_AFTER seconds (60).
void BM_FleetOutage(benchmark::State& state) {
  const auto nAgents = static_cast<int>(state.range(0));
  // The sessions re-check their tokens 60 s after they are made: the
  // outage covers that moment.
  const int settle = LoadEnvInt("TULMAR_OUTAGE_SETTLE", 50);
  const int outage = LoadEnvInt("TULMAR_OUTAGE_S", 15);
  const int after = LoadEnvInt("TULMAR_OUTAGE_AFTER", 60);
  const int genCPU = LoadEnvInt("TULMAR_LOAD_GEN_CPU", 1);
  fx::TempDir dir;
  fx::DrillPostgres pg;
  if (tulmar::helpers::Error e = pg.Init(dir / "pg"); e) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  if (tulmar::helpers::Error e = pg.Start(); e) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  if (auto made = testsupport::QueryValue(pg.Conninfo("postgres"), "CREATE DATABASE fleet"); !made.ok()) {
    state.SkipWithError(made.err().text().c_str());
    return;
  }
  if (tulmar::helpers::Error e = FleetMigrate(pg.Conninfo("fleet")); e) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  LoadRig rig;
  if (!LoadStart(state, rig, "fleet-outage", std::make_pair(pg.Conninfo("fleet"), pg.Conninfo("postgres")))) return;
  FleetMembers members = FleetMake(rig, nAgents, 0);
  for (auto _ : state) {
    const auto genStart = Clock::now();
    FleetGenerator gen(rig.nc, members.agents, members.routers, genCPU);
    const FleetRegistered reg = FleetAwaitRows(rig, nAgents, 0, genStart, 300);
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const size_t out0 = rig.server->Out().size();
    const double runningBefore = FleetCount(rig.conninfo, "SELECT count(*) FROM agents WHERE state = 1");

    if (tulmar::helpers::Error e = pg.Stop(); e) {
      state.SkipWithError(e.text().c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(outage));
    if (tulmar::helpers::Error e = pg.Start(); e) {
      state.SkipWithError(e.text().c_str());
      return;
    }
    const auto back = Clock::now();
    double allRunningS = -1, mostDown = 0;
    while (std::chrono::duration<double>(Clock::now() - back).count() < after) {
      const double running = FleetCount(rig.conninfo, "SELECT count(*) FROM agents WHERE state = 1");
      mostDown = std::max(mostDown, FleetCount(rig.conninfo, "SELECT count(*) FROM agents WHERE state = 3"));
      if (allRunningS < 0 && running >= nAgents) allRunningS = std::chrono::duration<double>(Clock::now() - back).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::string out = rig.server->Out();
    const std::string_view since = std::string_view(out).substr(std::min(out0, out.size()));
    const double rows = FleetCount(rig.conninfo, "SELECT count(*) FROM agents");
    const double distinct = FleetCount(rig.conninfo, "SELECT count(DISTINCT (name, private_token_id)) FROM agents");
    const double downEnd = FleetCount(rig.conninfo, "SELECT count(*) FROM agents WHERE state = 3");
    const double groupsDown = FleetCount(rig.conninfo, "SELECT count(*) FROM qg_states WHERE error = 'Agent Down'");
    gen.Stop();
    state.counters["agents"] = nAgents;
    state.counters["outage_s"] = outage;
    state.counters["registered_agents"] = reg.agents;
    state.counters["registered_s"] = reg.seconds;
    state.counters["running_before"] = runningBefore;
    state.counters["marked_down"] = static_cast<double>(FleetCountIn(since, "did not register heartbeats"));
    state.counters["down_rows_most"] = mostDown;
    state.counters["down_rows_end"] = downEnd;
    state.counters["groups_agent_down"] = groupsDown;
    state.counters["token_quits"] = static_cast<double>(FleetCountIn(since, "agent uses non-existing token"));
    state.counters["token_kept"] = static_cast<double>(FleetCountIn(since, "keeping its sessions until the next try"));
    state.counters["all_running_after_s"] = allRunningS;
    state.counters["rows"] = rows;
    state.counters["rows_distinct"] = distinct;
    state.counters["dropped_hb"] = FleetDroppedHB(since);
    if (const char* path = std::getenv("TULMAR_LOAD_LOG"); path != nullptr && *path != '\0')
      std::ofstream(path) << rig.server->All();
  }
}
BENCHMARK(BM_FleetOutage)->Arg(3000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
