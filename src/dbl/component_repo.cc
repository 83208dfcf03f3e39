/*
 * Builds the SQL fragments and runs the small statements that agents and routers have in common,
 * with the table and the link type passed in as text. The scope, join and select helpers only add
 * to a query or select that the caller renders later; the others send their statements at once on
 * the given handle. Table, type and column names are formatted into the SQL, so they must be
 * constants of the calling code, while values travel as arguments. Nothing here opens a
 * transaction, so a caller that needs several steps to succeed or fail together must pass a
 * transaction as the handle.
 */
#include "dbl/component_repo.h"

#include "dbl/certificate_cols.h"
#include "dbl/filters.h"
#include "ds/fingerprints.h"
#include "ds/perms.h"
#include "ds/tenancy.h"

namespace tulmar::dbl::component {

// The text is worked out on the first call and kept for the life of the program, so the returned
// reference stays valid.
const std::string& PrivateTokenType() {
  static const std::string t = ds::PermGetType(ds::PrivateToken{});
  return t;
}

void ScopeToOrg(Query& q, std::string_view table, int64_t orgID) {
  if (orgID <= 0) return;
  // The ownership row of the component's own token, if any, found through
  // the resource and the shares through an EXISTS: a lookup or two a
  // component, never the component times every ownership row of the
  // organisation or every share of its token.
  q.Join(fmt::format("LEFT JOIN ownerships ON ownerships.org_id = ? AND ownerships.resource_type = ? AND "
                     "ownerships.resource_id = {}.private_token_id",
                     table),
         orgID, PrivateTokenType());
  // The ownership join is a LEFT JOIN so that components without a matching ownership row reach
  // this condition. An inner join would drop those on token 0 and on shared tokens before the
  // other two branches could admit them.
  q.Where(fmt::format("(ownerships.id IS NOT NULL OR {0}.private_token_id = 0 OR EXISTS (SELECT 1 FROM shared_tokens "
                      "JOIN sharedtoken_orgs ON sharedtoken_orgs.shared_token_id = shared_tokens.id WHERE "
                      "shared_tokens.private_token_id = {0}.private_token_id AND sharedtoken_orgs.org_id = ?))",
                      table),
          orgID);
  // In id order unless the caller sorts, as the scoped lists have always
  // come: a page the caller does not sort is the next of a stable order.
  if (!q.Ordered()) q.OrderBy(fmt::format("{}.id", table));
}

// For table "agents" and type "agent" the first join reads agents.id = agent_tags.agent_id. A
// component with three tags yields three joined rows, so the select has to group or otherwise fold
// them.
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
    // Filters address the joined certificate by the alias, not by the table name. Both joins are
    // left joins, so components without a certificate stay in the result.
    q.Join("LEFT JOIN certificates_tls AS certificate ON certificates_resources.certificate_id = certificate.id");
  }
}

// Each link name serves twice, as the name of the result column and as the suffix of the link
// table: "static_tags" with type "agent" reads agent_static_tags.
void SelectTags(subRowSelect& s, std::string_view table, std::string_view type) {
  const std::string tagCols = columnList(getCols("tags"));
  for (std::string_view link : {"tags", "static_tags"})
    s.Rows(link, tagCols, fmt::format("tags JOIN {0}_{1} ON {0}_{1}.tag_id = tags.id", type, link),
           fmt::format("{0}_{1}.{0}_id = {2}.id", type, link, table), "tags.id");
}

void SelectCertificate(subRowSelect& s, std::string_view table, std::string_view type, const Query& q) {
  s.Item(certificateSubRow(fmt::format("{}.id", table), type, q) + " AS certificate");
}

// Works on its own copy, so a query the caller keeps using does not gain the marks.
Query Insecure(Query q) {
  q.Internal.push_back(kWithDBDetails);
  q.Internal.push_back(kWithSHA);
  return q;
}

// A row whose state is NULL is not counted, since the comparison is then NULL and not true.
helpers::Res<int64_t> CountExcludingState(Pgx& db, std::string_view table, ds::NodeState state) {
  int64_t n = 0;
  if (helpers::Error e =
          db.QueryRow(Context::Background(), fmt::format("SELECT COUNT(*) FROM {} WHERE state != $1", table), {state})
              .Scan(&n))
    return e;
  return n;
}

helpers::Res<std::map<int64_t, std::string>> NamesByIds(Pgx& db, std::string_view table,
                                                       const std::vector<int64_t>& ids, std::string_view column) {
  auto rows = db.Query(Context::Background(),
                       fmt::format("SELECT id, {} FROM {} WHERE id = ANY($1)", column, table), {ids});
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
  // Next gives false at the end of the rows and also when reading breaks off, so Err is asked
  // before the map is returned; otherwise a partial map could pass for a full one.
  rows->Close();
  if (rows->Err()) return rows->Err();
  return out;
}

// Two rows of two values give "($1, $2, $3), ($1, $4, $5)": $1 repeats while n runs on across the
// rows. Zero rows give an empty string, which is no valid VALUES list.
std::string LinkValues(size_t rows, size_t perRow) {
  std::string out;
  size_t n = 2;
  for (size_t r = 0; r < rows; ++r) {
    out += r == 0 ? "($1" : ", ($1";
    for (size_t k = 0; k < perRow; ++k) fmt::format_to(std::back_inserter(out), ", ${}", n++);
    out += ')';
  }
  return out;
}

helpers::Error SyncTags(Pgx& db, std::string_view type, int64_t id, const ds::List<ds::Tag>& tags,
                        const ds::List<ds::Tag>& staticTags) {
  const Context ctx = Context::Background();
  const std::string tables[] = {fmt::format("{}_tags", type), fmt::format("{}_static_tags", type)};
  // Both tables are cleared before either list is looked at, so an absent list removes the links
  // just as an empty one does.
  for (const std::string& table : tables)
    if (helpers::Error e = db.Exec(ctx, fmt::format("DELETE FROM {} WHERE {}_id = $1", table, type), {id}).err())
      return e;
  const ds::List<ds::Tag>* lists[] = {&tags, &staticTags};
  for (size_t i = 0; i < 2; ++i) {
    const ds::List<ds::Tag>& list = *lists[i];
    if (!list.has_value() || list->empty()) continue;
    // The owner's id comes first to match $1 of LinkValues. Tags 4 and 9 give the arguments id, 4,
    // 9 for "($1, $2), ($1, $3)".
    Args args{id};
    for (const ds::Tag& t : *list) args.emplace_back(t.ID);
    const std::string sql = fmt::format("INSERT INTO {} ({}_id, tag_id) VALUES {}", tables[i], type,
                                        LinkValues(list->size(), 1));
    if (helpers::Error e = db.Exec(ctx, sql, args).err()) return e;
  }
  return {};
}

helpers::Error InsertToOldPrivToken(Pgx& db, std::string_view origin, std::string_view name,
                                    std::string_view tokenText) {
  const std::string digest = ds::SHA256Hex(tokenText);
  Batch b;
  // Matches name, digest and origin together, so rows of the same component for other tokens stay.
  b.Queue("DELETE FROM old_tokens WHERE name = $1 AND private_token = $2 AND token_origin = $3",
          {name, digest, origin});
  b.Queue("INSERT INTO old_tokens (name, private_token, token_origin) VALUES ($1, $2, $3)", {name, digest, origin});
  return db.SendBatch(Context::Background(), b).Close();
}

helpers::Error ReadIdentity(Pgx& db, std::string_view table, int64_t id, std::string& name,
                            int64_t& privateTokenID) {
  // Scanned into locals first, so a failed read cannot leave the caller's targets half written.
  std::string n;
  int64_t token = 0;
  helpers::Error err =
      db.QueryRow(Context::Background(), fmt::format("SELECT name, private_token_id FROM {} WHERE id = $1", table),
                  {id})
          .Scan(&n, &token);
  // A name that was empty before the call stays empty here, and Delete then skips the heartbeat
  // entry.
  if (err.Is(ErrNoRows)) return {};
  if (err) return err;
  name = std::move(n);
  privateTokenID = token;
  return {};
}

// Age is measured by the database clock, and a row exactly 24 hours old is still kept.
helpers::Error CleanOldPrivToken(Pgx& db) {
  return db.Exec(Context::Background(), "DELETE FROM old_tokens WHERE age(now(), created_at) > '24 hours'::interval")
      .err();
}

}  // namespace tulmar::dbl::component
