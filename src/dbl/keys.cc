/*
 * Each operation on the signing keys runs one fixed statement. Insert hands out the row id by
 * which GetLatest and GetAll order the keys and Delete finds its row.
 */
#include "dbl/keys.h"

#include "dbl/query.h"
#include "dbl/repository.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

// Shared with orgs::Update and orgs::Delete, which refuse the id 0 with the same error.
const Error ErrMissingPrimaryKey = Error::New("missing primary key");
const Error ErrNoUpdateFields = Error::New("cannot update without fields to update");

namespace {

constexpr std::string_view kInsertKey = "INSERT INTO keys (priv_key, created_at) VALUES ($1, $2) RETURNING id";
constexpr std::string_view kLockKeys = "LOCK TABLE keys";
// Newest means the highest id; created_at plays no part in the order.
constexpr std::string_view kLatestKey = "SELECT * FROM keys ORDER BY id DESC LIMIT 1";
constexpr std::string_view kAllKeys = "SELECT * FROM keys ORDER BY id DESC";
constexpr std::string_view kDeleteKey = "DELETE FROM keys WHERE ID = $1";

// A bytea parameter; a null value stays NULL.
Arg ByteaArg(const ds::Bytes& b) {
  // An empty value that is not null passes this test and is bound as zero bytes, which the
  // database keeps apart from NULL.
  if (b.is_null()) return nullptr;
  return Bytes(b.data->begin(), b.data->end());
}

}  // namespace

Res<ds::Key> keys::Insert(const ds::Key& key) {
  ds::Key out = key;
  Error err = db->QueryRow(Context::Background(), kInsertKey, {ByteaArg(key.PrivKey), key.CreatedAt}).Scan(&out.ID);
  return Res<ds::Key>(std::move(out), std::move(err));
}

Error keys::Lock() { return db->Exec(Context::Background(), kLockKeys).err(); }

Res<ds::Key> keys::GetLatest() { return queryRow<ds::Key>(*db, kLatestKey); }

Res<ds::List<ds::Key>> keys::GetAll() { return query<ds::Key>(*db, kAllKeys); }

Error keys::Delete(const ds::Key& key) {
  // Only 0 is refused: an ID without a row runs the statement and gives no error, as the number of
  // deleted rows is not looked at.
  if (key.ID == 0) return ErrMissingPrimaryKey;
  return db->Exec(Context::Background(), kDeleteKey, {key.ID}).err();
}

TULMAR_DBL_REPOSITORY(keys);

}  // namespace tulmar::dbl
