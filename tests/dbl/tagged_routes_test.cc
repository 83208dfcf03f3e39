// The tagged-route repositories (ASN, CIDR with domain maps, geolocation,
// regular expression) on the real schema: element writes in chunks with the
// route's id, reads with their element lists and tags, tag filters and
// counts, delete batches, organisation scope and the caller's rollback.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/tagged_routes.h"
#include "dbl_test_util.h"
#include "ds/json.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using Sent = testing::SentStatement;

// Tags 1 (eu-edge) and 2 (us-edge) of organisation 2, tag 3 (gone) whose
// row the tests delete. CIDR routes: 5 (organisation 2) with both tags, 6
// (organisation 3) with eu-edge only, 7 (organisation 2) without elements.
// One route of each other kind, 5, of organisation 2.
constexpr char kTaggedRows[] = R"sql(
TRUNCATE asn_routes, asn_tags, cidr_routes, cidr_tags, cidr_domain_maps, geolocation_routes, geolocation_tags,
  regexp_routes, regexp_tags, tags, ownerships RESTART IDENTITY;
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES
  (1, 'eu-edge', false, 2, NOW(), NOW()), (2, 'us-edge', false, 2, NOW(), NOW()), (3, 'gone', false, 2, NOW(), NOW());
INSERT INTO cidr_routes (id, name, reject, subdecision, created_at, updated_at) VALUES
  (5, 'office-blocks', false, 3, NOW(), NOW()), (6, 'partner-blocks', false, 0, NOW(), NOW()),
  (7, 'empty-blocks', true, 1, NOW(), NOW());
INSERT INTO cidr_tags (cidr_route_id, cidr, tag_id, weight) VALUES
  (5, '192.0.2.0/24', 1, 10), (5, '198.51.100.0/24', 2, 20), (5, '203.0.113.0/24', 3, 30), (6, '192.0.2.0/24', 1, 5);
INSERT INTO cidr_domain_maps (cidr_route_id, fqdn, cidr) VALUES (5, 'shop.quellor.example', '192.0.2.0/24');
INSERT INTO asn_routes (id, name, reject, subdecision, created_at, updated_at) VALUES (5, 'peers', false, 3, NOW(), NOW());
INSERT INTO geolocation_routes (id, name, reject, subdecision, created_at, updated_at) VALUES
  (5, 'regions', false, 3, NOW(), NOW());
INSERT INTO regexp_routes (id, name, reject, subdecision, created_at, updated_at) VALUES
  (5, 'agents', false, 3, NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('cidrroute', 5, 1, 2), ('cidrroute', 6, 1, 3), ('cidrroute', 7, 1, 2), ('asnroute', 5, 1, 2),
  ('geolocationroute', 5, 1, 2), ('regexproute', 5, 1, 2);
SELECT setval(pg_get_serial_sequence(t, 'id'), 100) FROM unnest(ARRAY['asn_routes', 'cidr_routes',
  'geolocation_routes', 'regexp_routes']) AS t;
SELECT 'ok'
)sql";

// Keeps the sending order, so the nth match is the nth chunk a repository wrote. rfind with
// position 0 can only match at the start of the text, which makes it a prefix test; a statement
// that merely mentions the table further on is not picked up.
std::vector<Sent> AllStarting(const std::vector<Sent>& sent, std::string_view prefix) {
  std::vector<Sent> out;
  for (const Sent& s : sent)
    if (s.sql.rfind(prefix, 0) == 0) out.push_back(s);
  return out;
}

// Keeps the list's order, so a caller either orders its query or sorts the result before
// comparing. A null list and an empty one both give an empty vector, which means a test that cares
// about the difference has to look at the list itself.
template <class T>
std::vector<int64_t> RouteIDs(const ds::List<T>& list) {
  std::vector<int64_t> out;
  for (const T& r : list.value_or(std::vector<T>{})) out.push_back(r.ID);
  return out;
}

// "cidr:tag:weight" of each element, sorted: no order is promised.
std::vector<std::string> CIDRElementTexts(const ds::CIDRRoute& r) {
  std::vector<std::string> out;
  // value_or turns a null list into an empty one, so a route read without its elements shows up as
  // a failed comparison and not as a dereference of nothing.
  for (const ds::CIDRTag& t : r.CIDRToTags.value_or(std::vector<ds::CIDRTag>{}))
    out.push_back(t.CIDR + ":" + std::to_string(t.TagID) + ":" + std::to_string(t.Weight));
  std::sort(out.begin(), out.end());
  return out;
}

// Reloads the rows before each test, because the tests delete and rewrite the same routes, route 5
// above all. No test may rely on what another left behind.
class TaggedRoutesTest : public testing::LoggedReposTest {
 protected:
  static void SetUpTestSuite() { SetUpLogged("SELECT 1", 2); }
  void SetUp() override {
    LoggedReposTest::SetUp();
    // The script ends in SELECT 'ok', so getting that text back shows it ran to its last
    // statement. The rows are inserted with explicit ids, which does not advance the id sequences;
    // the setval to 100 does, so the first route a test creates gets id 101 and cannot collide
    // with a seeded one.
    ASSERT_EQ(SQL(kTaggedRows), "ok");
  }
};

// Creates a route with more elements than one statement carries, then checks the statements sent,
// the rows stored and the route returned. The elements come in with route id 99, a value that must
// appear nowhere afterwards.
TEST_F(TaggedRoutesTest, ElementsAreWrittenInChunksUnderTheRoutesID) {
  ds::CIDRRoute route{.Name = "big-blocks", .Subdecision = ds::Subdecision::Weight};
  std::vector<ds::CIDRTag> tags;
  for (int i = 0; i < 2500; ++i)
    tags.push_back({.CIDRRouteID = 99, .CIDR = fmt::format("10.{}.{}.0/24", i / 256, i % 256), .TagID = 1 + i % 2,
                    .Weight = i});
  route.CIDRToTags = tags;
  std::vector<ds::DomainMap> maps;
  for (int i = 0; i < 1200; ++i)
    maps.push_back({.CIDRRouteID = 99, .FQDN = fmt::format("h{}.quellor.example", i), .CIDR = "10.0.0.0/24"});
  route.DomainMaps = maps;

  // Only a placeholder: the lambda assigns the real result while During collects the statements
  // sent in the meantime.
  helpers::Res<ds::CIDRRoute> up = Error();
  const std::vector<Sent> sent = During([&] { up = logged().CIDRRoutes.Upsert(1, 2, route); });
  ASSERT_TRUE(up.ok()) << up.err().text();
  // The seeding left the sequence at 100, so the new route takes 101, the id that all the element
  // statements below must carry.
  EXPECT_EQ(up->ID, 101);

  // What is expected for one element table. argCounts has one entry a chunk, and each entry is
  // rows times width: 2500 tags go as 1000, 1000 and 500 rows of 4 values, hence 4000, 4000 and
  // 2000, and 1200 domain maps go as 500, 500 and 200 rows of 3 values, hence 1500, 1500 and 600.
  struct Want {
    const char* table;
    std::string deleteSQL, insertStart, insertEnd;
    std::vector<size_t> argCounts;
    size_t width;  // values a row
  } wants[] = {
      {"cidr_tags", "DELETE FROM cidr_tags WHERE cidr_route_id = $1",
       "INSERT INTO cidr_tags (cidr_route_id, tag_id, cidr, weight) VALUES ($1, $2, $3, $4), ($5, $6, $7, $8), ",
       ", ($3997, $3998, $3999, $4000) ON CONFLICT (cidr_route_id, tag_id, cidr) DO NOTHING", {4000, 4000, 2000}, 4},
      {"cidr_domain_maps", "DELETE FROM cidr_domain_maps WHERE cidr_route_id = $1",
       "INSERT INTO cidr_domain_maps (cidr_route_id, fqdn, cidr) VALUES ($1, $2, $3), ($4, $5, $6), ",
       ", ($1498, $1499, $1500) ON CONFLICT (cidr_route_id, fqdn, cidr) DO NOTHING", {1500, 1500, 600}, 3},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.table);
    const std::vector<Sent> deletes = AllStarting(sent, "DELETE FROM " + std::string(w.table));
    // One delete for all chunks. A delete repeated before each chunk would remove the rows that
    // the chunk before it had just written.
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].sql, w.deleteSQL);
    EXPECT_EQ(deletes[0].args, std::vector<std::string>{"101"});
    const std::vector<Sent> inserts = AllStarting(sent, "INSERT INTO " + std::string(w.table));
    // Must stop the test on a mismatch, since the loop below indexes argCounts by chunk and the
    // check after it reads inserts[0].
    ASSERT_EQ(inserts.size(), w.argCounts.size());
    // Placeholders start again at $1 in each chunk, so every chunk has the same beginning. The
    // route id is the first value of a row, which is why stepping through the arguments by width
    // lands on it each time.
    for (size_t i = 0; i < inserts.size(); ++i) {
      EXPECT_EQ(inserts[i].args.size(), w.argCounts[i]);
      EXPECT_EQ(inserts[i].sql.rfind(w.insertStart, 0), 0u) << inserts[i].sql.substr(0, 120);
      // Every row names the route, never the element's own field (99).
      for (size_t a = 0; a < inserts[i].args.size(); a += w.width)
        ASSERT_EQ(inserts[i].args[a], "101");
    }
    // Only a full chunk ends in these placeholders, so the first one is checked: row 1000 of the
    // tags starts at $3997 and row 500 of the domain maps at $1498. The shorter last chunks end at
    // $2000 and $600.
    EXPECT_TRUE(inserts[0].sql.ends_with(w.insertEnd)) << inserts[0].sql.substr(inserts[0].sql.size() - 120);
  }
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM cidr_tags WHERE cidr_route_id = 101"), "2500");
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM cidr_domain_maps WHERE cidr_route_id = 101"), "1200");
  // The stored rows confirm what the arguments showed: nothing was filed under the id the elements
  // themselves named.
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM cidr_tags WHERE cidr_route_id = 99"), "0");
  EXPECT_EQ(up->CIDRToTags->size(), 2500u);
  EXPECT_EQ(up->DomainMaps->size(), 1200u);
  // The input said 99 here, so the returned list is not simply the caller's own handed back.
  EXPECT_EQ(up->CIDRToTags->front().CIDRRouteID, 101);
}

// One element of each kind written twice with another weight, the
// route-id field saying 99: one row under the route's id with the first
// weight; then [] leaves only the delete.
TEST_F(TaggedRoutesTest, EachKindWritesItsElementsAndKeepsTheFirstOfAKey) {
  // One kind of route with its element table. columns serves two purposes: it lists what is read
  // back for comparison with stored, and its first name, up to the comma, is the route id column
  // used in the WHERE clause.
  struct Case {
    std::string table;
    std::string insert;  // the statement for two elements
    std::vector<std::string> args;
    std::function<helpers::Res<int64_t>(DBL&, bool)> upsert;  // with the two elements, or []
    std::string columns;
    std::string stored;  // the rows, as text
  };
  const std::vector<Case> cases = {
      {"asn_tags",
       "INSERT INTO asn_tags (asn_route_id, tag_id, asn, weight) VALUES ($1, $2, $3, $4), ($5, $6, $7, $8) "
       "ON CONFLICT (asn_route_id, tag_id, asn) DO NOTHING",
       {"5", "1", "64500", "10", "5", "1", "64500", "20"},
       [](DBL& d, bool full) -> helpers::Res<int64_t> {
         // The list must exist before assign is called through it. When full is false this empty
         // list is what gets sent, which asks for the route's elements to be removed.
         ds::ASNRoute r{.ID = 5, .Name = "peers"};
         r.ASNToTags = std::vector<ds::ASNTag>{};
         if (full) r.ASNToTags->assign({{.ASNRouteID = 99, .ASN = 64500, .TagID = 1, .Weight = 10},
                                        {.ASNRouteID = 99, .ASN = 64500, .TagID = 1, .Weight = 20}});
         auto up = d.ASNRoutes.Upsert(1, 2, r);
         if (!up.ok()) return up.err();
         // The count comes from the returned route: two elements go in, and 1 comes back because
         // the duplicate was not stored.
         return static_cast<int64_t>(up->ASNToTags->size());
       },
       "asn_route_id, asn, tag_id, weight",
       "5,64500,1,10"},
      {"cidr_tags",
       "INSERT INTO cidr_tags (cidr_route_id, tag_id, cidr, weight) VALUES ($1, $2, $3, $4), ($5, $6, $7, $8) "
       "ON CONFLICT (cidr_route_id, tag_id, cidr) DO NOTHING",
       {"5", "2", "192.0.2.0/24", "10", "5", "2", "192.0.2.0/24", "20"},
       [](DBL& d, bool full) -> helpers::Res<int64_t> {
         ds::CIDRRoute r{.ID = 5, .Name = "office-blocks"};
         r.CIDRToTags = std::vector<ds::CIDRTag>{};
         r.DomainMaps = std::vector<ds::DomainMap>{};
         if (full) r.CIDRToTags->assign({{.CIDRRouteID = 99, .CIDR = "192.0.2.0/24", .TagID = 2, .Weight = 10},
                                         {.CIDRRouteID = 99, .CIDR = "192.0.2.0/24", .TagID = 2, .Weight = 20}});
         auto up = d.CIDRRoutes.Upsert(1, 2, r);
         if (!up.ok()) return up.err();
         return static_cast<int64_t>(up->CIDRToTags->size());
       },
       "cidr_route_id, cidr, tag_id, weight",
       "5,192.0.2.0/24,2,10"},
      {"geolocation_tags",
       "INSERT INTO geolocation_tags (geolocation_route_id, location_name, location_type, geoname_id, tag_id, weight) "
       "VALUES ($1, $2, $3, $4, $5, $6), ($7, $8, $9, $10, $11, $12) "
       "ON CONFLICT (geolocation_route_id, tag_id, location_name, location_type, geoname_id) DO NOTHING",
       {"5", "Europe", "4", "6255148", "1", "10", "5", "Europe", "4", "6255148", "1", "20"},
       [](DBL& d, bool full) -> helpers::Res<int64_t> {
         ds::GeolocationRoute r{.ID = 5, .Name = "regions"};
         r.GeolocationToTags = std::vector<ds::GeolocationTag>{};
         const ds::GeolocationTag europe{.GeolocationRouteID = 99, .LocationName = "Europe",
                                         .LocationType = ds::GeolocationType::Continent, .GeonameID = 6255148,
                                         .TagID = 1, .Weight = 10};
         // Differs from the first in weight alone. Weight is not among the conflict columns, so
         // the two collide and the row written first, with weight 10, stays.
         ds::GeolocationTag again = europe;
         again.Weight = 20;
         if (full) r.GeolocationToTags->assign({europe, again});
         auto up = d.GeoLocationRoutes.Upsert(1, 2, r);
         if (!up.ok()) return up.err();
         return static_cast<int64_t>(up->GeolocationToTags->size());
       },
       "geolocation_route_id, location_name, location_type, geoname_id, tag_id, weight",
       "5,Europe,4,6255148,1,10"},
      {"regexp_tags",
       "INSERT INTO regexp_tags (regexp_route_id, tag_id, regexp, header, weight) VALUES ($1, $2, $3, $4, $5), "
       "($6, $7, $8, $9, $10) ON CONFLICT (regexp_route_id, tag_id, regexp, header) DO NOTHING",
       {"5", "1", "^quellor/", "User-Agent", "10", "5", "1", "^quellor/", "User-Agent", "20"},
       [](DBL& d, bool full) -> helpers::Res<int64_t> {
         ds::RegExpRoute r{.ID = 5, .Name = "agents"};
         r.RegExpToTags = std::vector<ds::RegExpTag>{};
         if (full)
           r.RegExpToTags->assign(
               {{.RegExpRouteID = 99, .RegExp = "^quellor/", .Header = "User-Agent", .TagID = 1, .Weight = 10},
                {.RegExpRouteID = 99, .RegExp = "^quellor/", .Header = "User-Agent", .TagID = 1, .Weight = 20}});
         auto up = d.RegExpRoutes.Upsert(1, 2, r);
         if (!up.ok()) return up.err();
         return static_cast<int64_t>(up->RegExpToTags->size());
       },
       "regexp_route_id, regexp, header, tag_id, weight",
       "5,^quellor/,User-Agent,1,10"},
  };
  // Each case works on route 5 of its own kind and on its own table, so the cases do not disturb
  // one another. Within a case the order matters: the second write, with [], has to find the row
  // that the first one left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    helpers::Res<int64_t> n = Error();
    std::vector<Sent> sent = During([&] { n = c.upsert(logged(), true); });
    ASSERT_TRUE(n.ok()) << n.err().text();
    EXPECT_EQ(*n, 1);
    const std::vector<Sent> inserts = AllStarting(sent, "INSERT INTO " + c.table);
    // Both elements travel in one statement, so the duplicate is settled inside a single INSERT by
    // ON CONFLICT DO NOTHING and does not fail on the unique key.
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(inserts[0].sql, c.insert);
    EXPECT_EQ(inserts[0].args, c.args);
    // For asn_tags this gives " FROM asn_tags WHERE asn_route_id = 5", ready to follow any select
    // list.
    const std::string ofRoute5 = " FROM " + c.table + " WHERE " + c.columns.substr(0, c.columns.find(',')) + " = 5";
    // Any further row would be appended after a ';', so equality proves that there is exactly one
    // row as well as what it holds. With one row no ordering is needed.
    EXPECT_EQ(SQL("SELECT string_agg(concat_ws(',', " + c.columns + "), ';')" + ofRoute5), c.stored);

    sent = During([&] { n = c.upsert(logged(), false); });
    ASSERT_TRUE(n.ok()) << n.err().text();
    EXPECT_EQ(*n, 0);
    // An empty list still sends the delete, but no INSERT, which would have no VALUES to carry.
    EXPECT_EQ(AllStarting(sent, "DELETE FROM " + c.table).size(), 1u);
    EXPECT_TRUE(AllStarting(sent, "INSERT INTO " + c.table).empty());
    // Counts here, because string_agg over no rows yields NULL and not an empty text.
    EXPECT_EQ(SQL("SELECT COUNT(*)::text" + ofRoute5), "0");
  }
}

TEST_F(TaggedRoutesTest, ReadsCarryTheirElementsAndTags) {
  // Removes only the tag row. The element of route 5 that points to tag 3 stays, and the reads
  // below must cope with the dangling id.
  ASSERT_EQ(SQL("DELETE FROM tags WHERE id = 3; SELECT 'ok'"), "ok");
  auto five = db().CIDRRoutes.GetByID(0, 5);
  ASSERT_TRUE(five.ok()) << five.err().text();
  // All three elements are expected, including the one with tag 3: a missing tag must not take its
  // element out of the list, as an inner join on tags would.
  EXPECT_EQ(CIDRElementTexts(*five),
            (std::vector<std::string>{"192.0.2.0/24:1:10", "198.51.100.0/24:2:20", "203.0.113.0/24:3:30"}));
  for (const ds::CIDRTag& t : *five->CIDRToTags) {
    SCOPED_TRACE(t.CIDR);
    EXPECT_EQ(t.CIDRRouteID, 5);
    // The elements arrive in no fixed order, so the tag id and not the position decides what is
    // expected.
    if (t.TagID == 3) {
      // The tag row is gone: an empty tag, the element's tag id kept.
      EXPECT_EQ(t.Tag.ID, 0);
      EXPECT_EQ(t.Tag.Name, "");
    } else {
      EXPECT_EQ(t.Tag.ID, t.TagID);
      EXPECT_EQ(t.Tag.Name, t.TagID == 1 ? "eu-edge" : "us-edge");
      EXPECT_EQ(t.Tag.OrgID, 2);
    }
  }
  ASSERT_EQ(five->DomainMaps->size(), 1u);
  EXPECT_EQ(five->DomainMaps->front(),
            (ds::DomainMap{.CIDRRouteID = 5, .FQDN = "shop.quellor.example", .CIDR = "192.0.2.0/24"}));

  // Without elements: empty lists, never null.
  auto seven = db().CIDRRoutes.GetByID(0, 7);
  ASSERT_TRUE(seven.ok()) << seven.err().text();
  // Checked on the JSON because that is where a null list would differ visibly from an empty one.
  // The searched text has both keys side by side, so it also fixes their order.
  auto json = ds::Marshal(*seven);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("cidrTags":[],"domainMaps":[])"), std::string::npos) << *json;
  auto asn = db().ASNRoutes.GetByID(0, 5);
  ASSERT_TRUE(asn.ok()) << asn.err().text();
  // Stops the test on a null list, since the next line reads through it.
  ASSERT_TRUE(asn->ASNToTags.has_value());
  EXPECT_TRUE(asn->ASNToTags->empty());
  EXPECT_TRUE(db().GeoLocationRoutes.GetByID(0, 5)->GeolocationToTags->empty());
  EXPECT_TRUE(db().RegExpRoutes.GetByID(0, 5)->RegExpToTags->empty());
}

// Filters on tags while listing routes. A route with several matching elements must appear once
// and count once, and its element list must not shrink to those that matched.
TEST_F(TaggedRoutesTest, TagFiltersSelectWholeRoutesAndTheTotalCountsRoutes) {
  // Organisation 0 sets no scope. Names parted by commas match a route having any of them, so
  // "eu-edge,us-edge" gives 5 and 6, while the [all] form wants every one and leaves only 5. With
  // organisation 3 the eu-edge filter still finds route 6, although the tag itself belongs to
  // organisation 2: the scope is applied to the route's owner.
  struct Case {
    QueryParams params;
    int64_t org;
    std::vector<int64_t> want;
  } cases[] = {
      {{{"tags.name", "eu-edge"}}, 0, {5, 6}},
      {{{"tags.name", "us-edge"}}, 0, {5}},
      {{{"tags.name", "eu-edge,us-edge"}}, 0, {5, 6}},
      {{{"tags.name[all]", "eu-edge,us-edge"}}, 0, {5}},
      {{{"tags.name", "eu-edge"}}, 3, {6}},
      {{{"tags.name", "none-such"}}, 0, {}},
      {{}, 2, {5, 7}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.params.empty() ? "no filter" : c.params.begin()->first + "=" + c.params.begin()->second);
    Query q = NewQuery();
    ASSERT_FALSE(q.PopulateFromRequest(c.params, "cidr_routes"));
    // RouteIDs keeps the order it is given, so the query has to fix it for the comparison with
    // want.
    q.OrderBy("cidr_routes.id");
    auto page = db().CIDRRoutes.GetByQuery(c.org, q);
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(RouteIDs(page->Items), c.want);
    // With "eu-edge,us-edge" route 5 matches through two elements and route 6 through one; the
    // total is 2 and not 3.
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size()));
    // A selected route carries all of its elements, not only the matching ones.
    for (const ds::CIDRRoute& r : page->Items.value_or(std::vector<ds::CIDRRoute>{}))
      if (r.ID == 5) EXPECT_EQ(r.CIDRToTags->size(), 3u);
  }
  // Paged: the total is the routes', not the element rows'.
  Query q = NewQuery();
  // take limits the page to one route, so the page holds 5 alone while the total still counts 6 as
  // well.
  QueryParams params = {{"tags.name", "eu-edge,us-edge"}, {"take", "1"}};
  ASSERT_FALSE(q.PopulateFromRequest(params, "cidr_routes"));
  q.OrderBy("cidr_routes.id");
  auto page = db().CIDRRoutes.GetByQuery(0, q);
  ASSERT_TRUE(page.ok()) << page.err().text();
  EXPECT_EQ(RouteIDs(page->Items), std::vector<int64_t>{5});
  EXPECT_EQ(page->Total, 2);
  // Only three routes exist, so offset 10 lies past the end. Such a page has an empty list, not a
  // null one, and a total of 0: the total cannot be learnt from a page without rows.
  Query past = NewQuery();
  past.Offset(10);
  auto none = db().CIDRRoutes.GetByQuery(0, past);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Items->empty());
  EXPECT_EQ(none->Total, 0);
}

// Deletes route 5 of each kind and then uses what is left, CIDR routes 6 and 7, for the scope
// checks. The later half therefore depends on the deletes having run.
TEST_F(TaggedRoutesTest, DeletesAndScope) {
  struct Case {
    std::string kind;
    std::function<Error(DBL&, int64_t)> remove;
    // The statements in the order they must be sent: the route, its element tables, then the
    // ownership row.
    std::vector<std::string> batch;
  };
  // Shared by all kinds, as ownerships has one table for every resource type. It is the one
  // statement with two arguments, so the argument check below recognises it by its text.
  const std::string owner = "DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;";
  const std::vector<Case> cases = {
      {"cidrroute", [](DBL& d, int64_t id) { return d.CIDRRoutes.Delete({.ID = id}); },
       {"DELETE FROM cidr_routes WHERE id = $1;", "DELETE FROM cidr_tags WHERE cidr_route_id = $1;",
        "DELETE FROM cidr_domain_maps WHERE cidr_route_id = $1;", owner}},
      {"asnroute", [](DBL& d, int64_t id) { return d.ASNRoutes.Delete({.ID = id}); },
       {"DELETE FROM asn_routes WHERE id = $1;", "DELETE FROM asn_tags WHERE asn_route_id = $1;", owner}},
      {"geolocationroute", [](DBL& d, int64_t id) { return d.GeoLocationRoutes.Delete({.ID = id}); },
       {"DELETE FROM geolocation_routes WHERE id = $1;",
        "DELETE FROM geolocation_tags WHERE geolocation_route_id = $1;", owner}},
      {"regexproute", [](DBL& d, int64_t id) { return d.RegExpRoutes.Delete({.ID = id}); },
       {"DELETE FROM regexp_routes WHERE id = $1;", "DELETE FROM regexp_tags WHERE regexp_route_id = $1;", owner}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // An Error converts to false when there is none, so EXPECT_FALSE means the delete succeeded.
    const std::vector<Sent> sent = During([&] { EXPECT_FALSE(c.remove(logged(), 5)); });
    std::vector<std::string> sql;
    for (const Sent& s : sent) {
      EXPECT_EQ(s.msg, "BatchQuery");
      EXPECT_EQ(s.args, s.sql == owner ? (std::vector<std::string>{c.kind, "5"}) : std::vector<std::string>{"5"});
      sql.push_back(s.sql);
    }
    EXPECT_EQ(sql, c.batch);
    Error zero;
    // Id 0 is refused before anything is sent, which the empty statement list shows; the error
    // alone would not tell whether the database had been asked.
    EXPECT_TRUE(During([&] { zero = c.remove(logged(), 0); }).empty());
    EXPECT_EQ(zero.text(), "missing primary key");
    EXPECT_FALSE(c.remove(db(), 404));  // no row: no error
  }
  // The sum is 0 only if every part is. The ownership count goes by resource id alone, so it
  // covers route 5 of all four kinds at once.
  EXPECT_EQ(SQL("SELECT (SELECT COUNT(*) FROM cidr_tags WHERE cidr_route_id = 5) + (SELECT COUNT(*) FROM "
                "cidr_domain_maps WHERE cidr_route_id = 5) + (SELECT COUNT(*) FROM ownerships WHERE resource_id = 5)"),
            "0");
  // Route 6 has an element with the same block and tag as one of route 5, and it must survive the
  // deletes.
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM cidr_tags WHERE cidr_route_id = 6"), "1");

  // Route 6 belongs to organisation 3.
  struct Scope {
    // Organisations 0 and -1 both read without a scope and 3 is the owner. For 2 the route is
    // reported as ErrNoRows, just as if the row did not exist.
    int64_t org;
    bool found;
  } scopes[] = {{0, true}, {-1, true}, {3, true}, {2, false}};
  for (const Scope& s : scopes) {
    auto got = db().CIDRRoutes.GetByID(s.org, 6);
    EXPECT_EQ(got.ok(), s.found) << s.org;
    if (!s.found) EXPECT_TRUE(got.err().Is(ErrNoRows)) << got.err().text();
  }
  auto all = db().CIDRRoutes.GetAll();
  ASSERT_TRUE(all.ok());
  // GetAll takes no organisation, so routes of both 2 and 3 are expected. The query has no stated
  // order, hence the sort.
  std::vector<int64_t> ids = RouteIDs(*all);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{6, 7}));
}

// Updates route 7 on behalf of organisation 3 although organisation 2 owns it. The write goes
// through, but neither the owner nor the creation time may change.
TEST_F(TaggedRoutesTest, UpsertKeepsCreatedAtAndOwnership) {
  const std::string before = SQL("SELECT created_at::text FROM cidr_routes WHERE id = 7");
  ds::CIDRRoute r{.ID = 7, .Name = "renamed", .Reject = false, .Subdecision = ds::Subdecision::Random};
  // An ASSERT inside the lambda leaves only the lambda, so the checks after it run even when the
  // upsert fails.
  const std::vector<Sent> sent = During([&] { ASSERT_TRUE(logged().CIDRRoutes.Upsert(1, 3, r).ok()); });
  const std::vector<Sent> updates = AllStarting(sent, "UPDATE cidr_routes");
  ASSERT_EQ(updates.size(), 1u);
  // created_at is absent from the SET list, which is what keeps it; r leaves the field unset, so
  // writing it would lose the stored time.
  EXPECT_EQ(updates[0].sql, "UPDATE cidr_routes SET name = $1, reject = $2, subdecision = $3, updated_at = NOW() "
                            "WHERE id = $4");
  EXPECT_EQ(SQL("SELECT created_at::text FROM cidr_routes WHERE id = 7"), before);
  EXPECT_EQ(SQL("SELECT org_id::text FROM ownerships WHERE resource_type = 'cidrroute' AND resource_id = 7"), "2");
}

TEST_F(TaggedRoutesTest, ErrorsComeBackUnchangedAndTheCallerRollsBack) {
  // An id without a row: the elements are written under it, the read-back
  // finds nothing, and the caller's rollback leaves no element rows.
  ds::CIDRRoute ghost{.ID = 77, .Name = "ghost"};
  ghost.CIDRToTags = std::vector<ds::CIDRTag>{{.CIDR = "192.0.2.0/24", .TagID = 1, .Weight = 1}};
  ghost.DomainMaps = std::vector<ds::DomainMap>{{.FQDN = "shop.quellor.example", .CIDR = "192.0.2.0/24"}};
  testing::RunRolledBack(db(), [&](DBL& tx) {
    auto up = tx.CIDRRoutes.Upsert(1, 2, ghost);
    EXPECT_TRUE(up.err().Is(ErrNoRows)) << up.err().text();
    // One tag row and one domain map make 2. The count has to run through tx, because rows not yet
    // committed are invisible to other connections.
    EXPECT_EQ(TxSQL(tx, "SELECT (SELECT COUNT(*) FROM cidr_tags WHERE cidr_route_id = 77) + "
                        "(SELECT COUNT(*) FROM cidr_domain_maps WHERE cidr_route_id = 77)"),
              "2");
  });
  // Asked outside the transaction after it ended: the repository did not clean up after its error,
  // so it is the rollback that removed the two rows.
  EXPECT_EQ(SQL("SELECT (SELECT COUNT(*) FROM cidr_tags WHERE cidr_route_id = 77) + "
                "(SELECT COUNT(*) FROM cidr_domain_maps WHERE cidr_route_id = 77)"),
            "0");

  // The second chunk fails: its error, unchanged; the third is not sent.
  const Error refused = Error::New("refused by the test");
  int chunks = 0;
  // The && stops at the prefix test, so only inserts into asn_tags advance the counter and the
  // route's own statements pass. The first such insert gets an empty Error, meaning no failure,
  // and the second gets refused.
  pool().hook.fail = [&](std::string_view sql) {
    return sql.rfind("INSERT INTO asn_tags", 0) == 0 && ++chunks == 2 ? refused : Error();
  };
  ds::ASNRoute big{.ID = 5, .Name = "peers"};
  big.ASNToTags = std::vector<ds::ASNTag>{};
  for (int i = 0; i < 2500; ++i) big.ASNToTags->push_back({.ASN = 64500 + i, .TagID = 1, .Weight = 1});
  auto up = db().ASNRoutes.Upsert(1, 2, big);
  EXPECT_TRUE(up.err() == refused) << up.err().text();
  // The counter would have reached 3 had another chunk been tried after the failure.
  EXPECT_EQ(chunks, 2);
  // A failed result still carries the route as far as it was filled in, here with its id.
  EXPECT_EQ(up.partial().ID, 5);
  // The hook refers to chunks and refused, which are locals of this test, so it has to be cleared
  // before they go out of scope.
  pool().hook = {};
}

}  // namespace
}  // namespace tulmar::dbl
