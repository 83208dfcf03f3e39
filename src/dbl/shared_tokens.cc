/*
 * Stores shared tokens, each of which points to a private token, has an owning organisation and
 * can be attached to others through sharedtoken_orgs. Every read passes through buildQuery, which
 * adds the nested records and, for a positive organisation, limits the result to tokens it owns or
 * is attached to. Insert and Update finish by reading the row back through GetByID, and Delete
 * removes the token with its attachments and ownership in one batch.
 */
#include "dbl/shared_tokens.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/keys.h"
#include "dbl/private_tokens.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

// The shared select: with orgID > 0 the tokens that organisation owns or is
// attached to.
std::pair<std::string, Args> sharedTokens::buildQuery(int64_t orgID, bool withCount, Query q) const {
  const std::string org = columnList(orgsCols({}, false));
  subRowSelect select("shared_tokens", withCount);
  select.Row("private_token", columnList(privateTokensCols({"token"}, false)), "private_tokens",
             "private_tokens.id = shared_tokens.private_token_id");
  select.Row("owner_org", org, "orgs", "orgs.id = shared_tokens.owner_org_id");
  select.Rows("shared_orgs", org, "orgs JOIN sharedtoken_orgs ON orgs.id=sharedtoken_orgs.org_id",
              "sharedtoken_orgs.shared_token_id = shared_tokens.id");
  // Joining sharedtoken_orgs yields one row for each attachment: a token attached to organisations
  // 8 and 9 appears twice. Grouping by the token's id folds these into one.
  q.GroupBy("shared_tokens.id");
  // Zero and negative ids both skip this filter and read the tokens of every organisation.
  if (orgID > 0) {
    // Joined on the resource: a lookup a token, not every ownership row of
    // the organisation a token.
    q.Join(
        "LEFT JOIN ownerships ON ownerships.org_id = ? AND ownerships.resource_type = ? AND "
        "ownerships.resource_id = shared_tokens.id",
        orgID, resourceType);
    // Both joins are LEFT because either side may have no row: an owned token need not be attached
    // anywhere, and an attached one is usually owned by another organisation. An inner join would
    // drop one of the two groups before the OR below could accept it.
    q.Join("LEFT JOIN sharedtoken_orgs ON sharedtoken_orgs.shared_token_id=shared_tokens.id");
    q.Where("(ownerships.id IS NOT NULL OR sharedtoken_orgs.org_id = ?)", orgID);
  } else if (q.ShouldJoin("sharedtoken_orgs")) {
    // Joined only on request, for conditions that name this table. The branch above has already
    // joined it, and a second join under the same name would be an SQL error.
    q.Join("LEFT JOIN sharedtoken_orgs ON sharedtoken_orgs.shared_token_id=shared_tokens.id");
  }
  return q.ToSQL(select.Text());
}

// Only queues the statements; nothing is deleted until the caller sends the batch. Each statement
// works from the ids themselves, so none depends on rows another has removed, and an empty list
// matches nothing.
void deleteSharedTokens(Batch& b, const std::vector<int64_t>& ids) {
  b.Queue("DELETE FROM shared_tokens WHERE id = ANY ($1);", {ids});
  b.Queue("DELETE FROM sharedtoken_orgs WHERE shared_token_id = ANY ($1);", {ids});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = ANY ($2);",
          {std::string("sharedtoken"), ids});
}

Res<Page<ds::SharedToken>> sharedTokens::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q));
  return queryCount<ds::SharedToken>(*db, sql, args);
}

Res<ds::List<ds::SharedToken>> sharedTokens::GetAll() const {
  auto [sql, args] = buildQuery(0, false, NewQuery());
  return query<ds::SharedToken>(*db, sql, args);
}

Res<ds::SharedToken> sharedTokens::GetByID(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, whereOne("shared_tokens.id = ?", id));
  return queryRow<ds::SharedToken>(*db, sql, args);
}

Res<ds::SharedToken> sharedTokens::GetByToken(const std::string& token) const {
  auto [sql, args] = buildQuery(0, false, whereOne("shared_tokens.token = ?", token));
  return queryRow<ds::SharedToken>(*db, sql, args);
}

Res<ds::List<ds::SharedToken>> sharedTokens::GetByOrgID(int64_t orgID) const {
  Query q = NewQuery();
  // The condition below names sharedtoken_orgs, so the join has to be requested; buildQuery would
  // otherwise leave the table out.
  q.RequestJoin("sharedtoken_orgs");
  q.Where("sharedtoken_orgs.org_id = ?", orgID);
  // Passing 0 instead of orgID leaves out the ownership test: the result holds the tokens attached
  // to the organisation, not those it merely owns.
  auto [sql, args] = buildQuery(0, false, std::move(q));
  return query<ds::SharedToken>(*db, sql, args);
}

Res<ds::List<ds::SharedToken>> sharedTokens::GetByPrivateTokenID(int64_t privateTokenID) const {
  Query q = NewQuery();
  q.Where("shared_tokens.private_token_id = ?", privateTokenID);
  auto [sql, args] = buildQuery(0, false, std::move(q));
  return query<ds::SharedToken>(*db, sql, args);
}

// The owner is the orgID argument; any owner set in t is not used.
Res<ds::SharedToken> sharedTokens::Insert(int64_t accountID, int64_t orgID, ds::SharedToken t) const {
  if (Error err = db->QueryRow(Context::Background(),
                               "INSERT INTO shared_tokens (name, private_token_id, owner_org_id, created_at, "
                               "updated_at) VALUES ($1, $2, $3, NOW(), NOW()) RETURNING id",
                               {t.Name, t.PrivateTokenID, orgID})
                      .Scan(&t.ID))
    return err;
  // Runs after the INSERT because the token text is written to the row by its id, which exists
  // only from then on.
  if (Error err = writeTokenText(*db, "shared_tokens", t.ID, ds::TokenType::Shared)) return err;
  if (Error err = createOwnership(resourceType, t.ID, accountID, orgID)) return err;
  return GetByID(0, t.ID);
}

Res<ds::SharedToken> sharedTokens::Update(const ds::SharedToken& t, const std::vector<std::string>& fields) const {
  if (t.ID == 0) return ErrMissingPrimaryKey;
  // An empty list is refused before any SQL is built, since an UPDATE needs at least one column to
  // set.
  if (fields.empty()) return ErrNoUpdateFields;
  if (auto r = component::UpdateColumns(*db, "shared_tokens", t, fields); !r.ok()) return r.err();
  return GetByID(0, t.ID);
}

Error sharedTokens::Delete(const ds::SharedToken& t) const {
  if (t.ID == 0) return ErrMissingPrimaryKey;
  Batch b;
  deleteSharedTokens(b, {t.ID});
  return db->SendBatch(Context::Background(), b).Close();
}

// Each call inserts one plain row with no ON CONFLICT clause, so a constraint the database
// enforces on the pair comes back as its error.
Error sharedTokens::AttachOrg(int64_t orgID, int64_t sharedTokenID) const {
  if (orgID == 0 || sharedTokenID == 0) return ErrMissingPrimaryKey;
  return db->Exec(Context::Background(), "INSERT INTO sharedtoken_orgs (org_id, shared_token_id) VALUES ($1, $2);",
                  {orgID, sharedTokenID})
      .err();
}

// Removes the attachment only; the token and its ownership stay. A pair that is not attached
// deletes no row and is no error.
Error sharedTokens::DetachOrg(int64_t orgID, int64_t sharedTokenID) const {
  if (orgID == 0 || sharedTokenID == 0) return ErrMissingPrimaryKey;
  return db->Exec(Context::Background(), "DELETE FROM sharedtoken_orgs WHERE org_id = $1 AND shared_token_id = $2;",
                  {orgID, sharedTokenID})
      .err();
}

TULMAR_DBL_REPOSITORY(sharedTokens);

}  // namespace tulmar::dbl
