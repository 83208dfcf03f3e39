#pragma once
// Counter: the 37 routing counters every traffic router keeps, once for the
// whole router, per domain and per endpoint. Their names and descriptions
// are what the statistics tables store, spelling included.

#include <cstddef>
#include <string_view>

namespace tulmar::routerstats {

inline constexpr size_t kCounters = 37;

// A counter by its number, 0 to 36; another number names nothing.
struct Counter {
  int value = 0;

  constexpr Counter(int v) : value(v) {}  // NOLINT: the numbers are the enumeration
  // The name ("Router_HistoryHit"), "unknown" outside 0 to 36.
  std::string_view String() const;
  // The description, "unknown" outside 0 to 36.
  std::string_view Descr() const;
  constexpr bool Valid() const { return value >= 0 && static_cast<size_t>(value) < kCounters; }
};

// The counters by name, in their order.
enum : int {
  HistoryHit,
  HistoryMiss,
  Fallback,
  TagsHit,
  RandomHit,
  LeastUtilizedHit,
  GeoHit,
  GeoFail,
  GeoUnresolved,
  HTTPNoHealthy,
  HTTPBadFQDN,
  HTTPSuccess,
  DNSBadFQDN,
  DNSNoHealhty,  // spelt as its name
  DNSSuccess,
  DNSFail,
  ReqSuccess,
  ReqFail,
  ExternalHit,
  GRPCHit,
  GRPCMiss,
  GRPCFail,
  ASNHit,
  ASNFail,
  ASNMiss,
  CIDRHit,
  CIDRFail,
  CIDRMiss,
  GeolocationHit,
  GeolocationFail,
  GeolocationMiss,
  RegExpHit,
  RegExpFail,
  RegExpMiss,
  RejectHit,
  RejectFail,
  ScoreHit,
};

}  // namespace tulmar::routerstats
