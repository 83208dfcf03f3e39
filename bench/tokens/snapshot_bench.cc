// The gateway snapshot of 10,000 sessions in 100 organisations, built and
// encoded (GetKeySessions, then JSON), against its floor: its four reads
// alone (the grants of every session, the permission rows of their
// accounts, the deployed domains, the keys) on the same handle. Both
// alternate in rounds; the median of the per-round ratios is reported
// (ratio), beside the time of a full read of every session record
// (full_session_read_ms), which the snapshot once made. Needs TULMAR_TEST_PG;
// reads a scratch clone of the migrated schema. Two 4096-bit keys.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "floor_ratio.h"
#include "auth/auth.h"
#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/perms_repo.h"
#include "dbl/qtx_groups.h"
#include "dbl/sessions.h"
#include "ds/json.h"
#include "helpers/heap.h"
#include "schema_db.h"
#include "test_support.h"
#include "tulmar/calls/impersonate.h"
#include "tulmar/server.h"

namespace {

namespace dbl = tulmar::dbl;
namespace ds = tulmar::ds;
namespace testsupport = tulmar::testsupport;

// 100 organisations of 20 accounts, 5 sessions an account, two perm rows an
// account; a deployed group with 3 domains per organisation.
std::string SnapshotSeedSQL() {
  return R"sql(
INSERT INTO orgs (id, name) SELECT g, 'org-' || g FROM generate_series(1, 100) g;
INSERT INTO accounts (id, name, account_type, password, salt, attributes)
  SELECT g, 'user-' || g, 2, '', '', '{}' FROM generate_series(1, 2000) g;
INSERT INTO org_accounts (org_id, account_id, role_id) SELECT 1 + g % 100, g, 0 FROM generate_series(1, 2000) g;
INSERT INTO perms (resource_type, account_id, org_id, read, write)
  SELECT t, g, 1 + g % 100, true, false FROM generate_series(1, 2000) g,
         unnest(ARRAY['basicinvalidationrequest', 'agent']) t;
INSERT INTO sessions (uid, account_id, org_id, kind, kid, expire)
  SELECT md5(g::text || '-' || s), g, 1 + g % 100, 1, 1, now() + interval '1 hour'
  FROM generate_series(1, 2000) g, generate_series(1, 5) s;
INSERT INTO qtx_groups (id, name, deployed) SELECT g, 'group-' || g, true FROM generate_series(1, 100) g;
INSERT INTO ownerships (resource_type, resource_id, org_id) SELECT 'qtxgroup', g, g FROM generate_series(1, 100) g;
INSERT INTO domains (id, fqdn) SELECT g, 'www' || g || '.example' FROM generate_series(1, 300) g;
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) SELECT 1 + (g - 1) / 3, g FROM generate_series(1, 300) g;
)sql";
}

struct SnapshotFixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  tulmar::tulmar::Tulmar t;
  std::vector<int64_t> orgs, accounts;
  std::string error;

  SnapshotFixture() {
    tulmar::helpers::KeepFreedMemory();  // as the server's start does
    error = setUp();
  }
  ~SnapshotFixture() {
    if (t.dbl) t.dbl->Close();
  }

  std::string setUp() {
    auto c = testsupport::SchemaDatabase::Create();
    if (!c.ok()) return c.err().text();
    clone = std::move(*c);
    if (auto done = testsupport::QueryValue(clone->conninfo(), SnapshotSeedSQL()); !done.ok())
      return done.err().text();
    auto cfg = testsupport::DBConfigOf(clone->conninfo());
    if (!cfg.ok()) return cfg.err().text();
    t.dbl = std::make_shared<dbl::DBL>();
    if (auto e = t.dbl->Init(*cfg)) return e.text();
    for (int i = 0; i < 2; ++i) {
      ds::Key k;
      k.PrivKey = ds::Bytes(*t.newSigningKey());
      k.CreatedAt = tulmar::helpers::Now();
      if (auto r = t.dbl->Keys.Insert(k); !r.ok()) return r.err().text();
    }
    tulmar::tulmar::StoreImpersonateResolver(nullptr);
    for (int64_t i = 1; i <= 100; ++i) orgs.push_back(i);
    for (int64_t i = 1; i <= 2000; ++i) accounts.push_back(i);
    auto snap = t.GetKeySessions();
    if (!snap.ok()) return snap.err().text();
    if (snap->Sessions->size() != 10000) return fmt::format("{} sessions in the snapshot", snap->Sessions->size());
    return {};
  }

  bool Reads() {
    dbl::DBL& d = *t.dbl;
    auto s = d.Sessions.GetAllGrants();
    // The ids as the snapshot collects them, from the rows just read.
    std::set<int64_t> a, o;
    std::set<std::pair<int64_t, int64_t>> pairs;
    for (const ds::SessionGrant& row : **s) {
      a.insert(row.AccountID);
      o.insert(row.OrgID);
      pairs.emplace(row.AccountID, row.OrgID);
    }
    std::vector<int64_t> pa, po;
    for (const auto& [account, org] : pairs) {
      pa.push_back(account);
      po.push_back(org);
    }
    auto g = d.Sessions.GetAccountGrants(pa, po);
    auto p = d.Perms.GetForOrgsAccounts({o.begin(), o.end()}, {a.begin(), a.end()});
    auto q = d.QTXGroups.GetDeployedDomainsByOrgIDs({o.begin(), o.end()});
    auto k = d.Keys.GetAll();
    return s.ok() && g.ok() && p.ok() && q.ok() && k.ok();
  }
  // Every session as a whole record, as the snapshot once read them.
  bool FullRead() { return t.dbl->Sessions.GetAllSecure().ok(); }
  bool Snapshot() {
    auto snap = t.GetKeySessions();
    return snap.ok() && ds::Marshal(*snap).ok();
  }
};

SnapshotFixture& SF() {
  static SnapshotFixture f;
  return f;
}


void BM_SnapshotVsReads(benchmark::State& state) {
  SnapshotFixture& f = SF();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  auto once = [](auto op) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(op());
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  std::vector<double> reads_ms, ours_ms, ratio, full_ms;
  for (auto _ : state) {
    full_ms.push_back(once([&] { return f.FullRead(); }));
    reads_ms.push_back(once([&] { return f.Reads(); }));
    ours_ms.push_back(once([&] { return f.Snapshot(); }));
    ratio.push_back(ours_ms.back() / reads_ms.back());
  }
  state.counters["reads_ms"] = tulmar::testsupport::Median(reads_ms);
  state.counters["ours_ms"] = tulmar::testsupport::Median(ours_ms);
  state.counters["ratio"] = tulmar::testsupport::Median(ratio);
  state.counters["full_session_read_ms"] = tulmar::testsupport::Median(full_ms);
}
BENCHMARK(BM_SnapshotVsReads)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace
