// A failed password login for a name no account has, against one for an
// existing account with a wrong password: both must cost the same, so the
// time of a refusal does not tell which names exist. Each pays one bcrypt
// comparison at cost 10 (the unknown name against the dummy hash); the
// failed-attempt delay is switched off, so the comparison is what is
// measured. The calls go as a gateway sends them, through nats-server
// (TULMAR_TEST_NATS) to the server object's own dispatch, against a scratch
// clone of the migrated schema (TULMAR_TEST_PG).
//
// The two kinds alternate in blocks, so both see the same machine; the
// medians of the per-call times and of the per-round ratios (unknown /
// wrong) are reported.
//
// Correct logins, with the failed-attempt delay on: one alone against one
// sent right behind 8 wrong passwords of another client, in alternating
// rounds; and one with no other live session against one at 20,000 live
// sessions, each login answered after the gateways' broadcast.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "dbl/dbl.h"
#include "dbl/logger.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "ds/json.h"
#include "floor_ratio.h"
#include "helpers/heap.h"
#include "helpers/uptime.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/nuid.h"
#include "schema_db.h"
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

constexpr int kBlock = 4;  // calls per alternating block
constexpr int64_t kTimeoutMs = 10000;

// "alice:wrong-password" and "nobody:wrong-password" in standard base64.
constexpr const char* kWrongPassword = "Basic YWxpY2U6d3JvbmctcGFzc3dvcmQ=";
constexpr const char* kUnknownName = "Basic bm9ib2R5Ondyb25nLXBhc3N3b3Jk";
// "alice:right-password".
constexpr const char* kRightPassword = "Basic YWxpY2U6cmlnaHQtcGFzc3dvcmQ=";
constexpr int kWrongBehind = 8;
constexpr int kLiveSessions = 20000;

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  dbm::MemoryDB store;
  std::unique_ptr<tulmar::tulmar::Tulmar> server;
  std::string subject;
  std::string wrongPassword, unknownName;  // the two envelopes
  std::string rightPassword;
  natsConnection* gateway = nullptr;
  natsConnection* other = nullptr;  // the client with the wrong passwords
  std::string error;
  mutable std::string lastFailure;  // of the last login that failed

  Fixture() {
    helpers::KeepFreedMemory();  // as the server's start does
    log::InitNewLogger(STDERR_FILENO, log::kError);
    error = setUp();
  }

  static std::string envelopeOf(const char* authorization) {
    ds::Request req;
    req.Method = "POST";
    req.TraceID = "4d5e6f708192a3b4c5d6e7f8091a2b3c";
    req.ClientIP = "198.51.100.23";
    req.Headers = std::map<std::string, ds::List<std::string>>{
        {"Authorization", std::vector<std::string>{authorization}}};
    req.Body = ds::Bytes(std::string(R"({"org":"acme"})"));
    return *ds::Marshal(req);
  }

  std::string setUp() {
    if (helpers::Error err = tulmar::auth::InitDummyHash()) return err.text();
    auto hash = tulmar::auth::GeneratePassword("right-password" + std::string("salt-of-alice"));
    if (!hash.ok()) return hash.err().text();
    auto url = testsupport::NatsUrl();
    if (!url.ok()) return url.err().text();
    auto c = testsupport::SchemaDatabase::Create();
    if (!c.ok()) return c.err().text();
    clone = std::move(*c);
    const std::string seed = fmt::format(R"sql(
INSERT INTO orgs (id, name, locked, access_ttl, refresh_ttl) VALUES (3, 'acme', false, 0, 0);
INSERT INTO accounts (id, name, account_type, password, salt, attributes, locked) VALUES
  (12, 'alice', 2, '{}', 'salt-of-alice', '{{}}', false);
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 12, 0);
)sql",
                                         *hash);
    if (auto done = testsupport::QueryValue(clone->conninfo(), seed); !done.ok()) return done.err().text();
    // A signing key of the size the server makes.
    auto key = tulmar::auth::GenerateRSAKey(4096);
    if (!key.ok()) return key.err().text();
    auto der = tulmar::auth::MarshalPKCS1PrivateKey(key->get());
    if (!der.ok()) return der.err().text();
    std::string hex;
    for (unsigned char ch : *der) hex += fmt::format("{:02x}", ch);
    if (auto done = testsupport::QueryValue(
            clone->conninfo(), fmt::format("INSERT INTO keys (priv_key, created_at) VALUES ('\\x{}', NOW())", hex));
        !done.ok())
      return done.err().text();

    auto cfg = testsupport::DBConfigOf(clone->conninfo());
    if (!cfg.ok()) return cfg.err().text();
    dbl::queryLogger.SetDebug(false);
    auto handle = std::make_shared<dbl::DBL>();
    if (helpers::Error err = handle->Init(*cfg, &store)) return err.text();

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
    server->apih = std::make_shared<tulmar::tulmar::apiHandler>(*server->dbl, *server->nc, server.get());
    if (helpers::Error err = server->Subscribe()) return "subscribe: " + err.text();
    if (helpers::Error err = server->nc->Flush()) return "flush: " + err.text();
    subject = server->sgen->APILogin();
    tulmar::tulmar::apiHandler::SetFailedAttemptDelayForTesting(false);

    wrongPassword = envelopeOf(kWrongPassword);
    unknownName = envelopeOf(kUnknownName);
    rightPassword = envelopeOf(kRightPassword);
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, url->c_str());
    natsOptions_SetSendAsap(o, true);
    natsStatus s = natsConnection_Connect(&gateway, o);
    if (s == NATS_OK) s = natsConnection_Connect(&other, o);
    natsOptions_Destroy(o);
    if (s != NATS_OK) return fmt::format("gateway: {}", natsStatus_GetText(s));
    {
      std::string got;
      if (!call(rightPassword, &got)) return "no reply to the correct login";
      const nlohmann::json j = nlohmann::json::parse(got, nullptr, false);
      if (!j.is_object() || !j["Error"].is_null()) return "unexpected reply: " + got;
    }
    // Both refusals must be the one wanted before anything is measured.
    for (const std::string* e : {&wrongPassword, &unknownName}) {
      std::string got;
      if (!call(*e, &got)) return "no reply";
      const nlohmann::json j = nlohmann::json::parse(got, nullptr, false);
      if (!j.is_object() || !j["Error"].is_object() || j["Error"].value("errorCode", 0) != 400 ||
          j["Error"].value("errorMsg", std::string()) != "wrong user or password")
        return "unexpected reply: " + got;
    }
    return {};
  }

  bool call(const std::string& envelope, std::string* out = nullptr) const {
    natsMsg* m = nullptr;
    const natsStatus s = natsConnection_Request(&m, gateway, subject.c_str(), envelope.data(),
                                                static_cast<int>(envelope.size()), kTimeoutMs);
    if (s != NATS_OK) return false;
    if (out != nullptr) out->assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
    natsMsg_Destroy(m);
    return true;
  }

  // A correct login; its time in ms, or a negative value when it failed.
  double timedLogin() const {
    std::string got;
    const auto t0 = Clock::now();
    if (!call(rightPassword, &got)) {
      lastFailure = "no reply";
      return -1;
    }
    const double ms = millis(Clock::now() - t0);
    const nlohmann::json j = nlohmann::json::parse(got, nullptr, false);
    if (j.is_object() && j["Error"].is_null()) return ms;
    lastFailure = got.substr(0, 300);
    return -1;
  }

  // A correct login sent right after `kWrongBehind` wrong passwords of the
  // other client; its time in ms, negative when it or one of theirs failed.
  // Waits for their replies too, so rounds do not overlap.
  double loginBehindWrong() const {
    natsInbox* inbox = nullptr;
    natsInbox_Create(&inbox);
    const std::string prefix = inbox;
    natsInbox_Destroy(inbox);
    natsSubscription* sub = nullptr;
    natsConnection_SubscribeSync(&sub, other, (prefix + ".*").c_str());
    natsConnection_Flush(other);
    for (int i = 0; i < kWrongBehind; ++i)
      natsConnection_PublishRequest(other, subject.c_str(), (prefix + "." + std::to_string(i)).c_str(),
                                    wrongPassword.data(), static_cast<int>(wrongPassword.size()));
    natsConnection_Flush(other);
    const double ms = timedLogin();
    int got = 0;
    for (; got < kWrongBehind; ++got) {
      natsMsg* m = nullptr;
      if (natsSubscription_NextMsg(&m, sub, kTimeoutMs) != NATS_OK) break;
      natsMsg_Destroy(m);
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    return got == kWrongBehind ? ms : -1;
  }

  // Leaves `n` live sessions of alice, none other.
  bool liveSessions(int n) const {
    const std::string sql = fmt::format(
        "DELETE FROM sessions; INSERT INTO sessions (uid, account_id, org_id, kind, impersonate, home_org_id, "
        "state_token, id_p_refresh_token, label, kid, expire) SELECT 'bench-' || i, 12, 3, 1, false, 0, '', '', '', "
        "(SELECT max(id) FROM keys), NOW() + interval '1 day' FROM generate_series(1, {}) AS i",
        n);
    return testsupport::QueryValue(clone->conninfo(), sql).ok();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_UnknownNameVsWrongPassword(benchmark::State& state) {
  if (!F().error.empty()) return state.SkipWithError(F().error.c_str());
  bool failed = false;
  testsupport::CompareWithFloor<std::milli>(
      state, kBlock, [&] { failed = !F().call(F().unknownName) || failed; },
      [&] { failed = !F().call(F().wrongPassword) || failed; }, "unknown_name_ms", "wrong_password_ms");
  if (failed) state.SkipWithError("a call got no reply");
}
BENCHMARK(BM_UnknownNameVsWrongPassword)->Unit(benchmark::kMillisecond)->MinTime(20)->UseRealTime();

// With the failed-attempt delay on for the benchmark's run.
struct RealDelay {
  RealDelay() { tulmar::tulmar::apiHandler::SetFailedAttemptDelayForTesting(true); }
  ~RealDelay() { tulmar::tulmar::apiHandler::SetFailedAttemptDelayForTesting(false); }
};

// A correct login alone and one behind 8 wrong passwords, alternating.
void BM_LoginBehindWrongPasswords(benchmark::State& state) {
  if (!F().error.empty()) return state.SkipWithError(F().error.c_str());
  if (!F().liveSessions(0)) return state.SkipWithError("sessions not reset");
  RealDelay on;
  std::vector<double> alone, behind;
  for (auto _ : state) {
    alone.push_back(F().timedLogin());
    behind.push_back(F().loginBehindWrong());
    if (alone.back() < 0 || behind.back() < 0) return state.SkipWithError("a login failed");
  }
  state.counters["alone_ms"] = testsupport::Median(alone);
  state.counters["behind_8_wrong_ms"] = testsupport::Median(behind);
  state.counters["ratio"] = testsupport::Median(behind) / testsupport::Median(alone);
}
BENCHMARK(BM_LoginBehindWrongPasswords)->Unit(benchmark::kMillisecond)->MinTime(20)->UseRealTime();

// A correct login with no other live session and at 20,000; the second
// run's ratio is against the first's median.
void BM_LoginAtLiveSessions(benchmark::State& state) {
  static double none = 0;
  if (!F().error.empty()) return state.SkipWithError(F().error.c_str());
  const int n = static_cast<int>(state.range(0));
  if (!F().liveSessions(n)) return state.SkipWithError("sessions not seeded");
  std::vector<double> ms;
  for (auto _ : state) {
    ms.push_back(F().timedLogin());
    if (ms.back() < 0) return state.SkipWithError(("a login failed: " + F().lastFailure).c_str());
  }
  const double median = testsupport::Median(ms);
  state.counters["login_ms"] = median;
  if (n == 0) none = median;
  if (n != 0 && none > 0) state.counters["ratio_to_none"] = median / none;
}
BENCHMARK(BM_LoginAtLiveSessions)->Arg(0)->Arg(kLiveSessions)->Unit(benchmark::kMillisecond)->MinTime(10)->UseRealTime();

}  // namespace
