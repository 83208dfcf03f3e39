// Log labels of agents and routers, stored or live, and the default text of
// everything else.

#include "tulmar/sessions/logobj.h"

#include <gtest/gtest.h>

#include "ds/tenancy.h"

namespace tulmar::tulmar {
namespace {

// Stands in for the live router session object.
struct LiveRouter {
  // A field the test fills by position: LiveRouter{"r1", 4} sets the name first and then the token
  // number, so the order of the two members matters.
  std::string name;
  int64_t privateTokenID = 0;
  // The label gives the token number under PT, where a stored router gives its own number under
  // ID. LogObj is expected to print this label unchanged, for the object as well as for a pointer
  // to it.
  std::string LogObjLabel() const { return componentLabel("Router", name, "PT", privateTokenID); }
};

TEST(LogObj, Labels) {
  ds::Agent agent;
  agent.ID = 12;
  agent.Name = "edge-1";
  // No name is set, so nothing stands between the word Agent and the bracket but the one blank.
  ds::Agent unnamed;
  unnamed.ID = 12;
  ds::Router router;
  router.ID = 3;
  router.Name = "r1";
  // A null pointer with a type and the bare nullptr literal have different C++ types, so both are
  // checked below.
  const ds::Agent* none = nullptr;
  const LiveRouter live{"r1", 4};

  EXPECT_EQ(LogObj(agent), "Agent edge-1(ID: 12)");
  EXPECT_EQ(LogObj(&agent), "Agent edge-1(ID: 12)");
  EXPECT_EQ(LogObj(unnamed), "Agent (ID: 12)");
  EXPECT_EQ(LogObj(router), "Router r1(ID: 3)");
  EXPECT_EQ(LogObj(live), "Router r1(PT: 4)");
  EXPECT_EQ(LogObj(&live), "Router r1(PT: 4)");
  EXPECT_EQ(LogObj(none), "<nil>");
  EXPECT_EQ(LogObj(nullptr), "<nil>");
}

TEST(LogObj, DefaultTextOfOtherValues) {
  EXPECT_EQ(LogObj(12), "12");
  EXPECT_EQ(LogObj(std::string("edge-1")), "edge-1");
  EXPECT_EQ(LogObj(ds::AccessRight{"agent", true, false}), "{agent true false}");
  ds::Role role;
  role.ID = 2;
  role.Name = "ops";
  role.AccessRights = std::vector<ds::AccessRight>{{"tag", false, true}};
  // Values stand in field order without names. The empty description leaves two blanks in a row
  // after the 0, and the two unset times read as <nil>.
  EXPECT_EQ(LogObj(role), "{2 ops 0  <nil> <nil> [{tag false true}]}");
  // The keys go in as b, then a. The expected text has them sorted.
  const ds::Map<std::string, int64_t> counts = std::map<std::string, int64_t>{{"b", 2}, {"a", 1}};
  EXPECT_EQ(LogObj(counts), "map[a:1 b:2]");
}

TEST(LogObj, NamedTextNamesFieldsAtEveryDepth) {
  ds::Role role;
  role.ID = 2;
  role.Name = "ops";
  role.AccessRights = std::vector<ds::AccessRight>{{"tag", false, true}};
  EXPECT_EQ(namedText(*ds::TypeOf<ds::Role>(), &role),
            "{ID:2 Name:ops OrgID:0 Description: CreatedAt:<nil> UpdatedAt:<nil> "
            "AccessRights:[{ResourceType:tag Read:false Write:true}]}");
  EXPECT_EQ(namedText(*ds::TypeOf<ds::Role>(), nullptr), "<nil>");
}

}  // namespace
}  // namespace tulmar::tulmar
