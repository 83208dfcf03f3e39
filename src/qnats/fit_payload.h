#pragma once
// The one size rule for everything the server sends on the bus: a payload
// within the connection's maximum goes as it is; a larger one goes
// gzip-compressed (every receiver gunzips a payload that starts with 1f 8b);
// one that is still too large is not sent and the sender gets
// PayloadTooLarge instead.
//
//   std::string buf;
//   auto data = qnats::FitPayload(encoded, nc.MaxPayload(), buf);
//   if (!data.ok()) return data.err();  // As<qnats::PayloadTooLarge>() has the sizes
//   publish(subject, *data);

#include <cstdint>
#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::qnats {

// Why a payload was not sent: its encoded size, its size compressed (0 when
// it was not compressed because it was gzip already) and the bus maximum.
struct PayloadTooLarge {
  int64_t size = 0;
  int64_t compressed = 0;
  int64_t max = 0;
};

// The bytes to send for `data` under the maximum `max` (0 or less: not
// known, nothing checked): `data` itself when it fits, else its gzip form,
// kept in `buf`, when that fits. Otherwise an error with PayloadTooLarge,
// whose text is "payload of N bytes (C compressed) exceeds the bus maximum
// of M bytes": it names no subject, so one failure shared by many subjects
// reads the same; the publish that refuses it logs the subject. A gzip
// failure is returned as it is.
helpers::Res<std::string_view> FitPayload(std::string_view data, int64_t max, std::string& buf);

}  // namespace tulmar::qnats
