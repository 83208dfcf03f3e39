/*
 * Reads and writes the main file version and includes of an owner, for whichever link table
 * fileSetTable names. Identifiers cannot be bound as parameters, so the table and column names are
 * formatted into the SQL.
 */
#include "dbl/file_sets.h"

#include <fmt/format.h>

#include <string>

#include "dbl/files.h"
#include "dbl/filters.h"

namespace tulmar::dbl {

void selectFileSet(subRowSelect& s, const fileSetTable& t, bool withSource) {
  // One column list serves both sub-rows, so they keep the same layout whether or not the source
  // is blanked.
  const std::string cols = columnList(getFileVersionCols(withSource ? std::vector<std::string>{} : std::vector<std::string>{"source"}, false));
  const std::string from = fmt::format(
      "file_versions JOIN {0} ON file_versions.file_id = {0}.file_id AND file_versions.version = {0}.file_version",
      t.table);
  s.Row("main_qtx", cols, from, fmt::format("{}.{} = {} AND {}.is_main = true", t.table, t.key, t.owner, t.table));
  s.Rows("includes", cols, from, fmt::format("{}.{} = {} AND {}.is_main = false", t.table, t.key, t.owner, t.table),
         fmt::format("{}.file_id", t.table));
}

helpers::Error insertFileSet(Pgx& db, const fileSetTable& t, int64_t ownerID, const ds::FileVersion& main,
                             const ds::List<ds::FileVersion>& includes, minusOneVersion minusOne) {
  // With kLatest, a version of -1 for a file whose highest version is 7 is stored as 7; other
  // numbers are stored as given.
  const std::string sql =
      fmt::format("INSERT INTO {} ({}, file_id, file_version, is_main) VALUES ($1, $2, {}, $4)", t.table, t.key,
                  minusOne == minusOneVersion::kLatest
                      ? "CASE WHEN $3 = -1 THEN (SELECT MAX(version) FROM file_versions WHERE file_id = $2) ELSE $3 END"
                      : "$3");
  const Context& ctx = Context::Background();
  // Rows written before a failure are not removed here, so all-or-nothing needs a surrounding
  // transaction.
  if (helpers::Error e = db.Exec(ctx, sql, {ownerID, main.FileID, main.Version, true}).err()) return e;
  if (includes)
    for (const ds::FileVersion& f : *includes)
      if (helpers::Error e = db.Exec(ctx, sql, {ownerID, f.FileID, f.Version, false}).err()) return e;
  return {};
}

}  // namespace tulmar::dbl
