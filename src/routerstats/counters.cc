/*
 * Gives each routing counter its fixed texts: a Counter's number is the index into one constexpr
 * table whose rows hold a name and a description. Only position ties a row to its enumerator in
 * the header, so both lists must change together and in the same order; ScoreHit is 36 and finds
 * the last of the 37 rows. The table's size comes from kCounters, so a row too many does not
 * compile, while a row too few compiles and leaves empty texts at the end.
 */
#include "routerstats/counters.h"

#include <array>
#include <utility>

namespace tulmar::routerstats {

namespace {

// Name and description of each counter, in counter order. Routers and the
// stored series know these texts as they stand, typos included.
constexpr std::array<std::pair<std::string_view, std::string_view>, kCounters> kCounterTable{{
    {"Router_HistoryHit", "Number of requests that hit history and previously selected endpoint."},
    {"Router_HistoryMiss", "Number of requests that missed history and had to lookup an endpoint."},
    {"Router_Fallback", "No other rules matches an endpoint and the fallback rule where used."},
    {"Router_TagsHit", "Number of requests that found an endpoint using the tag based method."},
    {"Router_RandomHit", "Number of requests that found an endpoint using the random method."},
    {"Router_LeastUtilizedHit", "Number of requests that found an endpoint using the least utilized method."},
    {"Router_GeoHit", "Number of requests that found an endpoint using the GeoIP method."},
    {"Router_GeoFail", "Number of requests using GeoIP method that failed to lookup based on GeoIP."},
    {"Router_GeoUnresolved", "Number of requests using GeoIP method that failed to resolve location."},
    {"Router_HTTPNoHealthy", "Number of HTTP requests that did not find any healthy endpoint."},
    {"Router_HTTPBadFQDN", "Number of HTTP requests with unknown FQDN."},
    {"Router_HTTPSuccess", "Number of successful HTTP redirects."},
    {"Router_DNSBadFQDN", "Number of DNS requests with unknown FQDN."},
    {"Router_DNSNoHealhty", "Number of DNS requests that did not find any healthy endpoint."},
    {"Router_DNSSuccess", "Number of successful DNS redirects."},
    {"Router_DNSFail", "Number of DNS requests that failed."},
    {"Router_ReqSuccess", "Number of successful requests."},
    {"Router_ReqFail", "Number of failed requests."},
    {"Router_ExternalHit", "Number of requests that found an external endpoint using the external method."},
    {"Router_GRPCHit", "Number of requests that found an endpoint using the gRPC method."},
    {"Router_GRPCMiss", "Number of requests that did not find an endpoint using the gRPC method."},
    {"Router_GRPCFail", "Number of requests that failed to use the gRPC method."},
    {"Router_ASNHit", "Number of requests that found an endpoint using the ASNRoute method."},
    {"Router_ASNFail", "Number of requests using ASNRoute method that failed to do lookup based on ASN."},
    {"Router_ASNMiss", "Number of requests using ASNRoute method that failed to resolve ASN."},
    {"Router_CIDRHit", "Number of requests that found an endpoint using the CIDRRoute method."},
    {"Router_CIDRFail", "Number of requests using CIDRRoute method that failed to do lookup based on CIDR."},
    {"Router_CIDRMiss", "Number of requests using CIDRRoute method that failed to resolve CIDR."},
    {"Router_GeolocationHit", "Number of requests that found an endpoint using the GeolocationRoute method."},
    {"Router_GeolocationFail",
     "Number of requests using GeolocationRoute method that failed to do lookup based on Geolocation."},
    {"Router_GeolocationMiss", "Number of requests using GeolocationRoute method that failed to resolve location."},
    {"Router_RegExpHit", "Number of requests that found an endpoint using the RegExpRoute method."},
    {"Router_RegExpFail",
     "Number of requests using RegExpRoute method that failed to do lookup based on regular expression."},
    {"Router_RegExpMiss", "Number of requests using RegExpRoute method that failed to resolve regular expression."},
    {"Router_RejectHit", "Number of requests that were rejected using the RejectRoute method."},
    {"Router_RejectFail", "Number of requests using RejectRoute method that failed to reject."},
    {"Router_ScoreHit", "Number of requests that found an endpoint using the score-based method."},
}};

// Stands in for the name and the description alike, so a number out of range still gives printable
// text. No row uses this word, which keeps it distinct from a real counter.
constexpr std::string_view kUnknown = "unknown";

}  // namespace

// Valid has to come first, because the array's operator[] does no bounds check and neither -1 nor
// 37 may reach it. Number 13 gives "Router_DNSNoHealhty", in the spelling of the table. The view
// points at a string literal, so a caller may keep it for as long as the program runs.
std::string_view Counter::String() const { return Valid() ? kCounterTable[value].first : kUnknown; }

// Uses the same check and has the same lifetime as String. Stats::ToPrometheus puts this text into
// a HELP line without escaping it, so a description must not contain a line break or a backslash.
std::string_view Counter::Descr() const { return Valid() ? kCounterTable[value].second : kUnknown; }

}  // namespace tulmar::routerstats
