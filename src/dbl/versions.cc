#include "dbl/versions.h"

#include "dbl/query.h"
#include "dbl/repository.h"
#include "ds/tenancy.h"

namespace tulmar::dbl {

using helpers::Error;

namespace {

// A row left by an upgrade may hold NULL in version or uid; they read as
// empty, so that the uid is then stored.
constexpr std::string_view kSelectVersion =
    "SELECT id, COALESCE(version, '') AS version, COALESCE(uid, '') AS uid, updated_at FROM versions WHERE id = $1";

// Instances starting together may both find the table empty: the later
// insert waits for the earlier one and then inserts nothing.
constexpr std::string_view kInsertVersion =
    "\n\t\tINSERT INTO versions (id, version, uid, updated_at)\n\t\tVALUES($1, $2, $3, NOW())\n\t\tON CONFLICT (id) DO "
    "NOTHING\n\t\t";

constexpr std::string_view kSetUID = "UPDATE versions SET uid = $1 WHERE id = $2";

constexpr std::string_view kUpdateVersion = "UPDATE versions SET version = $1, updated_at = $2 WHERE id = 1";

}  // namespace

Error versions::GetAndSet(ds::Version& v, const std::string& uid, const std::string& version) {
  if (db == nullptr) return Error::New("DB not initialized");
  const Context ctx = Context::Background();
  auto begun = db->Begin(ctx);
  if (!begun.ok()) return begun.err();
  std::unique_ptr<PgxTx> tx = std::move(*begun);
  RollbackGuard guard(*tx);

  auto row = queryRow<ds::Version>(*tx, kSelectVersion, {1});
  if (!row.ok() && !row.err().Is(ErrNoRows)) return row.err();
  bool found = row.ok();
  if (!found) {
    v.ID = 1;
    v.Version = version;
    v.UID = uid;
    auto inserted = tx->Exec(ctx, kInsertVersion, {1, version, uid});
    if (!inserted.ok()) return inserted.err();
    if (inserted->RowsAffected() == 0) {
      // Another instance made the row first; go on with its row.
      row = queryRow<ds::Version>(*tx, kSelectVersion, {1});
      if (!row.ok()) return row.err();
      found = true;
    }
  }
  if (found) {
    v.ID = row->ID;
    v.Version = row->Version;
    v.UID = row->UID;
    v.UpdatedAt = row->UpdatedAt;
  }
  if (v.UID.empty()) {
    v.UID = uid;
    if (auto r = tx->Exec(ctx, kSetUID, {uid, 1}); !r.ok()) return r.err();
  }
  return tx->Commit(ctx);
}

Error versions::Update(const ds::Version& v) {
  if (db == nullptr) return Error::New("DB not initialized");
  return db->Exec(Context::Background(), kUpdateVersion, {v.Version, helpers::Now()}).err();
}

TULMAR_DBL_REPOSITORY(versions);

}  // namespace tulmar::dbl
