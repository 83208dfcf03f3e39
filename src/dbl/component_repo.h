#pragma once
// What the agents and routers repositories share: both tables have the same
// identity columns (id, name, private_token_id, state), the same
// column-update form and the same delete sequence. Internal to dbl.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/base.h"
#include "dbl/heartbeats.h"
#include "dbl/keys.h"
#include "dbl/pgx.h"
#include "dbl/query.h"
#include "dbl/stmtgen.h"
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

// "UPDATE <table> SET <fields' assignments>, updated_at = NOW() WHERE id =
// $<n>": columns named by the record's description only, every value a
// placeholder. Accounts are written with it too.
template <ds::IsRecord T>
helpers::Res<int64_t> UpdateColumns(Pgx& db, std::string_view table, const T& rec,
                                    const std::vector<std::string>& fields) {
  if (rec.ID == 0) return ErrMissingPrimaryKey;
  if (fields.empty()) return int64_t{0};
  auto stmt = generateUpdateStmt(rec, fields);
  if (!stmt.ok()) return stmt.err();
  stmt->assignments.emplace_back("updated_at = NOW()");
  stmt->values.emplace_back(rec.ID);
  const std::string sql = fmt::format("UPDATE {} SET {} WHERE id = ${}", table, fmt::join(stmt->assignments, ", "),
                                      stmt->values.size());
  auto tag = db.Exec(Context::Background(), sql, stmt->values);
  if (!tag.ok()) return tag.err();
  return tag->RowsAffected();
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
