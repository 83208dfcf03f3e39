#pragma once
// The tables that ownership rows point into, and the statement that deletes
// the ownership rows whose resource is gone. Tulmar::DeleteOldEntities
// (server.h) runs it in every retention pass.

#include <array>
#include <string>
#include <string_view>

namespace tulmar::tulmar {

// A resource type and the table whose id its ownership rows name.
struct OwnedTable {
  std::string_view resourceType;
  std::string_view table;
};

// Every resource type whose ownership rows are kept while the row exists. A
// repository that writes ownership rows of a type missing here sees them
// deleted by the next pass.
extern const std::array<OwnedTable, 31> kOwnedTables;

// One DELETE on ownerships: every row whose resource_type table holds no row
// with its resource_id, and every row of a type not in kOwnedTables. Built
// once from the fixed texts above; takes no arguments.
const std::string& OrphanedOwnershipsSQL();

}  // namespace tulmar::tulmar
