/*
 * Loads a CSV of places from a file or URL into an index from name to locations, and loads it
 * again when the source's modification time changes. readGeolocations parses the text, builds a
 * new index and swaps it in under Mutex, while Index and Lookup hand out shared pointers, so a
 * reader keeps the index it got. The watcher thread calls checkSource at its ticks, and a failed
 * reload leaves the old index in use. InitGeolocationsReference stops the former watcher, loads
 * the new source, publishes the reference and only then starts watching.
 */
#include "mmdb/geolocations.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "ds/describe.h"
#include "log/log.h"
#include "mmdb/csv.h"

namespace tulmar::mmdb {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;
using helpers::Res;
using helpers::Time;

const ds::Description& GeolocationData::Describe() {
  using R = GeolocationData;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(City, "city"),
      DS_FIELD(Country, "country"),
      DS_FIELD(Continent, "continent"),
      DS_FIELD(GeonameID, "geonameId"),
      DS_FIELD(Subdivision, "subdivisionName"),
      DS_FIELD(SubdivisionIsoCode, "subdivisionIsoCode"),
      DS_FIELD(Type, "type"),
  });
  return d;
}

// Type decides which name a location is filed under, so a city is found by its city name and not
// by its country. The view points into d and must be copied before d is moved.
std::string_view IndexName(const GeolocationData& d) {
  switch (d.Type) {
    case GeolocationType::City:
      return d.City;
    case GeolocationType::Subdivision:
      return d.Subdivision;
    case GeolocationType::Country:
      return d.Country;
    default:
      return d.Continent;
  }
}

// The first entry lives in first_ and later ones in rest_, so a list of one entry leaves rest_
// empty. size_ counts both.
void LocationList::push_back(GeolocationData&& d) {
  if (size_++ == 0)
    first_ = std::move(d);
  else
    rest_.push_back(std::move(d));
}

void LocationList::pop_back() {
  if (--size_ == 0)
    first_ = GeolocationData();
  else
    rest_.pop_back();
}

// ---- Stop hand-shake. ----

void StopQueue::Post(bool /*value*/) {
  {
    std::lock_guard l(mu_);
    full_ = true;  // a full slot stays as it is
  }
  cv_.notify_all();
}

// Returns true for a stop and false when the time came first. The exchange empties the slot, so a
// post is taken once, and a post made before the wait is still found.
bool StopQueue::TakeUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock l(mu_);
  cv_.wait_until(l, until, [this] { return full_; });
  return std::exchange(full_, false);
}

bool StopQueue::TryTake() {
  std::lock_guard l(mu_);
  return std::exchange(full_, false);
}

// closed_ stays set, so a Wait that starts after Close returns at once.
void Completion::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void Completion::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return closed_; });
}

// ---- The reference. ----

GeolocationReference::GeolocationReference(std::string filePath, int sourceType, Duration watcherTime)
    : filePath(std::move(filePath)),
      sourceType(sourceType),
      client(setupHTTPClient(watcherTime)),
      watcherTime(watcherTime) {}

// The thread works on this object, so it must be joined before the members go; destroying a
// std::thread that is still joinable would also end the program.
GeolocationReference::~GeolocationReference() { stopFileWatcher(); }

// The lock covers only the copy of the pointer. The index behind it is const and can be read
// without a lock.
std::shared_ptr<const LocationIndex> GeolocationReference::Index() const {
  std::shared_lock l(Mutex);
  return Locations;
}

// The result is not null: before the first load and for an unknown name it is one shared empty
// list.
std::shared_ptr<const LocationList> GeolocationReference::Lookup(std::string_view name) const {
  static const auto* const kNone =
      new std::shared_ptr<const LocationList>(std::make_shared<const LocationList>());
  std::shared_ptr<const LocationIndex> index = Index();
  if (index == nullptr) return *kNone;
  const auto it = index->find(name);
  if (it == index->end()) return *kNone;
  // Shares the index's ownership, so the list lives as long as the result.
  return std::shared_ptr<const LocationList>(std::move(index), &it->second);
}

Time GeolocationReference::ModTime() const {
  std::shared_lock l(Mutex);
  return modTime;
}

namespace {

// The whole file; failures are the file system's.
Res<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeAtEnd{fd};
  std::string text;
  struct stat st {};
  // The size is only a hint for the reservation. The loop reads until read returns 0, so a file
  // that grows meanwhile, or reports size 0, is still read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Continents every index holds, added when the source gave none under
// their names.
struct continent {
  std::string_view name;
  int64_t geonameID;
};
constexpr continent kContinents[] = {
    {"Africa", 6255146},        {"Asia", 6255147},    {"Europe", 6255148},     {"North America", 6255149},
    {"South America", 6255150}, {"Oceania", 6255151}, {"Antarctica", 6255152},
};

// Equal locations must hash alike, so a field may enter the hash only if sameLocation compares it
// too. The shifts make the order of the strings count, so the same name as city or as country
// gives different seeds.
size_t hashData(const GeolocationData& d) {
  const std::hash<std::string_view> h;
  size_t seed = std::hash<int64_t>{}(d.GeonameID) ^ static_cast<size_t>(d.Type);
  for (std::string_view s : {std::string_view(d.City), std::string_view(d.Country), std::string_view(d.Continent),
                             std::string_view(d.Subdivision), std::string_view(d.SubdivisionIsoCode)})
    seed ^= h(s) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

bool sameLocation(const GeolocationData& a, const GeolocationData& b) {
  return a.GeonameID == b.GeonameID && a.Type == b.Type && a == b;
}

// Builds the name index, each location once. A repeat of a location has
// its name, so it can only meet its first occurrence in the same list:
// short lists are searched, and a list that grows long gets its entries
// in a set of (list, position) pairs, hashed and compared by location.
class indexBuilder {
 public:
  explicit indexBuilder(size_t expected) { index_.reserve(expected + std::size(kContinents)); }

  void add(GeolocationData&& d) {
    // One look-up: most names are new, and a name mostly fits in the
    // string's own buffer.
    LocationList& list = index_.try_emplace(std::string(IndexName(d))).first->second;
    // Up to 16 entries a list is searched one by one. The push that makes it 16 also puts all 16
    // positions into seen_, so from the seventeenth on the set alone can tell a repeat.
    if (list.size() < kSearched) {
      for (const GeolocationData& held : list)
        if (sameLocation(held, d)) return;
      list.push_back(std::move(d));
      if (list.size() == kSearched)
        for (size_t i = 0; i < list.size(); ++i) seen_.insert(slot{&list, i});
      return;
    }
    // A slot reads its location through the list, so the entry must be in place before it can be
    // hashed. If the set already holds an equal one, the insert keeps no slot and pop_back takes
    // the entry off again.
    list.push_back(std::move(d));
    if (!seen_.insert(slot{&list, list.size() - 1}).second) list.pop_back();
  }

  LocationIndex done() && {
    for (const continent& c : kContinents)
      if (!index_.contains(c.name))
        index_[std::string(c.name)].push_back(GeolocationData{
            .Continent = std::string(c.name), .GeonameID = c.geonameID, .Type = GeolocationType::Continent});
    return std::move(index_);
  }

 private:
  static constexpr size_t kSearched = 16;
  // A list and a position still name the right entry when the list moves its entries as it grows.
  struct slot {
    const LocationList* list;
    size_t at;
    const GeolocationData& get() const { return (*list)[at]; }
  };
  struct byLocation {
    size_t operator()(const slot& s) const { return hashData(s.get()); }
    bool operator()(const slot& a, const slot& b) const { return sameLocation(a.get(), b.get()); }
  };
  LocationIndex index_;  // its nodes, and so the lists, never move
  std::unordered_set<slot, byLocation, byLocation> seen_;
};

// Column places in kRequiredColumns.
enum requiredColumn : size_t {
  // The order must match kRequiredColumns: Of fills the required places by position there, and
  // column reads them by these values.
  kLocaleCode,
  kContinentName,
  kCountryName,
  kCityName,
  kGeonameID,
  kSubdivision1Name,
  kSubdivision1IsoCode,
  kSubdivision2Name,
  kSubdivision2IsoCode,
};

}  // namespace

// Names must match exactly, and of two columns with the same name the later wins: for the names x,
// y, x the position of x is 2. The names are copied because the reader's views end with its next
// record.
HeaderIndex HeaderIndex::Of(std::span<const std::string_view> names) {
  HeaderIndex h;
  for (size_t i = 0; i < names.size(); ++i) h.positions[std::string(names[i])] = i;
  for (size_t k = 0; k < std::size(kRequiredColumns); ++k) {
    const auto it = h.positions.find(kRequiredColumns[k]);
    h.required[k] = it == h.positions.end() ? kNoColumn : it->second;
  }
  return h;
}

Error GeolocationReference::readGeolocations() {
  std::string text;
  Time loadedModTime;
  switch (sourceType) {
    case kSourceFile: {
      // The time is taken before the content. If the file is written between the two, the older
      // time is kept and the next check sees a difference and loads again.
      auto mod = getFileModTime(filePath);
      if (!mod.ok()) return mod.err();
      auto whole = readWholeFile(filePath);
      if (!whole.ok()) return whole.err();
      loadedModTime = *mod;
      text = std::move(*whole);
      break;
    }
    case kSourceURL: {
      auto resp = doURIRequest(client, HTTPMethod::GET, filePath);
      if (!resp.ok()) return resp.err();
      auto mod = getHTTPModTime(*resp);
      if (!mod.ok()) return mod.err();
      loadedModTime = *mod;
      text = std::move(resp->Body);
      break;
    }
    default:
      return Error::New(fmt::format("Could not resolve type of path for file: {}", filePath));
  }

  // The whole text must be CSV before a header or record fault counts:
  // after the first such fault the rest is only read as CSV.
  CSVReader reader(text);
  // The fields are views that the next call of Next makes invalid, so what HeaderIndex and
  // GeolocationData keep are copies.
  std::vector<std::string_view> fields;
  if (!reader.Next(fields)) {
    if (reader.err()) return Errorf("Unable to parse file: {} as CSV. Error: {}", filePath, reader.err());
    return Error::New(fmt::format("Unable to parse file: {} as CSV. Error: No rows accessible", filePath));
  }
  const HeaderIndex header = HeaderIndex::Of(fields);
  Error fault;
  for (size_t k = 0; k < std::size(kRequiredColumns) && !fault; ++k)
    if (header.Required(k) == kNoColumn)
      fault = Error::New(
          fmt::format("Unable to parse file: {}, could not locate header: {}", filePath, kRequiredColumns[k]));

  // The header takes one record and records are parted by at least one line feed, so the count of
  // line feeds is no less than the records to come: three lines without a final line feed hold
  // two, for two line feeds.
  indexBuilder index(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  for (size_t line = 1; reader.Next(fields); ++line) {
    if (fault) continue;
    auto location = resolveGeolocation(fields, header);
    if (location.ok())
      index.add(std::move(*location));
    else
      fault = Errorf("Could not parse file: {}. Error: {}. on line: {}", filePath, location.err(), line);
  }
  if (reader.err()) return Errorf("Unable to parse file: {} as CSV. Error: {}", filePath, reader.err());
  if (fault) return fault;

  // The index is finished before the lock is taken, so lookups wait only for the swap. Index and
  // modTime change together and only after a full success, so after a failed load the old time
  // still differs from the source's and the next check tries again.
  auto fresh = std::make_shared<const LocationIndex>(std::move(index).done());
  std::shared_ptr<const LocationIndex> previous;
  {
    std::unique_lock l(Mutex);
    previous = std::exchange(Locations, std::move(fresh));
    modTime = loadedModTime;
  }
  return {};  // the previous index goes, outside the lock, with its last reader
}

namespace {

std::string_view column(std::span<const std::string_view> record, const HeaderIndex& header, requiredColumn c) {
  const size_t at = header.Required(c);
  return at < record.size() ? record[at] : std::string_view();
}

// A decimal integer with an optional sign, nothing around it.
Error parseGeonameID(std::string_view text, int64_t& out) {
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is dropped first: +42
  // reads as 42.
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return Error::New("the value is out of the 64-bit range");
  // The number must reach the end of the text, so 42x and 42 followed by a space are errors.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return Error::New("the value is not a decimal integer");
  return {};
}

}  // namespace

// Type moves from continent to country, subdivision and city as the columns are found filled;
// without a country the later ones are not looked at. Europe, Germany, Bavaria, Munich becomes a
// City that also carries the other three names. An error here, such as a locale other than en,
// makes readGeolocations reject the whole source.
Res<GeolocationData> resolveGeolocation(std::span<const std::string_view> record, const HeaderIndex& header) {
  if (column(record, header, kLocaleCode) != "en") return Error::New("locale_code is not en(english)");
  GeolocationData d;
  if (Error err = parseGeonameID(column(record, header, kGeonameID), d.GeonameID))
    return Errorf("geoname_id could not be resolved, {}", err);
  const std::string_view continentName = column(record, header, kContinentName);
  if (continentName.empty()) return Error::New("continent_name does not exist");
  d.Continent = continentName;
  d.Type = GeolocationType::Continent;

  const std::string_view country = column(record, header, kCountryName);
  if (country.empty()) return d;
  d.Country = country;
  d.Type = GeolocationType::Country;
  if (!column(record, header, kSubdivision1Name).empty()) {
    d.Type = GeolocationType::Subdivision;
    // The second subdivision goes before the first when it has a name. Name and code come from the
    // same level, so they belong together.
    const bool second = !column(record, header, kSubdivision2Name).empty();
    d.Subdivision = column(record, header, second ? kSubdivision2Name : kSubdivision1Name);
    d.SubdivisionIsoCode = column(record, header, second ? kSubdivision2IsoCode : kSubdivision1IsoCode);
  }
  if (const std::string_view city = column(record, header, kCityName); !city.empty()) {
    d.City = city;
    d.Type = GeolocationType::City;
  }
  return d;
}

// ---- The watcher. ----

void GeolocationReference::startFileWatcher(Duration interval) {
  if (interval.ns <= 0) return;
  std::lock_guard l(watcherMu_);
  // A thread that was started and not yet joined makes a further start do nothing.
  if (watcher_.joinable()) return;
  watcher_ = std::thread([this, interval] { watch(interval); });
}

void GeolocationReference::stopFileWatcher() {
  std::lock_guard l(watcherMu_);
  if (!watcher_.joinable()) return;
  // The watcher looks for the stop only between checks, so this call waits until a running
  // checkSource is through. watcherMu_ is held to the end, so a second caller waits here and then
  // finds nothing left to join.
  done.Post(true);
  stopped.Wait();
  watcher_.join();
}

void GeolocationReference::watch(Duration interval) {
  using Clock = std::chrono::steady_clock;
  const auto every = std::chrono::nanoseconds(interval.ns);
  Clock::time_point next = Clock::now() + every;  // the next tick not yet delivered
  bool pending = false;                           // a tick fell due while busy
  for (;;) {
    // An overdue tick runs without waiting, but a posted stop still goes first.
    if (pending ? done.TryTake() : done.TakeUntil(next)) break;
    if (!pending) next += every;
    pending = false;
    checkSource();
    const Clock::time_point now = Clock::now();
    if (next <= now) {  // one tick waits; the others in between are dropped
      pending = true;
      // Moves next to the first tick after now and keeps the rhythm. With an interval of 10 s, a
      // check that starts at 10 and ends at 35 finds next at 20; (15 / 10 + 1) * 10 adds 20, so
      // one check follows at once and the next at 40.
      next += ((now - next) / every + 1) * every;
    }
  }
  stopped.Close();
}

void GeolocationReference::checkSource() {
  const HTTPClient settings = client;
  auto mod = getModTime(settings, filePath, sourceType);
  if (!mod.ok()) {
    log::Error("Not able to resolve modified time for file with path: {}. Error: {}. Trying again later", filePath,
               mod.err());
    return;
  }
  // Any difference counts, so a source put back to an older time is loaded again as well.
  if (*mod == ModTime()) return;
  log::Debug("Preparing reinitialization of file with path: {}", filePath);
  if (Error err = readGeolocations())
    log::Error("Not able to process new mmdb csv. Falling back to previous csv load. Error: {}", err);
}

// ---- Start. ----

namespace {

struct current {
  std::mutex mu;
  std::shared_ptr<GeolocationReference> ref;
};

// Never destroyed: a watcher may still run while the process exits.
current& currentSlot() {
  static current* c = new current;
  return *c;
}

}  // namespace

// Null until a first start has succeeded. The caller shares ownership, so a later start does not
// take the reference away from it.
std::shared_ptr<const GeolocationReference> currentReference() {
  current& c = currentSlot();
  std::lock_guard l(c.mu);
  return c.ref;
}

std::shared_ptr<const GeolocationReference> InitGeolocationsReference(const std::string& source, Duration watch) {
  static std::mutex* const startMu = new std::mutex;  // one start at a time
  // Held through the whole load, while the slot's own mutex is held only to copy or set the
  // pointer, so currentReference does not wait for a download.
  std::lock_guard start(*startMu);
  current& c = currentSlot();
  std::shared_ptr<GeolocationReference> previous;
  {
    std::lock_guard l(c.mu);
    previous = c.ref;
  }
  // This comes before the new source is looked at. The returns of nullptr below leave the slot as
  // it is, so currentReference then still gives the previous reference, no longer watched.
  if (previous != nullptr && previous->WatcherTime().ns != 0) previous->stopFileWatcher();

  if (source.empty()) {
    log::Info(
        "mmdbFileCSV(Geolocations file) has not been provided - Geolocation routes and suggestions endpoints "
        "will not be activated.");
    return nullptr;
  }
  if (watch.ns < 0) {
    log::Warning("mmdb-file-csv-watcher is negative ({}): {} is read once and not watched", watch, source);
    watch = Duration{0};
  }
  auto kind = getSourceType(source);
  if (!kind.ok()) {
    log::Error("Could not resolve type of path for file: {}", source);
    return nullptr;
  }
  auto ref = std::make_shared<GeolocationReference>(source, *kind, watch);
  if (Error err = ref->readGeolocations()) {
    log::Error("{}", err);
    return nullptr;
  }
  {
    std::lock_guard l(c.mu);
    // previous still holds the old reference here, so its destructor cannot run under the slot's
    // mutex.
    c.ref = ref;
  }
  // The load has set modTime by now, so the first check does not load an unchanged source again.
  // An interval of 0 starts no thread.
  ref->startFileWatcher(watch);
  return ref;
}

}  // namespace tulmar::mmdb
