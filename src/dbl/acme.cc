/*
 * Reads and writes ACME accounts together with their ownership rows. Reads pass through
 * buildQuery, whose list of secret columns decides what comes back blank: the secure reads hand it
 * the registry's secret columns, the insecure one an empty list. Upsert inserts or updates
 * depending on the ID and finishes with a secure read, so its successful result does not carry the
 * key pair.
 */
#include "dbl/acme.h"

#include <fmt/format.h>

#include <map>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/filters.h"
#include "dbl/repository.h"
#include "dbl/routing_repo.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The descriptive fields; an insert adds the key pair always, an update
// only when the record carries one.
const std::vector<std::string>& acmeWriteFields() {
  static const std::vector<std::string> f = {"Name",    "DirUrl",   "Contact",  "TOSurl",   "EABRequired", "EABKey",
                                             "AgentID", "CAStatus", "CAACheck", "CAAIdent", "KID"};
  return f;
}

// The secret columns of acme, as the column registry's secret map names
// them.
const std::vector<std::string>& acmeSecretColumns() {
  // Worked out on the first call and kept for the life of the process, so the column registry must
  // be loaded before the first secure read. The table prefix is cut off, "acme.key_pair" becoming
  // "key_pair"; a name without a dot stays whole, as npos + 1 is 0.
  static const std::vector<std::string> secret = [] {
    std::vector<std::string> out;
    for (const std::string& col : getCols("acme"))
      if (isSecretColumn(col)) out.push_back(col.substr(col.find('.') + 1));
    return out;
  }();
  return secret;
}

}  // namespace

std::pair<std::string, Args> acme::buildQuery(int64_t orgID, bool withCount, Query q,
                                              const std::vector<std::string>& secret) const {
  q.FilterByOrg(orgID, "acme.id", resourceType);
  std::map<std::string, std::string> blank;
  // The alias keeps the column's name, so the field is still found and is filled with the empty
  // text.
  for (const std::string& col : secret) blank[col] = fmt::format("'' AS {}", col);
  subRowSelect select("acme", excludeColumns("acme", blank), withCount);
  return q.ToSQL(select.Text());
}

Res<Page<ds::ACMEAccount>> acme::GetByQuerySecure(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q), acmeSecretColumns());
  return queryCount<ds::ACMEAccount>(*db, sql, args);
}

Res<ds::List<ds::ACMEAccount>> acme::GetAllSecure() const {
  auto [sql, args] = buildQuery(0, false, NewQuery(), acmeSecretColumns());
  return query<ds::ACMEAccount>(*db, sql, args);
}

Res<ds::ACMEAccount> acme::getByID(int64_t orgID, int64_t id, const std::vector<std::string>& secret) const {
  auto [sql, args] = buildQuery(orgID, false, whereOne("acme.id = ?", id), secret);
  return queryRow<ds::ACMEAccount>(*db, sql, args);
}

Res<ds::ACMEAccount> acme::GetByIDSecure(int64_t orgID, int64_t id) const {
  return getByID(orgID, id, acmeSecretColumns());
}

Res<ds::ACMEAccount> acme::GetByIDInsecure(int64_t orgID, int64_t id) const { return getByID(orgID, id, {}); }

Res<ds::ACMEAccount> acme::Upsert(int64_t accountID, int64_t orgID, const ds::ACMEAccount& a) const {
  ds::ACMEAccount work = a;
  // Moves `work` into the result, so it may be used only in a return that ends the method.
  auto fail = [&work](Error e) { return Res<ds::ACMEAccount>(std::move(work), std::move(e)); };
  // A copy, because KeyPair may be appended and the shared static list must stay as it is.
  std::vector<std::string> fields = acmeWriteFields();
  if (work.ID != 0) {
    // A record from a secure read has an empty key pair; writing that back would wipe the stored
    // key.
    if (!work.KeyPair.empty()) fields.emplace_back("KeyPair");
    if (auto done = component::UpdateColumns(*db, "acme", work, fields); !done.ok()) return fail(done.err());
  } else {
    fields.emplace_back("KeyPair");
    auto id = insertReturningID(*db, "acme", work, fields);
    if (!id.ok()) return fail(id.err());
    // Set before the ownership row is made, both because that row needs it and so that a failure
    // there returns the copy with its new id.
    work.ID = *id;
    if (Error e = createOwnership(resourceType, work.ID, accountID, orgID)) return fail(std::move(e));
  }
  // Organisation 0 lifts the scope: an update does not check that the account belongs to `orgID`,
  // and a scoped read could miss the row just written.
  return GetByIDSecure(0, work.ID);
}

Error acme::Delete(const ds::ACMEAccount& a) const {
  if (a.ID == 0) return ErrMissingPrimaryKey;
  Batch b;
  b.Queue("DELETE FROM acme WHERE id = $1", {a.ID});
  // Ownership rows are found by type and id together, since the same id may occur under another
  // resource type.
  b.Queue(std::string(kDeleteOwnership), {resourceType, a.ID});
  return db->SendBatch(Context::Background(), b).Close();
}

TULMAR_DBL_REPOSITORY(acme);

}  // namespace tulmar::dbl
