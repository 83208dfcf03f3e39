#pragma once
// What the agents and routers repositories share: both tables have the same
// identity columns (id, name, private_token_id, state), the same
// column-update form and the same delete sequence. Internal to dbl.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/base.h"
#include "dbl/heartbeats.h"
#include "dbl/keys.h"
#include "dbl/locks.h"
#include "dbl/pgx.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "dbl/stmtgen.h"
#include "ds/enums.h"
#include "ds/tag.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl::component {

// Every row of `sql` as a record, each passed through `merge` (which fills
// in the heartbeat data).
template <ds::IsRecord T, class Merge>
helpers::Res<std::vector<T>> ReadAll(Pgx& db, std::string_view sql, const Args& args, Merge merge) {
  auto rows = query<T>(db, sql, args);
  if (!rows.ok()) return rows.err();
  std::vector<T> out = std::move(rows->value());
  for (T& rec : out) merge(rec);
  return out;
}

// The merge ReadAll gets for records with heartbeat data: the entry that
// `read` finds in `store` for the record's name and token gives the State
// when it knows a heartbeat time, and `fill` copies its data. No store:
// records stay as read.
template <ds::IsRecord T, class Fill>
auto MergeHeartbeat(const HeartbeatStore* store, Heartbeat (HeartbeatStore::*read)(std::string_view, int64_t) const,
                    Fill fill) {
  return [store, read, fill](T& rec) {
    if (store == nullptr) return;
    const Heartbeat hb = (store->*read)(rec.Name, rec.PrivateTokenID);
    if (hb.Last) rec.State = hb.State;
    fill(rec, hb);
  };
}

// The full reads of both tables: `Row` is the record with its folded
// configuration beside it, `finish` turns a mapped row into the record
// (configuration read, heartbeat data merged); it runs only after the
// statement succeeded, row by row as they are mapped (one scratch row, so
// a large read holds one list, not two). A row that fails to map ends the
// read with no list. A failed one-row read returns what was mapped.
template <ds::IsRecord Row, class Rec, class Finish>
helpers::Res<std::vector<Rec>> ReadRows(Pgx& db, const std::pair<std::string, Args>& stmt, Finish finish) {
  auto rows = db.Query(Context::Background(), stmt.first, stmt.second);
  if (!rows.ok()) return rows.err();
  detail::RowsCloser close(*rows);
  std::vector<Rec> out;
  out.reserve(static_cast<size_t>(std::max(rows->NumRows(), 0)));
  if (helpers::Error e = forEachRow<Row>(*rows, Mapping::kLax, [&](Row& row) { out.push_back(finish(row)); }))
    return e;
  return out;
}

template <ds::IsRecord Row, class Rec, class Finish>
helpers::Res<Rec> ReadRow(Pgx& db, const std::pair<std::string, Args>& stmt, Finish finish) {
  auto row = queryRow<Row>(db, stmt.first, stmt.second);
  if (!row.ok()) return helpers::Res<Rec>(std::move(static_cast<Rec&>(row.partial())), row.err());
  return finish(row.value());
}

// The counted form: on failure an empty page beside the error.
template <ds::IsRecord Row, class Rec, class Finish>
helpers::Res<Page<Rec>> ReadPage(Pgx& db, const std::pair<std::string, Args>& stmt, Finish finish) {
  auto rows = db.Query(Context::Background(), stmt.first, stmt.second);
  if (!rows.ok()) {
    Page<Rec> page;
    page.Items = std::vector<Rec>{};
    return helpers::Res<Page<Rec>>(std::move(page), rows.err());
  }
  detail::RowsCloser close(*rows);
  return readCounted<Row>(*rows, finish);
}

// The resource type of private tokens, as their ownership rows carry it.
const std::string& PrivateTokenType();

// Limits q to the components of `table` an organisation above 0 sees: those
// of the private tokens it owns, of the system token (id 0) and of the
// private tokens shared with it through a shared token, in id order when q
// has no order of its own. Nothing for 0 or less.
void ScopeToOrg(Query& q, std::string_view table, int64_t orgID);

// The joins that filter keys on "tags" and "certificate" request, for the
// components of `table` whose link rows name them `type` (agent_tags,
// certificates_resources.resource_type "agent").
void JoinRequested(Query& q, std::string_view table, std::string_view type);

// The tags and static tags of the component (each ordered by tag id, '{}'
// without any), and its certificate with the location details, blanked as
// q's Internal marks say (the empty row without a certificate).
void SelectTags(subRowSelect& s, std::string_view table, std::string_view type);
void SelectCertificate(subRowSelect& s, std::string_view table, std::string_view type, const Query& q);

// q with both Internal marks of an insecure read (dbl/certificate_cols.h).
Query Insecure(Query q);

// The rows of `table` whose stored state is not `state`.
helpers::Res<int64_t> CountExcludingState(Pgx& db, std::string_view table, ds::NodeState state);

// Id to name (the column `column`) of the rows of `table` with those ids;
// ids without a row are absent, no ids give an empty map.
helpers::Res<std::map<int64_t, std::string>> NamesByIds(Pgx& db, std::string_view table,
                                                       const std::vector<int64_t>& ids,
                                                       std::string_view column = "name");

// "UPDATE <table> SET <fields' assignments>[, <fixed>], updated_at = NOW()
// WHERE id = $<n>": columns named by the record's description only, every
// value a placeholder; `fixed` are assignments of constants written by the
// caller ("serial = ''"). Accounts are written with it too.
template <ds::IsRecord T>
helpers::Res<int64_t> UpdateColumns(Pgx& db, std::string_view table, const T& rec,
                                    const std::vector<std::string>& fields,
                                    const std::vector<std::string>& fixed = {}) {
  if (rec.ID == 0) return ErrMissingPrimaryKey;
  if (fields.empty()) return int64_t{0};
  auto stmt = generateUpdateStmt(rec, fields);
  if (!stmt.ok()) return stmt.err();
  stmt->assignments.insert(stmt->assignments.end(), fixed.begin(), fixed.end());
  stmt->assignments.emplace_back("updated_at = NOW()");
  stmt->values.emplace_back(rec.ID);
  const std::string sql = fmt::format("UPDATE {} SET {} WHERE id = ${}", table, fmt::join(stmt->assignments, ", "),
                                      stmt->values.size());
  auto tag = db.Exec(Context::Background(), sql, stmt->values);
  if (!tag.ok()) return tag.err();
  return tag->RowsAffected();
}

// Removes every `name` from `fields`; whether one was there.
inline bool TakeField(std::vector<std::string>& fields, std::string_view name) {
  return std::erase(fields, name) > 0;
}

// The component of rec.ID as Update hands it back: with key material when
// the given certificate carries location details (it was read that way),
// else securely; the given record beside a failed read.
template <class Rec, class Repo>
helpers::Res<Rec> ReadBack(const Repo& repo, const Rec& rec) {
  auto read = rec.Certificate.LocationDetails.HasDetails() ? repo.GetByIDInsecure(0, rec.ID)
                                                           : repo.GetByIDSecure(0, rec.ID);
  if (!read.ok()) return helpers::Res<Rec>(rec, read.err());
  return read;
}

// "($1, $<n>, ...), ..." for `rows` rows of `perRow` values after the
// owner's id, numbered on from $2.
std::string LinkValues(size_t rows, size_t perRow);

// Both tag link tables of the component (<type>_tags and
// <type>_static_tags, keyed by <type>_id): two deletes, then one multi-row
// insert per non-empty list. Tag ids are not looked up. The first error
// ends it; the statements before it stay.
helpers::Error SyncTags(Pgx& db, std::string_view type, int64_t id, const ds::List<ds::Tag>& tags,
                        const ds::List<ds::Tag>& staticTags);

// Remembers that the component `name` of `origin` left the private token of
// `tokenText` (by the text's SHA-256, never the text): a delete of the same
// row, then the insert, in one batch, so one row per name and token.
helpers::Error InsertToOldPrivToken(Pgx& db, std::string_view origin, std::string_view name,
                                    std::string_view tokenText);

// Inserts `fields` of the new component, with created_at and updated_at
// NOW(), into `table` unless a row of its name and private token exists
// (ErrNoRows then, and nothing written). A private token above 0 then lends
// the new row its ownership (account and organisation), a token without an
// ownership row none. Then `links(rec)` (rec with its new ID) writes the
// link rows, and the component is read back securely. A failing step ends
// it beside the record as far as it was filled; earlier steps stay.
template <class Rec, class Repo, class Links>
helpers::Res<Rec> InsertNew(const Repo& repo, std::string_view table, const Rec& given,
                            const std::vector<std::string>& fields, Links links) {
  Rec rec = given;
  auto fail = [&rec](helpers::Error e) { return helpers::Res<Rec>(std::move(rec), std::move(e)); };
  auto stmt = generateInsertStmt(rec, 0, fields);
  if (!stmt.ok()) return fail(stmt.err());
  stmt->columns.insert(stmt->columns.end(), {"created_at", "updated_at"});
  stmt->placeholders.insert(stmt->placeholders.end(), {"NOW()", "NOW()"});
  const std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT (name, private_token_id) DO NOTHING RETURNING id",
                  table, fmt::join(stmt->columns, ", "), fmt::join(stmt->placeholders, ", "));
  if (helpers::Error e = repo.db->QueryRow(Context::Background(), sql, stmt->values).Scan(&rec.ID))
    return fail(std::move(e));
  if (rec.PrivateTokenID > 0)
    if (helpers::Error e = repo.db
                               ->Exec(Context::Background(),
                                      "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id, "
                                      "created_at, updated_at) SELECT $1, $2, account_id, org_id, NOW(), NOW() "
                                      "FROM ownerships WHERE resource_type = 'privatetoken' AND resource_id = $3 "
                                      "LIMIT 1;",
                                      {repo.resourceType, rec.ID, rec.PrivateTokenID})
                               .err())
      return fail(std::move(e));
  if (helpers::Error e = links(rec)) return fail(std::move(e));
  auto read = repo.GetByIDSecure(0, rec.ID);
  if (!read.ok()) return fail(read.err());
  return read;
}

// The component of rec's name and private token, made by repo.Upsert(rec)
// when there is none, read back securely. Waits for the transaction lock
// lockBase + GenerateAdvisoryLockID("<name>-<token id>"), which lasts to the
// end of the caller's transaction; on a handle that is no transaction it
// returns `outsideTx` and sends nothing.
template <class Rec, class Repo>
helpers::Res<Rec> CreateIfNotExists(const Repo& repo, LockType lockBase, const helpers::Error& outsideTx,
                                    const Rec& rec) {
  if (dynamic_cast<PgxTx*>(repo.db) == nullptr) return helpers::Res<Rec>(rec, outsideTx);
  // Added as 64-bit values: the key may pass 2^32.
  const LockType key = lockBase + GenerateAdvisoryLockID(fmt::format("{}-{}", rec.Name, rec.PrivateTokenID));
  if (helpers::Error e = repo.db->Exec(Context::Background(), "SELECT pg_advisory_xact_lock($1)", {key}).err())
    return helpers::Res<Rec>(rec, std::move(e));
  Rec found;
  helpers::Error err = repo.GetStateByNamePrivToken(rec.Name, rec.PrivateTokenID, found);
  if (!err) {
    auto read = repo.GetByIDSecure(0, found.ID);
    if (!read.ok()) return helpers::Res<Rec>(rec, read.err());
    return read;
  }
  if (err.Is(ErrNoRows)) return repo.Upsert(rec);
  return helpers::Res<Rec>(rec, std::move(err));
}

// The name and private token of row `id` of `table`, into the two targets
// when the row exists; a missing row leaves them and is no error.
helpers::Error ReadIdentity(Pgx& db, std::string_view table, int64_t id, std::string& name, int64_t& privateTokenID);

// Sends `batch` (the row and what hangs off it); when it succeeded calls
// `forget` for the heartbeat entry (only with a known name) and deletes the
// statistics of the resource.
template <class Forget>
helpers::Error Delete(const base& repo, std::string_view type, int64_t id, std::string_view name, const Batch& batch,
                      Forget forget) {
  if (helpers::Error e = repo.db->SendBatch(Context::Background(), batch).Close()) return e;
  if (!name.empty()) forget();
  return repo.deleteStatistics(type, id);
}

// Remembered old tokens of agents and routers (one shared table) go after
// 24 hours.
helpers::Error CleanOldPrivToken(Pgx& db);

}  // namespace tulmar::dbl::component
