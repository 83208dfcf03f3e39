#pragma once
// The routing vocabulary: numbered routing types, the entries of a rule's
// lookup order, plugin types, subdecisions and geolocation kinds. JSON and
// the database carry the numbers (for the text types the text).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace tulmar::ds {

enum class RoutingTypeIdentifier : int64_t {
  History = 1,
  Tags = 2,
  GeoIP = 3,
  LeastUtilized = 4,
  Random = 5,
  External = 6,
  Plugin = 7,
  ASN = 8,
  CIDR = 9,
  Geolocation = 10,
  Reject = 11,
  RegExp = 12,
  Score = 13,
};
// "History" ... "Score"; any other value "unknown".
std::string_view Type(RoutingTypeIdentifier v);

// Each printed name of a routing type, lower-cased, to its number ("history"
// 1 ... "score" 13). A new map on every call: callers may change it.
std::map<std::string, RoutingTypeIdentifier> GetRoutingTypeToIdentifier();

// One entry of a rule's lookup order: a bare decision ("History", "GeoIP",
// "Random", "External", "LeastUtilized", "Score") or an object type word
// with a colon and the referenced route's ID ("ASN:3", "Tags:7"). Letter
// case plays no part.
struct RoutingType {
  static constexpr bool kTextType = true;
  std::string value;

  RoutingType() = default;
  RoutingType(std::string v) : value(std::move(v)) {}  // NOLINT: a text type
  RoutingType(std::string_view v) : value(v) {}        // NOLINT
  RoutingType(const char* v) : value(v) {}             // NOLINT

  // with_identifier (the entry holds a colon): an object type word, alone or
  // followed by a colon and anything; without: a bare decision. What follows
  // the colon is not checked here.
  bool Valid(bool with_identifier) const;

  friend bool operator==(const RoutingType&, const RoutingType&) = default;
  friend auto operator<=>(const RoutingType&, const RoutingType&) = default;
};

// The type of a routing plugin; "grpc" is the only one.
struct RoutingPluginType {
  static constexpr bool kTextType = true;
  std::string value;

  RoutingPluginType() = default;
  RoutingPluginType(std::string v) : value(std::move(v)) {}  // NOLINT: a text type
  RoutingPluginType(std::string_view v) : value(v) {}        // NOLINT
  RoutingPluginType(const char* v) : value(v) {}             // NOLINT

  // "grpc" in any letter case.
  bool Valid() const;

  friend bool operator==(const RoutingPluginType&, const RoutingPluginType&) = default;
  friend auto operator<=>(const RoutingPluginType&, const RoutingPluginType&) = default;
};
inline constexpr std::string_view kRoutingPluginGRPC = "grpc";

// How a route chooses among its candidate agents.
enum class Subdecision : int64_t { Healthy = 0, Leastutilized = 1, Random = 2, Weight = 3, NA = 4, Score = 5 };
// "Healthy" ... "Score"; any other value "Unknown".
std::string_view String(Subdecision v);

// Kind of a named location.
enum class GeolocationType : int64_t { City = 1, Subdivision = 2, Country = 3, Continent = 4 };
// "City" ... "Continent"; any other value "Unknown".
std::string_view String(GeolocationType v);

}  // namespace tulmar::ds
