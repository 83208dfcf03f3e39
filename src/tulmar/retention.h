#pragma once
// The statement that deletes the ownership rows whose resource is gone.
// Tulmar::DeleteOldEntities (server.h) runs it in every retention pass.

#include <string>

namespace tulmar::tulmar {

// One DELETE on ownerships: every row whose resource_type table holds no row
// with its resource_id, and every row of a type without ownership rows in
// the resource registry (ds::OwnedResources(), ds/resources.h). A
// repository that writes ownership rows of a type missing there sees them
// deleted by the next pass. Built once; takes no arguments.
const std::string& OrphanedOwnershipsSQL();

}  // namespace tulmar::tulmar
