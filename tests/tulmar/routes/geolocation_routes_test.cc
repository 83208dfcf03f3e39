// Geolocation routes, suggestions and lookups through the server's own
// dispatch rows on the real bus and PostgreSQL, played as the gateway,
// over a small location reference loaded from a file of the test's own:
// the places' resolution, the kind's texts, the ranking of suggestions,
// lookups by geoname id, calls without a reference and reloads beside
// readers.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helpers/text.h"
#include "mmdb/geolocations.h"
#include "mmdb/source.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "mmdb/suggest.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

// erin (11) of globex with rights on geolocation routes; in globex route
// 5 "open" (named by rule 2 "r") and in acme route 13.
constexpr std::string_view kGeoSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO geolocation_routes (id, name, reject, subdecision, created_at, updated_at) VALUES
  (5, 'open', false, 0, NOW(), NOW()), (13, 'acme-open', false, 0, NOW(), NOW());
INSERT INTO routing_rules (id, name, lookup_order, created_at, updated_at) VALUES
  (2, 'r', '{geolocation:5}', NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('geolocationroute', 5, 11, 5), ('geolocationroute', 13, 7, 3), ('routingrules', 2, 11, 5);
SELECT setval(pg_get_serial_sequence('geolocation_routes', 'id'), 1000);
)sql";

// Nine columns, so each row below needs eight commas even where its fields are empty. The name
// column that is filled decides the type the tests expect back: 1 for a city, 2 for a subdivision,
// 4 for a continent standing alone.
constexpr std::string_view kHeader =
    "locale_code,continent_name,country_name,city_name,geoname_id,subdivision_1_name,"
    "subdivision_1_iso_code,subdivision_2_name,subdivision_2_iso_code\n";

// The seven continents (ids 101-107), two places named Paris (a city
// 2001 and a subdivision 2002), Lyon (2101), McAllen (2201, an inner
// capital), Vel (3000) with ten names it begins within distance 5 and one
// beyond, and the names around Orvo.
std::string ReferenceCSV(bool withVela = true) {
  std::string out(kHeader);
  const char* continents[] = {"Africa", "Asia", "Europe", "North America", "South America", "Oceania", "Antarctica"};
  int id = 101;
  // Ids follow the array's order, Africa 101 to Antarctica 107, and the tests name them by number,
  // so reordering the array breaks them.
  for (const char* c : continents) out += fmt::format("en,{},,,{},,,,\n", c, id++);
  out += "en,Europe,Zaruzivara,Paris,2001,Kelmor,ZV-KE,,\n";
  out += "en,Europe,Quellmark,,2002,Paris,QM-PA,,\n";
  out += "en,Europe,Zaruzivara,Lyon,2101,Kelmor,ZV-KE,,\n";
  out += "en,North America,Tarnland,McAllen,2201,,,,\n";
  out += "en,Europe,Zaruzivara,Vel,3000,,,,\n";
  // Two names for each distance from Vel: Vela and Velb add one letter, Velcc and Veldd two, up to
  // five. Their ids run from 3001 to 3010 in this order, which the Suggestions test relies on when
  // it sorts pairs.
  const char* vel[] = {"Vela",     "Velb",     "Velcc",    "Veldd",     "Veleee",
                       "Velfff",   "Velgggg",  "Velhhhh",  "Veliiiii",  "Veljjjjj"};
  id = 3001;
  for (const char* v : vel) {
    // The skipped name still uses up its id, so Velb stays 3002 and the rest keep theirs. A reload
    // without Vela therefore differs from the full file by record 3001 alone.
    if (!withVela && std::string_view(v) == "Vela") {
      ++id;
      continue;
    }
    out += fmt::format("en,Europe,Zaruzivara,{},{},,,,\n", v, id++);
  }
  out += "en,Europe,Zaruzivara,Velkkkkkk,3011,,,,\n";  // distance 6
  // Measured from Orvo: Orvox begins with it, Arvo changes one letter, Orv drops one, and Arva
  // changes two.
  out += "en,Europe,Zaruzivara,Orvox,4001,,,,\nen,Europe,Zaruzivara,Arvo,4002,,,,\n";
  out += "en,Europe,Zaruzivara,Orv,4003,,,,\nen,Europe,Zaruzivara,Arva,4004,,,,\n";
  // The full file holds 27 records under 26 names: 7 continents, 2 for Paris, Lyon, McAllen, Vel,
  // its 10 followers, Velkkkkkk and the 4 around Orvo. The unbounded suggestion expects exactly
  // 27, so a row added here changes that number.
  return out;
}

// Server, reference and temporary directory are built once for the suite and shared through static
// members. Setup that fails leaves its text in error_ and stops early, and SetUp() then fails each
// test with that text before it touches the server.
class GeolocationRoutesTest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // The script ends in a SELECT, which gives QueryValue a value to return. Its setval makes the
    // next generated route id 1001, clear of the fixed ids 5, 13 and 40 that the tests insert
    // themselves.
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kGeoSQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    // Role 21 is the one erin holds in globex, as inserted by kGeoSQL.
    if (auto err = GrantRights({21}, {TypesIn<ds::GeolocationRoute>()})) {
      error_ = err.text();
      return;
    }
    // mkdtemp replaces the six X characters in place, so it needs a writable string that ends in
    // them.
    std::string dir = (std::filesystem::temp_directory_path() / "tulmar-geo-XXXXXX").string();
    dir_ = ::mkdtemp(dir.data());
    // Load() writes its file under dir_, so the directory has to exist by now.
    reference_ = Load(ReferenceCSV());
    if (!reference_) {
      error_ = "the reference did not load";
      return;
    }
    server_ = SuiteServer();
    UseServer(server_.get());
    // These are the six handlers that the tests call by name.
    for (const char* name : {"AllGeolocationRoutes", "ReadGeolocationRoute", "CreateUpdateGeolocationRoute",
                             "DeleteGeolocationRoute", "GeolocationSuggestions", "GeolocationLookup"})
      ServeRow(std::string("apiHandler.") + name);
  }
  static void TearDownTestSuite() {
    // The server is closed before the suite lets go of the reference and deletes its files; the
    // base's teardown comes last.
    CloseServer(server_);
    reference_.reset();
    std::error_code ec;
    // dir_ is still empty when setup stopped before making the directory. The error_code form
    // keeps a failed removal from throwing out of the teardown.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    // This must stay ahead of the lines below: server_ is null when setup stopped early, and the
    // assertion returns before it is dereferenced.
    ASSERT_TRUE(error_.empty()) << error_;
    // Puts the reference back for every test, since one of them replaces it with null on the
    // shared server.
    server_->geoReference.store(reference_);
    // Starts each test from zero, so that no value carries over from an earlier one.
    server_->rh->routingDirty.store(0);
  }

  // A reference read from `csv` in a file of its own; null when it failed.
  static std::shared_ptr<mmdb::GeolocationReference> Load(const std::string& csv) {
    // The counter gives each call a new path, so a test that rewrites its own file leaves the
    // suite's reference file alone.
    const std::string path = fmt::format("{}/ref-{}.csv", dir_, files_++);
    if (!WriteFile(path, csv)) return nullptr;
    auto ref = std::make_shared<mmdb::GeolocationReference>(path, mmdb::kSourceFile, helpers::Duration{});
    // readGeolocations() gives a true value on failure, so a reference leaves here only after a
    // successful read.
    if (ref->readGeolocations()) return nullptr;
    return ref;
  }
  static bool WriteFile(const std::string& path, const std::string& text) {
    // Truncation lets a second write to the same path replace the old text whole, as the reload
    // test needs.
    std::ofstream f(path, std::ios::trunc);
    f << text;
    // Flushing first puts the text in the file before the caller reads it and brings a late write
    // error into the result. A file that could not be opened also gives false.
    return static_cast<bool>(f.flush());
  }

  // Sends a create or an update as erin: POST with id 0 creates, PUT with a route's id updates.
  // The trace is the key by which AuditTexts() later finds what the call logged, so a test that
  // reads audit texts passes its own.
  static nlohmann::json Write(std::string_view method, int64_t id, const std::string& body,
                              std::string_view trace = "trace-1") {
    return Call("apiHandler.CreateUpdateGeolocationRoute", Envelope("s-erin", method, id, body, {}, trace));
  }
  // The entries are spliced in as raw JSON, so the caller supplies the brackets, or null for no
  // list. Doubled braces are fmt's escape for single ones. The subdecision sent is always 0.
  static std::string Body(std::string_view name, bool reject, std::string_view entries) {
    return fmt::format(R"({{"name":"{}","reject":{},"subdecision":0,"geolocationTags":{}}})", name, reject, entries);
  }
  // A geoname id of 0 counts as none given: paris with 0 is told that it needs an id, while PaRiS
  // with 5 is told that nothing matches. Tag 77 is the one the successful writes use.
  static std::string Entry(std::string_view place, int64_t geonameID = 0, int64_t tag = 77, int type = 1) {
    return fmt::format(R"({{"locationName":"{}","locationType":{},"geonameId":{},"tagId":{},"weight":5}})", place, type,
                       geonameID, tag);
  }
  // The stored entries of a route, "name/type/geoname id/tag" in key order.
  static std::string Entries(int64_t id) {
    // Sorting by name and then id makes the text independent of the order sent, and coalesce turns
    // a route without entries into an empty string instead of NULL.
    return Value(fmt::format(
        "SELECT coalesce(string_agg(location_name || '/' || location_type || '/' || geoname_id || '/' || tag_id, ',' "
        "ORDER BY location_name, geoname_id), '') FROM geolocation_tags WHERE geolocation_route_id = {}",
        id));
  }
  // Row counts of routes, entries and ownerships joined by slashes. Equal texts before and after a
  // refused call show that it left no extra row in any of the three.
  static std::string AllRows() {
    return Value(
        "SELECT (SELECT count(*) FROM geolocation_routes) || '/' || (SELECT count(*) FROM geolocation_tags) || '/' || "
        "(SELECT count(*) FROM ownerships)");
  }
  static nlohmann::json Suggest(std::map<std::string, std::string> query) {
    return Call("apiHandler.GeolocationSuggestions", Envelope("s-erin", "GET", 0, std::nullopt, std::move(query)));
  }
  static nlohmann::json Lookup(std::map<std::string, std::string> query) {
    return Call("apiHandler.GeolocationLookup", Envelope("s-erin", "GET", 0, std::nullopt, std::move(query)));
  }
  // The geoname ids of a suggestion reply, in order.
  static std::vector<int64_t> IDs(const nlohmann::json& reply) {
    // An empty RespData array gives an empty vector. Order is kept because it is the ranking under
    // test.
    std::vector<int64_t> out;
    for (const nlohmann::json& r : reply["RespData"]) out.push_back(r["geonameId"]);
    return out;
  }

  // An empty error_ means that the suite came up; dir_ holds every reference file written by
  // Load().
  static inline std::string error_, dir_;
  static inline int files_ = 0;
  // Held for the whole suite so that SetUp() can hand it to the server again.
  static inline std::shared_ptr<mmdb::GeolocationReference> reference_;
  static inline std::unique_ptr<Tulmar> server_;
};

// Writes, suggestions and lookups share this text, and it is compared whole.
constexpr std::string_view kNoReference = "mmdbFileCSV(Geolocations file) has not been read by this tulmar instance";

TEST_F(GeolocationRoutesTest, WithoutReferenceWritesAndSuggestionsAreRefused) {
  // Takes away the reference that SetUp() has just stored; the next test's SetUp() restores it.
  server_->geoReference.store(nullptr);
  const std::string before = AllRows();
  struct Case {
    std::string method;
    int64_t id;
    std::string body;
  };
  // Entries of [] and null are refused too, although they hold no place to resolve. With a
  // reference the empty name would give "name cannot be empty", as the end of
  // PlaceRefusalsStoreNothing shows, so the text received here tells which check runs first.
  const Case writes[] = {
      {"POST", 0, Body("fine", false, "[" + Entry("paris", 2001) + "]")},
      {"POST", 0, Body("", false, "[]")},  // before the name's check
      {"POST", 0, Body("marked", true, "[" + Entry("xanadu", 0, 78) + "]")},
      {"POST", 0, Body("bare", false, "null")},
      {"PUT", 5, Body("open", true, "[]")},  // before the rule's guard
  };
  for (const Case& c : writes) {
    nlohmann::json got = Write(c.method, c.id, c.body);
    EXPECT_EQ(ReplyCode(got), 400) << c.body << got.dump();
    EXPECT_EQ(Msg(got), kNoReference) << c.body;
  }
  // Both queries name places that the suite's reference holds, so the missing reference is what
  // refuses them.
  for (const nlohmann::json& got : {Suggest({{"name", "paris"}}), Lookup({{"geoname_ids", "2001"}})}) {
    EXPECT_EQ(ReplyCode(got), 400) << got.dump();
    EXPECT_EQ(Msg(got), kNoReference);
  }
  // One comparison covers all five refused writes.
  EXPECT_EQ(AllRows(), before);

  // List, read and delete need no reference.
  nlohmann::json list = Call("apiHandler.AllGeolocationRoutes", Envelope("s-erin"));
  EXPECT_EQ(ReplyCode(list), 0) << list.dump();
  nlohmann::json read = Call("apiHandler.ReadGeolocationRoute", Envelope("s-erin", "GET", 5));
  EXPECT_EQ(ReplyCode(read), 0) << read.dump();
  EXPECT_EQ(read["RespData"]["name"], "open");
  // Route 40 gets an ownerships row in globex, and no rule names it, so its delete is not stopped
  // as one of route 5 would be. The closing SELECT gives Value() a text to compare, so a failed
  // insert ends the test here.
  ASSERT_EQ(Value("INSERT INTO geolocation_routes (id, name, reject, subdecision, created_at, updated_at) VALUES "
                  "(40, 'gone', false, 0, NOW(), NOW()); INSERT INTO ownerships (resource_type, resource_id, "
                  "account_id, org_id) VALUES ('geolocationroute', 40, 11, 5); SELECT 'ok'"),
            "ok");
  nlohmann::json removed = Call("apiHandler.DeleteGeolocationRoute", Envelope("s-erin", "DELETE", 40));
  EXPECT_EQ(ReplyCode(removed), 0) << removed.dump();
  EXPECT_EQ(Value("SELECT count(*) FROM geolocation_routes WHERE id = 40"), "0");
}

// Covers how a request's name, id and type turn into the stored record. Spelling and type come
// from the reference, and the id sent matters only for a name that several places share: Paris
// needs 2001 or 2002, while Lyon sent with 999 is stored as 2101.
TEST_F(GeolocationRoutesTest, PlacesResolveToTheReferenceRecords) {
  struct Case {
    std::string entries;
    std::string stored;  // the entries as stored
  } cases[] = {
      {Entry("paris", 2001), "Paris/1/2001/77"},
      {Entry("PARIS", 2002, 77, 1), "Paris/2/2002/77"},  // the record's type, not the body's
      {Entry("Paris", 2001, 77, 4), "Paris/1/2001/77"},
      {Entry("lyon", 999, 77, 3), "Lyon/1/2101/77"},  // unique: the data's id and type
      {Entry("north AMERICA") + "," + Entry("antarctica", 0, 32), "Antarctica/4/107/32,North America/4/104/77"},
      {Entry("africa") + "," + Entry("ASIA") + "," + Entry("Europe") + "," + Entry("south america") + "," +
           Entry("oceania"),
       "Africa/4/101/77,Asia/4/102/77,Europe/4/103/77,Oceania/4/106/77,South America/4/105/77"},
  };
  for (const Case& c : cases) {
    nlohmann::json got = Write("POST", 0, Body("places", false, "[" + c.entries + "]"));
    ASSERT_EQ(ReplyCode(got), 0) << c.entries << got.dump();
    // All cases reuse the route name, so the stored rows are found by the id of the route just
    // created.
    const int64_t id = got["RespData"]["id"];
    EXPECT_EQ(Entries(id), c.stored) << c.entries;
    // The reply carries the resolved entries.
    ASSERT_TRUE(got["RespData"]["geolocationTags"].is_array()) << got.dump();
    // Entries() sorts by name and the reply need not, so the first entry is searched for anywhere
    // in the expected text. With North America sent before Antarctica, the stored text starts with
    // Antarctica. The tag is left out of the search.
    const nlohmann::json& first = got["RespData"]["geolocationTags"][0];
    EXPECT_TRUE(c.stored.find(fmt::format("{}/{}/{}", first["locationName"].get<std::string>(),
                                          first["locationType"].get<int>(), first["geonameId"].get<int64_t>())) !=
                std::string::npos)
        << got.dump();
  }
}

// Covers the refusals of single entries, with the message compared whole. The place is quoted as
// it was sent, so PaRiS comes back in that spelling.
TEST_F(GeolocationRoutesTest, PlaceRefusalsStoreNothing) {
  struct Case {
    bool reject;
    std::string entries;
    std::string msg;
  } cases[] = {
      {false, Entry("paris"), "location name: paris needs a Geoname ID as the location name is not unique"},
      {false, Entry("PaRiS", 5), "location name: PaRiS with Geoname ID: 5 doesn't match any location"},
      {false, Entry("xanadu"), "location name: xanadu cannot be found"},
      {true, Entry("xanadu", 0, 77), "location name: xanadu cannot be found"},
      // A marked route's tags are checked as well.
      {true, Entry("lyon", 0, 78), "tag with ID: 78 not found"},
      {true, Entry("lyon", 0, 31), "tag with ID: 31 not found"},  // acme's tag
      {false, Entry(""), "location name:  cannot be found"},
      {false, Entry("mcallen"), "location name: mcallen cannot be found"},
      {false, Entry("McAllen"), "location name: McAllen cannot be found"},  // the key is Mcallen
      // The first failing entry decides, place or tag.
      {false, Entry("xanadu") + "," + Entry("lyon", 0, 78), "location name: xanadu cannot be found"},
      {false, Entry("lyon", 0, 78) + "," + Entry("xanadu"), "tag with ID: 78 not found"},
      {false, Entry("lyon", 0, 0), "tag with ID: 0 not found"},
      {false, Entry("lyon", 0, 31), "tag with ID: 31 not found"},  // acme's tag
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so a row left behind is pinned to the entries that caused it.
    const std::string before = AllRows();
    nlohmann::json got = Write("POST", 0, Body("refused", c.reject, "[" + c.entries + "]"));
    EXPECT_EQ(ReplyCode(got), 400) << c.entries << got.dump();
    EXPECT_EQ(Msg(got), c.msg) << c.entries;
    EXPECT_EQ(AllRows(), before) << c.entries;
  }
  // A marked route's places resolve too.
  nlohmann::json marked = Write("POST", 0, Body("marked", true, "[" + Entry("LYON", 0, 77) + "]"));
  ASSERT_EQ(ReplyCode(marked), 0) << marked.dump();
  // Body() sent 0, so the 4 was set by the server for a route with reject true.
  EXPECT_EQ(marked["RespData"]["subdecision"], 4);
  EXPECT_EQ(Entries(marked["RespData"]["id"]), "Lyon/1/2101/77");
  // The empty name comes after the reference's check.
  nlohmann::json unnamed = Write("POST", 0, Body("", false, "[]"));
  // The reference is loaded here, so the request gets past that check and fails on its name.
  EXPECT_EQ(Msg(unnamed), "name cannot be empty");
}

// Takes one route through create, update, a failing delete and a real delete, checking the wording
// at each stop. The order matters: the route must survive the refused delete for the last one to
// find it.
TEST_F(GeolocationRoutesTest, KindTexts) {
  nlohmann::json created =
      Write("POST", 0, Body("life", false, "[" + Entry("lyon") + "]"), "create-geolocationroute");
  ASSERT_EQ(ReplyCode(created), 0) << created.dump();
  const int64_t id = created["RespData"]["id"];
  // Each write that is checked has a trace of its own, so comparing with a list of one text also
  // proves that the call logged exactly once.
  EXPECT_EQ(AuditTexts("create-geolocationroute"), std::vector<std::string>{fmt::format("create new geolocationroute life({})", id)});
  nlohmann::json updated = Write("PUT", id, Body("life", false, "[" + Entry("paris", 2002) + "]"), "update-geolocationroute");
  // An update answers with an empty string, where a create answers with the route.
  EXPECT_EQ(updated["RespData"], "") << updated.dump();
  EXPECT_EQ(AuditTexts("update-geolocationroute"), std::vector<std::string>{fmt::format("update geolocationroute life({})", id)});
  // The update replaces the whole list: Lyon from the create is gone.
  EXPECT_EQ(Entries(id), "Paris/2/2002/77");

  // CallFailing makes the named statement fail. The message shows doomed(0) because the insert was
  // refused before the route had an id.
  nlohmann::json stored = CallFailing("apiHandler.CreateUpdateGeolocationRoute",
                                      Envelope("s-erin", "POST", 0, Body("doomed", false, "[]")),
                                      "INSERT INTO geolocation_routes", server_.get(), true);
  EXPECT_EQ(ReplyCode(stored), 500) << stored.dump();
  EXPECT_EQ(Msg(stored), "db error while updating geolocationroute doomed(0), statement refused for the test");
  nlohmann::json failed = CallFailing("apiHandler.DeleteGeolocationRoute", Envelope("s-erin", "DELETE", id),
                                      "DELETE FROM geolocation_routes WHERE id", server_.get(), true);
  EXPECT_EQ(ReplyCode(failed), 500) << failed.dump();
  // The route's id appears twice, once beside its name and once in the inner error, hence the
  // repeated {0}.
  EXPECT_EQ(Msg(failed), fmt::format("db error while deleting geolocationroute: life({0}), failed to delete id {0}: "
                                     "statement refused for the test",
                                     id));
  nlohmann::json guarded = Call("apiHandler.DeleteGeolocationRoute", Envelope("s-erin", "DELETE", 5));
  // The message gives the rule's id and then its name: rule 2, called r, lists geolocation:5 in
  // its lookup order.
  EXPECT_EQ(Msg(guarded), "Geolocation with ID:5 is in use by the RoutingRule (2)r");
  nlohmann::json deleted =
      Call("apiHandler.DeleteGeolocationRoute", Envelope("s-erin", "DELETE", id, std::nullopt, {}, "delete-geolocationroute"));
  EXPECT_EQ(ReplyCode(deleted), 0) << deleted.dump();
  EXPECT_EQ(AuditTexts("delete-geolocationroute"), std::vector<std::string>{fmt::format("delete geolocationroute life({})", id)});
  // The route's entries go with it, so no row is left pointing at the deleted id.
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM geolocation_tags WHERE geolocation_route_id = {}", id)), "0");
  // Another organisation's route is not there.
  nlohmann::json other = Call("apiHandler.ReadGeolocationRoute", Envelope("s-erin", "GET", 13));
  // Route 13 exists but belongs to acme, and the answer is the 404 of a missing route.
  EXPECT_EQ(ReplyCode(other), 404) << other.dump();
}

TEST_F(GeolocationRoutesTest, Suggestions) {
  // The exact name first, then the five pairs in order of distance. Velkkkkkk, 3011, is missing
  // because it lies at distance 6.
  const std::vector<int64_t> velAndTen = {3000, 3001, 3002, 3003, 3004, 3005, 3006, 3007, 3008, 3009, 3010};
  // Ids 3001.. are in distance order two by two; within a distance the
  // order is the walk's.
  auto byDistance = [](std::vector<int64_t> ids) {
    // Sorts inside the pairs at positions 1-2, 3-4 and so on, leaving the exact match at 0 alone.
    // 3000, 3002, 3001 becomes 3000, 3001, 3002, but an id that strayed into another pair stays
    // out of place and fails the comparison.
    for (size_t i = 1; i + 1 < ids.size(); i += 2)
      if (ids[i] > ids[i + 1]) std::swap(ids[i], ids[i + 1]);
    return ids;
  };
  nlohmann::json plain = Suggest({{"name", "vel"}});
  ASSERT_EQ(ReplyCode(plain), 0) << plain.dump();
  EXPECT_EQ(byDistance(IDs(plain)), velAndTen);
  // A max of -1 gives the same eleven as no max at all, and the name is matched whatever its case.
  nlohmann::json every = Suggest({{"name", "VEL"}, {"max", "-1"}});
  EXPECT_EQ(byDistance(IDs(every)), velAndTen);
  nlohmann::json three = Suggest({{"name", "Vel"}, {"max", "3"}});
  // The exact match comes on top of the limit: Vel plus three others. The third of those may be
  // 3003 or 3004, both at distance 2, so only the size and the first id are checked.
  ASSERT_EQ(IDs(three).size(), 4u) << three.dump();  // limit + 1 names
  EXPECT_EQ(IDs(three)[0], 3000);
  // With a limit of 0 just the exact match is left.
  EXPECT_EQ(IDs(Suggest({{"name", "vel"}, {"max", "0"}})), std::vector<int64_t>{3000});
  nlohmann::json none = Suggest({{"name", "zzqx"}, {"max", "0"}});
  ASSERT_EQ(ReplyCode(none), 0) << none.dump();
  // No match gives an empty array, not null.
  EXPECT_EQ(none["RespData"], nlohmann::json::array());

  // Orvo is no name: the one prefix match, then the names one letter
  // off, before the one two letters off.
  std::vector<int64_t> orvo = IDs(Suggest({{"name", "orvo"}, {"max", "3"}}));
  // No exact match here, so max 3 means three names and not four.
  ASSERT_EQ(orvo.size(), 3u);
  EXPECT_EQ(orvo[0], 4001);
  // Arvo and Orv are both one letter off, so their order is open and a set is compared. Arva, two
  // letters off, is cut by the limit.
  EXPECT_EQ(std::set<int64_t>(orvo.begin() + 1, orvo.end()), (std::set<int64_t>{4002, 4003}));
  // A name of two places gives both records.
  EXPECT_EQ(IDs(Suggest({{"name", "paris"}, {"max", "0"}})), (std::vector<int64_t>{2001, 2002}));

  // An empty max is refused although a missing one is accepted. The twenty nines exceed a 64-bit
  // integer and are refused, not cut down to the largest value. A missing name and an empty one
  // get the same message.
  struct Bad {
    std::map<std::string, std::string> query;
    std::string msg;  // a prefix of the message
  } bad[] = {
      {{{"name", "vel"}, {"max", "ten"}}, "Could not process input field: max. Error: "},
      {{{"name", "vel"}, {"max", ""}}, "Could not process input field: max. Error: "},
      {{{"name", "vel"}, {"max", "99999999999999999999"}}, "Could not process input field: max. Error: "},
      {{}, "name field cannot be empty"},
      {{{"name", ""}}, "name field cannot be empty"},
  };
  for (const Bad& b : bad) {
    nlohmann::json got = Suggest(b.query);
    EXPECT_EQ(ReplyCode(got), 400) << got.dump();
    // Only the start is compared, since the text after "Error: " is the number parser's own.
    EXPECT_TRUE(Msg(got).starts_with(b.msg)) << Msg(got);
    EXPECT_EQ(Msg(got).find("ten"), std::string::npos);  // the input is not echoed
  }
  // Blanks are searched as blanks; a huge limit only bounds the walk.
  EXPECT_EQ(ReplyCode(Suggest({{"name", "   "}})), 0);
  // With no bound every name comes back: the buckets and the others too.
  EXPECT_EQ(IDs(Suggest({{"name", "vel"}, {"max", "9223372036854775807"}})).size(), 27u);
}

// Covers the comma-separated id list. A blank before a number is accepted, as in "2101, 3000", but
// a refused piece is quoted with its blank, hence the two spaces before x. One bad piece refuses
// the whole request, and an unknown id such as 5 is simply left out.
TEST_F(GeolocationRoutesTest, Lookups) {
  struct Case {
    std::optional<std::string> ids;
    std::string want;  // RespData as JSON, or the message of a 400
    bool refused = false;
  } cases[] = {
      {"2101, 3000", R"({"2101":{"city":"Lyon","continent":"Europe","country":"Zaruzivara","geonameId":2101,)"
                     R"("subdivisionIsoCode":"ZV-KE","subdivisionName":"Kelmor","type":1},"3000":{"city":"Vel",)"
                     R"("continent":"Europe","country":"Zaruzivara","geonameId":3000,"subdivisionIsoCode":"",)"
                     R"("subdivisionName":"","type":1}})"},
      {"1, x", "Could not resolve ID:  x. Is ID an integer?", true},
      {"", "Could not resolve ID: . Is ID an integer?", true},
      {"2101,", "Could not resolve ID: . Is ID an integer?", true},
      {std::nullopt, "{}"},
      {"104,104", R"({"104":{"city":"","continent":"North America","country":"","geonameId":104,)"
                  R"("subdivisionIsoCode":"","subdivisionName":"","type":4}})"},
      {"5", "{}"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> q;
    // A missing parameter and an empty one differ: the first gives an empty object, the second is
    // refused because its single empty piece is not an integer.
    if (c.ids) q["geoname_ids"] = *c.ids;
    nlohmann::json got = Lookup(q);
    if (c.refused) {
      EXPECT_EQ(ReplyCode(got), 400) << got.dump();
      EXPECT_EQ(Msg(got), c.want);
      continue;
    }
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    // Both sides are compared as parsed JSON, so key order does not matter. The repeated 104 shows
    // up as one key.
    EXPECT_EQ(got["RespData"], nlohmann::json::parse(c.want)) << c.ids.value_or("(none)");
  }
}

// Covers reloading a reference while others read it: first one reload placed by hand between the
// two steps of a suggestion, then many reloads beside four reader threads.
TEST_F(GeolocationRoutesTest, ReloadsBesideReaders) {
  // A reference of the test's own, so rewriting its file does not disturb the one the server uses.
  auto ref = Load(ReferenceCSV());
  ASSERT_TRUE(ref);
  // A name removed between the walk and the expansion contributes nothing.
  {
    // The names below are string views, so this pointer keeps the index they were taken from alive
    // through the reload.
    std::shared_ptr<const mmdb::LocationIndex> walked = ref->Index();
    std::vector<std::string_view> names = mmdb::SuggestNames(*walked, "Vel", -1);
    // Vel and its ten followers, Vela among them.
    ASSERT_EQ(names.size(), 11u);
    ASSERT_TRUE(WriteFile(ref->FilePath(), ReferenceCSV(false)));
    // A false value means that the reload worked; from here on the reference no longer holds Vela.
    ASSERT_FALSE(ref->readGeolocations());
    std::set<int64_t> ids;
    // Eleven names go in, walked from the old index, but the expansion reads the new content. Vela
    // finds nothing there, which leaves ten ids without 3001.
    for (const mmdb::GeolocationData& d : mmdb::ExpandNames(*ref, names)) ids.insert(d.GeonameID);
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(ids.count(3001), 0u);
  }
  // Both are touched by several threads at once, hence atomics.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  // The thread copies t because the loop goes on changing it. Everything else is captured by
  // reference and outlives the threads, which are joined below.
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      // The round limit ends a reader even if stop comes late.
      for (int i = 0; i < 300 && !stop; ++i) {
        // Even threads suggest and odd ones look up by id. Vel and 3002 are in both versions of
        // the file, so a whole reference gives at least two records at any moment; fewer means
        // that a reader saw one half loaded.
        const size_t n = t % 2 == 0 ? mmdb::SuggestPlaces(*ref, "Vel", 10).size() : mmdb::PlacesByID(*ref, {3000, 3002}).size();
        if (n < 2) ++bad;
      }
    });
  std::thread reloader([&] {
    // Alternates between the files with and without Vela, so each reload really changes the
    // content. Writing and reloading in one thread means that a reload starts only after its write
    // has ended.
    for (int i = 0; i < 40; ++i) {
      WriteFile(ref->FilePath(), ReferenceCSV(i % 2 == 0));
      // A failed reload lands in the same counter as a short answer, so the final zero covers
      // both.
      if (ref->readGeolocations()) ++bad;
    }
  });
  // The readers are told to stop only once all forty reloads are done, so the reloads are not cut
  // short. Every thread must be joined before its object goes away, or the program terminates.
  reloader.join();
  stop = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tulmar::tulmar::testing
