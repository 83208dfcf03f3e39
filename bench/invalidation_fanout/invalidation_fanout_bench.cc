// One invalidation run over 200 agents (one deployed group each) through
// nats-server (TULMAR_TEST_NATS) and PostgreSQL (TULMAR_TEST_PG, a scratch
// clone of the migrated schema): per agent the histories, group states and
// group reads, one request, one reply read, its results stored; then the
// record stored. The agents live in this process on one subscription and
// answer at once.
//
// Its floor, in the same run: the same 200 payloads sent with the bare
// client (natsConnection_PublishRequest), the replies read with
// natsSubscription_NextMsg and decoded, and the very statements the run
// sent (texts and arguments as traced from one run) replayed through bare
// libpq: each text prepared once, a batch as one pipeline.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <nats/nats.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "args/args.h"
#include "bench_database.h"
#include "dbl/dbl.h"
#include "dbl/invalidations.h"
#include "dbl/trace.h"
#include "ds/invalidations.h"
#include "ds/json.h"
#include "bench_bus.h"
#include "floor_ratio.h"
#include "helpers/duration.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/subject.h"
#include "schema_db.h"
#include "test_support.h"
#include "tulmar/server.h"

namespace {

namespace dbl = tulmar::dbl;
namespace ds = tulmar::ds;
namespace helpers = tulmar::helpers;
namespace qnats = tulmar::qnats;
namespace testsupport = tulmar::testsupport;
namespace tt = tulmar::tulmar;

// Agent i is deployed to group i alone, so this one count sizes the seed, the entries and the
// payloads, and the split of the trace into 3 * 200 = 600 reads and 200 reply batches. The
// registered benchmark names spell out 200 and do not follow a change here.
constexpr int kAgents = 200;

std::string seed() {
  // The argument {0} is kAgents throughout. The names 'b1' to 'b200' and the token id 7 must match
  // the entries built in setUp, because the bus subjects are made from the same two values.
  return fmt::format(R"sql(
INSERT INTO agents (id, name, private_token_id, state, sha)
  SELECT i, 'b' || i, 7, 1, '' FROM generate_series(1, {0}) AS i;
INSERT INTO domains (id, fqdn) VALUES (1, 'www.example.com');
INSERT INTO qtx_groups (id, name, root, deployed) SELECT i, 'g' || i, false, true FROM generate_series(1, {0}) AS i;
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) SELECT i, 1 FROM generate_series(1, {0}) AS i;
INSERT INTO qg_states (agent_id, qtx_group_id, deployed) SELECT i, i, true FROM generate_series(1, {0}) AS i;
INSERT INTO deployment_histories (agent_id, qtx_group_id, deployed_at) SELECT i, i, now() FROM generate_series(1, {0}) AS i;
SELECT 'ok';
)sql",
                     kAgents);
}

// A statement as the run's handle sent it; `batch` counts the statements of
// the batch it opens (0 for a plain one, -1 inside a batch).
struct statement {
  std::string sql;
  // An empty optional is an SQL NULL, which differs from an empty string; bareDB::values turns it
  // into a null pointer.
  std::vector<std::optional<std::string>> params;
  int batch = 0;
};

// Records the statements of the handle while `on`.
class recorder final : public dbl::TraceLogger {
 public:
  std::atomic<bool> on{false};
  std::vector<statement> out;

  void Log(const dbl::Context&, dbl::TraceLevel, std::string_view msg, const dbl::TraceData& data) override {
    // Checked before the lock, so the runs that are timed with recording off pay one atomic read
    // per traced statement.
    if (!on) return;
    // Guards the list and the batch state together, since an entry and its opener's count must
    // change as one step.
    std::lock_guard lock(mu_);
    if (msg == "BatchClose") {
      inBatch_ = false;
      return;
    }
    // Other trace messages, and entries without SQL text, have nothing to replay.
    if ((msg != "Query" && msg != "BatchQuery") || !data.sql) return;
    statement st{std::string(*data.sql), {}, 0};
    if (data.args)
      for (const dbl::Arg& a : *data.args) st.params.push_back(a.IsNull() ? std::nullopt : std::optional(a.Text()));
    // The opener carries the size of its batch and the followers carry -1: three statements in one
    // batch end up as 3, -1, -1. The counts hold as long as batches do not overlap in time,
    // because one flag serves the whole handle.
    if (msg == "BatchQuery") {
      if (!inBatch_) {
        inBatch_ = true;
        // An index and not a pointer, since push_back may move the elements.
        opened_ = out.size();
        st.batch = 1;
      } else {
        st.batch = -1;
        ++out[opened_].batch;
      }
    }
    out.push_back(std::move(st));
  }

 private:
  std::mutex mu_;
  bool inBatch_ = false;
  size_t opened_ = 0;
};

// Replays recorded statements on one libpq connection. Prepared names belong to that connection,
// so the map is valid just as long as c stays the same connection.
struct bareDB {
  PGconn* c = nullptr;
  std::map<std::string, std::string> prepared;  // text to statement name

  bool prepare(const statement& st) {
    if (prepared.count(st.sql)) return true;
    // The map only grows, and only on success, so its size yields an unused name each time: s0,
    // s1, s2.
    const std::string name = "s" + std::to_string(prepared.size());
    // A parameter count of 0 with null types leaves the types for the server to infer from the SQL
    // text.
    PGresult* r = PQprepare(c, name.c_str(), st.sql.c_str(), 0, nullptr);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (ok) prepared.emplace(st.sql, name);
    return ok;
  }
  // Throws if the text was not prepared first. The pointer stays good while other texts are added,
  // because map nodes do not move.
  const char* name(const statement& st) const { return prepared.at(st.sql).c_str(); }
  // The pointers refer to the strings inside st, so st must outlive their use.
  static std::vector<const char*> values(const statement& st) {
    std::vector<const char*> v;
    for (const auto& p : st.params) v.push_back(p ? p->c_str() : nullptr);
    return v;
  }
  // Takes ownership of the result and reads its status before freeing it. A null result counts as
  // a failure, as libpq reports a fatal error status for it.
  static bool good(PGresult* r) {
    const ExecStatusType s = PQresultStatus(r);
    PQclear(r);
    return s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK;
  }
  // Runs the statement at `at` (a whole batch when it opens one) and moves
  // past it.
  bool run(const std::vector<statement>& list, size_t& at) {
    // The position must be at a plain statement or at the opener of a batch. A follower's -1 would
    // become a huge count in the cast below.
    const statement& st = list[at];
    if (st.batch == 0) {
      ++at;
      if (!prepare(st)) return false;
      auto v = values(st);
      return good(PQexecPrepared(c, name(st), static_cast<int>(v.size()), v.data(), nullptr, nullptr, 0));
    }
    const size_t n = static_cast<size_t>(st.batch);
    // PQprepare waits for its answer and is refused in pipeline mode, so the whole batch is
    // prepared before the mode is entered. After the first replay this is just a map lookup per
    // statement.
    for (size_t i = at; i < at + n; ++i)
      if (!prepare(list[i])) return false;
    if (PQenterPipelineMode(c) != 1) return false;
    bool ok = true;
    for (size_t i = at; i < at + n; ++i) {
      // May go out of scope after each send, since libpq copies the parameters into its output
      // buffer.
      auto v = values(list[i]);
      ok = ok && PQsendQueryPrepared(c, name(list[i]), static_cast<int>(v.size()), v.data(), nullptr, nullptr,
                                     0) == 1;
    }
    // Ends the pipeline and flushes it; the server then answers with one result per statement and
    // a separate sync result.
    ok = ok && PQpipelineSync(c) == 1;
    for (size_t i = 0; i < n && ok; ++i) {
      ok = good(PQgetResult(c));
      PGresult* end = PQgetResult(c);  // the null after each result
      if (end) PQclear(end);
    }
    PGresult* sync = PQgetResult(c);
    ok = ok && sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    if (sync) PQclear(sync);
    // Leaving the mode needs every result to be read, the sync included, which is why the loop
    // above also takes the null after each result.
    PQexitPipelineMode(c);
    at += n;
    return ok;
  }
};

// Holds both sides of the comparison. setUp connects them, runs the invalidation twice and records
// the second run, then cuts that trace into sends, replies and final. After that ours() repeats
// the real run and floor() replays the three lists around bare NATS traffic. Both use the same
// subscription of answering agents and the same database.
struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  std::shared_ptr<dbl::DBL> db;
  std::shared_ptr<qnats::NatsWrapper> agentBus;
  std::shared_ptr<qnats::Subscription> agents;
  tt::Tulmar t;
  ds::Invalidation stored;
  std::vector<ds::AgentInvalidation> entries;
  // The floor's own connections and the payloads the run sends.
  natsConnection* raw = nullptr;
  bareDB pg;
  recorder trace;
  std::vector<statement> sends, replies, final;  // per agent 3, per reply a batch, the store
  std::vector<std::pair<std::string, std::string>> payloads;  // subject, body
  std::string error;

  Fixture() {
    // A failed setup still leaves a constructed object, whose error text the registration hands on
    // instead of an exception.
    if (auto err = setUp()) error = err.text();
  }
  ~Fixture() {
    if (agents) agents->Unsubscribe();
    if (t.nc) t.nc->Close();
    if (agentBus) agentBus->Close();
    if (raw) natsConnection_Destroy(raw);
    if (pg.c) PQfinish(pg.c);
  }

  helpers::Error setUp() {
    tulmar::log::InitNewLogger(STDERR_FILENO, tulmar::log::kError);
    if (auto err = tulmar::args::ParseFlags("tulmar", {"tulmar", "-nats-timeout=10s"}, {})) return err;
    db = std::make_shared<dbl::DBL>();
    // The tracer is attached when the handle is opened but records nothing until trace.on is set.
    if (auto e = testsupport::OpenBenchDatabase(clone, *db, {.seed = seed(), .tracer = &trace}); !e.empty())
      return helpers::Error::New(e);
    pg.c = PQconnectdb(testsupport::BenchConninfo(*clone).c_str());
    if (PQstatus(pg.c) != CONNECTION_OK) return helpers::Error::New(PQerrorMessage(pg.c));

    auto url = testsupport::NatsUrl();
    if (!url.ok()) return url.err();
    std::string busError;
    // Requests and answers travel on two connections, so each message passes through the server as
    // it would between separate processes.
    t.nc = testsupport::ConnectBenchBus(*url, busError);
    agentBus = testsupport::ConnectBenchBus(*url, busError);
    if (!t.nc || !agentBus) return helpers::Error::New(busError);
    t.dbl = db;
    natsOptions* o = nullptr;
    if (natsOptions_Create(&o) != NATS_OK) return helpers::Error::New("nats options");
    natsOptions_SetURL(o, url->c_str());
    // Each publish is written to the socket at once instead of waiting for the client's flusher
    // thread to gather more.
    natsOptions_SetSendAsap(o, true);
    const natsStatus s = natsConnection_Connect(&raw, o);
    natsOptions_Destroy(o);
    if (s != NATS_OK) return helpers::Error::New(natsStatus_GetText(s));

    // The wildcard takes the requests for all agents. For v1.agent.7-b12.cache.invalidation the
    // name is cut between the first dash and the next dot, giving b12. stored.ID is read when a
    // request arrives, and the first request goes out only after the Upsert below.
    auto sub = agentBus->Subscribe("v1.agent.*.cache.invalidation", [this](const qnats::Msg& m) {
      // v1.agent.7-<name>.cache.invalidation
      const size_t from = m.Subject.find('-') + 1;
      const std::string name = m.Subject.substr(from, m.Subject.find('.', from) - from);
      (void)agentBus->Publish(
          m.Reply, fmt::format(R"({{"agentName":"{0}","agentSubject":"7-{0}","domainFound":true,"errors":[)"
                               R"({{"invalidationId":{1},"agentName":"{0}","host":"www.example.com","path":"/a",)"
                               R"("statusCode":200,"error":"","objectsInvalidated":1}}]}})",
                               name, stored.ID));
    });
    if (!sub.ok()) return sub.err();
    agents = *sub;
    // Waits until the server has handled the subscription. Requests come from other connections,
    // and without this the first ones could find no subscriber.
    if (auto err = agentBus->Flush()) return err;

    stored.State = ds::InvalidationState::Running;
    stored.ExecuteTTL = helpers::Duration{10 * helpers::Duration::kMinute};
    stored.Method = "PURGE";
    stored.Domains = std::vector<ds::Domain>{ds::Domain{.ID = 1, .FQDN = "www.example.com"}};
    stored.Paths = std::vector<std::string>{"/a"};
    if (auto err = db->Invalidations.Upsert(stored, false, 0, 0)) return err;
    // Entry and payload of agent i both land at index i - 1. The bodies are encoded here once, so
    // the floor's time contains no JSON encoding of requests.
    for (int i = 1; i <= kAgents; ++i) {
      ds::AgentInvalidation a;
      a.AgentID = i;
      a.Agent.ID = i;
      a.Agent.Name = "b" + std::to_string(i);
      a.Agent.PrivateTokenID = 7;
      a.Agent.State = ds::NodeState::Running;
      entries.push_back(a);
      ds::Invalidation p;
      p.ID = stored.ID;
      p.Method = stored.Method;
      p.Paths = stored.Paths;
      p.ExecuteTTL = stored.ExecuteTTL;
      p.CreatedAt = stored.CreatedAt;
      p.Domains = std::vector<ds::Domain>{ds::Domain{.ID = 1, .FQDN = "www.example.com"}};
      auto body = ds::Marshal(p);
      if (!body.ok()) return body.err();
      payloads.emplace_back(fmt::format("v1.agent.7-{}.cache.invalidation", a.Agent.Name), *body);
    }
    // The first run stores state 2; the ones measured meet it stored.
    if (!ours()) return helpers::Error::New("the run did not succeed");
    // Only the second run is recorded, so the replay holds the statements of a run that finds the
    // earlier outcome already stored.
    trace.on = true;
    const bool second = ours();
    trace.on = false;
    if (!second) return helpers::Error::New("the run did not succeed");
    // Sends first (three reads per agent), then one batch per reply, then the
    // store.
    const std::vector<statement>& all = trace.out;
    if (all.size() < 3 * kAgents) return helpers::Error::New("fewer statements than the agents' reads");
    size_t at = 3 * kAgents;
    // floor() takes exactly three steps per agent through this list, which fits only if each entry
    // is a plain statement.
    for (size_t i = 0; i < at; ++i)
      if (all[i].batch != 0) return helpers::Error::New("a batch among the agents' reads");
    sends.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at));
    // Each step copies one whole batch, the opener's count telling its length: with a count of 4
    // at position 600, entries 600 to 603 are taken and the next reply starts at 604.
    for (int r = 0; r < kAgents; ++r) {
      if (at >= all.size() || all[at].batch <= 0) return helpers::Error::New("a reply without its batch");
      const size_t n = static_cast<size_t>(all[at].batch);
      replies.insert(replies.end(), all.begin() + static_cast<std::ptrdiff_t>(at),
                     all.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    // Whatever follows the last batch; an empty rest is allowed and makes the floor's last loop do
    // nothing.
    final.assign(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
    // Besides proving that the replay works, this prepares every statement text, so the measured
    // calls find them all in the map.
    if (!floor()) return helpers::Error::New("the bare run did not get every reply");
    return {};
  }

  bool ours() {
    // A fresh copy for each call, because the run writes its outcome into State while stored has
    // to stay Running for the next one.
    auto inv = std::make_shared<ds::Invalidation>(stored);
    t.Invalidate(inv, entries);
    return inv->State == ds::InvalidationState::Succeeded;
  }

  bool floor() {
    // A new inbox per call keeps a late reply to an earlier call from being counted in this one.
    char inbox[64];
    natsInbox* in = nullptr;
    natsInbox_Create(&in);
    snprintf(inbox, sizeof inbox, "%s", in);
    natsInbox_Destroy(in);
    natsSubscription* sub = nullptr;
    // Subscribed before the first publish on the same connection, so the server knows the inbox
    // before any answer can arrive.
    if (natsConnection_SubscribeSync(&sub, raw, inbox) != NATS_OK) return false;
    bool ok = true;
    size_t at = 0;
    for (int i = 0; i < kAgents && ok; ++i) {
      // Continues through the list across agents: the agent at index 5 runs entries 15, 16 and 17,
      // then its request goes out. All 200 requests are sent before the first reply is read.
      for (int k = 0; k < 3 && ok; ++k) ok = pg.run(sends, at);
      const auto& [subject, body] = payloads[static_cast<size_t>(i)];
      ok = ok && natsConnection_PublishRequest(raw, subject.c_str(), inbox, body.data(),
                                               static_cast<int>(body.size())) == NATS_OK;
    }
    at = 0;
    // Replies are taken in order of arrival, and the i-th one gets the i-th recorded batch
    // whichever agent sent it. Each wait is bounded at 10,000 ms.
    for (int i = 0; i < kAgents && ok; ++i) {
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, sub, 10000) != NATS_OK) {
        ok = false;
        break;
      }
      // Exceptions are off, so broken JSON gives a discarded value. The is_object test must come
      // first below, since indexing a value that is not an object would throw; a missing "errors"
      // reads as null and fails is_array.
      auto reply = nlohmann::json::parse(std::string_view(natsMsg_GetData(m), natsMsg_GetDataLength(m)), nullptr,
                                         false);
      natsMsg_Destroy(m);
      ok = reply.is_object() && reply["errors"].is_array() && pg.run(replies, at);
    }
    at = 0;
    while (ok && at < final.size()) ok = pg.run(final, at);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return ok;
  }
};

Fixture& fixture() {
  // Built once, by whichever registered callback runs first, and shared by all of them.
  static Fixture* f = new Fixture();
  return *f;
}

// The initialiser registers the benchmarks before main runs. std::cref is needed because a lambda
// without a declared return type would return a copy of the error string.
const bool registered = testsupport::RegisterFloorBenchmarks({
    .oursName = "Invalidate200Agents",
    .floorName = "BareFanOut200Agents",
    .compareName = "InvalidateVsBareFanOut",
    .setupError = [] { return std::cref(fixture().error); },
    .ours = [] { return fixture().ours(); },
    .floor = [] { return fixture().floor(); },
    .oursFailed = "the run did not succeed",
    .floorFailed = "the bare run did not get every reply",
    .block = 3,
    .oursCounter = "invalidate_ms",
    .floorCounter = "bare_ms",
    .compareMinTime = 30,
});

}  // namespace
