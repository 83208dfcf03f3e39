// Loading the reference table from files: what the index holds, and the
// loads that fail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ds/json.h"
#include "mmdb/geolocations.h"
#include "mmdb_test_util.h"

namespace tulmar::mmdb::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Builds an expected city record. The subdivision arguments default to empty, which is how a city
// without a usable first subdivision must come back.
GeolocationData city(std::string name, std::string country, std::string continent, int64_t id,
                     std::string sub = "", std::string subIso = "") {
  return GeolocationData{.City = std::move(name),
                         .Country = std::move(country),
                         .Continent = std::move(continent),
                         .GeonameID = id,
                         .Subdivision = std::move(sub),
                         .SubdivisionIsoCode = std::move(subIso),
                         .Type = GeolocationType::City};
}

// City, country and subdivision stay empty, so a comparison with this record also proves that none
// of them was filled in.
GeolocationData continentOnly(std::string name, int64_t id) {
  return GeolocationData{.Continent = std::move(name), .GeonameID = id, .Type = GeolocationType::Continent};
}

// Names come out in the index's own iteration order, so callers should compare them without regard
// to order.
std::vector<std::string> namesOf(const LocationIndex& index) {
  std::vector<std::string> out;
  for (const auto& [name, list] : index) out.push_back(name);
  return out;
}

// A file reference without watcher, loaded once.
std::unique_ptr<GeolocationReference> loaded(const std::string& path, helpers::Error& err) {
  auto ref = std::make_unique<GeolocationReference>(path, kSourceFile, helpers::Duration{0});
  // The error leaves through `err` and the reference is returned either way, which lets the
  // failure tests look at the state a failed load leaves behind.
  err = ref->readGeolocations();
  return ref;
}

// A file with a header and no records is a successful load, unlike an empty file. The continents
// are then added by the loader, each with a fixed geoname id.
TEST(GeolocationLoadTest, HeaderAloneGivesTheSevenContinents) {
  helpers::Error err;
  auto ref = loaded(Fixture("header_only.csv"), err);
  ASSERT_FALSE(err) << err.text();
  auto index = ref->Index();
  ASSERT_NE(index, nullptr);
  EXPECT_THAT(namesOf(*index), UnorderedElementsAre("Africa", "Asia", "Europe", "North America", "South America",
                                                    "Oceania", "Antarctica"));
  const std::map<std::string, int64_t> ids = {{"Africa", 6255146},        {"Asia", 6255147},
                                              {"Europe", 6255148},        {"North America", 6255149},
                                              {"South America", 6255150}, {"Oceania", 6255151},
                                              {"Antarctica", 6255152}};
  // ElementsAre with one element also checks that the name has exactly one record.
  for (const auto& [name, id] : ids) EXPECT_THAT(*ref->Lookup(name), ElementsAre(continentOnly(name, id))) << name;
}

// Each record is filed under its own most specific name. Kerrow is merely the country of one
// Twinford and Lower Marsh merely a subdivision of Quellorburg, so looking up either finds
// nothing.
TEST(GeolocationLoadTest, RecordsOfOneTable) {
  helpers::Error err;
  auto ref = loaded(Fixture("locations.csv"), err);
  ASSERT_FALSE(err) << err.text();
  struct Case {
    const char* name;
    std::vector<GeolocationData> want;
  } cases[] = {
      // Both subdivisions: the second one's name and code.
      {"Quellorburg", {city("Quellorburg", "Zaruzivara", "Europe", 9100001, "Lower Marsh", "LM")}},
      // The second subdivision without the first: none.
      {"Tulmarby", {city("Tulmarby", "Zaruzivara", "Europe", 9100002)}},
      {"Lower Marsh", {}},
      // A city without a country is its continent's record; the file's
      // own entry keeps the added one out.
      {"Lonely Gate", {}},
      {"Asia", {continentOnly("Asia", 9100003)}},
      // Same name, two places in file order; the exact repeat once.
      {"Twinford", {city("Twinford", "Zaruzivara", "Europe", 9100004), city("Twinford", "Kerrow", "Africa", 9100005)}},
      {"Zaruzivara",
       {GeolocationData{.Country = "Zaruzivara", .Continent = "Europe", .GeonameID = 9100006,
                        .Type = GeolocationType::Country}}},
      {"Upper Vell",
       {GeolocationData{.Country = "Zaruzivara", .Continent = "Europe", .GeonameID = 9100007,
                        .Subdivision = "Upper Vell", .SubdivisionIsoCode = "UV",
                        .Type = GeolocationType::Subdivision}}},
      {"Vell, Old Town", {city("Vell, Old Town", "Zaruzivara", "Europe", 9100008)}},
      // Names as the file spells them: the leading space stays, and a
      // look-up matches letter case exactly.
      {" Marsh End", {city(" Marsh End", "Zaruzivara", "Europe", 9100009)}},
      {"Marsh End", {}},
      {"quellorburg", {}},
      {"Europe", {continentOnly("Europe", 6255148)}},
      {"Kerrow", {}},
  };
  // The result is dereferenced even for names the table lacks, so a miss has to be an empty list
  // and not a null pointer. Comparing whole vectors also fixes the order and number of the
  // records.
  for (const Case& c : cases) EXPECT_EQ(*ref->Lookup(c.name), c.want) << c.name;
}

// What counts is the name, not the type of the entry: a city called Europe is enough to suppress
// the added continent. Oceania appears in the file as that city's continent, which is no entry of
// its own, so it is still added with id 6255151.
TEST(GeolocationLoadTest, AnEntryUnderAContinentNameKeepsTheAddedOneOut) {
  helpers::Error err;
  auto ref = loaded(Fixture("own_europe.csv"), err);
  ASSERT_FALSE(err) << err.text();
  EXPECT_THAT(*ref->Lookup("Europe"), ElementsAre(city("Europe", "Kerrow", "Oceania", 9200001)));
  EXPECT_THAT(*ref->Lookup("Oceania"), ElementsAre(continentOnly("Oceania", 6255151)));
}

// Compares the complete message, put together as prefix, path and `want`. For short_record.csv the
// tail is the CSV reader's own error, passed through with its line number and field counts.
TEST(GeolocationLoadTest, LoadsThatFail) {
  struct Case {
    const char* file;
    std::string want;  // after "<source>"
  } cases[] = {
      {"locale_de.csv", ". Error: locale_code is not en(english). on line: 3"},
      {"empty.csv", " as CSV. Error: No rows accessible"},
      {"no_subdivision_2_iso_code.csv", ", could not locate header: subdivision_2_iso_code"},
      {"short_record.csv", " as CSV. Error: record on line 3 has 8 fields, the first record has 9"},
  };
  for (const Case& c : cases) {
    const std::string path = Fixture(c.file);
    helpers::Error err;
    auto ref = loaded(path, err);
    ASSERT_TRUE(err) << c.file;
    // A record that can't be resolved gets a different prefix from a file that fails as CSV or
    // lacks a required column; of these cases, locale_de.csv alone gets as far as its records. The
    // string_view makes this a comparison of text rather than of pointers.
    const std::string prefix = std::string_view(c.file) == "locale_de.csv" ? "Could not parse file: " : "Unable to parse file: ";
    EXPECT_EQ(err.text(), prefix + path + c.want) << c.file;
    // A failed first load publishes nothing: there is no index, not even one with the continents,
    // and no modification time is kept.
    EXPECT_EQ(ref->Index(), nullptr) << c.file;
    EXPECT_TRUE(ref->ModTime().IsZero()) << c.file;
  }
}

// Calls the resolver directly, without a file. The header names no subdivision columns, and the
// "+12" record below still resolves, so those columns are not needed at this level.
TEST(GeolocationLoadTest, ResolveRecordErrors) {
  const std::vector<std::string_view> names = {"locale_code", "continent_name", "country_name", "city_name",
                                               "geoname_id"};
  const HeaderIndex header = HeaderIndex::Of(names);
  struct Case {
    std::vector<std::string_view> record;
    std::string want;
  } cases[] = {
      {{"EN", "Europe", "", "", "1"}, "locale_code is not en(english)"},
      {{"", "Europe", "", "", "1"}, "locale_code is not en(english)"},
      {{"en", "Europe", "", "", "12a"}, "geoname_id could not be resolved, the value is not a decimal integer"},
      {{"en", "Europe", "", "", " 12"}, "geoname_id could not be resolved, the value is not a decimal integer"},
      {{"en", "Europe", "", "", ""}, "geoname_id could not be resolved, the value is not a decimal integer"},
      {{"en", "Europe", "", "", "99999999999999999999"},
       "geoname_id could not be resolved, the value is out of the 64-bit range"},
      {{"en", "", "Zaruzivara", "Quellorburg", "1"}, "continent_name does not exist"},
  };
  // The locale must be "en" in lower case. An id with a stray letter, a leading space or no digits
  // is not a decimal integer, while the twenty digits of 99999999999999999999 are well formed but
  // exceed the 64-bit maximum of 9223372036854775807, hence the separate message. A missing
  // continent is refused even when country and city are given.
  for (const Case& c : cases) {
    auto got = resolveGeolocation(c.record, header);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.err().text(), c.want);
  }
  // An explicit plus sign is accepted and dropped: "+12" gives 12.
  auto signed_ = resolveGeolocation(std::vector<std::string_view>{"en", "Europe", "", "", "+12"}, header);
  ASSERT_TRUE(signed_.ok()) << signed_.err().text();
  EXPECT_EQ(signed_->GeonameID, 12);
}

// At start-up a failure shows as a null reference plus a log line, not as a returned error, so
// both are checked.
TEST(GeolocationLoadTest, StartFailuresLeaveNoTable) {
  struct Case {
    std::string source;
    std::string want;
  } cases[] = {
      {Fixture("locale_de.csv"), "Could not parse file: " + Fixture("locale_de.csv") +
                                     ". Error: locale_code is not en(english). on line: 3"},
      {Fixture("no_subdivision_2_iso_code.csv"), "could not locate header: subdivision_2_iso_code"},
      {"/nonexistent/tulmar/locations.csv", "Could not resolve type of path for file: /nonexistent/tulmar/locations.csv"},
  };
  for (const Case& c : cases) {
    // Has to exist before the call under test, since its constructor sets the log level and the
    // history buffer that Has reads.
    LogLines logs;
    EXPECT_EQ(InitGeolocationsReference(c.source, helpers::Duration{0}), nullptr) << c.source;
    // Has looks for a substring, so a case may give just the end of the message, as the missing
    // header one does.
    EXPECT_TRUE(logs.Has(log::kError, c.want)) << c.want;
  }
  LogLines logs;
  // An empty source means the feature is not configured: the result is null as well, but the line
  // is logged at info level instead of error.
  EXPECT_EQ(InitGeolocationsReference("", helpers::Duration{0}), nullptr);
  EXPECT_TRUE(logs.Has(log::kInfo,
                       "mmdbFileCSV(Geolocations file) has not been provided - Geolocation routes and suggestions "
                       "endpoints will not be activated."));
}

// Pins the key names, their order and the numbers that stand for the types, 1 for a city and 4 for
// a continent.
TEST(GeolocationLoadTest, LocationsInJSON) {
  auto text = ds::Marshal(city("Quellorburg", "Zaruzivara", "Europe", 9100001, "Lower Marsh", "LM"));
  ASSERT_TRUE(text.ok()) << text.err().text();
  EXPECT_EQ(*text,
            R"({"city":"Quellorburg","country":"Zaruzivara","continent":"Europe","geonameId":9100001,)"
            R"("subdivisionName":"Lower Marsh","subdivisionIsoCode":"LM","type":1})");
  // Empty fields are written as "" and not left out, so every key is present even in a record that
  // has just a continent.
  auto bare = ds::Marshal(continentOnly("Asia", 6255147));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare,
            R"({"city":"","country":"","continent":"Asia","geonameId":6255147,"subdivisionName":"",)"
            R"("subdivisionIsoCode":"","type":4})");
}

}  // namespace
}  // namespace tulmar::mmdb::testing
