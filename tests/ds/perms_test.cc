// Permission resource types: names, IDs, the relation walk, the opt-out
// marker and the role templates.

#include "ds/perms.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ds/agents.h"
#include "ds/certificate.h"
#include "ds/config.h"
#include "ds/groups.h"
#include "ds/json.h"
#include "ds/router.h"
#include "ds/routing.h"

namespace tulmar::ds {
namespace {

using Names = std::vector<std::string>;

// The registry's names, as the resource-type list gives them.
const Names kRegistered = {
    "qtxgroup", "org", "idp", "account", "file",
    "fileversion", "agent", "perm", "domain", "tag",
    "session", "invalidation", "logentry", "router", "routingrules",
    "externalroute", "routertrace", "plugingrpc", "routingplugin", "privatetoken",
    "sharedtoken", "asnroute", "cidrroute", "regexproute", "rejectroute",
    "geolocationroute", "asntag", "cidrtag", "regexptag", "geolocationtag",
    "command", "configset", "config", "certificatetls", "tagroute",
    "role", "customsession", "deploy", "deploylog", "gitrepo",
    "gitconfig", "acmeaccount", "basicinvalidationrequest", "rollingupgrade"};

// The role templates' order.
const Names kTemplateOrder = {
    "qtxgroup", "perm", "account", "domain", "logentry",
    "session", "file", "fileversion", "org", "agent",
    "tag", "idp", "invalidation", "router", "routingrules",
    "externalroute", "routertrace", "plugingrpc", "routingplugin", "privatetoken",
    "sharedtoken", "asnroute", "cidrroute", "regexproute", "rejectroute",
    "geolocationroute", "command", "asntag", "cidrtag", "regexptag",
    "geolocationtag", "config", "configset", "certificatetls", "tagroute",
    "role", "customsession", "deploy", "deploylog", "gitrepo",
    "gitconfig", "acmeaccount", "basicinvalidationrequest", "rollingupgrade"};

// Types the StatisticsViewer template may read. Both sides are sorted before they are compared, so
// the order here is free, unlike kTemplateOrder, which is matched entry by entry.
const Names kStatistics = {
    "qtxgroup", "domain", "file", "fileversion", "agent",
    "tag", "router", "routingrules", "externalroute", "plugingrpc",
    "routingplugin", "asnroute", "cidrroute", "regexproute", "rejectroute",
    "geolocationroute", "asntag", "cidrtag", "regexptag", "geolocationtag",
    "certificatetls", "tagroute"};

// Takes its list by value, so the shared constants can be passed in and keep their own order.
Names Sorted(Names n) {
  std::sort(n.begin(), n.end());
  return n;
}

// Names come out in the map's iteration order, and callers compare them without sorting.
Names Keys(const PermRelations& r) {
  Names out;
  for (const auto& [k, v] : r) out.push_back(k);
  return out;
}

// An unlisted type and a type with no IDs both give an empty result here, so tests that must prove
// a type absent call contains() instead.
std::vector<int64_t> IDs(const PermRelations& r, const std::string& name) {
  std::vector<int64_t> out;
  if (auto it = r.find(name); it != r.end())
    for (const auto& [id, registered] : it->second) out.push_back(id);
  return out;
}

// Records with odd ID fields.
enum class NamedID : int64_t {};
// The ID is an enum over int64_t. Its kind is an integer but its type is named, and
// PermGetObjectID gives 0 for it even when it holds 4.
struct NamedIDRecord {
  NamedID ID{};
  static const Description& Describe() {
    using R = NamedIDRecord;
    static const Description d = MakeDescription<R>({DS_FIELD(ID, "id")});
    return d;
  }
};
// The same check for an int32_t ID: a value of 4 is expected to come back as 0.
struct SizedIDRecord {
  int32_t ID = 0;
  static const Description& Describe() {
    using R = SizedIDRecord;
    static const Description d = MakeDescription<R>({DS_FIELD(ID, "id")});
    return d;
  }
};
// Two fields match "id" once case is ignored. The ID test fills the record by position as {1, 2,
// 3} and expects 3, so the order of the fields is part of the test.
struct TwoIDs {
  int64_t ID = 0;
  int64_t Other = 0;
  int64_t Id = 0;  // the last one named id in any case wins
  static const Description& Describe() {
    using R = TwoIDs;
    static const Description d = MakeDescription<R>({DS_FIELD(ID, "ID"), DS_FIELD(Other), DS_FIELD(Id, "Id")});
    return d;
  }
};

// A type that refers to itself.
struct Node {
  int64_t ID = 0;
  // Next, Children and ByName lead back to Node through a reference, a list and a map. Since the
  // walk replaces null and empty ones with zero values, it would never end here unless it stopped
  // at something already seen.
  Ptr<Node> Next;
  List<Node> Children;
  Map<std::string, Node> ByName;
  static const Description& Describe() {
    using R = Node;
    static const Description d = MakeDescription<R>(
        {DS_FIELD(ID, "id"), DS_FIELD(Next, "next"), DS_FIELD(Children, "children"), DS_FIELD(ByName, "byName")});
    return d;
  }
};

// A request body that opts out of the body check.
struct TagsBody : ExcludePerm {
  List<Tag> Tags;
  static const Description& Describe() {
    using R = TagsBody;
    // The base is described as an embedded field so that PermExcluded can find the marker from the
    // description alone, without an instance. It adds no key to the JSON, as the ExcludePerm test
    // checks.
    static const Description d =
        MakeDescription<R>({MakeEmbeddedBase<R, ExcludePerm>("ExcludePerm"), DS_FIELD(Tags, "Tags")});
    return d;
  }
};

// Ties the registry to kRegistered and checks that the name computed from a type is the key it is
// stored under. A new resource type has to be added to the lists and counts here as well.
TEST(Perms, RegistryAndExclusions) {
  const auto& reg = PermTypeRegistry();
  Names names;
  int described = 0;
  for (const auto& [name, type] : reg) {
    names.push_back(name);
    // "config" is registered with a null type, so the entry must be skipped before it is
    // dereferenced. That is why 43 of the 44 names are described.
    if (type == nullptr) continue;
    ++described;
    EXPECT_EQ(PermTypeName(*type), name);
    EXPECT_EQ(type->kind, Kind::kRecord) << name;
  }
  // The names were collected in iteration order and only the expected side is sorted, so this also
  // requires the registry to iterate in sorted order.
  EXPECT_EQ(names, Sorted(kRegistered));
  EXPECT_EQ(reg.size(), 44u);
  EXPECT_EQ(described, 43);
  EXPECT_EQ(reg.at("config"), nullptr);
  EXPECT_EQ(reg.at("configset"), TypeOf<ConfigSet>());
  EXPECT_EQ(reg.at("acmeaccount"), TypeOf<ACMEAccount>());
  EXPECT_EQ(reg.at("fileversion"), TypeOf<FileVersion>());
  EXPECT_EQ(PermRelationExclusions(), (std::set<std::string, std::less<>>{"gitconfig"}));
}

// The name follows from the static type, not the value: a null pointer and an empty optional still
// give "agent". One list level is looked through, and only when its elements are records held
// directly. The name is the lower-cased type name and need not be registered, as "tagsbody" shows.
TEST(Perms, GetType) {
  Agent a;
  const Agent* pa = &a;
  const struct {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"record", PermGetType(a), "agent"},
      {"pointer", PermGetType(pa), "agent"},
      {"null pointer", PermGetType(static_cast<const Agent*>(nullptr)), "agent"},
      {"nullable", PermGetType(std::optional<Agent>()), "agent"},
      {"list", PermGetType(List<Agent>()), "agent"},
      {"list of references", PermGetType(List<Ptr<Agent>>()), ""},
      {"list of lists", PermGetType(List<List<Agent>>()), ""},
      {"pointer to a list", PermGetType(static_cast<const List<Agent>*>(nullptr)), ""},
      {"map", PermGetType(Map<std::string, Agent>()), ""},
      {"absent", PermGetType(nullptr), ""},
      {"group", PermGetType(QTXGroup{}), "qtxgroup"},
      {"file version", PermGetType(List<FileVersion>()), "fileversion"},
      {"ACME account", PermGetType(ACMEAccount{}), "acmeaccount"},
      {"certificate", PermGetType(CertificateTLS{}), "certificatetls"},
      {"body", PermGetType(TagsBody{}), "tagsbody"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// An ID counts only when it is a plain integer field of a record. The certificate's 7, the enum's
// 4 and the int32_t's 4 yield 0, as do null, an absent value and a list, so 0 cannot be told apart
// from "no usable ID".
TEST(Perms, ObjectAndPrivateTokenIDs) {
  Agent a;
  a.ID = 5;
  a.PrivateTokenID = 3;
  FileVersion fv;
  // The file version has no ID of its own to offer. Asked for as "fileversion" it answers with
  // FileID, 9; asked for as "file" the special case does not apply and the result is 0.
  fv.FileID = 9;
  fv.Version = 2;
  CertificateTLS cert;
  cert.ID = 7;
  TwoIDs two{1, 2, 3};
  Router r;
  r.ID = 6;
  r.PrivateTokenID = 4;
  const struct {
    const char* what;
    int64_t got;
    int64_t want;
  } cases[] = {
      {"agent", PermGetObjectID(a, "agent"), 5},
      {"agent by pointer", PermGetObjectID(&a, "agent"), 5},
      {"null pointer", PermGetObjectID(static_cast<const Agent*>(nullptr), "agent"), 0},
      {"nullable present", PermGetObjectID(std::optional<Agent>(a), "agent"), 5},
      {"nullable absent", PermGetObjectID(std::optional<Agent>(), "agent"), 0},
      {"file version yields its file", PermGetObjectID(fv, "fileversion"), 9},
      {"file version under another name", PermGetObjectID(fv, "file"), 0},
      {"64-bit ID", PermGetObjectID(cert, "certificatetls"), 0},
      {"named integer", PermGetObjectID(NamedIDRecord{NamedID{4}}, "x"), 0},
      {"sized integer", PermGetObjectID(SizedIDRecord{4}, "x"), 0},
      {"last id wins", PermGetObjectID(two, "x"), 3},
      {"not a record", PermGetObjectID(List<Agent>(std::vector<Agent>{a}), "agent"), 0},
      {"agent token", PermGetPrivateTokenID(a), 3},
      {"router token", PermGetPrivateTokenID(&r), 4},
      {"no token", PermGetPrivateTokenID(Tag{}), 0},
      {"null token", PermGetPrivateTokenID(static_cast<const Router*>(nullptr)), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Builds a group with references at several depths and checks which ones the walk records. The
// result maps a type name to its IDs, each with a flag that is true for a registered type.
TEST(Perms, WalkListsWhatABodyRefersTo) {
  QTXGroup g;
  g.ID = 1;
  g.MainQTX.FileID = 4;
  g.Includes = std::vector<FileVersion>{FileVersion{}, FileVersion{}};
  g.Includes->at(0).FileID = 5;
  // Repeats the file of MainQTX on purpose: files 4, 5 and 4 must come out as {4, 5}.
  g.Includes->at(1).FileID = 4;
  g.GitConfig = GitConfig{};
  g.GitConfig->QTXGroupID = 1;
  // The tag sits inside a list of lists, so finding ID 7 shows that nested lists are followed,
  // although PermGetType gives no name for such a type.
  g.TagSets = std::vector<List<Tag>>{std::vector<Tag>{Tag{7, "edge", false, 0, std::nullopt, std::nullopt}}};
  g.AgentStates = std::vector<QGState>{QGState{}};
  g.Domains = std::vector<Domain>{Domain{}};
  g.Domains->front().ID = 3;

  PermRelations rel;
  PermGetRelationObjects(g, rel);
  EXPECT_EQ(IDs(rel, "qtxgroup"), (std::vector<int64_t>{1}));
  // File versions are listed as their files.
  EXPECT_EQ(IDs(rel, "file"), (std::vector<int64_t>{4, 5}));
  EXPECT_FALSE(rel.contains("fileversion"));
  // ID 0 entries come from the zero values walked in place of the group's
  // null routing rules and the empty lists inside them.
  EXPECT_EQ(IDs(rel, "domain"), (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(IDs(rel, "tag"), (std::vector<int64_t>{0, 7}));
  // Walked through, never listed; group states and times are no resources.
  EXPECT_FALSE(rel.contains("gitconfig"));
  EXPECT_FALSE(rel.contains("qgstate"));
  EXPECT_FALSE(rel.contains("time"));
  for (const auto& [name, ids] : rel) {
    EXPECT_TRUE(PermTypeRegistry().contains(name)) << name;
    // The walk must flag everything it lists as registered. An unregistered type is left out
    // altogether instead of being listed with false.
    for (const auto& [id, registered] : ids) EXPECT_TRUE(registered) << name << " " << id;
  }

  // The caller's map is added to, not replaced.
  PermRelations more = {{"agent", {{99, true}}}};
  // Agent 99 is in the map beforehand and is not reachable from the tag, so it can only be there
  // afterwards if the walk left it alone.
  PermGetRelationObjects(Tag{8, "x", false, 0, std::nullopt, std::nullopt}, more);
  EXPECT_EQ(Keys(more), (Names{"agent", "tag"}));
  EXPECT_EQ(IDs(more, "agent"), (std::vector<int64_t>{99}));
}

TEST(Perms, WalkTakesEachObjectOnce) {
  // The same agent twice: in the list and inside a routing set. Its second
  // occurrence is not walked, so the tag only it holds is not listed.
  Agent first;
  first.ID = 3;
  first.Tags = std::vector<Tag>{Tag{1, "a", false, 0, std::nullopt, std::nullopt}};
  // Shares ID 3 with the first agent but carries tag 2 in place of tag 1, which makes it visible
  // which of the two occurrences was walked.
  Agent again = first;
  again.Tags = std::vector<Tag>{Tag{2, "b", false, 0, std::nullopt, std::nullopt}};
  Agent other;
  other.ID = 4;
  RoutingConfig cfg;
  // Agents has to be walked before RoutingSets for this test to hold. In the other order the copy
  // with tag 2 would be met first, and tag 1 would be the one missing.
  cfg.Agents = std::vector<Agent>{first, other};
  cfg.RoutingSets = std::vector<RoutingSet>{RoutingSet{}};
  cfg.RoutingSets->front().ValidateAgents = std::vector<Agent>{again};
  PermRelations rel;
  PermGetRelationObjects(&cfg, rel);
  EXPECT_EQ(IDs(rel, "agent"), (std::vector<int64_t>{0, 3, 4}));  // 0: empty agent lists elsewhere
  // Looks for tags 1 and 2 individually rather than comparing the whole list, because zero values
  // walked elsewhere may add an ID 0.
  const auto tags = IDs(rel, "tag");
  EXPECT_NE(std::find(tags.begin(), tags.end(), 1), tags.end());
  EXPECT_EQ(std::find(tags.begin(), tags.end(), 2), tags.end());
}

TEST(Perms, WalkOfAnEmptyInstanceListsEveryTypeItCanReach) {
  PermRelations rel;
  // This overload takes a type and an instance pointer. With a null instance the walk runs over
  // the type's zero value, so it shows what a body of that type could refer to.
  PermGetRelationObjects(*PermTypeRegistry().at("qtxgroup"), nullptr, rel);
  for (const char* name : {"qtxgroup", "routingrules", "domain", "certificatetls", "externalroute", "file",
                           "tagroute", "asnroute", "cidrroute", "regexproute", "geolocationroute", "rejectroute",
                           "routingplugin", "plugingrpc", "asntag", "cidrtag", "regexptag", "geolocationtag",
                           "tag"}) {
    // Exactly one 0 is expected however many paths lead to the type, since the IDs of a type do
    // not repeat.
    EXPECT_EQ(IDs(rel, name), (std::vector<int64_t>{0})) << name;
  }
  for (const char* name : {"gitconfig", "fileversion", "healthcheck", "qgstate", "routerstate", "domainmap",
                           "compiledpattern", "time", "certificatelocationdetails"}) {
    EXPECT_FALSE(rel.contains(name)) << name;
  }
  for (const auto& [name, ids] : rel) EXPECT_TRUE(PermTypeRegistry().contains(name)) << name;

  // The same through a typed empty value: null references and empty lists
  // are walked as zero values.
  PermRelations typed;
  PermGetRelationObjects(QTXGroup{}, typed);
  // Compares names, IDs and flags together, so walking by type alone and walking an empty value
  // may not differ in anything.
  EXPECT_EQ(typed, rel);
}

TEST(Perms, WalksOverSelfReferringZeroValuesEnd) {
  PermRelations rel;
  PermGetRelationObjects(Node{}, rel);
  EXPECT_TRUE(rel.empty());  // "node" is no resource type
  Node n;
  // The IDs run 1, 2, 1 along Next. These are separate values, not a pointer loop, so the
  // repetition lies in type and ID.
  n.ID = 1;
  n.Next = Node{};
  n.Next->ID = 2;
  n.Next->Next = Node{};
  n.Next->Next->ID = 1;  // back to the first
  PermGetRelationObjects(static_cast<const Node*>(nullptr), rel);
  PermGetRelationObjects(n, rel);
  EXPECT_TRUE(rel.empty());
  // Every registered type's empty instance ends too.
  for (const auto& [name, type] : PermTypeRegistry()) {
    if (type == nullptr) continue;
    PermRelations r;
    PermGetRelationObjects(*type, nullptr, r);
    // Checks each described type as the starting point. It must list itself with ID 0, except that
    // "gitconfig" is excluded from listing and "fileversion" appears under "file".
    if (name == "gitconfig") {
      EXPECT_FALSE(r.contains(name));
    } else {
      EXPECT_EQ(IDs(r, name == "fileversion" ? "file" : name), (std::vector<int64_t>{0})) << name;
    }
  }
}

TEST(Perms, ExcludePerm) {
  TagsBody body;
  // Checked at compile time, so losing the marker on TagsBody, or gaining it on Agent, breaks the
  // build rather than a test run.
  static_assert(ExcludePermInterface<TagsBody>);
  static_assert(!ExcludePermInterface<Agent>);
  EXPECT_TRUE(body.Exclude());
  EXPECT_TRUE(PermExcluded(*TypeOf<TagsBody>()));
  EXPECT_TRUE(PermExcluded(*TypeOf<ExcludePerm>()));
  EXPECT_FALSE(PermExcluded(*TypeOf<Agent>()));
  // The marker is looked for on the type itself, not on a list's elements, so a list of excluded
  // bodies is not excluded.
  EXPECT_FALSE(PermExcluded(*TypeOf<List<TagsBody>>()));
  EXPECT_EQ(Marshal(body).value(), R"({"Tags":null})");
  EXPECT_EQ(Perm::Table(), "perms");
}

TEST(Perms, RoleTemplates) {
  const auto roles = RoleTemplates();
  // Must stop the test on a mismatch, because the code below indexes want[] and roles up to 3.
  ASSERT_EQ(roles.size(), 4u);
  const struct {
    std::string_view name;
    std::string_view description;
  } want[] = {
      {"OrganizationAdmin", "Can create, edit, and delete on all resources within an organization"},
      {"Viewer", "Can view all resources but cannot make any changes"},
      {"StatisticsViewer", "Can view statistics for resources within the system"},
      {"APIPurger",
       "Can trigger cache invalidation for domains owned by the organization via the basic invalidation API"},
  };
  for (size_t i = 0; i < roles.size(); ++i) {
    EXPECT_EQ(roles[i].Name, want[i].name);
    EXPECT_EQ(roles[i].Description, want[i].description);
    EXPECT_EQ(roles[i].ID, 0);
    EXPECT_EQ(roles[i].OrgID, 0);
    EXPECT_FALSE(roles[i].CreatedAt.has_value());
    EXPECT_FALSE(roles[i].UpdatedAt.has_value());
    // Fatal as well, because the loops below dereference AccessRights without checking again.
    ASSERT_TRUE(roles[i].AccessRights.has_value());
  }
  // The first three templates carry the full list in a fixed order and differ only in their flags.
  // The fourth holds a single right and is checked on its own.
  for (size_t i = 0; i < 3; ++i) {
    Names order;
    for (const auto& r : *roles[i].AccessRights) order.push_back(r.ResourceType);
    EXPECT_EQ(order, kTemplateOrder) << roles[i].Name;
  }
  for (const auto& r : *roles[0].AccessRights) EXPECT_TRUE(r.Read && r.Write) << r.ResourceType;
  for (const auto& r : *roles[1].AccessRights) {
    // The viewer reads everything except "basicinvalidationrequest", for which both flags are
    // false although the entry is still present.
    EXPECT_EQ(r.Read, r.ResourceType != "basicinvalidationrequest") << r.ResourceType;
    EXPECT_FALSE(r.Write) << r.ResourceType;
  }
  Names read;
  for (const auto& r : *roles[2].AccessRights) {
    if (r.Read) read.push_back(r.ResourceType);
    EXPECT_FALSE(r.Write) << r.ResourceType;
  }
  EXPECT_EQ(Sorted(read), Sorted(kStatistics));
  EXPECT_EQ(*roles[3].AccessRights, (std::vector<AccessRight>{{"basicinvalidationrequest", true, true}}));
  // Sorting keeps duplicates, so equality means that the templates name every registered type
  // exactly once. A type added to one list but not the other fails here.
  EXPECT_EQ(Sorted(kTemplateOrder), Sorted(kRegistered));

  // Each call makes them afresh.
  auto changed = RoleTemplates();
  changed[0].Name = "x";
  changed[1].AccessRights->clear();
  // Compares a third call with the first. If the templates shared storage, the changed name or the
  // cleared rights would show up here.
  EXPECT_EQ(RoleTemplates(), roles);
}

}  // namespace
}  // namespace tulmar::ds
