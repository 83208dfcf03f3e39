/*
 * Translates between the numbers and words of the routing vocabulary and checks the text entries
 * of a lookup order. One name table serves both directions, number to name and lower-cased name to
 * number, so its order must follow the enumerators. Text is lower-cased before it is compared,
 * which is why the word lists below are written in lower case.
 */
#include "ds/routing_vocab.h"

#include <algorithm>
#include <array>

#include "helpers/text.h"

namespace tulmar::ds {

namespace {

using helpers::AsciiLower;

// Printed names by number; index 0 is unused.
constexpr std::array<std::string_view, 14> kRoutingTypeNames = {
    "",       "History", "Tags", "GeoIP",       "LeastUtilized", "Random", "External",
    "Plugin", "ASN",     "CIDR", "Geolocation", "Reject",        "RegExp", "Score",
};

// Entries that refer to a route object, and bare decisions.
constexpr std::string_view kObjectTypes[] = {"regexp", "asn", "tags", "cidr", "plugin", "reject", "geolocation"};
// Together the two lists hold each of the 13 routing types once. A new type needs a place in one
// of them as well as in the name table, or Valid turns its entries down.
constexpr std::string_view kDecisions[] = {"history", "geoip", "random", "external", "leastutilized", "score"};


}  // namespace

std::string_view Type(RoutingTypeIdentifier v) {
  const auto n = static_cast<int64_t>(v);
  // Checked while still signed, so negative numbers and 0 are caught before the cast to an index:
  // 13 gives "Score", 14 gives "unknown".
  if (n < 1 || n >= static_cast<int64_t>(kRoutingTypeNames.size())) return "unknown";
  return kRoutingTypeNames[static_cast<size_t>(n)];
}

std::map<std::string, RoutingTypeIdentifier> GetRoutingTypeToIdentifier() {
  std::map<std::string, RoutingTypeIdentifier> m;
  // Starts at 1 to leave out the blank name; the index itself is the number, so "GeoIP" at index 3
  // becomes "geoip" with 3.
  for (size_t i = 1; i < kRoutingTypeNames.size(); ++i)
    m.emplace(AsciiLower(kRoutingTypeNames[i]), static_cast<RoutingTypeIdentifier>(i));
  return m;
}

bool RoutingType::Valid(bool with_identifier) const {
  const std::string entry = AsciiLower(value);
  if (with_identifier) {
    return std::any_of(std::begin(kObjectTypes), std::end(kObjectTypes), [&](std::string_view t) {
      // The character right after the word must be the colon: "ASN:3" passes as "asn" plus ':' at
      // index 3, while "asnx:3" fails.
      return entry == t || (entry.size() > t.size() && entry.starts_with(t) && entry[t.size()] == ':');
    });
  }
  return std::find(std::begin(kDecisions), std::end(kDecisions), entry) != std::end(kDecisions);
}

bool RoutingPluginType::Valid() const { return AsciiLower(value) == kRoutingPluginGRPC; }

std::string_view String(Subdecision v) {
  // Subdecision counts from 0, so this table needs no blank first entry, unlike the one for
  // locations.
  static constexpr std::string_view kNames[] = {"Healthy", "Leastutilized", "Random", "Weight", "N/A", "Score"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "Unknown");
}

std::string_view String(GeolocationType v) {
  static constexpr std::string_view kNames[] = {"", "City", "Subdivision", "Country", "Continent"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "Unknown");
}

}  // namespace tulmar::ds
