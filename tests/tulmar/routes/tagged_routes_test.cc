// ASN, CIDR and regular-expression routes through the server's own
// dispatch rows on the real bus and PostgreSQL, played as the gateway: the
// reject transitions of the three kinds from one table, the tag checks
// (of marked routes too),
// the domain maps of CIDR routes, the headers of regular-expression
// routes, the texts of each kind, deletes and what a refusal leaves.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qnats/subject.h"
#include "route_suite.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/routes/api.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

// On top of the tenancy and the tags: erin (11) of globex with rights on
// every routing type. Of each kind, in globex: route 5 "open" (named by
// rule 2 "r"), route 6 "shut" (reject-marked, the decision of reject
// routes 4, 14 and 24 "a", one per kind) and route 7 "stale"
// (reject-marked, named by rule 3 "old" only); in acme: route 13.
constexpr std::string_view kTaggedSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO asn_routes (id, name, reject, subdecision, created_at, updated_at) VALUES
  (5, 'open', false, 0, NOW(), NOW()), (6, 'shut', true, 4, NOW(), NOW()), (7, 'stale', true, 4, NOW(), NOW()),
  (13, 'acme-open', false, 0, NOW(), NOW());
INSERT INTO cidr_routes (id, name, reject, subdecision, created_at, updated_at) VALUES
  (5, 'open', false, 0, NOW(), NOW()), (6, 'shut', true, 4, NOW(), NOW()), (7, 'stale', true, 4, NOW(), NOW()),
  (13, 'acme-open', false, 0, NOW(), NOW());
INSERT INTO regexp_routes (id, name, reject, subdecision, created_at, updated_at) VALUES
  (5, 'open', false, 0, NOW(), NOW()), (6, 'shut', true, 4, NOW(), NOW()), (7, 'stale', true, 4, NOW(), NOW()),
  (13, 'acme-open', false, 0, NOW(), NOW());
INSERT INTO routing_rules (id, name, lookup_order, created_at, updated_at) VALUES
  (2, 'r', '{asn:5,cidr:5,regexp:5}', NOW(), NOW()), (3, 'old', '{asn:7,cidr:7,regexp:7}', NOW(), NOW());
INSERT INTO reject_routes (id, name, decision_id, decision_type, created_at, updated_at) VALUES
  (4, 'a', 6, 8, NOW(), NOW()), (14, 'a', 6, 9, NOW(), NOW()), (24, 'a', 6, 12, NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id)
  SELECT kind, id, CASE WHEN id = 13 THEN 7 ELSE 11 END, CASE WHEN id = 13 THEN 3 ELSE 5 END
  FROM unnest(ARRAY['asnroute', 'cidrroute', 'regexproute']) AS kind, unnest(ARRAY[5, 6, 7, 13]) AS id;
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('routingrules', 2, 11, 5), ('routingrules', 3, 11, 5), ('rejectroute', 4, 11, 5), ('rejectroute', 14, 11, 5),
  ('rejectroute', 24, 11, 5);
SELECT setval(pg_get_serial_sequence(t, 'id'), 1000) FROM unnest(ARRAY['asn_routes', 'cidr_routes',
  'regexp_routes']) AS t;
)sql";

// What tells the three kinds apart in a test.
struct Kind {
  // Opens the guards' refusals, as in "ASN with ID:5 is in use by the RoutingRule (2)r". The tests
  // also compare it with "CIDR" to pick the expectations in which that kind differs.
  std::string name;      // as the guards name it
  std::string handler;   // "ASNRoute": the handlers' suffix
  std::string resource;  // the ownership's type, the nouns of the texts
  // Formatted into SQL text as they stand, without quoting, so they have to stay plain
  // identifiers.
  std::string routes, elements, routeColumn;  // tables and the elements' route column
  std::string key;       // the entries' JSON key
  int64_t rejectRoute;   // the reject route deciding by route 6
  // Entry `n` with that tag and weight, as JSON.
  std::function<std::string(int64_t tag, int n, int64_t weight)> entry;
  // Templates filled at run time through fmt::runtime, since a member is no compile-time constant.
  // The cause in {2} may itself be a composed text: a refused delete yields "failed to delete id
  // ..." followed by the database's words.
  std::string deleteAudit, deleteFailed, updateFailed;  // {0} name {1} id {2} cause
};

// Built on the first call and shared by reference afterwards. The order is part of the contract:
// tests take ASN, CIDR and RegExp as elements 0, 1 and 2. The reject route ids 4, 14 and 24 have
// to match the rows of kTaggedSQL.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"ASN", "ASNRoute", "asnroute", "asn_routes", "asn_tags", "asn_route_id", "asnTags", 4,
       [](int64_t tag, int n, int64_t w) { return fmt::format(R"({{"asn":{},"tagId":{},"weight":{}}})", 64500 + n, tag, w); },
       "delete asnroute {0}({1})", "db error while deleting asnroute: {0}({1}), {2}",
       "db error while updating asnroute {0}({1}), {2}"},
      {"CIDR", "CIDRRoute", "cidrroute", "cidr_routes", "cidr_tags", "cidr_route_id", "cidrTags", 14,
       [](int64_t tag, int n, int64_t w) {
         return fmt::format(R"({{"cidr":"192.0.2.{}/32","tagId":{},"weight":{}}})", n, tag, w);
       },
       "delete cidrroute: {0}({1})", "db error while deleting cidrroute: {0}({1}), {2}",
       "db error while updating cidrroute {0}({1}), {2}"},
      {"RegExp", "RegExpRoute", "regexproute", "regexp_routes", "regexp_tags", "regexp_route_id", "regExpTags", 24,
       [](int64_t tag, int n, int64_t w) {
         // The header is filled in because an unmarked route's entry without one is refused before
         // its tag is looked at, which would hide the tag checks that the shared tests are after.
         return fmt::format(R"({{"regExp":"^/a{}","header":"X-Quellor-Client","tagId":{},"weight":{}}})", n, tag, w);
       },
       "delete regexproute: {0}({1})", "db error while deleting regexproute: {0}({1}), {2}",
       "db error while updating regexproute {0}({1}), {2}"},
  };
  return kinds;
}

// A body of kind `k`: name, mark, subdecision and the entries' JSON list.
std::string Body(const Kind& k, std::string_view name, bool reject, int subdecision, std::string_view entries,
                 std::string_view extra = "") {
  // The name and the entries go in unescaped, so the caller passes text that is ready for JSON.
  // That is also how BadBodiesStoreNothing puts a string where the list belongs. For ASN, "na",
  // false, 4 and "[]" give {"name":"na","reject":false,"subdecision":4,"asnTags":[]}.
  return fmt::format(R"({{"name":"{}","reject":{},"subdecision":{},"{}":{}{}{}}})", name, reject, subdecision, k.key,
                     entries, extra.empty() ? "" : ",", extra);
}

// The seed is inserted once for the suite, not before each test. Tests therefore compare two
// AllRows snapshots or use the id from a reply instead of relying on fixed totals, so that routes
// stored earlier do not disturb them.
class TaggedRoutesTest : public RouteSuite {
 protected:
  // Hides the inherited static function of the same name, so the base's set-up has to be called
  // explicitly. A failing seed or grant leaves its text in error_ and returns before the server is
  // made.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // The batch ends by setting the three sequences to 1000. The next generated id is then 1001,
    // which cannot collide with the seeded ids 5, 6, 7 and 13 that were inserted without using the
    // sequences.
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kTaggedSQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    // Role 21 is the one the seed gives erin in globex. Without these rights her calls would test
    // the permission check and not the routes.
    if (auto err = GrantRights({21}, {TypesIn<ds::ASNRoute>(), TypesIn<ds::CIDRRoute>(), TypesIn<ds::RegExpRoute>()})) {
      error_ = err.text();
      return;
    }
    // server_ stays the owner; UseServer is handed a plain pointer, so the object has to live as
    // long as calls are made through it.
    server_ = SuiteServer();
    UseServer(server_.get());
    for (const std::string& name : HandlerNames()) ServeRow(name);
  }

  // Combines each kind with the four name patterns; only the list handler takes a plural "s", so
  // "RegExpRoute" gives "apiHandler.AllRegExpRoutes" but "apiHandler.ReadRegExpRoute". Both the
  // serving of rows and the dispatch test use this list, so a handler added here is covered by
  // both.
  static std::vector<std::string> HandlerNames() {
    std::vector<std::string> out;
    for (const Kind& k : Kinds())
      for (const char* f : {"apiHandler.All{}s", "apiHandler.Read{}", "apiHandler.CreateUpdate{}", "apiHandler.Delete{}"})
        out.push_back(fmt::format(fmt::runtime(f), k.handler));
    return out;
  }

  // Creating and updating share one handler, and the envelope tells them apart: the tests send
  // POST with id 0 to create and PUT with the route's id to update. Steps that look up audit
  // entries build their own envelope, with a trace of their own.
  static nlohmann::json Write(const Kind& k, std::string_view method, int64_t id, const std::string& body,
                              std::string_view trace = "trace-1") {
    return Call("apiHandler.CreateUpdate" + k.handler, Envelope("s-erin", method, id, body, {}, trace));
  }

  // "reject/subdecision" of a stored route; "" when it is gone.
  static std::string Stored(const Kind& k, int64_t id) {
    // The inner SELECT yields NULL when no row matches, and coalesce turns that into the empty
    // text. PostgreSQL writes a boolean joined to text in full, hence "true/4" and not "t/4".
    return Value(fmt::format("SELECT coalesce((SELECT reject || '/' || subdecision FROM {} WHERE id = {}), '')",
                             k.routes, id));
  }
  // The route's element rows, "tag:weight" in the order of their keys.
  static std::string Elements(const Kind& k, int64_t id) {
    // string_agg over no rows is NULL, which becomes the empty text, so a route without elements
    // and a missing route look the same here. The explicit order keeps the result independent of
    // the order of the inserts.
    return Value(fmt::format("SELECT coalesce(string_agg(tag_id || ':' || weight, ',' ORDER BY tag_id, weight), '') "
                             "FROM {} WHERE {} = {}",
                             k.elements, k.routeColumn, id));
  }
  // Every route, element, domain map and ownership row of the three kinds.
  static std::string AllRows() {
    // These are counts only: a row changed in place leaves the text as it was. Tests that must
    // rule that out also read Stored or the route's name.
    return Value(
        "SELECT (SELECT count(*) FROM asn_routes) || '/' || (SELECT count(*) FROM asn_tags) || '/' || (SELECT "
        "count(*) FROM cidr_routes) || '/' || (SELECT count(*) FROM cidr_tags) || '/' || (SELECT count(*) FROM "
        "cidr_domain_maps) || '/' || (SELECT count(*) FROM regexp_routes) || '/' || (SELECT count(*) FROM "
        "regexp_tags) || '/' || (SELECT count(*) FROM ownerships)");
  }
  // The statements since the counter's reset that contain `fragment`.
  static int Statements(std::string_view fragment) {
    // The match is literal and a text counts once however often it holds the fragment. The
    // fragments have to follow the wording of the server's SQL, and the expectations of zero
    // depend on that as much as the others.
    const std::vector<std::string> texts = counter().Texts();
    return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
      return t.find(fragment) != std::string::npos;
    }));
  }
};

// The guard reads of the two guards.
constexpr std::string_view kRuleRead = "ANY(routing_rules.lookup_order)";
// RejectTransitionsOfTheThreeKinds expects exactly one statement with each guard's fragment when
// that guard refuses. This shows that the fragments still match the SQL, and so gives the zero
// counts elsewhere their meaning.
constexpr std::string_view kRejectRead = "reject_routes.decision_type";
// The tags repository's read of one tag.
constexpr std::string_view kTagRead = "tags.id = $";

// Needs neither bus nor database: the transition is computed from the stored id, the two marks and
// the body's subdecision. Gaining the mark asks the routing rules guard, losing it asks the reject
// guard, and an unchanged mark asks neither.
TEST(RejectTransitionOf, EveryPairOfMarks) {
  using S = ds::Subdecision;
  struct Case {
    // Zero stands for a create. Nothing can refer to a route that has no id yet, so gaining the
    // mark needs no guard at 0 but the routing rules guard at 3.
    int64_t stored;
    bool storedMarked, bodyMarked;
    S body;
    RejectGuard guard;
    // nullopt leaves the body's subdecision as sent; a value replaces it. Losing the mark with N/A
    // gives Healthy, while losing it with Random gives nullopt and so keeps Random.
    std::optional<S> subdecision;
    // False for a marked body, yet this does not switch off the tag lookups: the handler tests
    // show a marked create with an unknown tag being refused. What marked routes are let off there
    // is the header of regular-expression entries.
    bool checked;
  };
  const Case cases[] = {
      {0, false, false, S::NA, RejectGuard::None, std::nullopt, true},
      {0, false, true, S::Random, RejectGuard::None, S::NA, false},
      {3, false, false, S::Random, RejectGuard::None, std::nullopt, true},
      {3, false, true, S::Random, RejectGuard::RoutingRules, S::NA, false},
      {3, true, false, S::NA, RejectGuard::Reject, S::Healthy, true},
      {3, true, false, S::Random, RejectGuard::Reject, std::nullopt, true},
      {3, true, true, S::Random, RejectGuard::None, S::NA, false},
      {3, true, true, S::NA, RejectGuard::None, S::NA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}->{} {}", c.stored, c.storedMarked, c.bodyMarked, ds::String(c.body)));
    RejectTransition t = RejectTransitionOf(c.stored, c.storedMarked, c.bodyMarked, c.body);
    EXPECT_EQ(t.guard, c.guard);
    EXPECT_EQ(t.subdecision, c.subdecision);
    EXPECT_EQ(t.checkEntries, c.checked);
  }
}

// Each kind has five subjects but four handlers, since create and update lead to the same one.
// Three kinds make fifteen rows and twelve handlers.
TEST_F(TaggedRoutesTest, TwelveHandlersOnFifteenDispatchRows) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  const std::vector<std::string> names = HandlerNames();
  // Keyed by subject, because a CreateUpdate handler stands on two rows and a map keyed by handler
  // would keep only one of them.
  std::map<std::string, std::string> rows;
  for (const Binding& row : DispatchTable(gens, "h73"))
    if (std::find(names.begin(), names.end(), row.handler) != names.end()) rows[row.subject] = row.handler;
  std::map<std::string, std::string> want;
  for (const Kind& k : Kinds()) {
    want[fmt::format("v1.tulmar.{}.all", k.resource)] = fmt::format("apiHandler.All{}s", k.handler);
    want[fmt::format("v1.tulmar.{}.read", k.resource)] = fmt::format("apiHandler.Read{}", k.handler);
    want[fmt::format("v1.tulmar.{}.create", k.resource)] = fmt::format("apiHandler.CreateUpdate{}", k.handler);
    want[fmt::format("v1.tulmar.{}.update", k.resource)] = fmt::format("apiHandler.CreateUpdate{}", k.handler);
    want[fmt::format("v1.tulmar.{}.delete", k.resource)] = fmt::format("apiHandler.Delete{}", k.handler);
  }
  EXPECT_EQ(rows, want);
  // The other half of the wiring: a row is of use only if its handler is registered. Rows of other
  // handlers may be reported as missing here; only the names of this suite fail the test.
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "h73")))
    EXPECT_EQ(std::find(names.begin(), names.end(), m.handler), names.end()) << m.handler;
}

// The steps for a kind build on each other: the route created first is the one later refused,
// unmarked and marked again. The seeded routes 5 and 6 serve for the guards, because a rule or a
// reject route already refers to them.
TEST_F(TaggedRoutesTest, RejectTransitionsOfTheThreeKinds) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    const std::string unknown = "[" + k.entry(78, 1, 1) + "]";

    // A marked create: no guard, N/A; its tags are checked like any
    // other's, an unknown or another organisation's refused with nothing
    // stored.
    const std::string known = "[" + k.entry(30, 1, 1) + "]";
    // Tag 78 is in no organisation and 31 belongs to acme, yet both get the same text, so the
    // reply does not tell globex that 31 exists elsewhere.
    for (int64_t tag : {78, 31}) {
      const std::string before = AllRows();
      nlohmann::json refused = Write(k, "POST", 0, Body(k, "blocked", true, 2, "[" + k.entry(tag, 1, 1) + "]"));
      EXPECT_EQ(ReplyCode(refused), 400) << refused.dump();
      EXPECT_EQ(Msg(refused), fmt::format("tag with ID: {} not found", tag));
      EXPECT_EQ(AllRows(), before);
    }
    // Resetting right before the write limits the counts below to this one request; the refused
    // creates above have looked up tags too.
    counter().Reset();
    nlohmann::json created = Write(k, "POST", 0, Body(k, "blocked", true, 2, known));
    ASSERT_EQ(ReplyCode(created), 0) << created.dump();
    const int64_t id = created["RespData"]["id"];
    // The body asked for 2, but the mark forces N/A, which is stored as 4.
    EXPECT_EQ(created["RespData"]["subdecision"], 4);
    EXPECT_EQ(Stored(k, id), "true/4");
    EXPECT_EQ(Elements(k, id), "30:1");
    EXPECT_EQ(Statements(kRuleRead) + Statements(kRejectRead), 0);
    EXPECT_EQ(Statements(kTagRead), 1);

    // Marking a route a rule names, unmarking one a reject route decides
    // by: refused, nothing changed.
    struct Refusal {
      int64_t route;
      bool reject;
      std::string_view read;
      std::string msg;
    };
    // The bracketed number and the text after it are the id and name of what holds the route. The
    // three seeded reject routes all have decision id 6, so the guard has to match the decision
    // type as well: for CIDR it must find route 14 and not 4 or 24.
    const Refusal refusals[] = {
        {5, true, kRuleRead, fmt::format("{} with ID:5 is in use by the RoutingRule (2)r", k.name)},
        {6, false, kRejectRead, fmt::format("{} with ID:6 is in use by the RejectRoute ({})a", k.name, k.rejectRoute)},
    };
    for (const Refusal& r : refusals) {
      const std::string before = AllRows(), stored = Stored(k, r.route);
      counter().Reset();
      // The new name would show a write that went through in part. The row counts would not, which
      // is why the name and the stored mark are read back separately below.
      nlohmann::json got = Write(k, "PUT", r.route, Body(k, "renamed", r.reject, 2, "[]"));
      EXPECT_EQ(ReplyCode(got), 400) << got.dump();
      EXPECT_EQ(Msg(got), r.msg);
      EXPECT_EQ(Statements(r.read), 1);
      EXPECT_EQ(Stored(k, r.route), stored);
      EXPECT_EQ(AllRows(), before);
      EXPECT_EQ(Value(fmt::format("SELECT name FROM {} WHERE id = {}", k.routes, r.route)), r.route == 5 ? "open" : "shut");
    }

    // Leaving the mark with an unknown tag is refused as well.
    nlohmann::json kept = Write(k, "PUT", id, Body(k, "blocked", false, 4, unknown));
    EXPECT_EQ(ReplyCode(kept), 400) << kept.dump();
    EXPECT_EQ(Msg(kept), "tag with ID: 78 not found");
    // The route is still marked after the refusal, and the steps below start from this state. No
    // reject route decides by it, so only the unknown tag stood in the way of unmarking.
    EXPECT_EQ(Stored(k, id), "true/4");

    // Leaving the mark: N/A becomes Healthy, anything else stays; marking
    // again stores N/A.
    struct Step {
      bool reject;
      int subdecision;
      std::string stored;
    };
    // Run in order, each from what the last one stored. From true/4, unmarking with 4 turns N/A
    // into Healthy (0); marking with 1 stores 4; unmarking with 2 keeps 2. The last step finds the
    // route already unmarked, so its 4 is no transition and stays.
    const Step steps[] = {{false, 4, "false/0"}, {true, 1, "true/4"}, {false, 2, "false/2"}, {false, 4, "false/4"}};
    for (const Step& s : steps) {
      nlohmann::json got = Write(k, "PUT", id, Body(k, "blocked", s.reject, s.subdecision, known));
      ASSERT_EQ(ReplyCode(got), 0) << got.dump();
      EXPECT_EQ(Stored(k, id), s.stored) << s.reject << " " << s.subdecision;
    }

    // An unmarked create with N/A keeps it.
    nlohmann::json na = Write(k, "POST", 0, Body(k, "na", false, 4, known));
    ASSERT_EQ(ReplyCode(na), 0) << na.dump();
    EXPECT_EQ(Stored(k, na["RespData"]["id"].get<int64_t>()), "false/4");

    // An unchanged mark reads neither guard.
    for (auto [route, reject] : {std::pair{int64_t{5}, false}, std::pair{int64_t{6}, true}}) {
      counter().Reset();
      // A rule names route 5 and a reject route decides by 6, so a change of either mark would be
      // refused. Sending the stored mark again has to go through all the same.
      nlohmann::json same = Write(k, "PUT", route, Body(k, route == 5 ? "open" : "shut", reject, 0, "[]"));
      ASSERT_EQ(ReplyCode(same), 0) << same.dump();
      EXPECT_EQ(Statements(kRuleRead) + Statements(kRejectRead), 0) << route;
    }
    // The body sent 0 for this route; a route that stays marked keeps N/A whatever subdecision is
    // sent.
    EXPECT_EQ(Stored(k, 6), "true/4");
  }
}

// Lookups are made once per distinct id, in list order, and end at the first id that is refused.
TEST_F(TaggedRoutesTest, TagEntriesAreCheckedOncePerIdInTheOrganisation) {
  struct Case {
    // The position in this list becomes the entry's `n`, so two entries with the same tag still
    // have different keys and are both stored.
    std::vector<std::pair<int64_t, int64_t>> tags;  // (tag id, weight) in list order
    // The kinds part ways at tag id 0: ASN and RegExp look it up and refuse it, whereas CIDR lets
    // it pass and stores "0:1". With 0 and 31 in one list, CIDR therefore names 31 and the others
    // name 0.
    std::string asnAndRegExp, cidr;  // the refusal; empty: stored
    // For 30, 78 and 31 this is 2: 30 is found, 78 is refused, and 31 is not reached. Two entries
    // with tag 30 need a single lookup.
    int lookups;                     // kTagRead statements of the unmarked kinds that look every id up
    std::string elements;            // stored, for a success
  };
  const Case cases[] = {
      {{{30, 1}, {30, 2}}, "", "", 1, "30:1,30:2"},
      {{{30, 1}, {32, 2}}, "", "", 2, "30:1,32:2"},  // a global tag
      {{{0, 1}}, "tag with ID: 0 not found", "", 1, "0:1"},
      {{{31, 1}}, "tag with ID: 31 not found", "tag with ID: 31 not found", 1, ""},  // acme's
      {{{30, 1}, {78, 1}, {31, 1}}, "tag with ID: 78 not found", "tag with ID: 78 not found", 2, ""},
      {{{0, 1}, {31, 1}}, "tag with ID: 0 not found", "tag with ID: 31 not found", 1, ""},
  };
  for (const Kind& k : Kinds()) {
    for (const Case& c : cases) {
      std::vector<std::string> entries;
      for (size_t i = 0; i < c.tags.size(); ++i)
        entries.push_back(k.entry(c.tags[i].first, static_cast<int>(i), c.tags[i].second));
      const std::string list = fmt::format("[{}]", fmt::join(entries, ","));
      SCOPED_TRACE(k.name + " " + list);
      const std::string& refusal = k.name == "CIDR" ? c.cidr : c.asnAndRegExp;
      const std::string before = AllRows();
      counter().Reset();
      nlohmann::json got = Write(k, "POST", 0, Body(k, "tagged", false, 3, list));
      // The expected counts include a lookup of id 0, which CIDR does not refuse, so they are
      // compared for the other two kinds only.
      if (k.name != "CIDR") {
        EXPECT_EQ(Statements(kTagRead), c.lookups);
      }
      if (!refusal.empty()) {
        EXPECT_EQ(ReplyCode(got), 400) << got.dump();
        EXPECT_EQ(Msg(got), refusal);
        EXPECT_EQ(AllRows(), before);
        continue;
      }
      ASSERT_EQ(ReplyCode(got), 0) << got.dump();
      EXPECT_EQ(Elements(k, got["RespData"]["id"].get<int64_t>()), c.elements);
    }

    // A repeated key is stored once with its first weight; the reply holds
    // the entries with their tags.
    const std::string twice = fmt::format("[{},{}]", k.entry(30, 1, 3), k.entry(30, 1, 9));
    nlohmann::json got = Write(k, "POST", 0, Body(k, "twice", false, 3, twice));
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    // Both entries use `n` 1 and tag 30, so they differ in weight alone. The weight is not part of
    // the key: the entry with 9 is dropped, not merged into the first.
    EXPECT_EQ(Elements(k, got["RespData"]["id"].get<int64_t>()), "30:3");
    ASSERT_EQ(got["RespData"][k.key].size(), 1u) << got.dump();
    EXPECT_EQ(got["RespData"][k.key][0]["weight"], 3);
    EXPECT_EQ(got["RespData"][k.key][0]["tag"]["name"], "globex-tag");
    EXPECT_FALSE(got["RespData"]["createdAt"].is_null());
  }
}

TEST_F(TaggedRoutesTest, DomainMapRangesParseAsCIDR) {
  const Kind& cidr = Kinds()[1];
  // The placeholder is the route's id, filled in per case. The host named is the second map of the
  // body; the first is valid, so the check has to go past it to reach the bad range.
  const std::string prefix = "could not parse/insert CIDR for web({}), FQDN a.example [domainMap]. Error: ";
  struct Case {
    std::string method;
    int64_t id;
    std::string extra;  // the body's id, if any
    bool reject;
    std::string range;
    // Taken from the body and not from the envelope: the PUT goes to route 5 with id 6 in its
    // body, and the message says 6. A body without an id gives 0.
    std::string msgID;  // the id the message names; empty: stored
  };
  const Case cases[] = {
      {"POST", 0, "", false, "10.0.0.0/33", "0"},
      {"POST", 0, "", false, "10.0.0.1", "0"},
      {"POST", 0, "", true, "10.0.0.0/33", "0"},  // marked too
      {"PUT", 5, R"("id":6,)", false, "10.0.0.1", "6"},  // the id as the body writes it
      {"POST", 0, "", false, "192.0.2.7/24", ""},
      {"POST", 0, "", false, "2001:db8::/32", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const std::string before = AllRows();
    // The tag entry's range is not parsed, so "not-a-cidr" is stored as it is. Since tag 30
    // exists, a refusal here can come from the domain maps alone. The optional id brings its own
    // trailing comma.
    const std::string body = fmt::format(
        R"({{{}"name":"web","reject":{},"cidrTags":[{{"cidr":"not-a-cidr","tagId":{},"weight":1}}],)"
        R"("domainMaps":[{{"fqdn":"b.example","cidr":"192.0.2.0/24"}},{{"fqdn":"a.example","cidr":"{}"}}]}})",
        c.extra, c.reject, 30, c.range);
    nlohmann::json got = Write(cidr, c.method, c.id, body);
    if (!c.msgID.empty()) {
      EXPECT_EQ(ReplyCode(got), 400) << got.dump();
      EXPECT_EQ(Msg(got), fmt::format(fmt::runtime(prefix), c.msgID) + "invalid CIDR address: " + c.range);
      EXPECT_EQ(AllRows(), before);
      continue;
    }
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    const int64_t id = got["RespData"]["id"];
    // Sorted by host, so a.example comes first although the body lists it second.
    EXPECT_EQ(Value(fmt::format("SELECT string_agg(fqdn || '=' || cidr, ',' ORDER BY fqdn) FROM cidr_domain_maps "
                                "WHERE cidr_route_id = {}",
                                id)),
              "a.example=" + c.range + ",b.example=192.0.2.0/24");
    EXPECT_EQ(Value(fmt::format("SELECT cidr FROM cidr_tags WHERE cidr_route_id = {}", id)), "not-a-cidr");
    EXPECT_EQ(got["RespData"]["domainMaps"].size(), 2u);
  }

  // Equal maps are stored once; an empty list removes every map.
  nlohmann::json twice = Write(cidr, "POST", 0,
                               R"({"name":"twice","domainMaps":[{"fqdn":"a.example","cidr":"192.0.2.0/24"},)"
                               R"({"fqdn":"a.example","cidr":"192.0.2.0/24"},{"fqdn":"a.example","cidr":"192.0.2.1/24"}]})");
  ASSERT_EQ(ReplyCode(twice), 0) << twice.dump();
  const int64_t id = twice["RespData"]["id"];
  const std::string count = fmt::format("SELECT count(*) FROM cidr_domain_maps WHERE cidr_route_id = {}", id);
  EXPECT_EQ(Value(count), "2");
  EXPECT_EQ(CallRaw("apiHandler.CreateUpdateCIDRRoute",
                    Envelope("s-erin", "PUT", id, std::string(R"({"name":"twice","domainMaps":[]})"))),
            kRouteTextReply);
  // The update replaces the list as a whole: an empty one clears the maps stored by the create.
  EXPECT_EQ(Value(count), "0");
}

// Entries are checked one after the other, header before tag within each. An unknown tag in the
// first entry therefore wins over a missing header in the second, but a missing header wins over
// an unknown tag in the same entry.
TEST_F(TaggedRoutesTest, RegExpEntriesNameAHeaderBeforeTheirTag) {
  const Kind& re = Kinds()[2];
  struct Case {
    bool reject;
    std::string entries;
    std::string msg;      // empty: stored
    std::string stored;   // "expression|header" of the stored entries, in order
  };
  // The message quotes the expression with escapes, so a quote or a backslash in it appears behind
  // a backslash. Expressions are not compiled: the unclosed "[a-" is stored. The header is part of
  // an entry's key, so ^/a with X-A and ^/a with X-B are two entries.
  const Case cases[] = {
      {false, R"([{"regExp":"^/a","header":"X-A","tagId":78},{"regExp":"^/b","header":"","tagId":30}])",
       "tag with ID: 78 not found", ""},
      {false, R"([{"regExp":"a\"b","header":"","tagId":78}])", R"(Header field must be specified for "a\"b".)", ""},
      {false, R"([{"regExp":"a\\b","header":"","tagId":30}])", R"(Header field must be specified for "a\\b".)", ""},
      {false, R"([{"regExp":"[a-","header":"X-A","tagId":30}])", "", "[a-|X-A"},
      // A marked route's entries need no header; their tags are checked.
      {true, R"([{"regExp":"^/a","header":"","tagId":30},{"regExp":"^/b","header":"","tagId":32}])", "", "^/a|,^/b|"},
      {true, R"([{"regExp":"^/a","header":"","tagId":30},{"regExp":"^/b","header":"","tagId":78}])",
       "tag with ID: 78 not found", ""},
      {true, R"([{"regExp":"^/a","header":"","tagId":31}])", "tag with ID: 31 not found", ""},
      {false, R"([{"regExp":"^/a","header":"X-A","tagId":30},{"regExp":"^/a","header":"X-B","tagId":30}])", "",
       "^/a|X-A,^/a|X-B"},
      {false, R"([{"regExp":"^/a","header":"X-A","tagId":0}])", "tag with ID: 0 not found", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    const std::string before = AllRows();
    nlohmann::json got = Write(re, "POST", 0, Body(re, "expr", c.reject, 0, c.entries));
    if (!c.msg.empty()) {
      EXPECT_EQ(ReplyCode(got), 400) << got.dump();
      EXPECT_EQ(Msg(got), c.msg);
      EXPECT_EQ(AllRows(), before);
      continue;
    }
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    // Ordered by header first, which decides between X-A and X-B. Marked routes may have empty
    // headers; there the expression decides, giving "^/a|,^/b|" with nothing after each bar.
    EXPECT_EQ(Value(fmt::format("SELECT string_agg(regexp || '|' || header, ',' ORDER BY header, regexp) FROM "
                                "regexp_tags WHERE regexp_route_id = {}",
                                got["RespData"]["id"].get<int64_t>())),
              c.stored);
  }
}

// Takes one route per kind through its life. The trace ids carry the step and the kind, so
// AuditTexts finds the entry of that one request.
TEST_F(TaggedRoutesTest, RepliesTextsAndDirtyMarksPerKind) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    const std::string write = "apiHandler.CreateUpdate" + k.handler, remove = "apiHandler.Delete" + k.handler;
    const std::string body = Body(k, "life", false, 3, "[" + k.entry(30, 1, 5) + "]");

    // The list's debug line, with its query.
    {
      // Has to exist before the call so that it catches the line. The wait below takes a pattern,
      // hence the escaped bracket.
      LogCapture logs;
      nlohmann::json list = Call("apiHandler.All" + k.handler + "s", Envelope("s-erin", "GET", 0, std::nullopt, {}, "list-" + k.resource));
      ASSERT_EQ(ReplyCode(list), 0) << list.dump();
      EXPECT_TRUE(logs.WaitFor(fmt::format(R"(list-{} api req: all {}s \(query: )", k.resource, k.resource)))
          << logs.Text();
      std::vector<int64_t> ids;
      for (const nlohmann::json& r : list["RespData"]) ids.push_back(r["id"]);
      EXPECT_TRUE(std::find(ids.begin(), ids.end(), 5) != ids.end());
      EXPECT_TRUE(std::find(ids.begin(), ids.end(), 13) == ids.end());  // acme's
      EXPECT_EQ(list["Count"], ids.size());
    }

    nlohmann::json created = Call(write, Envelope("s-erin", "POST", 0, body, {}, "create-" + k.resource));
    ASSERT_EQ(ReplyCode(created), 0) << created.dump();
    const int64_t id = created["RespData"]["id"];
    // Seeded ids lie below 1000, so a larger one shows that the database's sequence supplied it.
    EXPECT_GT(id, 1000);
    EXPECT_EQ(AuditTexts("create-" + k.resource), std::vector<std::string>{fmt::format("create new {} life({})", k.resource, id)});
    EXPECT_TRUE(MarkedDirty());

    // Cleared by hand so that the next check of the mark speaks for the update and not for the
    // create before it.
    server_->rh->routingDirty.store(0);
    EXPECT_EQ(CallRaw(write, Envelope("s-erin", "PUT", id, body, {}, "update-" + k.resource)), kRouteTextReply);
    EXPECT_EQ(AuditTexts("update-" + k.resource), std::vector<std::string>{fmt::format("update {} life({})", k.resource, id)});
    EXPECT_TRUE(MarkedDirty());

    // Another organisation's route is not there.
    server_->rh->routingDirty.store(0);
    // Route 13 exists but belongs to acme, and read, update and delete all answer as if it did
    // not. The body carries subdecision 3, so the "false/0" read afterwards shows that the update
    // did not get through.
    for (const std::string& handler : {"apiHandler.Read" + k.handler, write, remove}) {
      nlohmann::json r = Call(handler, Envelope("s-erin", "PUT", 13, body));
      EXPECT_EQ(ReplyCode(r), 404) << handler << r.dump();
    }
    EXPECT_EQ(Stored(k, 13), "false/0");

    // A failing store and a failing delete, with the kind's texts.
    nlohmann::json stored = CallFailing(write, Envelope("s-erin", "POST", 0, Body(k, "doomed", false, 0, "[]")),
                                        "INSERT INTO " + k.routes, server_.get(), true);
    EXPECT_EQ(ReplyCode(stored), 500) << stored.dump();
    // The id is 0 because the INSERT itself is refused, before the route has been given one. A
    // failure after the insert names the new id instead, as in BadBodiesStoreNothing.
    EXPECT_EQ(Msg(stored), fmt::format(fmt::runtime(k.updateFailed), "doomed", 0, "statement refused for the test"));
    nlohmann::json deleted = CallFailing(remove, Envelope("s-erin", "DELETE", id), "DELETE FROM " + k.routes + " WHERE id",
                                         server_.get(), true);
    EXPECT_EQ(ReplyCode(deleted), 500) << deleted.dump();
    // Two layers of text: the repository wraps the database's refusal in "failed to delete id",
    // and the handler puts that in as the cause after the route's name and id.
    EXPECT_EQ(Msg(deleted), fmt::format(fmt::runtime(k.deleteFailed), "life", id,
                                        fmt::format("failed to delete id {}: statement refused for the test", id)));
    EXPECT_EQ(Stored(k, id), "false/3");

    // A delete without an id reaches the repository's refusal.
    nlohmann::json noID = Call(remove, Envelope("s-erin", "DELETE", 0));
    EXPECT_EQ(ReplyCode(noID), 500) << noID.dump();
    EXPECT_TRUE(Msg(noID).ends_with("missing primary key")) << Msg(noID);

    // The delete: the route with its elements, maps and ownership; the
    // empty reply, the audit entry and no dirty mark.
    if (k.name == "CIDR") {
      // The route was created without maps, so one is added directly; otherwise the count after
      // the delete could not show that maps are removed. The closing SELECT gives the batch a
      // value to return.
      ASSERT_EQ(Value(fmt::format("INSERT INTO cidr_domain_maps (cidr_route_id, fqdn, cidr) VALUES ({}, 'a.example', "
                                  "'192.0.2.0/24'); SELECT 'ok'",
                                  id)),
                "ok");
    }
    EXPECT_EQ(CallRaw(remove, Envelope("s-erin", "DELETE", id, std::nullopt, {}, "delete-" + k.resource)), kRouteEmptyReply);
    EXPECT_EQ(AuditTexts("delete-" + k.resource), std::vector<std::string>{fmt::format(fmt::runtime(k.deleteAudit), "life", id)});
    EXPECT_EQ(DirtyAfter(remove), 0u);
    // Counts cannot be negative, so a sum of 0 means that each of the four is 0 and a single
    // leftover row fails the test.
    EXPECT_EQ(Value(fmt::format("SELECT (SELECT count(*) FROM {0} WHERE id = {2}) + (SELECT count(*) FROM {1} WHERE "
                                "{3} = {2}) + (SELECT count(*) FROM cidr_domain_maps WHERE cidr_route_id = {2}) + "
                                "(SELECT count(*) FROM ownerships WHERE resource_type = '{4}' AND resource_id = {2})",
                                k.routes, k.elements, id, k.routeColumn, k.resource)),
              "0");
  }
}

// A delete carries no body, so the stored mark alone picks the guard: an unmarked route is checked
// against the routing rules and a marked one against the reject routes.
TEST_F(TaggedRoutesTest, DeletesGuardedByTheStoredMark) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    const std::string remove = "apiHandler.Delete" + k.handler;
    struct Case {
      int64_t id;
      std::string msg;  // empty: deleted
    };
    // Route 7 is marked: a rule naming it does not hold it.
    const Case cases[] = {
        {5, fmt::format("{} with ID:5 is in use by the RoutingRule (2)r", k.name)},
        {6, fmt::format("{} with ID:6 is in use by the RejectRoute ({})a", k.name, k.rejectRoute)},
        {7, ""},
    };
    // Route 7 goes through although rule 3 still names it, because it is marked and no reject
    // route decides by it. It is gone afterwards; the other tests here do not use it.
    for (const Case& c : cases) {
      const std::string before = AllRows();
      nlohmann::json got = Call(remove, Envelope("s-erin", "DELETE", c.id));
      if (!c.msg.empty()) {
        EXPECT_EQ(ReplyCode(got), 400) << got.dump();
        EXPECT_EQ(Msg(got), c.msg);
        EXPECT_EQ(AllRows(), before);
        continue;
      }
      EXPECT_EQ(ReplyCode(got), 0) << got.dump();
      EXPECT_EQ(Stored(k, c.id), "");
    }
  }
}

// Covers failures at different depths: an empty name and unreadable JSON are refused with 400,
// while numbers that the column cannot hold reach the database and give 500.
TEST_F(TaggedRoutesTest, BadBodiesStoreNothing) {
  for (const Kind& k : Kinds()) {
    SCOPED_TRACE(k.name);
    struct Case {
      std::string body;
      int status;
      // Compared as a prefix because the rest varies: the id the route had for the weight, the
      // parser's words for the unreadable bodies.
      std::string msg;  // prefix
    };
    // A weight beyond the 32-bit range fails after the route's insert: the
    // text names the id it had.
    const Case cases[] = {
        {Body(k, "", false, 0, "[]"), 400, "name cannot be empty"},
        {Body(k, "big", false, 0, "[" + k.entry(30, 1, 2147483648) + "]"), 500,
         fmt::format("db error while updating {} big(", k.resource)},
        {Body(k, "secret-name-7", false, 0, R"("secret-list")"), 400, "req not valid, "},
        {R"({"name":"secret-name-7","subdecision":"x"})", 400, "req not valid, "},
    };
    for (const Case& c : cases) {
      const std::string before = AllRows();
      nlohmann::json got = Write(k, "POST", 0, c.body);
      EXPECT_EQ(ReplyCode(got), c.status) << c.body << got.dump();
      EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
      // The malformed bodies contain "secret" in a name or in place of the list, so this shows
      // that the parse error does not echo the request's values.
      EXPECT_EQ(Msg(got).find("secret"), std::string::npos) << Msg(got);
      // For the weight case the route's insert has already run, so equal counts mean that it was
      // rolled back together with its ownership row.
      EXPECT_EQ(AllRows(), before) << c.body;
    }
  }
  // An asn beyond the 32-bit range.
  const Kind& asn = Kinds()[0];
  const std::string before = AllRows();
  nlohmann::json got = Write(asn, "POST", 0, Body(asn, "far", false, 0, R"([{"asn":2147483648,"tagId":30,"weight":1}])"));
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_TRUE(Msg(got).starts_with("db error while updating asnroute far(")) << Msg(got);
  // PostgreSQL's own wording, which shows that the number passed the JSON reading and was refused
  // by the column.
  EXPECT_NE(Msg(got).find("out of range for type integer"), std::string::npos) << Msg(got);
  EXPECT_EQ(AllRows(), before);
}

}  // namespace
}  // namespace tulmar::tulmar::testing
