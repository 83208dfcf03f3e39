// The repositories of a DBL: each handle owns its own, so a copy, an
// assignment or a move never leaves two handles sharing one (a transaction
// handle rebinding its repositories must not rebind its parent's).

#include <gtest/gtest.h>

#include <utility>

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/internal_usage.h"
#include "dbl/log_entries.h"

namespace tulmar::dbl {
namespace {

// A handle whose repositories are bound with `name` as their database name.
void Bind(DBL& d, const std::string& name) {
  d.dbName = name;
  d.loadModels(nullptr);
}

TEST(DBLHandle, EachHandleOwnsItsRepositories) {
  DBL a;
  Bind(a, "a");
  a.Internal.utcOffset = [](helpers::Time) { return int64_t{3600}; };
  EXPECT_EQ(a.Agents.dbName, "a");
  EXPECT_EQ(a.Agents.resourceType, "agent");
  EXPECT_EQ(a.LogEntries.resourceType, "logentry");
  EXPECT_EQ(&Repository<agents>(a), &a.Agents);

  DBL copy = a;
  EXPECT_NE(&copy.Agents, &a.Agents);
  EXPECT_EQ(copy.Agents.dbName, "a");
  ASSERT_TRUE(copy.Internal.utcOffset) << "a repository's own fields are copied too";
  Bind(copy, "copy");
  EXPECT_EQ(a.Agents.dbName, "a") << "rebinding the copy left the source alone";

  DBL assigned;
  agents* const before = &assigned.Agents;
  assigned = copy;
  EXPECT_EQ(&assigned.Agents, before) << "assignment copies values, the storage stays";
  EXPECT_EQ(assigned.Agents.dbName, "copy");
  Bind(copy, "again");
  EXPECT_EQ(assigned.Agents.dbName, "copy");

  DBL moved = std::move(assigned);
  EXPECT_NE(&moved.Agents, before);
  EXPECT_EQ(moved.Agents.dbName, "copy");
}

}  // namespace
}  // namespace tulmar::dbl
