/*
 * Reduces the deployment data to one short text that is cheap to compare with an earlier one.
 * DeploymentFingerprint and DeploymentGate send the aggregate statements through singleTexts in
 * one batch, and FoldDeploymentFingerprint hashes the resulting texts in statement order.
 * DeploymentGate also reads the stored reports counter, which RaiseDeploymentReports increments,
 * and returns it beside the hash. These three DBL methods give an error when there is no pool.
 */
#include "dbl/fingerprint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "dbl/context.h"
#include "dbl/dbl.h"
#include "dbl/pool.h"
#include "ds/canonical.h"

namespace tulmar::dbl {

// Every nullable part is coalesced: a NULL would otherwise drop the whole row
// value from string_agg and hide changes of its other parts. Values sorted
// "as texts" use the C collation, byte order whatever the database's locale.
const std::array<std::string_view, kFingerprintStatements>& DeploymentFingerprintStatements() {
  // The ORDER BY inside each string_agg fixes the row order, so unchanged data gives the same md5.
  // The outer COALESCE is there because an aggregate over no rows is NULL, while the results are
  // scanned into plain strings. Statements 5, 7 and 9 first gather the tags or organisations per
  // row in a subquery, since aggregates cannot nest; their LEFT JOIN keeps rows that have none.
  // Statement 4 separates rows with a semicolon because commas already separate the tags of one
  // set.
  static const std::array<std::string_view, kFingerprintStatements> statements = {
      // 1: deployed groups
      "SELECT COALESCE(md5(string_agg(g.id::text || ':' || COALESCE(g.name, '') || ':' || "
      "COALESCE(g.root::text, '') || ':' || COALESCE(g.routing_rules_id, 0)::text, ',' ORDER BY g.id)), '') "
      "FROM qtx_groups g WHERE g.deployed = true",
      // 2: their file versions
      "SELECT COALESCE(md5(string_agg(f.qtx_group_id::text || ':' || f.file_id::text || ':' || "
      "f.file_version::text || ':' || COALESCE(f.is_main::text, '') || ':' || COALESCE(v.sha, ''), ',' "
      "ORDER BY f.qtx_group_id, f.file_id, f.file_version)), '') "
      "FROM qtxgroup_files f JOIN qtx_groups g ON g.id = f.qtx_group_id AND g.deployed = true "
      "JOIN file_versions v ON v.file_id = f.file_id AND v.version = f.file_version",
      // 3: their domains and the domains' certificates
      "SELECT COALESCE(md5(string_agg(gd.qtx_group_id::text || ':' || d.id::text || ':' || COALESCE(d.fqdn, '') "
      "|| ':' || COALESCE(c.sha, ''), ',' ORDER BY gd.qtx_group_id, d.id)), '') "
      "FROM qtxgroup_domains gd JOIN qtx_groups g ON g.id = gd.qtx_group_id AND g.deployed = true "
      "JOIN domains d ON d.id = gd.domain_id "
      "LEFT JOIN certificates_resources cr ON cr.resource_id = d.id AND cr.resource_type = 'domain' "
      "LEFT JOIN certificates_tls c ON c.id = cr.certificate_id",
      // 4: their tag sets, one row a set
      "SELECT COALESCE(md5(string_agg(t.qtx_group_id::text || ':' || COALESCE(array_to_string(t.tag_id, ','), ''), "
      "';' ORDER BY t.qtx_group_id)), '') "
      "FROM qtx_group_tags t JOIN qtx_groups g ON g.id = t.qtx_group_id AND g.deployed = true",
      // 5: agents with their tags
      "SELECT COALESCE(md5(string_agg(s.v, ',' ORDER BY s.v COLLATE \"C\")), '') FROM ("
      "SELECT a.id::text || ':' || COALESCE(a.name, '') || ':' || COALESCE(a.state::text, '') || ':' || "
      "COALESCE(a.private_token_id::text, '') || ':' || "
      "COALESCE(string_agg(at.tag_id::text, ',' ORDER BY at.tag_id), '') AS v "
      "FROM agents a LEFT JOIN agent_tags at ON at.agent_id = a.id "
      "GROUP BY a.id, a.name, a.state, a.private_token_id) s",
      // 6: owners of groups and private tokens
      "SELECT COALESCE(md5(string_agg(COALESCE(o.resource_id::text, '') || ':' || COALESCE(o.org_id::text, '') || "
      "':' || o.resource_type, ',' ORDER BY o.resource_type, o.resource_id, o.org_id)), '') "
      "FROM ownerships o WHERE o.resource_type IN ('qtxgroup', 'privatetoken')",
      // 7: shared tokens with their organisations
      "SELECT COALESCE(md5(string_agg(s.v, ',' ORDER BY s.v COLLATE \"C\")), '') FROM ("
      "SELECT st.id::text || ':' || COALESCE(st.private_token_id::text, '') || ':' || "
      "COALESCE(string_agg(so.org_id::text, ',' ORDER BY so.org_id), '') AS v "
      "FROM shared_tokens st LEFT JOIN sharedtoken_orgs so ON so.shared_token_id = st.id "
      "GROUP BY st.id, st.private_token_id) s",
      // 8: the agents' read-only values
      "SELECT COALESCE(md5(string_agg(c.id::text || ':' || COALESCE(c.value, ''), ',' ORDER BY c.id)), '') "
      "FROM configs c WHERE c.flag = 'read-only' AND c.type = 'agent'",
      // 9: routers with their tags
      "SELECT COALESCE(md5(string_agg(s.v, ',' ORDER BY s.v COLLATE \"C\")), '') FROM ("
      "SELECT r.id::text || ':' || COALESCE(r.name, '') || ':' || COALESCE(r.state::text, '') || ':' || "
      "COALESCE(r.private_token_id::text, '') || ':' || "
      "COALESCE(string_agg(rt.tag_id::text, ',' ORDER BY rt.tag_id), '') AS v "
      "FROM routers r LEFT JOIN router_tags rt ON rt.router_id = r.id "
      "GROUP BY r.id, r.name, r.state, r.private_token_id) s",
      // 10: rolling-upgrade agents
      "SELECT COALESCE(md5(string_agg(u.qtx_group_id::text || ':' || u.agent_id::text || ':' || u.status::text, "
      "',' ORDER BY u.qtx_group_id, u.agent_id)), '') FROM rolling_upgrade_agents u",
  };
  return statements;
}

std::string FoldDeploymentFingerprint(const std::array<std::string, kFingerprintStatements>& results) {
  ds::FNV1a64 h;
  for (const std::string& r : results) {
    h.Append(r);
    // The zero byte marks where a result ends: without it the neighbouring results "ab", "" and
    // "a", "b" would hash alike. The length has to be given, since a string_view made from "\0"
    // alone would be empty.
    h.Append(std::string_view("\0", 1));
  }
  return fmt::format("{:x}", h.Sum());
}

namespace {

const helpers::Error& errFingerprintNoPool() {
  static const helpers::Error e = helpers::Error::New("deployment fingerprint needs the pool");
  return e;
}

// The scalar subquery inside COALESCE yields one row even when the key is absent; a plain SELECT
// would yield none, and singleTexts reads exactly one row from each statement.
constexpr std::string_view kSelectReports =
    "SELECT COALESCE((SELECT data FROM internal WHERE key = 'deployment-reports'), '')";

// Sends the statements in one batch; each gives one text into its slot.
// The first error of any statement or scan.
helpers::Error singleTexts(PgxPool& pool, const std::string_view* statements, std::string* texts, size_t n) {
  Batch b;
  for (size_t i = 0; i < n; ++i) b.Queue(std::string(statements[i]));
  BatchResults results = pool.SendBatch(Context::Background(), b);
  helpers::Error first;
  // Results come back in queue order, so result i belongs in texts[i]. The loop goes on after a
  // failure to take the remaining results in turn, while first keeps the earliest error. The texts
  // may then be only partly filled, so callers must drop them on error.
  for (size_t i = 0; i < n; ++i)
    if (helpers::Error e = results.QueryRow().Scan(&texts[i]); e && !first) first = e;
  if (helpers::Error e = results.Close(); e && !first) first = e;
  return first;
}

}  // namespace

helpers::Res<std::string> DBL::DeploymentFingerprint() const {
  if (!db) return errFingerprintNoPool();
  std::array<std::string, kFingerprintStatements> texts;
  if (helpers::Error e = singleTexts(*db, DeploymentFingerprintStatements().data(), texts.data(), texts.size()))
    return e;
  return FoldDeploymentFingerprint(texts);
}

// The counter travels in the same batch as the fingerprint statements, so the gate needs no second
// one. It takes the last slot, index 10, after the fingerprint's slots 0 to 9.
helpers::Res<DeploymentGateState> DBL::DeploymentGate() const {
  if (!db) return errFingerprintNoPool();
  std::array<std::string_view, kFingerprintStatements + 1> statements;
  std::copy(DeploymentFingerprintStatements().begin(), DeploymentFingerprintStatements().end(), statements.begin());
  statements.back() = kSelectReports;
  std::array<std::string, kFingerprintStatements + 1> texts;
  if (helpers::Error e = singleTexts(*db, statements.data(), texts.data(), texts.size())) return e;
  DeploymentGateState out;
  out.Reports = std::move(texts.back());
  std::array<std::string, kFingerprintStatements> parts;
  // Only the first ten texts are folded, so the hash equals what DeploymentFingerprint gives for
  // the same data, and a raised counter shows in Reports alone.
  std::move(texts.begin(), texts.begin() + kFingerprintStatements, parts.begin());
  out.Fingerprint = FoldDeploymentFingerprint(parts);
  return out;
}

// One upsert does both the read and the write, so concurrent raises are not lost. A stored 41
// becomes 42. The pattern admits at most 18 digits, which keeps the cast and the addition within
// bigint; 18 nines become a 19-digit number, and the raise after that gives 1. A reader must
// therefore test for a different value, not a larger one.
helpers::Error DBL::RaiseDeploymentReports() const {
  if (!db) return errFingerprintNoPool();
  // A value that is no count starts again at 1: still a change for the gates.
  return db
      ->Exec(Context::Background(),
             "INSERT INTO internal (key, data) VALUES ('deployment-reports', '1') ON CONFLICT (key) DO UPDATE SET "
             "data = CASE WHEN internal.data ~ '^[0-9]{1,18}$' THEN (internal.data::bigint + 1)::text ELSE '1' END",
             {})
      .err();
}

}  // namespace tulmar::dbl
