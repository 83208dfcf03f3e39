/*
 * Runs the statements of the routing repositories that need no record type. Replacing rows is a
 * delete followed by separate inserts, so it is atomic only inside the caller's transaction.
 */
#include "dbl/routing_repo.h"

#include <algorithm>

namespace tulmar::dbl {

using helpers::Error;

Error replaceRows(Pgx& db, std::string_view del, int64_t ownerID, std::string_view insert,
                  const std::vector<Args>& rows, size_t chunk) {
  if (auto done = db.Exec(Context::Background(), del, {ownerID}); !done.ok()) return done.err();
  const size_t at = insert.find("%s");
  // A chunk of 0 would never move start forward, so it counts as 1.
  chunk = std::max<size_t>(chunk, 1);
  for (size_t start = 0; start < rows.size(); start += chunk) {
    const size_t end = std::min(rows.size(), start + chunk);
    std::string groups;
    Args args;
    for (size_t i = start; i < end; ++i) {
      if (i > start) groups += ", ";
      groups += '(';
      for (size_t k = 0; k < rows[i].size(); ++k) {
        // Numbering runs on across the groups of a statement: two rows of two values give ($1,
        // $2), ($3, $4).
        fmt::format_to(std::back_inserter(groups), "{}${}", k > 0 ? ", " : "", args.size() + 1);
        args.push_back(rows[i][k]);
      }
      groups += ')';
    }
    std::string sql(insert.substr(0, at));
    sql += groups;
    sql += insert.substr(at + 2);
    if (auto done = db.Exec(Context::Background(), sql, args); !done.ok()) return done.err();
  }
  return {};
}

helpers::Res<bool> countAboveZero(Pgx& db, std::string_view sql, int64_t id) {
  int64_t n = 0;
  if (Error e = db.QueryRow(Context::Background(), sql, {id}).Scan(&n)) return helpers::Res<bool>(false, e);
  return n > 0;
}

}  // namespace tulmar::dbl
