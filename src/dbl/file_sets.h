#pragma once
// The file sets of group-like rows: a main file version and its includes,
// stored as (owner key, file_id, file_version, is_main) rows in a table of
// their own (deploy_files, deploy_log_files, rolling_upgrade_files) and read
// back as the sub-rows main_qtx and includes of the owner's read.

#include <cstdint>
#include <string_view>

#include "dbl/accounts_cols.h"
#include "dbl/pgx.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/error.h"

namespace tulmar::dbl {

// Where one owner keeps its file set.
struct fileSetTable {
  std::string_view table;  // "deploy_files"
  std::string_view key;    // the owner column there, "qtx_group_id"
  std::string_view owner;  // the owner's key in the read, "deploys.qtx_group_id"
};

// Adds main_qtx (the version of the is_main row, ROW() without one) and
// includes (the other versions by file id, '{}' without any) to the read,
// each with the file_versions columns in FileVersion order; without
// `withSource` every source reads as the empty text.
void selectFileSet(subRowSelect& s, const fileSetTable& t, bool withSource = true);

// How a version of -1 is written.
enum class minusOneVersion {
  kAsIs,    // stored as given
  kLatest,  // the file's highest version at this moment; none: the row fails
};

// One row for `main` (is_main true), then one per include in list order,
// each statement on its own; the first failure ends it and is returned.
helpers::Error insertFileSet(Pgx& db, const fileSetTable& t, int64_t ownerID, const ds::FileVersion& main,
                             const ds::List<ds::FileVersion>& includes, minusOneVersion minusOne);

}  // namespace tulmar::dbl
