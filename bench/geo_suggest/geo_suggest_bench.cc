// One suggestion call over a reference of 200,000 names against its floor:
// a bare loop computing the edit distance of the query to every name of
// the same index. The query begins no name, so the call walks them all.
// BM_SuggestVsDistanceLoop runs both in alternating blocks and reports the
// median ratio.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "floor_ratio.h"
#include "helpers/text.h"
#include "mmdb/geolocations.h"
#include "mmdb/suggest.h"

namespace {

using tulmar::mmdb::GeolocationReference;

constexpr int kNames = 200000;
constexpr std::string_view kQuery = "Quellor Vale Ost";

// City names of 4 to 24 characters in 7 continents and 240 countries.
std::string generate() {
  static constexpr const char* kContinents[] = {"Africa",        "Asia",    "Europe",    "North America",
                                                "South America", "Oceania", "Antarctica"};
  std::string out =
      "locale_code,continent_name,country_name,city_name,geoname_id,subdivision_1_name,"
      "subdivision_1_iso_code,subdivision_2_name,subdivision_2_iso_code\n";
  for (int i = 0; i < kNames; ++i) {
    const std::string city = i % 10 == 0 ? fmt::format("Upper Quellor Vale {}", i)
                             : i % 3 == 0 ? fmt::format("Vellmark {}", i)
                                          : fmt::format("Ost {}", i);
    out += fmt::format("en,{},Land {},{},{},,,,\n", kContinents[i % 7], i % 240, city, 9000000 + i);
  }
  return out;
}

struct fixture {
  std::string path;
  std::string error;
  std::unique_ptr<GeolocationReference> ref;
  fixture() {
    path = (std::filesystem::temp_directory_path() / fmt::format("tulmar-geo-bench-{}.csv", ::getpid())).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << generate();
    ref = std::make_unique<GeolocationReference>(path, tulmar::mmdb::kSourceFile, tulmar::helpers::Duration{0});
    if (auto err = ref->readGeolocations()) error = "the generated file does not load: " + err.text();
    else if (ref->Index()->size() < kNames) error = "the generated file has too few names";
  }
  ~fixture() { std::remove(path.c_str()); }
};

fixture& data() {
  static fixture f;
  return f;
}

bool suggest() {
  auto got = tulmar::mmdb::SuggestPlaces(*data().ref, kQuery, 10);
  benchmark::DoNotOptimize(got.data());
  return got.size() == 10;
}

bool distanceLoop() {
  const auto index = data().ref->Index();
  long total = 0;
  for (const auto& [name, places] : *index) total += tulmar::helpers::Levenshtein(name, kQuery);
  benchmark::DoNotOptimize(total);
  return total > 0;
}

const bool registered = tulmar::testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_Suggest",
    .floorName = "BM_DistanceLoop",
    .compareName = "BM_SuggestVsDistanceLoop",
    .setupError = []() -> const std::string& { return data().error; },
    .ours = suggest,
    .floor = distanceLoop,
    .oursFailed = "the call did not fill its places",
    .floorFailed = "the loop computed nothing",
    .block = 3,
    .oursCounter = "suggest_ms",
    .floorCounter = "distance_loop_ms",
    .compareMinTime = 10,
});

}  // namespace
