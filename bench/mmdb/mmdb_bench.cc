// Loading the location table from a 120,000-record CSV file against its
// floor: reading the same file line by line with std::getline and splitting
// each line at its commas. BM_LoadVsGetlineSplit runs both in alternating
// blocks and reports the median ratio.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "floor_ratio.h"
#include "mmdb/geolocations.h"

namespace {

using tulmar::mmdb::GeolocationReference;

constexpr int kRecords = 120000;

// Cities in 7 continents, 240 countries and 1,500 first-level subdivisions
// (every eighth with a second level). Names are mostly short, as place
// names are (every tenth city name is longer than 15 characters); every
// 40th is quoted with a comma in it, every 25th is used in several
// countries.
std::string generate() {
  static constexpr const char* kContinents[] = {"Africa",        "Asia",    "Europe",    "North America",
                                                "South America", "Oceania", "Antarctica"};
  std::string out =
      "geoname_id,locale_code,continent_name,country_name,subdivision_1_iso_code,subdivision_1_name,"
      "subdivision_2_iso_code,subdivision_2_name,city_name,note\n";
  for (int i = 0; i < kRecords; ++i) {
    const int country = i % 240;
    const int region = i % 1500;
    const std::string city = i % 40 == 0   ? fmt::format("\"Vell, Q{}\"", i)
                             : i % 25 == 0 ? fmt::format("Twinford {}", i % 100)
                             : i % 10 == 0 ? fmt::format("Upper Quellor Vale {}", i)
                                           : fmt::format("Vell {}", i);
    const std::string second = i % 8 == 0 ? fmt::format("R{}-{},District {}", region, i % 3, i % 4000) : ",";
    out += fmt::format("{},en,{},Land {},R{},Region {},{},{},bench record\n", 9000000 + i, kContinents[country % 7],
                       country, region, region, second, city);
  }
  return out;
}

struct fixture {
  std::string path;
  std::string error;
  fixture() {
    path = (std::filesystem::temp_directory_path() / fmt::format("tulmar-mmdb-bench-{}.csv", ::getpid())).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << generate();
    GeolocationReference ref(path, tulmar::mmdb::kSourceFile, tulmar::helpers::Duration{0});
    if (auto err = ref.readGeolocations()) error = "the generated file does not load: " + err.text();
  }
  ~fixture() { std::remove(path.c_str()); }
};

fixture& data() {
  static fixture f;
  return f;
}

bool load() {
  GeolocationReference ref(data().path, tulmar::mmdb::kSourceFile, tulmar::helpers::Duration{0});
  if (ref.readGeolocations()) return false;
  benchmark::DoNotOptimize(ref.Index()->size());
  return true;
}

// The floor: every line read with std::getline and split at its commas
// into a vector of its fields, as a plain split function gives them.
std::vector<std::string> splitAtCommas(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
    fields.emplace_back(line, start, comma - start);
  fields.emplace_back(line, start);
  return fields;
}

bool getlineSplit() {
  std::ifstream in(data().path, std::ios::binary);
  std::string line;
  size_t total = 0;
  while (std::getline(in, line)) total += splitAtCommas(line).size();
  benchmark::DoNotOptimize(total);
  return total > 0;
}

const bool registered = tulmar::testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_LoadCSV",
    .floorName = "BM_GetlineSplit",
    .compareName = "BM_LoadVsGetlineSplit",
    .setupError = [] () -> const std::string& { return data().error; },
    .ours = load,
    .floor = getlineSplit,
    .oursFailed = "the load failed",
    .floorFailed = "the file read nothing",
    .block = 3,
    .oursCounter = "load_ms",
    .floorCounter = "getline_split_ms",
    .compareMinTime = 10,
});

}  // namespace
