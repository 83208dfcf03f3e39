#pragma once
// gzip (RFC 1952) in memory, at zlib's default level. Inflation is bounded:
// a payload that inflates past the bound is given up at the bound, so a
// small message that would inflate to gigabytes costs at most the bound.

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::qnats {

// Errors: "gzip write: %w", "gzip close: %w".
helpers::Res<std::string> gzipData(std::string_view data);

// The bound when none is set: the most any setting may give.
inline constexpr int64_t kMaxInflateBound = int64_t{64} << 20;
// The process-wide bound of an inflated payload, in bytes: what
// SetInflateBound set, kMaxInflateBound until then. The server sets it
// from its setting nats-max-inflated at start (InflateBoundFor).
int64_t InflateBound();
// Values of 0 or less and above kMaxInflateBound give kMaxInflateBound.
void SetInflateBound(int64_t bytes);
// The bound for a setting (0: the default) and the bus maximum: a set value
// as it is (at most kMaxInflateBound), else 4 x the bus maximum, at most
// kMaxInflateBound (a bus maximum of 0 or less, not known: kMaxInflateBound).
int64_t InflateBoundFor(int64_t setting, int64_t busMaximum);

// Why an inflation was given up: the bound it passed.
struct InflateBoundExceeded {
  int64_t bound = 0;
};
// Payloads given up past the bound since the process started.
int64_t InflateRefusals();

// Errors: "gzip reader: %w" for a bad or short header, "gzip read: %w" for a
// damaged or cut body; past the bound (InflateBound() unless given; 0 or
// less: none) "gzip payload inflates to more than N bytes" with
// InflateBoundExceeded, counted in InflateRefusals. The output never needs
// more than twice what it holds, nor more than the bound and one byte.
// Concatenated members are read one after another.
helpers::Res<std::string> gunzipData(std::string_view data);
helpers::Res<std::string> gunzipData(std::string_view data, int64_t bound);

// True when the data starts with the gzip magic bytes 1f 8b.
inline bool isGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

}  // namespace tulmar::qnats
