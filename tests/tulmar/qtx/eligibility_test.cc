// Eligibility, tag-set match and placement rules over snapshots filled
// straight into a loader, table by table; the read-only rows and the
// router filter over the real database.

#include "tulmar/qtx/eligibility.h"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "dbl/pool.h"
#include "ds/enums.h"
#include "log/log.h"
#include "schema_db.h"
#include "test_support.h"
#include "tulmar/calls/loader.h"
#include "tulmar/qtx/qg_placement.h"

namespace tulmar::tulmar {

// Fills the slots of a loader from a snapshot, as the options would.
struct LoaderTestAccess {
  // Each list starts present but empty, so a test can push_back through it at once. A list without
  // a value could not be written through with ->.
  struct Snapshot {
    ds::List<ds::Agent> agents = ds::EmptyList<ds::Agent>();
    ds::List<ds::QTXGroup> groups = ds::EmptyList<ds::QTXGroup>();
    ds::List<ds::Ownership> tokenOwners = ds::EmptyList<ds::Ownership>();
    ds::List<ds::Ownership> groupOwners = ds::EmptyList<ds::Ownership>();
    ds::List<ds::SharedToken> shared = ds::EmptyList<ds::SharedToken>();
    ds::List<ds::QGState> states = ds::EmptyList<ds::QGState>();
    ds::List<ds::Config> readOnly = ds::EmptyList<ds::Config>();
    // Borrowed, not copied: the request must stay alive for as long as the loader made from it.
    // Null means the loader has no request and does not mark one as loaded.
    const ds::Request* req = nullptr;
  };
  // Takes the snapshot by value and moves its lists into the slots, so a case that needs a second
  // loader has to build a second snapshot. The loader gets db by reference, and the caller keeps
  // it alive.
  static std::unique_ptr<Loader> Make(dbl::DBL& db, Snapshot s) {
    std::unique_ptr<Loader> l(new Loader(db));
    l->agents_ = std::move(s.agents);
    l->qtxGroups_ = std::move(s.groups);
    l->privateTokenOwners_ = std::move(s.tokenOwners);
    l->qtxGroupOwners_ = std::move(s.groupOwners);
    l->sharedTokens_ = std::move(s.shared);
    l->qgStates_ = std::move(s.states);
    l->readOnly_ = std::move(s.readOnly);
    // Marks the seven slots assigned above as loaded. The two lists belong together: a slot filled
    // without its LoadType here would not count as initiated, even when it holds rows.
    l->initiated_ = {LoadType::Agents,       LoadType::QTXGroups, LoadType::PrivateTokenOwners,
                     LoadType::QTXGroupOwners, LoadType::SharedTokens, LoadType::QGStates, LoadType::ReadOnly};
    if (s.req != nullptr) {
      l->req_ = s.req;
      l->initiated_.insert(LoadType::Request);
    }
    return l;
  }
};

namespace {

using ds::NodeState;

// The name follows from the id, so id 7 gives a tag named "t7".
std::vector<ds::Tag> EligTags(std::vector<int64_t> ids) {
  std::vector<ds::Tag> out;
  for (int64_t id : ids) out.push_back(ds::Tag{.ID = id, .Name = "t" + std::to_string(id)});
  return out;
}

ds::Agent EligAgent(int64_t id, std::string name, int64_t token, NodeState state, std::vector<int64_t> tags) {
  ds::Agent a;
  a.ID = id;
  a.Name = std::move(name);
  a.PrivateTokenID = token;
  a.State = state;
  // Without ids, Tags stays without a value instead of becoming an empty list, so the untagged
  // cases below test the absent form.
  if (!tags.empty()) a.Tags = EligTags(std::move(tags));
  return a;
}

// A group with the given tag sets; an empty list of sets leaves it without
// any.
ds::QTXGroup EligGroup(int64_t id, bool root, std::vector<std::vector<int64_t>> sets, bool deployed = true,
                       std::vector<std::string> fqdns = {}) {
  ds::QTXGroup g;
  g.ID = id;
  g.Name = "qg-" + std::to_string(id);
  g.Root = root;
  g.Deployed = deployed;
  // {} leaves TagSets absent, while {{}} gives one tag set with nothing in it. The matching rules
  // tell these apart: TagSetMatch expects no match for the first and a match with a tagged agent
  // for the second.
  if (!sets.empty()) {
    g.TagSets = std::vector<ds::List<ds::Tag>>{};
    for (auto& s : sets) g.TagSets->push_back(EligTags(s));
  }
  if (!fqdns.empty()) {
    g.Domains = std::vector<ds::Domain>{};
    for (auto& f : fqdns) g.Domains->push_back(ds::Domain{.FQDN = f});
  }
  return g;
}

ds::Ownership EligOwner(const char* type, int64_t resource, int64_t org) {
  return ds::Ownership{.ResourceType = type, .ResourceID = resource, .OrgID = org};
}

// The first id is the shared token's own and the second is the private token it opens:
// EligShared(50, 40, {5}) lets organisation 5 use private token 40. Both ids also appear as plain
// numbers elsewhere, so swapping them would compile.
ds::SharedToken EligShared(int64_t id, int64_t privateToken, std::vector<int64_t> orgs) {
  ds::SharedToken st;
  st.ID = id;
  st.PrivateTokenID = privateToken;
  st.SharedOrgs = std::vector<ds::Org>{};
  for (int64_t o : orgs) st.SharedOrgs->push_back(ds::Org{.ID = o});
  return st;
}

// Whether an error line holding `text` was recorded.
bool EligLogged(std::string_view text) {
  // value_or returns the vector by value and the range-for keeps it alive through the loop. No
  // recorded errors reads as no match, so a test must turn the history on before the call whose
  // line it looks for.
  for (const log::Msg& m : log::GetHistory().Errors.value_or(std::vector<log::Msg>{}))
    if (m.Msg.find(text) != std::string::npos) return true;
  return false;
}

// Keeps the order of the references, so comparing the result checks the order of the agents as
// well as which ones were kept.
std::vector<std::string> EligNames(const AgentRefs& agents) {
  std::vector<std::string> out;
  for (const ds::Agent* a : agents) out.push_back(a->Name);
  return out;
}

class EligibilityRulesTest : public ::testing::Test {
 protected:
  // Never connected to a database in these tests. It is there because the loader needs a
  // reference, and the rules have to work from the filled slots alone.
  dbl::DBL db_;
};

// Group 70 is owned by globex (5) unless a case drops the row; private
// token 40 belongs to initech (6) and is shared with globex by token 50.
TEST_F(EligibilityRulesTest, WhichAgentsAGroupMayUse) {
  // Token 40 reaches globex only by sharing, which is enough for a non-root group but not for a
  // root one. Token 41 is globex's own and passes for a root group. Token id 0 means no private
  // token and passes for both kinds.
  struct Case {
    const char* name;
    ds::Agent agent;
    bool root;
    // Widens the accepted states from Running to Failing, Down and Locked as well. ReadOnly stays
    // out even then, as does an agent without tags.
    bool includeDown;
    bool groupOwned;
    bool want;
  } cases[] = {
      {"shared token, non-root", EligAgent(1, "a", 40, NodeState::Running, {7}), false, false, true, true},
      {"shared token, root", EligAgent(1, "a", 40, NodeState::Running, {7}), true, false, true, false},
      {"no private token, non-root", EligAgent(1, "a", 0, NodeState::Running, {7}), false, false, true, true},
      {"no private token, root", EligAgent(1, "a", 0, NodeState::Running, {7}), true, false, true, true},
      {"token of the owner, root", EligAgent(1, "a", 41, NodeState::Running, {7}), true, false, true, true},
      {"token of nobody's, owned group", EligAgent(1, "a", 99, NodeState::Running, {7}), false, false, true, false},
      {"no tags", EligAgent(1, "a", 0, NodeState::Running, {}), false, true, true, false},
      {"Failing with includeDown", EligAgent(1, "a", 0, NodeState::Failing, {7}), false, true, true, true},
      {"Down with includeDown", EligAgent(1, "a", 0, NodeState::Down, {7}), false, true, true, true},
      {"Locked with includeDown", EligAgent(1, "a", 0, NodeState::Locked, {7}), false, true, true, true},
      {"ReadOnly with includeDown", EligAgent(1, "a", 0, NodeState::ReadOnly, {7}), false, true, true, false},
      {"Failing without", EligAgent(1, "a", 0, NodeState::Failing, {7}), false, false, true, false},
      {"Down without", EligAgent(1, "a", 0, NodeState::Down, {7}), false, false, true, false},
      {"Locked without", EligAgent(1, "a", 0, NodeState::Locked, {7}), false, false, true, false},
      // Without an ownership row the group's owner is 0: a token of no
      // known owner (0 too) qualifies, globex's token does not.
      {"unowned group, token without owner", EligAgent(1, "a", 99, NodeState::Running, {7}), false, false, false,
       true},
      {"unowned group, globex's token", EligAgent(1, "a", 41, NodeState::Running, {7}), false, false, false, false},
  };
  for (const Case& c : cases) {
    LoaderTestAccess::Snapshot s;
    s.agents->push_back(c.agent);
    // Token 99 has no row here, which is what makes it nobody's. For an owned group its unknown
    // owner differs from 5 and the agent is dropped; for an unowned group both sides are 0 and it
    // is kept.
    s.tokenOwners = std::vector<ds::Ownership>{EligOwner("privatetoken", 40, 6), EligOwner("privatetoken", 41, 5)};
    if (c.groupOwned) s.groupOwners->push_back(EligOwner("qtxgroup", 70, 5));
    s.shared->push_back(EligShared(50, 40, {5}));
    auto l = LoaderTestAccess::Make(db_, std::move(s));
    // One empty tag set asks for no particular tag, so no case can fail because agent tag 7 was
    // not requested.
    const ds::QTXGroup g = EligGroup(70, c.root, {{}});
    // A single agent goes in, so the size is 1 when it is kept and 0 when it is dropped. Passing
    // nullopt makes the call take the agents from the loader.
    EXPECT_EQ(ValidAgentsForQG(*l, g, std::nullopt, c.includeDown).size(), c.want ? 1u : 0u) << c.name;
  }
}

TEST_F(EligibilityRulesTest, AnAbsentListIsTheLoadersAndAnEmptyOneIsNone) {
  LoaderTestAccess::Snapshot s;
  s.agents->push_back(EligAgent(1, "a", 0, NodeState::Running, {7}));
  s.agents->push_back(EligAgent(2, "b", 0, NodeState::Running, {7}));
  auto l = LoaderTestAccess::Make(db_, std::move(s));
  const ds::QTXGroup g = EligGroup(70, false, {{}});
  EXPECT_EQ(EligNames(ValidAgentsForQG(*l, g, std::nullopt, false)), (std::vector<std::string>{"a", "b"}));
  // Reading an empty list as "not given" would widen a caller's "none" to both agents of the
  // loader, which would otherwise qualify.
  EXPECT_TRUE(ValidAgentsForQG(*l, g, AgentRefs{}, false).empty());
  // This agent is not in the loader, so getting it back shows that a given list replaces the
  // loader's list and is not intersected with it. The references are pointers, so the agent has to
  // outlive the call.
  const ds::Agent other = EligAgent(3, "c", 0, NodeState::Running, {7});
  EXPECT_EQ(EligNames(ValidAgentsForQG(*l, g, AgentRefs{&other}, false)), (std::vector<std::string>{"c"}));
}

// Groups 70 and 71 of globex, 72 of initech, all non-root unless marked.
TEST_F(EligibilityRulesTest, OneComputationPerOwnerIncludeDownAndRoot) {
  std::vector<agentAccessCacheKey> computed;
  // The hook lives outside the test but captures a local vector by reference, so it must be
  // cleared before the test returns. The checks in between are EXPECT and not ASSERT, so a failed
  // one still reaches that reset.
  agentAccessComputedForTesting = [&](const agentAccessCacheKey& k) { computed.push_back(k); };
  agentAccessIndex index;
  // Only the group owners are filled. The one agent has no private token, so its access does not
  // depend on token owners or shares.
  index.qgOwnerOrg = {{70, 5}, {71, 5}, {72, 6}};
  const ds::List<ds::Agent> agents = std::vector<ds::Agent>{EligAgent(1, "a", 0, NodeState::Running, {7})};
  const AgentRefs all = RefsOf(agents);
  agentAccessCache cache;
  // Groups 70 and 71 are both owned by 5, non-root and asked without includeDown. Their keys are
  // equal, so the second call is a hit and the count stays at 1.
  validAgentsForQGWithIndex(index, EligGroup(70, false, {}), all, false, &cache);
  validAgentsForQGWithIndex(index, EligGroup(71, false, {}), all, false, &cache);
  EXPECT_EQ(computed.size(), 1u);
  // Only the root flag differs from the call before, and that alone makes a new key: a root group
  // may not use shared tokens, so the two results must not be mixed.
  validAgentsForQGWithIndex(index, EligGroup(71, true, {}), all, false, &cache);
  EXPECT_EQ(computed.size(), 2u);
  // includeDown changes the key for the third computation and owner 6 changes it for the fourth,
  // which gives 1 + 1 + 2 = 4 in all.
  validAgentsForQGWithIndex(index, EligGroup(71, false, {}), all, true, &cache);
  validAgentsForQGWithIndex(index, EligGroup(72, false, {}), all, false, &cache);
  EXPECT_EQ(computed.size(), 4u);
  // The key is the group's, not the list's: another list meets the hit.
  const AgentRefs hit = validAgentsForQGWithIndex(index, EligGroup(70, false, {}), AgentRefs{}, false, &cache);
  EXPECT_EQ(computed.size(), 4u);
  // Agent "a" comes back although the list passed was empty. One cache must therefore serve one
  // agent list only, and the agents behind that list must outlive it, because it hands out
  // pointers.
  EXPECT_EQ(EligNames(hit), (std::vector<std::string>{"a"}));
  agentAccessComputedForTesting = nullptr;
}

TEST_F(EligibilityRulesTest, TagSetMatch) {
  struct Case {
    const char* name;
    // The outer list holds alternatives and each inner list needs all its tags: with [1,3] and
    // [5], an agent tagged 5 fails the first set and fits the second. No sets at all match nobody,
    // and an untagged agent fails even the empty set.
    std::vector<std::vector<int64_t>> sets;
    std::vector<int64_t> agentTags;
    bool want;
  } cases[] = {
      {"no tag sets", {}, {1, 3}, false},
      {"one empty set, tagged agent", {{}}, {9}, true},
      {"one empty set, untagged agent", {{}}, {}, false},
      {"[1,3] with both", {{1, 3}}, {3, 1, 5}, true},
      {"[1,3] with one", {{1, 3}}, {1}, false},
      {"second set fits", {{1, 3}, {5}}, {5}, true},
  };
  for (const Case& c : cases) {
    ds::Agent a = EligAgent(1, "a", 0, NodeState::Running, c.agentTags);
    // Compared by id only: names that differ change nothing.
    if (a.Tags)
      for (ds::Tag& t : *a.Tags) t.Name = "renamed";
    EXPECT_EQ(AgentMatchQG(EligGroup(70, false, c.sets), a), c.want) << c.name;
  }
}

TEST_F(EligibilityRulesTest, AgentsToString) {
  std::vector<ds::Agent> six;
  for (int i = 1; i <= 6; ++i) six.push_back(EligAgent(i, std::string(1, static_cast<char>('a' + i - 1)), 0,
                                                    NodeState::Running, {}));
  AgentRefs refs;
  EXPECT_EQ(agentsToString(refs), "");
  // The references point into six, so that vector must not grow once they are taken.
  for (const ds::Agent& a : six) refs.push_back(&a);
  // At most five agents are written out and the rest are counted: 6 - 5 leaves "1 more". With two
  // agents the tail is missing altogether.
  EXPECT_EQ(agentsToString(refs), "a(1), b(2), c(3), d(4), e(5)... and 1 more agent(s)");
  refs.resize(2);
  EXPECT_EQ(agentsToString(refs), "a(1), b(2)");
}

// Every case places group 70 (tag set [7], owned by globex 5) on the agents
// of the snapshot; edge-a (id 3, tag 7) is the one every refusal names.
TEST_F(EligibilityRulesTest, PlacementRefusals) {
  // Private token 41 belongs to globex through the ownership row added below, so the agent is
  // usable by globex's root and non-root groups alike until a case shares that token.
  const ds::Agent edgeA = EligAgent(3, "edge-a", 41, NodeState::Running, {7});
  struct Case {
    const char* name;
    ds::QTXGroup placed;
    // Becomes the loader's groups. A deployed group competes for edge-a when its tag sets match
    // tag 7. An entry with the id of the placed group is its own earlier deployment and does not
    // count against it, even as root.
    std::vector<ds::QTXGroup> deployed;
    // Ties an agent to a group regardless of tags. Group 81 asks for tag 9, which edge-a lacks, so
    // in those cases the state row alone causes the refusal.
    std::vector<ds::QGState> states;
    bool sharedToken;
    // The whole error text, with "" for an accepted placement.
    std::string want;
  } cases[] = {
      {"root group, shared token", EligGroup(70, true, {{7}}), {}, {}, true,
       "agent edge-a has a private token that is shared, cannot deploy as root deployment"},
      {"same FQDN", EligGroup(70, false, {{7}}, true, {"a.test"}),
       {EligGroup(80, false, {{7}}, true, {"b.test", "a.test"})}, {}, false,
       "agent edge-a collide with another QTXGroups deployed, due to same domain used"},
      {"FQDNs differing in case", EligGroup(70, false, {{7}}, true, {"a.test"}),
       {EligGroup(80, false, {{7}}, true, {"A.test"})}, {}, false, ""},
      {"same FQDN, other group's tags miss", EligGroup(70, false, {{7}}, true, {"a.test"}),
       {EligGroup(80, false, {{8}}, true, {"a.test"})}, {}, false, ""},
      {"root beside deployed", EligGroup(70, true, {{7}}), {EligGroup(80, false, {{7}})}, {}, false,
       "agent edge-a used with multiple deployments while being root deployed"},
      {"beside deployed root", EligGroup(70, false, {{7}}), {EligGroup(80, true, {{7}})}, {}, false,
       "agent edge-a used with multiple deployments while being root deployed"},
      {"itself deployed and root", EligGroup(70, true, {{7}}), {EligGroup(70, true, {{7}})},
       {ds::QGState{.QTXGroupID = 70, .AgentID = 3}}, false, ""},
      {"state of another root group", EligGroup(70, false, {{7}}), {EligGroup(81, true, {{9}})},
       {ds::QGState{.QTXGroupID = 81, .AgentID = 3}}, false,
       "agent edge-a has a root deployment and cannot be used for deployment"},
      {"root onto an agent with states", EligGroup(70, true, {{7}}), {EligGroup(81, false, {{9}})},
       {ds::QGState{.QTXGroupID = 81, .AgentID = 3}}, false,
       "agent edge-a has deployments and cannot be used for root deployment"},
      {"state of a group not loaded", EligGroup(70, false, {{7}}), {},
       {ds::QGState{.QTXGroupID = 99, .AgentID = 3}}, false, ""},
  };
  for (const Case& c : cases) {
    LoaderTestAccess::Snapshot s;
    s.agents->push_back(edgeA);
    s.groups = c.deployed;
    s.states = c.states;
    s.tokenOwners->push_back(EligOwner("privatetoken", 41, 5));
    s.groupOwners = std::vector<ds::Ownership>{EligOwner("qtxgroup", 70, 5), EligOwner("qtxgroup", 80, 5),
                                               EligOwner("qtxgroup", 81, 5)};
    // Token 41 stays globex's own. Being shared with any organisation, here 3, is already enough
    // to bar the agent from a root group.
    if (c.sharedToken) s.shared->push_back(EligShared(50, 41, {3}));
    auto l = LoaderTestAccess::Make(db_, std::move(s));
    const helpers::Error err = validateQGPlacement(*l, std::vector<ds::QTXGroup>{c.placed});
    EXPECT_EQ(err.text(), c.want) << c.name;
    // The same verdict for the one agent given.
    EXPECT_EQ(validateQGPlacement(*l, std::vector<ds::QTXGroup>{c.placed}, &edgeA).text(), c.want) << c.name;
  }
}

TEST_F(EligibilityRulesTest, PlacementCandidatesAndMissingGroups) {
  // Has to be on before the placement whose log line is looked up. The end of the test turns it
  // off again so that later tests do not start with it.
  log::SetHistoryBuffer(64, 300, log::kError);
  ds::Request req;
  req.TraceID = "trace-place";
  LoaderTestAccess::Snapshot s;
  // A Locked agent is a candidate: the root group beside it is refused.
  s.agents->push_back(EligAgent(3, "edge-a", 0, NodeState::Locked, {7}));
  // Down agents are no candidates, so edge-b's state row for the unknown group 99 plays no part in
  // the first placement.
  s.agents->push_back(EligAgent(4, "edge-b", 0, NodeState::Down, {7}));
  s.groups->push_back(EligGroup(80, true, {{7}}));
  s.states->push_back(ds::QGState{.QTXGroupID = 99, .AgentID = 4});
  s.req = &req;
  auto l = LoaderTestAccess::Make(db_, std::move(s));
  EXPECT_EQ(validateQGPlacement(*l, std::vector<ds::QTXGroup>{EligGroup(70, false, {{7}})}).text(),
            "agent edge-a used with multiple deployments while being root deployed");
  // With no groups to place there is nothing to check, so an empty list and an absent one both
  // pass on the same loader that has just refused group 70.
  EXPECT_FALSE(validateQGPlacement(*l, ds::EmptyList<ds::QTXGroup>()));
  EXPECT_FALSE(validateQGPlacement(*l, std::nullopt));
  // edge-b is Down, so no candidate; a Running one with a state of an
  // unknown group is logged and passes.
  const ds::Agent running = EligAgent(4, "edge-b", 0, NodeState::Running, {5});
  // The agent passed in has id 4 like the loader's edge-b but is Running and tagged 5. Its id
  // finds the state row of group 99, while tag 5 keeps it clear of root group 80, which asks for
  // tag 7.
  EXPECT_FALSE(validateQGPlacement(*l, std::vector<ds::QTXGroup>{EligGroup(70, false, {{5}})}, &running));
  EXPECT_TRUE(EligLogged("trace-place failed to get qtxgroup"));
  log::SetHistoryBuffer(0, 0, log::kQuiet);
}

// Over the real tables: the read-only rows, and the router filter with
// its shared-token read.
class EligibilityDatabaseTest : public testsupport::SchemaDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    testsupport::SchemaDatabaseTest::SetUpTestSuite();
    // Token 40 has two shares with organisation 5, so a plain join would yield it twice. The
    // config rows each miss the read-only rule in one way except the first: 'TRUE' in capitals, a
    // router's row, and another flag.
    auto done = testsupport::QueryValue(Conninfo(), R"sql(
INSERT INTO orgs (id, name) VALUES (5, 'globex'), (6, 'initech');
INSERT INTO private_tokens (id, name, token) VALUES (40, 'initech-edge', 'pt-40'), (41, 'globex-edge', 'pt-41');
INSERT INTO shared_tokens (id, name, token, private_token_id, owner_org_id) VALUES
  (50, 'to-globex', 'st-50', 40, 6), (51, 'to-globex-too', 'st-51', 40, 6);
INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (50, 5), (51, 5);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 40, 1, 6), ('privatetoken', 41, 1, 5), ('qtxgroup', 70, 1, 5);
INSERT INTO configs (id, type, name, flag, has_override, override, value, data_type, set_from, created_at,
                     updated_at) VALUES
  (1, 'agent', 'edge-1', 'read-only', false, '', 'true', 'bool', 'override', NOW(), NOW()),
  (2, 'agent', 'edge-2', 'read-only', false, '', 'TRUE', 'bool', 'override', NOW(), NOW()),
  (3, 'router', 'rt-3', 'read-only', false, '', 'true', 'bool', 'override', NOW(), NOW()),
  (4, 'agent', 'edge-4', 'hb-rate', false, '', 'true', 'string', 'default', NOW(), NOW());
)sql");
    // Kept in a static and reported from SetUp, so each test of the suite fails with the cause
    // instead of running over half-filled tables.
    if (!done.ok()) seedError_ = done.err().text();
  }
  void SetUp() override {
    testsupport::SchemaDatabaseTest::SetUp();
    ASSERT_TRUE(seedError_.empty()) << seedError_;
  }

  static inline std::string seedError_;
};

TEST_F(EligibilityDatabaseTest, ReadOnlyIsExactlyTrueOfAnAgentsRow) {
  auto pool = dbl::testing::NewPool(Conninfo(), 2);
  dbl::DBL db;
  ASSERT_FALSE(db.InitFromDB(std::shared_ptr<dbl::PgxPool>(std::move(pool)), "elig", false));
  // Unlike the filled loaders above, this one reads its slots through the real options. Agents are
  // not among them, which is why the call below passes its own list.
  auto l = NewLoader(db, {ReadOnly(), PrivateTokenOwners(), QTXGroupOwners(), SharedTokens()});
  ASSERT_TRUE(l.ok()) << l.err().text();
  // Agent 3 is a router's id and agent 4 has another flag set to "true".
  const ds::List<ds::Agent> agents = std::vector<ds::Agent>{
      EligAgent(1, "edge-1", 0, NodeState::Running, {7}), EligAgent(2, "edge-2", 0, NodeState::Running, {7}),
      EligAgent(3, "edge-3", 0, NodeState::Running, {7}), EligAgent(4, "edge-4", 0, NodeState::Running, {7})};
  // Only edge-1 is dropped: it alone has an agent row whose read-only flag is exactly 'true'.
  // 'TRUE' does not count, so edge-2 stays.
  EXPECT_EQ(EligNames(ValidAgentsForQG(**l, EligGroup(70, false, {{}}), RefsOf(agents), false)),
            (std::vector<std::string>{"edge-2", "edge-3", "edge-4"}));
}

TEST_F(EligibilityDatabaseTest, RoutersOfAnOrganisation) {
  auto inner = dbl::testing::NewPool(Conninfo(), 2);
  // Wraps the real pool so that later steps can make chosen statements fail by their text while
  // the others still reach the database.
  auto hooked = std::make_shared<dbl::testing::HookedPool>(std::shared_ptr<dbl::PgxPool>(std::move(inner)));
  dbl::DBL db;
  ASSERT_FALSE(db.InitFromDB(hooked, "elig-routers", false));
  ds::List<ds::Router> routers = std::vector<ds::Router>(4);
  (*routers)[0].ID = 1;  // system token
  (*routers)[1].ID = 2;
  (*routers)[1].PrivateTokenID = 40;  // initech's, shared with globex twice
  (*routers)[2].ID = 3;
  (*routers)[2].PrivateTokenID = 41;  // globex's own
  (*routers)[3].ID = 4;
  (*routers)[3].PrivateTokenID = 42;  // nobody's
  auto ids = [](const RouterRefs& rs) {
    std::vector<int64_t> out;
    for (const ds::Router* r : rs) out.push_back(r->ID);
    return out;
  };
  auto forGroup = ValidRoutersForQG(db, routers, EligGroup(70, false, {}));
  ASSERT_TRUE(forGroup.ok()) << forGroup.err().text();
  // Group 70 belongs to 5: router 1 has no private token, 2 comes by sharing and 3 by ownership.
  // Router 2 appears once despite its two shares, and 4 is left out because token 42 has no owner.
  EXPECT_EQ(ids(*forGroup), (std::vector<int64_t>{1, 2, 3}));
  auto forInitech = ValidRoutersForOrg(db, 6, routers);
  ASSERT_TRUE(forInitech.ok()) << forInitech.err().text();
  EXPECT_EQ(ids(*forInitech), (std::vector<int64_t>{1, 2}));

  // A failing shared-token read is logged and the filter goes on without.
  log::SetHistoryBuffer(64, 300, log::kError);
  hooked->hook.fail = [](std::string_view sql) {
    return sql.find("sharedtoken_orgs") != std::string_view::npos ? helpers::Error::New("shared tokens down")
                                                                   : helpers::Error();
  };
  auto withoutShared = ValidRoutersForOrg(db, 5, routers);
  ASSERT_TRUE(withoutShared.ok()) << withoutShared.err().text();
  // Router 2 was reachable for globex only through the share, so it is the one that drops out. The
  // call itself still succeeds.
  EXPECT_EQ(ids(*withoutShared), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(EligLogged("failed to get shared tokens for org ID 5: shared tokens down"));
  log::SetHistoryBuffer(0, 0, log::kQuiet);

  // An ownership read that fails gives the wrapped error and no routers:
  // the group owners are read first, the token owners second.
  struct Case {
    int failing;  // which ownership read fails, from 1
    const char* want;
  } cases[] = {{1, "failed to get qg owners, ownerships down"}, {2, "failed to get token owners, ownerships down"}};
  for (const Case& c : cases) {
    // A fresh counter for each case, held by pointer so that copies of the hook count together.
    auto seen = std::make_shared<int>(0);
    hooked->hook.fail = [seen, &c](std::string_view sql) {
      if (sql.find("ownerships") == std::string_view::npos) return helpers::Error();
      // Only statements that name ownerships are counted. With failing = 2 the first read brings
      // the counter to 1 and passes, and the second brings it to 2 and fails.
      return ++*seen == c.failing ? helpers::Error::New("ownerships down") : helpers::Error();
    };
    auto failed = ValidRoutersForQG(db, routers, EligGroup(70, false, {}));
    EXPECT_EQ(failed.err().text(), c.want) << c.failing;
    EXPECT_TRUE(!failed.ok() || failed->empty()) << c.failing;
  }
  hooked->hook.fail = nullptr;
}

}  // namespace
}  // namespace tulmar::tulmar
