#pragma once
// Suggestions and lookups over the location reference. The walk and the
// expansion each hold the reference's read lock; a reload may fall between
// them, and a name it removed then contributes nothing.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mmdb/geolocations.h"

namespace tulmar::mmdb {

// The ranked names for `query` (spelled as the index spells names): the
// query itself when filed, prefix matches within distance 5 until `limit`
// of them are found, then, while places remain, names of distance 1, 2
// and 3 (at most limit + 1 kept of each) and then the rest in the order
// met; the whole ranked by the longest common subsequence with the query.
// Both sorts are stable. Views into the keys of `index`.
std::vector<std::string_view> SuggestNames(const LocationIndex& index, std::string_view query, int64_t limit);

// The records filed under each of `names`, in order, from the index as
// published now.
std::vector<GeolocationData> ExpandNames(const GeolocationReference& ref,
                                               const std::vector<std::string_view>& names);

// SuggestNames over the published index, then ExpandNames.
std::vector<GeolocationData> SuggestPlaces(const GeolocationReference& ref, std::string_view query,
                                                 int64_t limit);

// For each of `ids` that a record carries, one such record, under the id's
// decimal text.
std::map<std::string, GeolocationData> PlacesByID(const GeolocationReference& ref,
                                                        const std::set<int64_t>& ids);

}  // namespace tulmar::mmdb
