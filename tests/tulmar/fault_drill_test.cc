// Fault drills: the server binary against a PostgreSQL cluster and a
// nats-server of each drill's own, which the drill restarts (or one of two
// server instances it kills) while it keeps calling through the bus. Calls
// may fail while a service is away, but only cleanly (a 5xx reply or no
// reply), and are answered again soon after it is back, by the same
// server process.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbl/pool.h"
#include "ds/agents.h"
#include "ds/api.h"
#include "ds/debug.h"
#include "ds/json.h"
#include "migrations/migrations.h"
#include "perms_fixture.h"
#include "drill_services.h"
#include "process_fixture.h"
#include "qnats/nats_wrapper.h"
#include "qnats/nuid.h"
#include "qnats/payload.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "test_support.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;
using testing::ServerProcess;
using testing::TempDir;
using DrillClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double drillSeconds(DrillClock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- Services of the drill's own. ----

using testing::DrillChild;
using testing::DrillPostgres;
using testing::drillReadFile;
using testing::drillSecret;
using testing::drillTail;

// A token-protected nats-server on loopback with its monitoring port, on
// the same port and token every time it is started.
class DrillNats {
 public:
  Error Init(const std::string& dir) {
    dir_ = dir;
    bin_ = testsupport::NatsServerBinary();
    if (bin_.empty()) return Error::New("nats-server not found: set TULMAR_NATS_SERVER or install it");
    std::filesystem::create_directories(dir_);
    token_ = drillSecret();
    port_ = testing::ForwardPort();
    monitor_ = testing::ForwardPort();
    const std::string conf = dir_ + "/nats.conf";
    {
      std::ofstream f(conf);
      f << "listen: 127.0.0.1:" << port_ << "\nhttp: 127.0.0.1:" << monitor_ << "\nauthorization { token: \""
        << token_ << "\" }\nmax_payload: 8MB\n";
    }
    ::chmod(conf.c_str(), 0600);
    return {};
  }

  Error Start() {
    if (Error e = proc_.Start({bin_, "-c", dir_ + "/nats.conf"}, dir_ + "/nats.log", std::nullopt)) return e;
    const auto until = DrillClock::now() + 60s;
    while (!testsupport::PortAccepts(port_)) {
      if (!proc_.Running()) return Errorf("nats-server ended at start:\n{}", Log());
      if (DrillClock::now() >= until) return Errorf("nats-server did not listen within 60 s:\n{}", Log());
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  Error Stop() {
    proc_.Stop(SIGTERM, 60s);
    if (proc_.Running()) return Error::New("nats-server still runs");
    return {};
  }

  std::string Url() const { return fmt::format("nats://{}@127.0.0.1:{}", token_, port_); }
  std::string Log() const { return drillTail(drillReadFile(dir_ + "/nats.log")); }

  // The names of the open client connections; nothing when the monitor
  // did not answer.
  std::optional<std::vector<std::string>> ConnectionNames() const {
    auto conns = connections("/connz?limit=1024");
    if (!conns) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& c : *conns) names.push_back(c.value("name", ""));
    return names;
  }

  // Whether the connection of that name holds a subscription to the
  // subject; nothing when the monitor did not answer.
  std::optional<bool> Subscribes(const std::string& name, const std::string& subject) const {
    auto conns = connections("/connz?limit=1024&subs=1");
    if (!conns) return std::nullopt;
    for (const auto& c : *conns) {
      if (c.value("name", "") != name || !c.contains("subscriptions_list")) continue;
      for (const auto& s : c["subscriptions_list"])
        if (s.is_string() && s.get<std::string>() == subject) return true;
    }
    return false;
  }

 private:
  // The monitor's list of client connections at `path`.
  std::optional<nlohmann::json> connections(const std::string& path) const {
    auto res = testing::HttpGet(monitor_, path, false, 10s);
    if (!res || res->status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (!j.is_object() || !j["connections"].is_array()) return std::nullopt;
    return std::move(j["connections"]);
  }

  std::string dir_, bin_, token_;
  int port_ = 0, monitor_ = 0;
  DrillChild proc_;
};

// ---- Calls through the bus. ----

enum class DrillAnswer {
  kServed,       // a reply without error
  kServerError,  // a 5xx error reply: a clean failure
  kTimedOut,     // no reply within the call's time
  kNotSent,      // the client could not send (its bus is away)
  kWrong,        // anything else: a 4xx for an outage, a reply that does not parse
};

const char* drillAnswerName(DrillAnswer a) {
  switch (a) {
    case DrillAnswer::kServed: return "served";
    case DrillAnswer::kServerError: return "5xx";
    case DrillAnswer::kTimedOut: return "timed out";
    case DrillAnswer::kNotSent: return "not sent";
    case DrillAnswer::kWrong: return "wrong";
  }
  return "?";
}

struct DrillCall {
  std::string what;  // "audit <trace>" or "ping"
  DrillAnswer answer;
  std::string detail;
  DrillClock::time_point sent, done;
};

class DrillCaller {
 public:
  // A client of the drill's bus that reconnects quickly and for ever.
  static std::unique_ptr<DrillCaller> Connect(const std::string& url) {
    auto opts = qnats::ClientOpts(Duration{2 * Duration::kSecond}, Duration{100 * Duration::kMillisecond},
                                  Duration{2 * Duration::kSecond}, "", "", "", "", "tulmar", false, 2);
    EXPECT_TRUE(opts.ok()) << opts.err().text();
    if (!opts.ok()) return nullptr;
    auto nc = qnats::Connect(url, *opts);
    EXPECT_TRUE(nc.ok()) << nc.err().text();
    auto own = qnats::New("tulmar", "");
    auto any = qnats::New("any", "");
    EXPECT_TRUE(own.ok() && any.ok());
    if (!nc.ok() || !own.ok() || !any.ok()) return nullptr;
    auto c = std::make_unique<DrillCaller>();
    c->nc_ = *nc;
    c->own_ = *own;
    c->any_ = *any;
    return c;
  }
  ~DrillCaller() {
    if (nc_) nc_->Close();
  }

  // One page of the audit log as the system administrator of the tenancy
  // fixture: a statement on the database for every call.
  DrillCall Audit(const std::string& trace, Duration timeout) {
    ds::Request r;
    r.SessionID = "s-root";
    r.Method = "GET";
    r.TraceID = trace;
    r.Query = std::map<std::string, std::string>{{"take", "1"}};
    DrillCall c{"audit " + trace, DrillAnswer::kWrong, "", DrillClock::now(), {}};
    qnats::Msg m;
    const Error err = nc_->Request(own_->APILogEntries(), *ds::Marshal(r), &m, nc_->NewRespInbox(), timeout);
    c.done = DrillClock::now();
    if (err) return failed(std::move(c), err);
    c.detail = m.Data;
    const auto j = nlohmann::json::parse(m.Data, nullptr, false);
    if (!j.is_object() || !j.contains("Error")) return c;
    if (j["Error"].is_null()) {
      if (j["RespData"].is_array()) c.answer = DrillAnswer::kServed;
      return c;
    }
    const int code = j["Error"].value("errorCode", 0);
    if (code >= 500 && code < 600) c.answer = DrillAnswer::kServerError;
    return c;
  }

  // The connection and the server's own subjects, for calls of the test's
  // own making.
  qnats::NatsWrapper& Bus() { return *nc_; }
  const qnats::SubjectGenerator& Own() const { return *own_; }

  // An agent's ping with a reply subject: answered without the database.
  DrillCall Ping(Duration timeout) {
    ds::Message m;
    m.Component = ds::kComponentAgent;
    m.ComponentID = "drill-agent-" + qnats::NextNUID();
    m.Hostname = "drill-host";
    m.Version = "N/A";
    DrillCall c{"ping", DrillAnswer::kWrong, "", DrillClock::now(), {}};
    qnats::Msg reply;
    const Error err = nc_->Request(any_->AnyPing(), m, &reply, nc_->NewRespInbox(), timeout);
    c.done = DrillClock::now();
    if (err) return failed(std::move(c), err);
    c.detail = reply.Data;
    const auto j = nlohmann::json::parse(reply.Data, nullptr, false);
    if (j.is_object() && j.value("Valid", false)) c.answer = DrillAnswer::kServed;
    return c;
  }

 private:
  static DrillCall failed(DrillCall c, const Error& err) {
    c.detail = err.text();
    c.answer = c.detail.starts_with("timeout waiting for reply") ? DrillAnswer::kTimedOut : DrillAnswer::kNotSent;
    return c;
  }

  std::shared_ptr<qnats::NatsWrapper> nc_;
  std::shared_ptr<const qnats::SubjectGenerator> own_, any_;
};

// Calls on a thread of its own, one after the other, until it goes away.
class DrillCallLoop {
 public:
  DrillCallLoop(DrillCaller& caller, Duration timeout)
      : thread_([this, &caller, timeout](std::stop_token stop) {
          for (int n = 0; !stop.stop_requested(); ++n) {
            DrillCall c = n % 2 == 0 ? caller.Audit(fmt::format("drill-db-{:05d}", n), timeout) : caller.Ping(timeout);
            {
              std::lock_guard lock(mu_);
              calls_.push_back(std::move(c));
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}

  std::vector<DrillCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `pred` holds for the calls so far, up to `limit`.
  bool WaitFor(const std::function<bool(const std::vector<DrillCall>&)>& pred, std::chrono::seconds limit) {
    const auto until = DrillClock::now() + limit;
    while (DrillClock::now() < until) {
      if (pred(Calls())) return true;
      std::this_thread::sleep_for(50ms);
    }
    return pred(Calls());
  }

 private:
  std::mutex mu_;
  std::vector<DrillCall> calls_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

std::string drillDescribe(const std::vector<DrillCall>& calls, DrillClock::time_point zero) {
  std::string out;
  for (const DrillCall& c : calls)
    out += fmt::format("  {:+8.3f}s..{:+8.3f}s {} {}: {}\n", drillSeconds(c.sent - zero), drillSeconds(c.done - zero),
                       c.what, drillAnswerName(c.answer), drillTail(c.detail, 200));
  return out;
}

// ---- The drill fixture. ----

// The tenancy fixture's rows (s-root is the system administrator) in a
// database migrated as the server's start-up migrates it.
Error drillPrepareDatabase(const std::string& conninfo) {
  auto cfg = dbl::ParseConfig(conninfo);
  if (!cfg.ok()) return cfg.err();
  cfg->MaxConns = 2;
  auto pool = dbl::Pool::New(*cfg);
  if (!pool.ok()) return pool.err();
  std::shared_ptr<dbl::Pool> p = std::move(*pool);
  migrations::Migrator m(p);
  Error e = m.CreateVersionSchema();
  if (!e) e = m.Migrate();
  p->Close();
  if (e) return Errorf("migrations: {}", e);
  return testsupport::QueryValue(conninfo, std::string(testing::kTenancySQL)).err();
}

class FaultDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    const Error pgInit = pg_.Init(dir_ / "pg");
    ASSERT_FALSE(pgInit) << pgInit.text();
    const Error started = pg_.Start();
    ASSERT_FALSE(started) << started.text();
    auto made = testsupport::QueryValue(pg_.Conninfo("postgres"), "CREATE DATABASE drill");
    ASSERT_TRUE(made.ok()) << made.err().text();
    const Error prepared = drillPrepareDatabase(pg_.Conninfo("drill"));
    ASSERT_FALSE(prepared) << prepared.text();
    const Error natsInit = nats_.Init(dir_ / "nats");
    ASSERT_FALSE(natsInit) << natsInit.text();
    const Error natsUp = nats_.Start();
    ASSERT_FALSE(natsUp) << natsUp.text();
  }

  std::unique_ptr<ServerProcess> startServer(const std::string& name, std::vector<std::string> args = {}) {
    return std::make_unique<ServerProcess>(ServerProcess::Options{
        std::move(args), testing::ServiceEnv(pg_.Conninfo("drill"), nats_.Url(), dir_ / name)});
  }

  // Waits until an audit call is served: bus, database and subscriptions
  // are all there.
  static bool servingAudit(DrillCaller& caller, std::chrono::seconds limit) {
    const auto until = DrillClock::now() + limit;
    for (int n = 0; DrillClock::now() < until; ++n) {
      if (caller.Audit(fmt::format("drill-ready-{:05d}", n), Duration{2 * Duration::kSecond}).answer ==
          DrillAnswer::kServed)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The server still runs as the process it was, and nothing was reported
  // by the sanitizers.
  static void expectSameProcess(ServerProcess& p) {
    EXPECT_FALSE(p.Wait(0ms)) << "the server ended\n" << drillTail(p.All());
    EXPECT_EQ(p.CountOut("Starting Quellor Zaruzivara Component"), 1u) << drillTail(p.All());
    EXPECT_EQ(p.Err().find("Sanitizer"), std::string::npos) << drillTail(p.Err());
    EXPECT_EQ(p.Err().find("runtime error"), std::string::npos) << drillTail(p.Err());
  }

  TempDir dir_;
  DrillPostgres pg_;
  DrillNats nats_;
};

// ---- (1) PostgreSQL restarted under calls. ----

using FaultDrillDatabase = FaultDrill;

TEST_F(FaultDrillDatabase, RestartWhileCalling) {
  auto server = startServer("base");
  auto caller = DrillCaller::Connect(nats_.Url());
  ASSERT_NE(caller, nullptr);
  ASSERT_TRUE(servingAudit(*caller, 120s)) << drillTail(server->All());

  const auto zero = DrillClock::now();
  DrillCallLoop loop(*caller, Duration{3 * Duration::kSecond});
  auto auditFailedAfter = [](DrillClock::time_point t, size_t n) {
    return [t, n](const std::vector<DrillCall>& calls) {
      size_t failed = 0;
      for (const DrillCall& c : calls)
        if (c.sent >= t && c.what.starts_with("audit") && c.answer != DrillAnswer::kServed) ++failed;
      return failed >= n;
    };
  };
  auto servedAfter = [](DrillClock::time_point t) {
    return [t](const std::vector<DrillCall>& calls) {
      for (const DrillCall& c : calls)
        if (c.done >= t && c.what.starts_with("audit") && c.answer == DrillAnswer::kServed) return true;
      return false;
    };
  };
  ASSERT_TRUE(loop.WaitFor(servedAfter(zero), 60s)) << drillDescribe(loop.Calls(), zero);

  const Error stopped = pg_.Stop();
  ASSERT_FALSE(stopped) << stopped.text();
  const auto down = DrillClock::now();
  // Down long enough for several calls to meet the outage, and for the
  // server's pool to try and fail to reconnect.
  ASSERT_TRUE(loop.WaitFor(
      [&](const std::vector<DrillCall>& calls) {
        return auditFailedAfter(down, 3)(calls) && DrillClock::now() - down >= 2s;
      },
      120s))
      << drillDescribe(loop.Calls(), zero);
  const Error restarted = pg_.Start();
  ASSERT_FALSE(restarted) << restarted.text();
  const auto back = DrillClock::now();

  // The deadline only ends the wait; the bound is checked on the time taken.
  const bool recovered = loop.WaitFor(servedAfter(back), 60s);
  // A few more, to see it stays answered.
  loop.WaitFor(
      [&](const std::vector<DrillCall>& calls) {
        return std::count_if(calls.begin(), calls.end(), [&](const DrillCall& c) {
                 return c.done >= back && c.what.starts_with("audit");
               }) >= 6;
      },
      60s);
  const std::vector<DrillCall> calls = loop.Calls();
  const std::string story = drillDescribe(calls, zero);
  ASSERT_TRUE(recovered) << "no audit call served within 60 s of the restart\n" << story << drillTail(server->All());

  std::optional<DrillClock::duration> recovery;
  size_t cleanFailures = 0;
  std::map<std::string, size_t> duringOutage;  // "audit 5xx", "ping served", ...
  for (const DrillCall& c : calls) {
    // Never a reply that takes the outage for something else.
    EXPECT_NE(c.answer, DrillAnswer::kWrong) << c.what << ": " << c.detail;
    // The drill's bus stays up: every call got out.
    EXPECT_NE(c.answer, DrillAnswer::kNotSent) << c.what << ": " << c.detail;
    if (c.sent >= down && c.done <= back) {
      ++duringOutage[fmt::format("{} {}", c.what.substr(0, c.what.find(' ')), drillAnswerName(c.answer))];
      if (c.answer != DrillAnswer::kServed) ++cleanFailures;
    }
    if (!recovery && c.done >= back && c.what.starts_with("audit") && c.answer == DrillAnswer::kServed)
      recovery = c.done - back;
  }
  EXPECT_GE(cleanFailures, 3u) << story;
  ASSERT_TRUE(recovery);
  EXPECT_LE(*recovery, 5s) << "answered again " << drillSeconds(*recovery) << " s after the database was back\n"
                           << story;
  // Every audit call after the first one served again was served too.
  bool again = false;
  for (const DrillCall& c : calls) {
    if (!c.what.starts_with("audit") || c.done < back) continue;
    if (again) {
      EXPECT_EQ(c.answer, DrillAnswer::kServed) << c.what << ": " << c.detail;
    }
    again = again || c.answer == DrillAnswer::kServed;
  }
  expectSameProcess(*server);
  std::string outage;
  for (const auto& [kind, count] : duringOutage) outage += fmt::format(", {} {}", count, kind);
  std::printf("fault drill database: down %.3f s%s; answered again %.3f s after it was back\n",
              drillSeconds(back - down), outage.c_str(), drillSeconds(*recovery));
}

// ---- (2) nats-server restarted. ----

using FaultDrillBus = FaultDrill;

TEST_F(FaultDrillBus, RestartBringsSubscriptionsBack) {
  auto server = startServer("base");
  auto caller = DrillCaller::Connect(nats_.Url());
  ASSERT_NE(caller, nullptr);
  ASSERT_TRUE(servingAudit(*caller, 120s)) << drillTail(server->All());
  ASSERT_EQ(caller->Ping(Duration{10 * Duration::kSecond}).answer, DrillAnswer::kServed);

  const Error stopped = nats_.Stop();
  ASSERT_FALSE(stopped) << stopped.text();
  // Away until the server has seen it go.
  EXPECT_TRUE(server->WaitForOut("Disconnected from NATS", 60s)) << drillTail(server->All());
  const Error restarted = nats_.Start();
  ASSERT_FALSE(restarted) << restarted.text();
  const auto back = DrillClock::now();

  // The plain subscription (ping) and the queue group's (audit log), each
  // polled until served; the deadline only ends the wait.
  std::optional<DrillClock::duration> pingBack, auditBack;
  std::vector<DrillCall> calls;
  for (int n = 0; (!pingBack || !auditBack) && DrillClock::now() - back < 60s; ++n) {
    const Duration t{1 * Duration::kSecond};
    if (!pingBack) {
      calls.push_back(caller->Ping(t));
      if (calls.back().answer == DrillAnswer::kServed) pingBack = calls.back().done - back;
    }
    if (!auditBack) {
      calls.push_back(caller->Audit(fmt::format("drill-bus-{:05d}", n), t));
      if (calls.back().answer == DrillAnswer::kServed) auditBack = calls.back().done - back;
    }
    std::this_thread::sleep_for(50ms);
  }
  const std::string story = drillDescribe(calls, back);
  for (const DrillCall& c : calls) EXPECT_NE(c.answer, DrillAnswer::kWrong) << c.what << ": " << c.detail;
  ASSERT_TRUE(pingBack && auditBack) << story << drillTail(server->All());
  EXPECT_LE(*pingBack, 10s) << story;
  EXPECT_LE(*auditBack, 10s) << story;
  EXPECT_TRUE(server->WaitForOut("Reconnected to NATS", 10s)) << drillTail(server->All());
  expectSameProcess(*server);
  std::printf("fault drill bus: ping answered %.3f s, audit log %.3f s after nats-server was back\n",
              drillSeconds(*pingBack), drillSeconds(*auditBack));
}

// ---- (3) One of two instances killed. ----

using FaultDrillInstances = FaultDrill;

// The client name a server announced at start-up.
std::string drillNatsName(const ServerProcess& p) {
  std::string name;
  RE2::PartialMatch(p.Out(), "Starting Quellor Zaruzivara Component: tulmar \\(nats-name: (\\S+)\\)", &name);
  return name;
}

TEST_F(FaultDrillInstances, SurvivorAnswersEveryCall) {
  auto first = startServer("base-a");
  auto second = startServer("base-b");
  auto caller = DrillCaller::Connect(nats_.Url());
  ASSERT_NE(caller, nullptr);

  // Both serve the queue group: calls until each has taken one.
  const auto zero = DrillClock::now();
  int n = 0;
  bool firstTook = false, secondTook = false;
  std::vector<DrillCall> before;
  while (!(firstTook && secondTook) && DrillClock::now() - zero < 180s) {
    const std::string trace = fmt::format("drill-pair-{:05d}", n++);
    before.push_back(caller->Audit(trace, Duration{2 * Duration::kSecond}));
    if (before.back().answer == DrillAnswer::kServed) {
      // The line comes from the log's writer thread: wait a little for it.
      const auto until = DrillClock::now() + 5s;
      while (first->CountOut(trace) + second->CountOut(trace) == 0 && DrillClock::now() < until)
        std::this_thread::sleep_for(20ms);
      firstTook = firstTook || first->CountOut(trace) > 0;
      secondTook = secondTook || second->CountOut(trace) > 0;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(firstTook && secondTook) << drillDescribe(before, zero) << "--- first:\n"
                                       << drillTail(first->All()) << "--- second:\n"
                                       << drillTail(second->All());

  const std::string killedName = drillNatsName(*first);
  ASSERT_FALSE(killedName.empty()) << drillTail(first->Out());
  // The bus knows it by that name, or its going away below would prove nothing.
  const auto known = nats_.ConnectionNames();
  ASSERT_TRUE(known && std::find(known->begin(), known->end(), killedName) != known->end())
      << killedName << " not among the bus's connections";
  ASSERT_EQ(::kill(-first->pid(), SIGKILL), 0);
  ASSERT_EQ(first->Wait(60s), 128 + SIGKILL);
  const auto killed = DrillClock::now();
  // The bus has dropped its connection, and with it its queue subscriptions:
  // from here on every call must reach the survivor.
  bool dropped = false;
  while (!dropped && DrillClock::now() - killed < 60s) {
    auto names = nats_.ConnectionNames();
    dropped = names && std::find(names->begin(), names->end(), killedName) == names->end();
    if (!dropped) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(dropped) << killedName << " still connected\n" << nats_.Log();
  const auto gone = DrillClock::now();

  std::vector<DrillCall> after;
  for (int i = 0; i < 20; ++i) {
    after.push_back(caller->Audit(fmt::format("drill-survivor-{:05d}", i), Duration{10 * Duration::kSecond}));
    if (i % 5 == 4) after.push_back(caller->Ping(Duration{10 * Duration::kSecond}));
  }
  for (const DrillCall& c : after) {
    EXPECT_EQ(c.answer, DrillAnswer::kServed) << c.what << ": " << c.detail;
    if (c.what.starts_with("audit") && c.answer == DrillAnswer::kServed) {
      const std::string trace = c.what.substr(6);
      EXPECT_TRUE(second->WaitForOut(trace, 10s)) << trace << " not in the survivor's log";
    }
  }
  expectSameProcess(*second);
  DrillClock::duration slowest{};
  for (const DrillCall& c : after) slowest = std::max(slowest, c.done - c.sent);
  std::printf("fault drill instances: connection dropped %.3f s after the kill, %zu calls, slowest %.3f s\n",
              drillSeconds(gone - killed), after.size(), drillSeconds(slowest));
}

// ---- (4) A stop signal with a call in flight. ----

// SIGTERM while a call waits on an agent: the instance takes no further
// calls (the other instance answers them), the call in flight still gets
// its reply once the agent answers, and the instance ends with status 0.
TEST_F(FaultDrillInstances, StopSignalLetsTheCallInFlightReply) {
  ASSERT_TRUE(testsupport::QueryValue(pg_.Conninfo("drill"),
                                      "INSERT INTO agents (id, name, private_token_id, state) VALUES "
                                      "(951, 'drill-slow', 0, 1); SELECT 1")
                  .ok());
  auto caller = DrillCaller::Connect(nats_.Url());
  auto agent = DrillCaller::Connect(nats_.Url());
  ASSERT_NE(caller, nullptr);
  ASSERT_NE(agent, nullptr);
  // The agent holds its answer until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<qnats::Msg> asked;
  auto held = agent->Bus().Subscribe("v1.agent.0-drill-slow.agent.debug", [&](const qnats::Msg& m) {
    std::lock_guard lock(mu);
    asked = m;
    cv.notify_all();
  });
  ASSERT_TRUE(held.ok()) << held.err().text();
  ASSERT_FALSE(agent->Bus().Flush());

  // The bus wait outlasts the second instance's start on a slow machine.
  const std::vector<std::string> args = {"-nats-timeout", "120s"};
  auto first = startServer("base-a", args);
  ASSERT_TRUE(servingAudit(*caller, 180s)) << drillTail(first->All());
  auto replies = caller->Bus().SubscribeSync("drill-stop-replies.*");
  ASSERT_TRUE(replies.ok()) << replies.err().text();
  ds::Request slow;
  slow.SessionID = "s-root";
  slow.Method = "GET";
  slow.ID = 951;
  slow.TraceID = "drill-stop-slow";
  ASSERT_FALSE(caller->Bus().PublishRequest(caller->Own().APIAgentDebug(), "drill-stop-replies.slow",
                                            *ds::Marshal(slow)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return asked.has_value(); })) << drillTail(first->All());
  }

  auto second = startServer("base-b", args);
  // The second instance serves: calls until one is in its log.
  bool secondTook = false;
  const auto zero = DrillClock::now();
  for (int n = 0; !secondTook && DrillClock::now() - zero < 180s; ++n) {
    const std::string trace = fmt::format("drill-stop-ready-{:05d}", n);
    if (caller->Audit(trace, Duration{2 * Duration::kSecond}).answer == DrillAnswer::kServed)
      secondTook = second->WaitForOut(trace, 5s);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(secondTook) << drillTail(second->All());
  const std::string stoppingName = drillNatsName(*first);
  ASSERT_FALSE(stoppingName.empty()) << drillTail(first->Out());
  // The bus shows it serving, or its handing back below would prove nothing.
  std::optional<bool> holds = nats_.Subscribes(stoppingName, caller->Own().APILogEntries());
  ASSERT_EQ(holds, true) << stoppingName << " does not serve " << caller->Own().APILogEntries();

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  ASSERT_TRUE(first->WaitForOut("Received SIGTERM, stopping", 30s)) << drillTail(first->All());
  // The stop hands its subscriptions back; once the bus has taken that in,
  // every call is the second instance's.
  for (const auto since = DrillClock::now(); DrillClock::now() - since < 60s; std::this_thread::sleep_for(50ms)) {
    holds = nats_.Subscribes(stoppingName, caller->Own().APILogEntries());
    if (holds == false) break;
  }
  ASSERT_EQ(holds, false) << "the stopping instance still serves " << caller->Own().APILogEntries() << "\n"
                          << drillTail(first->All());
  for (int i = 0; i < 10; ++i) {
    const std::string trace = fmt::format("drill-stop-after-{:05d}", i);
    const DrillCall c = caller->Audit(trace, Duration{10 * Duration::kSecond});
    EXPECT_EQ(c.answer, DrillAnswer::kServed) << c.what << ": " << c.detail;
    EXPECT_TRUE(second->WaitForOut(trace, 10s)) << trace << " not in the second instance's log";
    EXPECT_EQ(first->CountOut(trace), 0u) << trace << " reached the stopping instance";
  }
  EXPECT_FALSE(first->Wait(0ms)) << "the stopping instance did not wait for its call\n" << drillTail(first->All());

  // The agent answers; the call in flight gets its reply from the first
  // instance, which then ends.
  ds::AgentDebug report;
  report.Name = "0-drill-slow";
  ASSERT_FALSE(agent->Bus().Publish(asked->Reply, report));
  auto reply = (*replies)->NextMsg(Duration{60 * Duration::kSecond});
  ASSERT_TRUE(reply.ok()) << reply.err().text() << "\n" << drillTail(first->All());
  EXPECT_EQ(reply->Subject, "drill-stop-replies.slow");
  auto body = qnats::decodePayload<std::string>(reply->Data);
  ASSERT_TRUE(body.ok()) << body.err().text();
  const auto j = nlohmann::json::parse(*body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << *body;
  EXPECT_TRUE(j["Error"].is_null()) << *body;
  EXPECT_EQ(first->Wait(60s), 0) << drillTail(first->All());
  EXPECT_EQ(first->CountOut("Stopped."), 1u) << drillTail(first->Out());
  EXPECT_EQ(first->Err().find("Sanitizer"), std::string::npos) << drillTail(first->Err());
  expectSameProcess(*second);

  // A second signal ends a stop at once, however long its calls would take.
  {
    std::lock_guard lock(mu);
    asked.reset();
  }
  slow.TraceID = "drill-stop-twice";
  ASSERT_FALSE(caller->Bus().PublishRequest(caller->Own().APIAgentDebug(), "drill-stop-replies.twice",
                                            *ds::Marshal(slow)));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return asked.has_value(); })) << drillTail(second->All());
  }
  ASSERT_EQ(::kill(second->pid(), SIGTERM), 0);
  ASSERT_TRUE(second->WaitForOut("Received SIGTERM, stopping", 30s)) << drillTail(second->All());
  ASSERT_EQ(::kill(second->pid(), SIGINT), 0);
  const std::optional<int> end = second->Wait(30s);
  ASSERT_TRUE(end.has_value()) << drillTail(second->All());
  EXPECT_NE(*end, 0);
  EXPECT_TRUE(second->WaitForOut("Received SIGINT again, exiting at once", 5s)) << drillTail(second->All());
}

}  // namespace
}  // namespace tulmar::tulmar
