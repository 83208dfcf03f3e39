/*
 * Ranks index names against a query and turns names or identifiers into records. SuggestPlaces
 * runs SuggestNames under the read lock, releases it, then lets ExpandNames take it again and copy
 * the records. The names passed between them are views into index keys, so the index they came
 * from must outlive them.
 */
#include "mmdb/suggest.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "helpers/text.h"

namespace tulmar::mmdb {

namespace {
constexpr int kPrefixDistance = 5;
constexpr int kBuckets = 3;  // names of distance 1 to 3
}  // namespace

std::vector<std::string_view> SuggestNames(const LocationIndex& index, std::string_view query, int64_t limit) {
  struct Ranked {
    std::string_view name;
    int rank;
  };
  std::vector<Ranked> result;
  // The exact name does not count against `wanted`, so up to limit + 1 names can come back.
  if (auto it = index.find(query); it != index.end()) result.push_back({it->first, 0});
  std::vector<std::string_view> buckets[kBuckets];
  std::vector<std::string_view> others;
  int64_t wanted = limit;
  for (const auto& [name, places] : index) {
    if (name.empty() || name == query) continue;
    // Enough near prefix matches end the walk, since the buckets would then get no place anyway.
    if (wanted == 0) break;
    const int distance = helpers::Levenshtein(name, query);
    // For "York", "Yorkshire" (distance 5) goes to the result, "Yorkshire Dales" (11) to `others`
    // and "Cork" (1) to the first bucket.
    if (name.starts_with(query)) {
      if (distance <= kPrefixDistance) {
        result.push_back({name, distance});
        --wanted;
      } else {
        others.push_back(name);
      }
    } else if (distance >= 1 && distance <= kBuckets) {
      std::vector<std::string_view>& bucket = buckets[distance - 1];
      if (static_cast<int64_t>(bucket.size()) <= limit) bucket.push_back(name);
    } else {
      others.push_back(name);
    }
  }
  std::stable_sort(result.begin(), result.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  for (const std::vector<std::string_view>* list : {&buckets[0], &buckets[1], &buckets[2], &others})
    for (auto it = list->begin(); wanted > 0 && it != list->end(); ++it, --wanted) result.push_back({*it, 0});
  // The new score replaces the distance as rank. Among equal scores the stable sort keeps the
  // order built so far: exact name, prefix matches by distance, then the fillers.
  for (Ranked& r : result) r.rank = helpers::LongestCommonSubstring(r.name, query);
  std::stable_sort(result.begin(), result.end(), [](const Ranked& a, const Ranked& b) { return a.rank > b.rank; });
  std::vector<std::string_view> names;
  names.reserve(result.size());
  for (const Ranked& r : result) names.push_back(r.name);
  return names;
}

std::vector<GeolocationData> ExpandNames(const GeolocationReference& ref,
                                               const std::vector<std::string_view>& names) {
  std::vector<GeolocationData> out;
  std::shared_lock lock(ref.Mutex);
  if (!ref.Locations) return out;
  for (std::string_view name : names)
    if (auto it = ref.Locations->find(name); it != ref.Locations->end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::vector<GeolocationData> SuggestPlaces(const GeolocationReference& ref, std::string_view query,
                                                 int64_t limit) {
  std::shared_ptr<const LocationIndex> walked;  // keeps the names' texts until the expansion
  std::vector<std::string_view> names;
  {
    std::shared_lock lock(ref.Mutex);
    walked = ref.Locations;
    if (walked) names = SuggestNames(*walked, query, limit);
  }
  // The lock must be released by now: ExpandNames locks again, and a thread may not lock a
  // std::shared_mutex it already holds.
  return ExpandNames(ref, names);
}

std::map<std::string, GeolocationData> PlacesByID(const GeolocationReference& ref,
                                                        const std::set<int64_t>& ids) {
  std::map<std::string, GeolocationData> out;
  if (ids.empty()) return out;
  std::shared_lock lock(ref.Mutex);
  if (!ref.Locations) return out;
  // The index is keyed by name, so finding ids takes a full walk. When records share an id,
  // emplace keeps the first one met.
  for (const auto& [name, places] : *ref.Locations)
    for (const GeolocationData& d : places)
      if (ids.count(d.GeonameID)) out.emplace(std::to_string(d.GeonameID), d);
  return out;
}

}  // namespace tulmar::mmdb
