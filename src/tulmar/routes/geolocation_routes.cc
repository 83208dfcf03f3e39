// The geolocation routes API: v1.tulmar.geolocationroute .all, .read,
// .create and .update (one handler; create with POST) and .delete, one
// more kind of the tagged-route family, and the two reads over the
// location reference: .suggestions (names near a typed one) and .lookup
// (records by geoname id). Every entry of a write must name a place of
// the reference, and is stored with the reference's name, type and
// geoname id; without a reference nothing can be written or suggested.

#include <charconv>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "dbl/tagged_routes.h"
#include "ds/routing.h"
#include "helpers/error.h"
#include "helpers/title_case.h"
#include "mmdb/geolocations.h"
#include "mmdb/suggest.h"
#include "tulmar/routes/api.h"
#include "tulmar/server.h"
#include "tulmar/routes/tag_entries.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;
using GeoParsed = Parsed<ds::GeolocationRoute, ds::GeolocationRoute>;
using Reference = std::shared_ptr<const mmdb::GeolocationReference>;

constexpr std::string_view kNoReference = "mmdbFileCSV(Geolocations file) has not been read by this tulmar instance";
constexpr int64_t kDefaultLimit = 10;

Reference referenceOf(const apiHandler& h) { return h.Server() != nullptr ? h.Server()->geoReference.load() : nullptr; }

dbl::Outcome needReference(const apiHandler& h, dbl::DBL&, GeoParsed&, ds::GeolocationRoute& r) {
  if (!referenceOf(h)) return {400, r, Error::New(std::string(kNoReference))};
  return {};
}

// The record of the entry's place, or the refusal naming the place as written.
helpers::Res<mmdb::GeolocationData> placeOf(const mmdb::GeolocationReference& ref, const ds::GeolocationTag& e,
                                            const std::string& key) {
  const std::shared_ptr<const mmdb::LocationList> found = ref.Lookup(key);
  if (!found || found->empty()) return Errorf("location name: {} cannot be found", e.LocationName);
  if (found->size() == 1) return found->front();
  if (e.GeonameID == 0)
    return Errorf("location name: {} needs a Geoname ID as the location name is not unique", e.LocationName);
  for (const mmdb::GeolocationData& d : *found)
    if (d.GeonameID == e.GeonameID) return d;
  return Errorf("location name: {} with Geoname ID: {} doesn't match any location", e.LocationName, e.GeonameID);
}

// In list order, the tag (of a marked body too) and then the place of
// each entry; the first failure decides. Each entry is rewritten with its
// place's indexed name, type and geoname id.
dbl::Outcome resolvePlaces(const apiHandler& h, dbl::DBL& tx, GeoParsed& p, ds::GeolocationRoute& r) {
  const Reference ref = referenceOf(h);
  if (!ref) return {400, r, Error::New(std::string(kNoReference))};
  if (!r.GeolocationToTags) return {};
  TagLookups tags(tx, p.session->OrgID);
  for (ds::GeolocationTag& e : *r.GeolocationToTags) {
    if (CallStatus s = tags.Check(e.TagID); s.err) return {s.status, r, s.err};
    std::string key = helpers::TitleCase(e.LocationName);
    auto place = placeOf(*ref, e, key);
    if (!place.ok()) return {400, r, place.err()};
    e.LocationName = std::move(key);
    e.LocationType = place->Type;
    e.GeonameID = place->GeonameID;
  }
  return {};
}

const RouteSpec<dbl::geoLocationRoutes, ds::GeolocationRoute>& geolocationRouteSpec() {
  static const RouteSpec<dbl::geoLocationRoutes, ds::GeolocationRoute> s{
      .allHandler = "AllGeolocationRoutes",
      .readHandler = "ReadGeolocationRoute",
      .writeHandler = "CreateUpdateGeolocationRoute",
      .deleteHandler = "DeleteGeolocationRoute",
      .noun = "geolocationroute",
      .nouns = "geolocationroutes",
      .kind = ds::RoutingTypeIdentifier::Geolocation,
      .reject = &ds::GeolocationRoute::Reject,
      .subdecision = &ds::GeolocationRoute::Subdecision,
      .createAudit = "create new geolocationroute {0}({1})",
      .updateAudit = "update geolocationroute {0}({1})",
      .deleteAudit = "delete geolocationroute {0}({1})",
      .updateFailed = "db error while updating geolocationroute {0}({1}), {2}",
      .deleteFailed = "db error while deleting geolocationroute: {0}({1}), {2}",
      // The tags are checked with the places, entry by entry.
      .check = resolvePlaces,
      .precheck = needReference,
  };
  return s;
}

std::string_view queryParam(const ds::Request& req, const std::string& key, bool& present) {
  present = false;
  if (!req.Query) return {};
  auto it = req.Query->find(key);
  if (it == req.Query->end()) return {};
  present = true;
  return it->second;
}

// A whole decimal integer of 64 bits.
bool parseInteger(std::string_view text, int64_t& out) {
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, out);
  return !text.empty() && ec == std::errc() && at == end;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

dbl::Outcome suggest(const apiHandler& h, GeoParsed& p, ReadResult& out) {
  const Reference ref = referenceOf(h);
  if (!ref) return {400, nullptr, Error::New(std::string(kNoReference))};
  bool present = false;
  const std::string query = helpers::TitleCase(queryParam(p.req, "name", present));
  if (query.empty()) return {400, nullptr, Error::New("name field cannot be empty")};
  int64_t limit = kDefaultLimit;
  if (std::string_view max = queryParam(p.req, "max", present); present && !parseInteger(max, limit))
    return {400, nullptr, Error::New("Could not process input field: max. Error: not a decimal integer of 64 bits")};

  out.data = ds::List<mmdb::GeolocationData>(mmdb::SuggestPlaces(*ref, query, limit));
  return {};
}

dbl::Outcome lookup(const apiHandler& h, GeoParsed& p, ReadResult& out) {
  const Reference ref = referenceOf(h);
  if (!ref) return {400, nullptr, Error::New(std::string(kNoReference))};
  std::set<int64_t> ids;
  bool present = false;
  if (std::string_view param = queryParam(p.req, "geoname_ids", present); present) {
    for (size_t from = 0;;) {
      const size_t comma = param.find(',', from);
      const std::string_view piece = param.substr(from, comma == std::string_view::npos ? comma : comma - from);
      int64_t id = 0;
      if (!parseInteger(trimSpace(piece), id))
        return {400, nullptr, Errorf("Could not resolve ID: {}. Is ID an integer?", piece)};
      ids.insert(id);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
  }
  out.data = ds::Map<std::string, mmdb::GeolocationData>(mmdb::PlacesByID(*ref, ids));
  return {};
}

void GeolocationSuggestions(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::GeolocationRoute>(h, reply, payload,
                                  {.logLine = "", .answer = [&h](dbl::DBL&, GeoParsed& p, ReadResult& out) {
                                     return suggest(h, p, out);
                                   }});
}

void GeolocationLookup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::GeolocationRoute>(h, reply, payload,
                                  {.logLine = "", .answer = [&h](dbl::DBL&, GeoParsed& p, ReadResult& out) {
                                     return lookup(h, p, out);
                                   }});
}

}  // namespace
}  // namespace api

void RegisterGeolocationRoutes(Subsystem& s) {
  RegisterRouteAPI<&api::geolocationRouteSpec>(s);
  s.Handler("apiHandler.GeolocationSuggestions", &api::GeolocationSuggestions);
  s.Handler("apiHandler.GeolocationLookup", &api::GeolocationLookup);
}

}  // namespace tulmar::tulmar
