// The resource registry: what a new or edited row can get wrong without any
// derived list noticing.

#include "ds/resources.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tulmar::ds {
namespace {

TEST(Resources, EachNameOnceAndEveryRowARecord) {
  std::set<std::string> names;
  for (const Resource& r : Resources()) {
    ASSERT_NE(r.type, nullptr);
    EXPECT_EQ(r.type->kind, Kind::kRecord) << r.name;
    EXPECT_TRUE(names.insert(r.name).second) << r.name << " has two rows";
  }
}

// A position taken twice or skipped would reorder a list or hide a row.
TEST(Resources, PositionsRunFromOneWithoutGaps) {
  const struct {
    const char* what;
    int Resource::*position;
    const std::vector<const Resource*>& view;
  } orders[] = {
      {"account", &Resource::account, AccountDefaultResources()},
      {"ownership", &Resource::ownership, OwnedResources()},
      {"columns", &Resource::columns, ColumnResources()},
  };
  for (const auto& o : orders) {
    ASSERT_FALSE(o.view.empty()) << o.what;
    for (size_t i = 0; i < o.view.size(); ++i)
      EXPECT_EQ(o.view[i]->*o.position, static_cast<int>(i + 1)) << o.what << " " << o.view[i]->name;
  }
}

TEST(Resources, FlagsHoldTogether) {
  for (const Resource& r : Resources()) {
    // The ownership clean-up and the column registry name the table.
    if (r.ownership > 0 || r.columns > 0) {
      EXPECT_FALSE(r.table.empty()) << r.name;
    }
    // Default sets, statistics and untyped entries are permission types.
    if (r.admin || r.account > 0 || r.statistics || r.untyped) {
      EXPECT_TRUE(r.permission) << r.name;
    }
    EXPECT_EQ(r.account > 0, r.accountRead || r.accountWrite) << r.name;
  }
}

}  // namespace
}  // namespace tulmar::ds
