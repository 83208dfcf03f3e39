// A basic-auth token refresh from the decoding of the gateway's envelope to
// the commit (parse, session lookup, lock, reload, the new pair and the
// rewritten row; no audit entry, no broadcast, no reply), against its
// floor: createJWTSession alone on the same session row and the same
// 4096-bit key, on the main handle. Both alternate in rounds; the median of
// the per-round ratios is reported (ratio). Needs TULMAR_TEST_PG and
// TULMAR_TEST_NATS (the handler needs a bus it never uses here); reads a
// scratch clone of the migrated schema.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "auth/auth.h"
#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/sessions.h"
#include "ds/api.h"
#include "ds/json.h"
#include "floor_ratio.h"
#include "qnats/nats_wrapper.h"
#include "schema_db.h"
#include "test_support.h"
#include "tulmar/auth/session_tokens.h"
#include "tulmar/calls/api_handler.h"

namespace {

namespace dbl = tulmar::dbl;
namespace ds = tulmar::ds;
namespace helpers = tulmar::helpers;
namespace qnats = tulmar::qnats;
namespace testsupport = tulmar::testsupport;
namespace server = tulmar::tulmar;

constexpr int kBlock = 10;

constexpr std::string_view kRefreshSeedSQL = R"sql(
INSERT INTO orgs (id, name, access_ttl, refresh_ttl) VALUES (3, 'acme', 0, 0);
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (12, 'alice', 2, 'hash-of-alice', 'salt-of-alice', '{}');
INSERT INTO roles (id, name, org_id) VALUES (7, 'acme-ops', 3);
INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES (7, 'agent', true, true);
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 12, 7);
INSERT INTO sessions (id, uid, account_id, org_id, label, kind, kid, state_token, id_p_refresh_token, expire) VALUES
  (201, 's-alice', 12, 3, '', 1, 0, '', '', NOW() + interval '1 day');
)sql";

struct refreshFixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  dbl::DBL d;
  std::shared_ptr<qnats::NatsWrapper> nc;
  std::unique_ptr<server::apiHandler> h;
  ds::Session session;  // row 201 as the floor passes it
  std::string uid = "s-alice";
  std::string error;

  refreshFixture() { error = setUp(); }
  ~refreshFixture() {
    if (nc) nc->Close();
    d.Close();
  }

  std::string setUp() {
    auto c = testsupport::SchemaDatabase::Create();
    if (!c.ok()) return c.err().text();
    clone = std::move(*c);
    if (auto done = testsupport::QueryValue(clone->conninfo(), std::string(kRefreshSeedSQL)); !done.ok())
      return done.err().text();
    auto cfg = testsupport::DBConfigOf(clone->conninfo());
    if (!cfg.ok()) return cfg.err().text();
    if (auto e = d.Init(*cfg)) return e.text();
    auto key = tulmar::auth::GenerateRSAKey(4096);
    if (!key.ok()) return key.err().text();
    auto der = tulmar::auth::MarshalPKCS1PrivateKey(key->get());
    if (!der.ok()) return der.err().text();
    ds::Key row;
    row.PrivKey = ds::Bytes(*der);
    if (auto k = d.Keys.Insert(row); !k.ok()) return k.err().text();

    auto url = testsupport::IsolatedNatsUrl();
    if (!url.ok()) return url.err().text();
    auto opts = qnats::ClientOpts(
        helpers::Duration{2 * helpers::Duration::kSecond}, helpers::Duration{100 * helpers::Duration::kMillisecond},
        helpers::Duration{2 * helpers::Duration::kSecond}, "", "", "", "", "tulmar", false, 2);
    if (!opts.ok()) return opts.err().text();
    auto conn = qnats::Connect(*url, *opts);
    if (!conn.ok()) return conn.err().text();
    nc = *conn;
    h = std::make_unique<server::apiHandler>(d, *nc);
    auto s = d.Sessions.GetByIDInsecure(0, 201);
    if (!s.ok()) return s.err().text();
    session = std::move(s).value();
    if (!refresh() || !floor()) return "a refresh or a reissue failed";
    return {};
  }

  bool refresh() {
    ds::Request r;
    r.SessionID = uid;
    r.Method = "POST";
    r.TraceID = "bench-refresh";
    auto payload = ds::Marshal(r);
    if (!payload.ok()) return false;
    server::api::ReissueCall call = server::api::RefreshInTransaction(*h, *payload);
    if (call.failed.err || !call.issued) return false;
    uid = call.issued->tokens.ID;
    return true;
  }

  bool floor() {
    auto issued = h->createJWTSession(d, session, session.Org, session.Account, nullptr, helpers::Duration{},
                                      helpers::Duration{});
    if (!issued.ok()) return false;
    uid = issued->tokens.ID;
    return true;
  }
};

refreshFixture& RF() {
  static refreshFixture f;
  return f;
}

void BM_RefreshAgainstReissue(benchmark::State& state) {
  if (!RF().error.empty()) {
    state.SkipWithError(RF().error.c_str());
    return;
  }
  bool ok = true;
  testsupport::CompareWithFloor<std::micro>(
      state, kBlock, [&] { ok = RF().refresh() && ok; }, [&] { ok = RF().floor() && ok; }, "refresh_us",
      "create_jwt_session_us");
  if (!ok) state.SkipWithError("a call failed");
}
BENCHMARK(BM_RefreshAgainstReissue)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
