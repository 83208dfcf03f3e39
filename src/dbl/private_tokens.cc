/*
 * Reads and writes private tokens through SQL built here. The reads share buildQuery, which limits
 * them to one organisation if asked, and differ in whether they return a page, a list or one row.
 * An insert takes several steps, because the token text can only be made once the database has
 * given the row its id. Insert and Update end by reading the row back, so callers get what is
 * stored.
 */
#include "dbl/private_tokens.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/keys.h"
#include "dbl/repository.h"
#include "dbl/shared_tokens.h"
#include "dbl/sqlquery.h"
#include "tokens/tokens.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The ids of a private token's shared tokens; NULL when it has none.
struct privateTokenSharedIDs {
  // Optional because ARRAY_AGG over no rows still returns one row, holding NULL; queryRow thus
  // finds a row even for a token without shared tokens.
  ds::List<int64_t> ArrayAgg;

  static const ds::Description& Describe() {
    using R = privateTokenSharedIDs;
    static const ds::Description d = ds::MakeDescription<R>("privateTokenSharedIDs", {DS_FIELD(ArrayAgg)});
    return d;
  }
};

}  // namespace

std::vector<std::string> privateTokensCols(const std::vector<std::string>& secret, bool alias) {
  // Only "token" is looked for in secret; other names there change nothing. With alias the column
  // reads as '' AS token, without it as a bare ''.
  std::map<std::string, std::string> replacements;
  if (std::find(secret.begin(), secret.end(), "token") != secret.end())
    replacements.emplace("token", alias ? "'' AS token" : "''");
  return excludeColumns("private_tokens", replacements);
}

Error writeTokenText(Pgx& db, std::string_view table, int64_t id, ds::TokenType type) {
  auto text = tokens::NewUID(static_cast<uint64_t>(id), type);
  if (!text.ok()) return text.err();
  // A table name can't be a statement parameter, so it is formatted into the text and must come
  // from code, never from input.
  return db.Exec(Context::Background(), fmt::format("UPDATE {} SET token = $1 WHERE id = $2", table), {*text, id})
      .err();
}

std::pair<std::string, Args> privateTokens::buildQuery(int64_t orgID, bool withCount, Query q) const {
  // An orgID of 0 or less adds no ownership filter and reads across organisations. The resource
  // type is compared as well, because ownerships holds rows of several types whose ids may
  // coincide.
  if (orgID > 0) {
    q.Join("JOIN ownerships ON ownerships.resource_id=private_tokens.id");
    q.Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, resourceType);
  }
  q.GroupBy("private_tokens.id");
  subRowSelect select("private_tokens", withCount);
  return q.ToSQL(select.Text());
}

Res<Page<ds::PrivateToken>> privateTokens::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q));
  return queryCount<ds::PrivateToken>(*db, sql, args);
}

Res<ds::List<ds::PrivateToken>> privateTokens::GetAll() const { return GetByOrgID(0); }

Res<ds::List<ds::PrivateToken>> privateTokens::GetByOrgID(int64_t orgID) const {
  auto [sql, args] = buildQuery(orgID, false, NewQuery());
  return query<ds::PrivateToken>(*db, sql, args);
}

Res<ds::PrivateToken> privateTokens::GetByID(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, whereOne("private_tokens.id = ?", id));
  return queryRow<ds::PrivateToken>(*db, sql, args);
}

Res<ds::PrivateToken> privateTokens::Insert(int64_t accountID, int64_t orgID, ds::PrivateToken t) const {
  if (Error err = db->QueryRow(Context::Background(),
                               "INSERT INTO private_tokens (name, created_at, updated_at) VALUES ($1, NOW(), NOW()) "
                               "RETURNING id",
                               {t.Name})
                      .Scan(&t.ID))
    return err;
  if (Error err = writeTokenText(*db, "private_tokens", t.ID, ds::TokenType::Private)) return err;
  if (Error err = createOwnership(resourceType, t.ID, accountID, orgID)) return err;
  // Reads with orgID 0, so without the ownership join; the id alone picks the row.
  return GetByID(0, t.ID);
}

Res<ds::PrivateToken> privateTokens::Update(const ds::PrivateToken& t, const std::vector<std::string>& fields) const {
  if (t.ID == 0) return ErrMissingPrimaryKey;
  if (fields.empty()) return ErrNoUpdateFields;
  if (auto r = component::UpdateColumns(*db, "private_tokens", t, fields); !r.ok()) return r.err();
  return GetByID(0, t.ID);
}

Error privateTokens::Delete(const ds::PrivateToken& t) const {
  if (t.ID == 0) return ErrMissingPrimaryKey;
  // The ids are read before the batch is built, as the shared tokens' delete needs them as
  // arguments.
  auto shared = queryRow<privateTokenSharedIDs>(
      *db, "SELECT ARRAY_AGG(id) FROM shared_tokens WHERE private_token_id = $1", {t.ID});
  if (!shared.ok()) return shared.err();
  Batch b;
  // Queued ahead of the private token, so the rows that refer to it through private_token_id go
  // first.
  if (shared->ArrayAgg && !shared->ArrayAgg->empty()) deleteSharedTokens(b, *shared->ArrayAgg);
  b.Queue("DELETE FROM private_tokens WHERE id = $1;", {t.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {resourceType, t.ID});
  return db->SendBatch(Context::Background(), b).Close();
}

TULMAR_DBL_REPOSITORY(privateTokens);

}  // namespace tulmar::dbl
