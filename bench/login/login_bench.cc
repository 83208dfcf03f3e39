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

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/auth.h"
#include "dbl/dbl.h"
#include "dbl/logger.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "ds/json.h"
#include "floor_ratio.h"
#include "helpers/uptime.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "test_support.h"
#include "tulmar/api_handler.h"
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

struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  dbm::MemoryDB store;
  std::unique_ptr<tulmar::tulmar::Tulmar> server;
  std::string subject;
  std::string wrongPassword, unknownName;  // the two envelopes
  natsConnection* gateway = nullptr;
  std::string error;

  Fixture() {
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
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, url->c_str());
    natsOptions_SetSendAsap(o, true);
    const natsStatus s = natsConnection_Connect(&gateway, o);
    natsOptions_Destroy(o);
    if (s != NATS_OK) return fmt::format("gateway: {}", natsStatus_GetText(s));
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

}  // namespace
