#pragma once
// The reference table of named locations (continents, countries,
// subdivisions, cities with their GeoNames identifiers), read from a CSV
// file or URL of city locations and reloaded by a watcher when the source's
// modification time changes.
//
// Readers take the read lock of `Mutex` while they copy `Locations` (or use
// Lookup, which does that). A load builds a new index and swaps it in whole
// under the write lock; a published index never changes, so a list taken
// from it stays valid for as long as the reader holds it, across reloads.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ds/description.h"
#include "ds/routing_vocab.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "helpers/time.h"
#include "mmdb/source.h"

namespace tulmar::mmdb {

using ds::GeolocationType;

// One named location; `Type` is the most specific level the record names.
struct GeolocationData {
  std::string City;       // level City only
  std::string Country;    // levels City, Subdivision, Country
  std::string Continent;  // every level
  int64_t GeonameID = 0;
  std::string Subdivision;  // when the record names one
  std::string SubdivisionIsoCode;
  GeolocationType Type{};

  static const ds::Description& Describe();
  friend bool operator==(const GeolocationData&, const GeolocationData&) = default;
};

// The name under which a location is filed: the name of its own level.
std::string_view IndexName(const GeolocationData& d);

struct nameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The distinct locations of one name, in source order. Most names have
// one, which is kept in place (the index then costs one allocation a name).
class LocationList {
 public:
  using value_type = GeolocationData;
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = GeolocationData;
    using difference_type = std::ptrdiff_t;
    using pointer = const GeolocationData*;
    using reference = const GeolocationData&;
    const_iterator() = default;
    const_iterator(const LocationList* list, size_t at) : list_(list), at_(at) {}
    reference operator*() const { return (*list_)[at_]; }
    pointer operator->() const { return &(*list_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }

   private:
    const LocationList* list_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = const_iterator;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const GeolocationData& operator[](size_t i) const { return i == 0 ? first_ : rest_[i - 1]; }
  const GeolocationData& front() const { return first_; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  void push_back(GeolocationData&& d);
  void pop_back();

  friend bool operator==(const LocationList& a, const std::vector<GeolocationData>& b) {
    return a.size() == b.size() && std::equal(b.begin(), b.end(), a.begin());
  }

 private:
  GeolocationData first_;
  std::vector<GeolocationData> rest_;
  size_t size_ = 0;
};

// A location name, exactly as the source spells it, to the distinct
// locations of that name in source order.
using LocationIndex = std::unordered_map<std::string, LocationList, nameHash, std::equal_to<>>;
// The columns every source must have, in the order they are checked.
inline constexpr std::string_view kRequiredColumns[] = {
    "locale_code",        "continent_name",         "country_name",       "city_name",
    "geoname_id",         "subdivision_1_name",     "subdivision_1_iso_code",
    "subdivision_2_name", "subdivision_2_iso_code",
};
inline constexpr size_t kNoColumn = static_cast<size_t>(-1);

// A header's column names to their positions (a repeated name: its last),
// with the positions of the required columns looked up once.
struct HeaderIndex {
  std::unordered_map<std::string, size_t, nameHash, std::equal_to<>> positions;
  size_t required[std::size(kRequiredColumns)];  // kNoColumn when absent

  static HeaderIndex Of(std::span<const std::string_view> names);
  // The position of a required column, by its place in kRequiredColumns.
  size_t Required(size_t k) const { return required[k]; }
};

// The stop request to a watcher: one slot, so the stopper posts without
// waiting; a request stays in its slot until the watcher takes it.
class StopQueue {
 public:
  void Post(bool value);
  // Waits until `until` for a request; true when one was taken.
  bool TakeUntil(std::chrono::steady_clock::time_point until);
  bool TryTake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

// Closed once, by the watcher when it has ended; Wait returns after that.
class Completion {
 public:
  void Close();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class GeolocationReference {
 public:
  // No index yet: readGeolocations makes the first.
  GeolocationReference(std::string filePath, int sourceType, helpers::Duration watcherTime);
  // Stops the watcher, if one runs, and waits for it.
  ~GeolocationReference();
  GeolocationReference(const GeolocationReference&) = delete;
  GeolocationReference& operator=(const GeolocationReference&) = delete;

  // Guards Locations and the modification time.
  mutable std::shared_mutex Mutex;
  // The published index; null before the first load.
  std::shared_ptr<const LocationIndex> Locations;

  // The index as last published, taken under the read lock.
  std::shared_ptr<const LocationIndex> Index() const;
  // The locations filed under `name` (letter case included), empty when
  // none; valid for as long as the result is held.
  std::shared_ptr<const LocationList> Lookup(std::string_view name) const;
  // The source's modification time as last loaded.
  helpers::Time ModTime() const;

  const std::string& FilePath() const { return filePath; }
  int SourceType() const { return sourceType; }
  const HTTPClient& Client() const { return client; }
  helpers::Duration WatcherTime() const { return watcherTime; }

  // Reads the whole source and, when it is sound, publishes its index and
  // modification time; a failed load leaves both as they were.
  helpers::Error readGeolocations();
  // With an interval above 0, a task that checks the source's modification
  // time on every tick and reloads when it differs from the loaded one.
  // Ticks that fall due during a check or reload do not pile up: at most
  // one waits and is taken right after.
  void startFileWatcher(helpers::Duration interval);
  // The stop hand-shake: posts to `done` and waits until the watcher has
  // closed `stopped`. Returns at once when no watcher was started.
  void stopFileWatcher();

 private:
  void watch(helpers::Duration interval);
  void checkSource();

  helpers::Time modTime;
  std::string filePath;
  int sourceType;
  HTTPClient client;
  StopQueue done;
  Completion stopped;
  helpers::Duration watcherTime;
  std::mutex watcherMu_;  // guards watcher_
  std::thread watcher_;
};

// One record into a location: locale "en" only, a decimal geoname_id, a
// continent name; a country name makes it a Country, then a subdivision
// (the second one's name and code when it has a name, else the first's)
// a Subdivision and a city name a City. Without a country the record is a
// Continent and its subdivision and city columns are not read.
helpers::Res<GeolocationData> resolveGeolocation(std::span<const std::string_view> record, const HeaderIndex& header);

// Loads the source and starts its watcher. First stops the watcher of the
// current reference, if any. None, with a log line, when the source is
// empty (the geolocation features stay off), its kind cannot be resolved
// or the first load fails; else the new reference, which becomes the
// current one. A negative interval counts as 0 (no watcher), with a
// warning.
std::shared_ptr<const GeolocationReference> InitGeolocationsReference(const std::string& source,
                                                                      helpers::Duration watch);

// The last reference InitGeolocationsReference loaded; none before.
std::shared_ptr<const GeolocationReference> currentReference();

}  // namespace tulmar::mmdb
