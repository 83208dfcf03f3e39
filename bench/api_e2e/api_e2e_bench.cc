// The audit listing v1.tulmar.apilog.log end to end: a gateway's request
// through nats-server (TULMAR_TEST_NATS) to the server object's own
// dispatch, the session read and the counted page in PostgreSQL
// (TULMAR_TEST_PG, a scratch clone of the migrated schema), and the reply.
// The call takes 1 of the 20 entries of the caller's organisation; the
// caller is a member whose role may read the audit log.
//
// Its floor, in the same process and the same run: a raw subscription of
// the NATS client that runs the same two statements (text and arguments
// from the statement trace of one real call) as prepared statements through
// libpq on a dedicated connection, then answers with the bytes of a real
// reply. Its two parts are measured alone as well.
//
// Per call: median and 99th percentile (p50_us, p99_us); with 64 requests
// in flight: replies per second; each beside the floor's and the ratio.
// Real and floor alternate in blocks, so both see the same machine.
//
// The parallel floor serves 64 requests in flight as a server that runs
// calls side by side could at best: as many raw connections as the
// server's database pool (db-max-open-conn), each with its own queue
// subscription that runs the same statements and answers; beside it the
// raw bus echo with 64 in flight.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/logger.h"
#include "dbl/pool.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "ds/json.h"
#include "ds/perms.h"
#include "ds/tenancy.h"
#include "helpers/heap.h"
#include "helpers/uptime.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "statement_recorder.h"
#include "test_support.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/server.h"

namespace {

namespace dbl = tulmar::dbl;
namespace dbm = tulmar::dbm;
namespace ds = tulmar::ds;
namespace helpers = tulmar::helpers;
namespace log = tulmar::log;
namespace qnats = tulmar::qnats;
namespace testsupport = tulmar::testsupport;

using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 64;
constexpr int64_t kWindowReplies = 3000;  // replies per in-flight round
constexpr int kBlock = 100;               // calls per alternating block
constexpr int64_t kTimeoutMs = 10000;

// acme (3) with bob (7), whose role may read every type an audit entry
// names, his session, and 20 entries of acme.
std::string seedSQL() {
  std::string sql = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (7, 'bob', 2, 'hash-of-bob', 'salt-of-bob', '{"team":"ops"}');
INSERT INTO roles (id, name, org_id) VALUES (20, 'acme-auditor', 3);
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 7, 20);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (103, 's-bob', 7, 3, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO log_entries (trace_id, key_type, key_id, msg, account_id, org_id, client_ip, severity, created_at)
  SELECT 'seed-' || i, 'tag', 31, 'updated tag acme-tag', 7, 3, '198.51.100.23', 1, NOW() - i * interval '1 minute'
  FROM generate_series(1, 20) AS i;
)sql";
  ds::PermRelations rel;
  ds::PermGetRelationObjects(*ds::TypeOf<ds::LogEntry>(), nullptr, rel);
  for (const auto& [type, ids] : rel)
    sql += fmt::format(
        "INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES (20, '{}', true, false);", type);
  return sql;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, at == 0 ? 0 : at - 1)];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

natsConnection* connectRaw(const std::string& url, const char* name, std::string& error) {
  natsOptions* o = nullptr;
  natsConnection* nc = nullptr;
  natsStatus s = natsOptions_Create(&o);
  if (s == NATS_OK) s = natsOptions_SetURL(o, url.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(o, name);
  // As the server's connection: every publish goes out at once.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(o, true);
  if (s == NATS_OK) s = natsConnection_Connect(&nc, o);
  natsOptions_Destroy(o);
  if (s != NATS_OK) error = fmt::format("{}: {}", name, natsStatus_GetText(s));
  return nc;
}

std::string newInbox() {
  natsInbox* inbox = nullptr;
  natsInbox_Create(&inbox);
  std::string s = inbox;
  natsInbox_Destroy(inbox);
  return s;
}

// Keeps `kInFlight` requests outstanding on one connection until `total`
// replies are in; the replies come to one wildcard inbox, each request on
// its own reply subject, as a gateway's response multiplexer has them.
class Window {
 public:
  Window(natsConnection* nc, std::string subject, const std::string* payload)
      : nc_(nc), subject_(std::move(subject)), payload_(payload), prefix_(newInbox()) {
    natsConnection_Subscribe(&sub_, nc_, (prefix_ + ".*").c_str(), onReply, this);
    natsConnection_Flush(nc_);
  }
  ~Window() {
    natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
  }

  // Replies per second, or 0 when not all came within the time-out.
  double Run(int64_t total) {
    total_ = total;
    got_ = 0;
    empty_ = 0;
    sent_ = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kInFlight; ++i) sendNext();
    std::unique_lock lock(mu_);
    const bool done =
        cv_.wait_for(lock, std::chrono::milliseconds(60000), [&] { return got_.load() >= total_.load(); });
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done || empty_.load() > 0) return 0;
    return static_cast<double>(total) / secs;
  }

 private:
  void sendNext() {
    const int64_t n = sent_.fetch_add(1);
    if (n >= total_) return;
    const std::string reply = prefix_ + "." + std::to_string(n);
    natsConnection_PublishRequest(nc_, subject_.c_str(), reply.c_str(), payload_->data(),
                                  static_cast<int>(payload_->size()));
  }

  static void onReply(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
    auto* w = static_cast<Window*>(closure);
    if (natsMsg_GetDataLength(m) == 0) ++w->empty_;
    natsMsg_Destroy(m);
    w->sendNext();
    if (++w->got_ >= w->total_) {
      std::lock_guard lock(w->mu_);
      w->cv_.notify_all();
    }
  }

  natsConnection* nc_;
  std::string subject_;
  const std::string* payload_;
  std::string prefix_;
  natsSubscription* sub_ = nullptr;
  std::atomic<int64_t> total_{0}, sent_{0}, got_{0}, empty_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  testsupport::StatementRecorder recorder;
  dbm::MemoryDB store;
  std::unique_ptr<tulmar::tulmar::Tulmar> server;
  std::string subject;  // the listing's subject, from the server's generator
  std::string envelope;
  std::string reply;  // a real reply, which the floor sends back

  PGconn* raw = nullptr;  // the floor's dedicated connection
  std::vector<std::vector<const char*>> rawValues;
  natsConnection* gateway = nullptr;
  natsConnection* floorConn = nullptr;
  natsSubscription* floorSub = nullptr;
  natsSubscription* echoSub = nullptr;
  std::string floorSubject, echoSubject;
  std::unique_ptr<Window> callWindow, floorWindow;

  // The parallel floor: one connection and one queue subscription each.
  struct Lane {
    Fixture* f = nullptr;
    PGconn* conn = nullptr;
    natsSubscription* sub = nullptr;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  std::string parallelSubject;
  std::unique_ptr<Window> parallelWindow, echoWindow;
  std::string error;

  Fixture() {
    helpers::KeepFreedMemory();  // as the server's start does
    log::InitNewLogger(STDERR_FILENO, log::kError);
    error = setUp();
  }

  std::string setUp() {
    auto url = testsupport::NatsUrl();
    if (!url.ok()) return url.err().text();
    auto c = testsupport::SchemaDatabase::Create();
    if (!c.ok()) return c.err().text();
    clone = std::move(*c);
    if (auto done = testsupport::QueryValue(clone->conninfo(), seedSQL()); !done.ok()) return done.err().text();

    // The server's handle, as DBL::Init makes it, with the recorder in the
    // statement trace.
    auto cfg = testsupport::DBConfigOf(clone->conninfo());
    if (!cfg.ok()) return cfg.err().text();
    dbl::queryLogger.SetDebug(false);
    dbl::queryLogger.SetAvgDurationMaxSum(250);
    auto pool = testsupport::RecordedPool(clone->conninfo(), recorder);
    if (!pool.ok()) return pool.err().text();
    auto handle = std::make_shared<dbl::DBL>();
    (void)handle->InitFromDB(*pool, cfg->DBName, false);

    auto opts = qnats::ClientOpts(helpers::Duration{2 * helpers::Duration::kSecond},
                                  helpers::Duration{100 * helpers::Duration::kMillisecond},
                                  helpers::Duration{2 * helpers::Duration::kMinute}, "", "", "", "", "tulmar",
                                  false, 2);
    if (!opts.ok()) return opts.err().text();
    auto bus = qnats::Connect(*url, *opts);
    if (!bus.ok()) return bus.err().text();

    server = std::make_unique<tulmar::tulmar::Tulmar>();
    server->dbl = handle;
    server->nc = *bus;
    server->memdb = &store;
    server->componentID = qnats::NextNUID();
    server->uptime = helpers::NewUptime();
    server->apih = std::make_shared<tulmar::tulmar::apiHandler>(*server->dbl, *server->nc);
    if (helpers::Error err = server->Subscribe()) return "subscribe: " + err.text();
    // Before the gateway's first request, on a connection of its own.
    if (helpers::Error err = server->nc->Flush()) return "flush: " + err.text();
    subject = server->sgen->APILogEntries();

    ds::Request req;
    req.SessionID = "s-bob";
    req.Method = "GET";
    req.TraceID = "2a3b4c5d6e7f8091a2b3c4d5e6f70819";
    req.ClientIP = "198.51.100.23";
    req.Version = "v1";
    req.Query = std::map<std::string, std::string>{{"take", "1"}};
    req.Headers = std::map<std::string, ds::List<std::string>>{
        {"Accept", std::vector<std::string>{"application/json"}},
        {"Authorization", std::vector<std::string>{"Bearer eyJhbGciOiJSUzI1NiIsImtpZCI6MywidHlwIjoiSldUIn0.e30.sig"}},
        {"User-Agent", std::vector<std::string>{"Mozilla/5.0 (X11; Linux x86_64)"}}};
    envelope = *ds::Marshal(req);

    std::string natsErr;
    gateway = connectRaw(*url, "apigw-bench", natsErr);
    if (!natsErr.empty()) return natsErr;

    // One call, recorded: the statements the floor replays, the reply it sends.
    recorder.recording = true;
    natsMsg* m = nullptr;
    natsStatus s = natsConnection_Request(&m, gateway, subject.c_str(), envelope.data(),
                                          static_cast<int>(envelope.size()), kTimeoutMs);
    recorder.recording = false;
    if (s != NATS_OK) return fmt::format("request: {}", natsStatus_GetText(s));
    reply.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    const nlohmann::json got = nlohmann::json::parse(reply, nullptr, false);
    if (!got.is_object() || !got["Error"].is_null() || got["Count"] != 20 || got["RespData"].size() != 1)
      return "unexpected reply: " + reply;
    if (recorder.statements.size() != 2)
      return fmt::format("the call sent {} statements, not the session read and the page",
                         recorder.statements.size());

    for (size_t i = 0; i < recorder.statements.size(); ++i) {
      const testsupport::StatementRecorder::Statement& st = recorder.statements[i];
      std::vector<const char*> v;
      for (size_t k = 0; k < st.values.size(); ++k) v.push_back(st.nulls[k] ? nullptr : st.values[k].c_str());
      rawValues.push_back(std::move(v));
    }
    const std::string conninfo = dbl::BuildConnString(*cfg);
    if (std::string e = prepared(conninfo, raw); !e.empty()) return e;
    if (!RunStatements(raw)) return "the prepared statements failed";

    floorConn = connectRaw(*url, "floor-bench", natsErr);
    if (!natsErr.empty()) return natsErr;
    floorSubject = newInbox();
    echoSubject = newInbox();
    natsConnection_Subscribe(&floorSub, floorConn, floorSubject.c_str(), onFloor, this);
    natsConnection_Subscribe(&echoSub, floorConn, echoSubject.c_str(), onEcho, nullptr);
    natsConnection_Flush(floorConn);

    parallelSubject = newInbox();
    // As many as the server's database pool (db-max-open-conn).
    const int width = server->dbl->db->Stat().MaxConns;
    for (int i = 0; i < width; ++i) {
      auto lane = std::make_unique<Lane>();
      lane->f = this;
      if (std::string e = prepared(conninfo, lane->conn); !e.empty()) return e;
      natsConnection_QueueSubscribe(&lane->sub, floorConn, parallelSubject.c_str(), "floor", onLane, lane.get());
      lanes.push_back(std::move(lane));
    }
    natsConnection_Flush(floorConn);

    callWindow = std::make_unique<Window>(gateway, subject, &envelope);
    floorWindow = std::make_unique<Window>(gateway, floorSubject, &envelope);
    parallelWindow = std::make_unique<Window>(gateway, parallelSubject, &envelope);
    echoWindow = std::make_unique<Window>(gateway, echoSubject, &envelope);
    return "";
  }

  // A raw connection with the recorded statements prepared; the error's
  // text, or empty.
  std::string prepared(const std::string& conninfo, PGconn*& conn) {
    conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) return PQerrorMessage(conn);
    for (size_t i = 0; i < recorder.statements.size(); ++i) {
      PGresult* r = PQprepare(conn, fmt::format("floor_{}", i).c_str(), recorder.statements[i].sql.c_str(), 0, nullptr);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) return fmt::format("prepare: {}", PQerrorMessage(conn));
    }
    return "";
  }

  ~Fixture() {
    callWindow.reset();
    floorWindow.reset();
    parallelWindow.reset();
    echoWindow.reset();
    for (auto& lane : lanes) {
      if (lane->sub) {
        natsSubscription_Unsubscribe(lane->sub);
        natsSubscription_Destroy(lane->sub);
      }
      PQfinish(lane->conn);
    }
    if (floorSub) natsSubscription_Destroy(floorSub);
    if (echoSub) natsSubscription_Destroy(echoSub);
    if (floorConn) natsConnection_Destroy(floorConn);
    if (gateway) natsConnection_Destroy(gateway);
    PQfinish(raw);
    if (server && server->nc) server->nc->Close();
    if (server && server->dbl) server->dbl->Close();
  }

  // The two statements on `conn`, which one thread uses at a time: the
  // floor's delivery thread and the statements benchmark never run at the
  // same time on the dedicated connection; each lane has its own.
  bool RunStatements(PGconn* conn) {
    bool ok = true;
    for (size_t i = 0; i < rawValues.size(); ++i) {
      const std::vector<const char*>& v = rawValues[i];
      PGresult* r = PQexecPrepared(conn, fmt::format("floor_{}", i).c_str(), static_cast<int>(v.size()), v.data(),
                                   nullptr, nullptr, 0);
      ok = ok && PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    return ok;
  }

  // Runs the statements on `conn` and answers with the real reply, or
  // empty when they failed.
  void answer(natsConnection* nc, natsMsg* m, PGconn* conn) {
    if (RunStatements(conn))
      natsConnection_Publish(nc, natsMsg_GetReply(m), reply.data(), static_cast<int>(reply.size()));
    else
      natsConnection_Publish(nc, natsMsg_GetReply(m), nullptr, 0);
    natsMsg_Destroy(m);
  }

  static void onFloor(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
    auto* f = static_cast<Fixture*>(closure);
    f->answer(nc, m, f->raw);
  }

  static void onLane(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
    auto* lane = static_cast<Lane*>(closure);
    lane->f->answer(nc, m, lane->conn);
  }

  static void onEcho(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
    natsConnection_Publish(nc, natsMsg_GetReply(m), natsMsg_GetData(m), natsMsg_GetDataLength(m));
    natsMsg_Destroy(m);
  }

  // One request as a gateway sends it; false without a reply.
  bool Call(const std::string& subj) {
    natsMsg* m = nullptr;
    const natsStatus s = natsConnection_Request(&m, gateway, subj.c_str(), envelope.data(),
                                                static_cast<int>(envelope.size()), kTimeoutMs);
    const bool ok = s == NATS_OK && natsMsg_GetDataLength(m) > 0;
    natsMsg_Destroy(m);
    return ok;
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

#define TULMAR_E2E_READY(state) \
  if (!F().error.empty()) return (state).SkipWithError(F().error.c_str())

void setLatency(benchmark::State& state, const std::string& prefix, const std::vector<double>& us) {
  state.counters[prefix + "p50_us"] = quantile(us, 0.50);
  state.counters[prefix + "p99_us"] = quantile(us, 0.99);
}

// Times each call of `op` into `out`; false when one failed.
template <class Op>
bool timed(Op op, std::vector<double>& out, int n = 1) {
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!op()) return false;
    out.push_back(micros(Clock::now() - t0));
  }
  return true;
}

// The floor's NATS part alone: request and reply through an echo
// subscription of the same process.
void BM_FloorNatsEcho(benchmark::State& state) {
  TULMAR_E2E_READY(state);
  std::vector<double> us;
  for (auto _ : state)
    if (!timed([] { return F().Call(F().echoSubject); }, us)) return state.SkipWithError("echo failed");
  setLatency(state, "", us);
}
BENCHMARK(BM_FloorNatsEcho)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

// The floor's database part alone: the two prepared statements.
void BM_FloorStatements(benchmark::State& state) {
  TULMAR_E2E_READY(state);
  std::vector<double> us;
  for (auto _ : state)
    if (!timed([] { return F().RunStatements(F().raw); }, us)) return state.SkipWithError("statements failed");
  setLatency(state, "", us);
}
BENCHMARK(BM_FloorStatements)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

// One call at a time: the listing and its floor in alternating blocks.
void BM_CallVsFloor(benchmark::State& state) {
  TULMAR_E2E_READY(state);
  std::vector<double> call, floor;
  for (auto _ : state) {
    if (!timed([] { return F().Call(F().subject); }, call, kBlock)) return state.SkipWithError("call failed");
    if (!timed([] { return F().Call(F().floorSubject); }, floor, kBlock)) return state.SkipWithError("floor failed");
  }
  setLatency(state, "call_", call);
  setLatency(state, "floor_", floor);
  state.counters["ratio_p50"] = quantile(call, 0.5) / quantile(floor, 0.5);
  state.counters["ratio_p99"] = quantile(call, 0.99) / quantile(floor, 0.99);
}
BENCHMARK(BM_CallVsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(20);

// 64 requests in flight: replies per second of the listing and of its
// floor, in alternating rounds; the medians of the rounds.
void BM_InFlight64VsFloor(benchmark::State& state) {
  TULMAR_E2E_READY(state);
  std::vector<double> call, floor;
  for (auto _ : state) {
    call.push_back(F().callWindow->Run(kWindowReplies));
    floor.push_back(F().floorWindow->Run(kWindowReplies));
    if (call.back() == 0 || floor.back() == 0) return state.SkipWithError("replies missing");
  }
  state.counters["call_replies_per_s"] = quantile(call, 0.5);
  state.counters["floor_replies_per_s"] = quantile(floor, 0.5);
  state.counters["ratio"] = quantile(floor, 0.5) / quantile(call, 0.5);
}
BENCHMARK(BM_InFlight64VsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(20);

// 64 requests in flight against the parallel floor and the raw bus echo,
// in alternating rounds; the medians of the rounds. "ratio" is the
// parallel floor's replies per second over the listing's.
void BM_InFlight64VsParallelFloor(benchmark::State& state) {
  TULMAR_E2E_READY(state);
  std::vector<double> call, floor, echo;
  for (auto _ : state) {
    call.push_back(F().callWindow->Run(kWindowReplies));
    floor.push_back(F().parallelWindow->Run(kWindowReplies));
    echo.push_back(F().echoWindow->Run(kWindowReplies));
    if (call.back() == 0 || floor.back() == 0 || echo.back() == 0) return state.SkipWithError("replies missing");
  }
  state.counters["call_replies_per_s"] = quantile(call, 0.5);
  state.counters["parallel_floor_replies_per_s"] = quantile(floor, 0.5);
  state.counters["echo_replies_per_s"] = quantile(echo, 0.5);
  state.counters["lanes"] = static_cast<double>(F().lanes.size());
  state.counters["ratio"] = quantile(floor, 0.5) / quantile(call, 0.5);
}
BENCHMARK(BM_InFlight64VsParallelFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(20);

}  // namespace
