#include "dbl/component_repo.h"

#include "dbl/certificate_cols.h"
#include "dbl/filters.h"
#include "ds/perms.h"
#include "ds/tenancy.h"

namespace tulmar::dbl::component {

const std::string& PrivateTokenType() {
  static const std::string t = ds::PermGetType(ds::PrivateToken{});
  return t;
}

void ScopeToOrg(Query& q, std::string_view table, int64_t orgID) {
  if (orgID <= 0) return;
  q.Join(fmt::format("LEFT JOIN shared_tokens ON shared_tokens.private_token_id = {}.private_token_id", table));
  q.Join("LEFT JOIN sharedtoken_orgs ON sharedtoken_orgs.shared_token_id = shared_tokens.id");
  q.Join("LEFT JOIN ownerships ON ownerships.org_id = ?", orgID);
  q.Where(fmt::format("((ownerships.resource_type = ? AND ownerships.resource_id = {0}.private_token_id) OR "
                      "({0}.private_token_id = 0 OR sharedtoken_orgs.org_id = ?))",
                      table),
          PrivateTokenType(), orgID);
}

void JoinRequested(Query& q, std::string_view table, std::string_view type) {
  if (q.ShouldJoin("tags")) {
    q.Join(fmt::format("LEFT JOIN {1}_tags ON {0}.id = {1}_tags.{1}_id", table, type));
    q.Join(fmt::format("LEFT JOIN tags ON {}_tags.tag_id = tags.id", type));
  }
  if (q.ShouldJoin("certificate")) {
    q.Join(fmt::format("LEFT JOIN certificates_resources ON {}.id = certificates_resources.resource_id AND "
                       "certificates_resources.resource_type = ?",
                       table),
           type);
    q.Join("LEFT JOIN certificates_tls AS certificate ON certificates_resources.certificate_id = certificate.id");
  }
}

void SelectTags(subRowSelect& s, std::string_view table, std::string_view type) {
  const std::string tagCols = columnList(getCols("tags"));
  for (std::string_view link : {"tags", "static_tags"})
    s.Rows(link, tagCols, fmt::format("tags JOIN {0}_{1} ON {0}_{1}.tag_id = tags.id", type, link),
           fmt::format("{0}_{1}.{0}_id = {2}.id", type, link, table), "tags.id");
}

void SelectCertificate(subRowSelect& s, std::string_view table, std::string_view type, const Query& q) {
  s.Row("certificate", columnList(certificateCols(false, q)) + ", " + certificateLocationRow(q),
        "certificates_resources cr JOIN certificates_tls ON cr.certificate_id = certificates_tls.id",
        fmt::format("cr.resource_id = {}.id AND cr.resource_type = '{}'", table, type));
}

Query Insecure(Query q) {
  q.Internal.push_back(kWithDBDetails);
  q.Internal.push_back(kWithSHA);
  return q;
}

helpers::Res<int64_t> CountExcludingState(Pgx& db, std::string_view table, ds::NodeState state) {
  int64_t n = 0;
  if (helpers::Error e =
          db.QueryRow(Context::Background(), fmt::format("SELECT COUNT(*) FROM {} WHERE state != $1", table), {state})
              .Scan(&n))
    return e;
  return n;
}

helpers::Res<std::map<int64_t, std::string>> NamesByIds(Pgx& db, std::string_view table,
                                                       const std::vector<int64_t>& ids) {
  auto rows = db.Query(Context::Background(), fmt::format("SELECT id, name FROM {} WHERE id = ANY($1)", table), {ids});
  if (!rows.ok()) return rows.err();
  std::map<int64_t, std::string> out;
  int64_t id = 0;
  std::string name;
  while (rows->Next()) {
    if (helpers::Error e = rows->Scan(&id, &name)) {
      rows->Close();
      return e;
    }
    out[id] = name;
  }
  rows->Close();
  if (rows->Err()) return rows->Err();
  return out;
}

helpers::Error ReadIdentity(Pgx& db, std::string_view table, int64_t id, std::string& name,
                            int64_t& privateTokenID) {
  std::string n;
  int64_t token = 0;
  helpers::Error err =
      db.QueryRow(Context::Background(), fmt::format("SELECT name, private_token_id FROM {} WHERE id = $1", table),
                  {id})
          .Scan(&n, &token);
  if (err.Is(ErrNoRows)) return {};
  if (err) return err;
  name = std::move(n);
  privateTokenID = token;
  return {};
}

helpers::Error CleanOldPrivToken(Pgx& db) {
  return db.Exec(Context::Background(), "DELETE FROM old_tokens WHERE age(now(), created_at) > '24 hours'::interval")
      .err();
}

}  // namespace tulmar::dbl::component
