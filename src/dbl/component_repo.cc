#include "dbl/component_repo.h"

namespace tulmar::dbl::component {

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
