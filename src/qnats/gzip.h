#pragma once
// gzip (RFC 1952) in memory, at zlib's default level.

#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::qnats {

// Errors: "gzip write: %w", "gzip close: %w".
helpers::Res<std::string> gzipData(std::string_view data);

// Errors: "gzip reader: %w" for a bad or short header, "gzip read: %w" for a
// damaged or cut body. Concatenated members are read one after another.
helpers::Res<std::string> gunzipData(std::string_view data);

// True when the data starts with the gzip magic bytes 1f 8b.
inline bool isGzip(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

}  // namespace tulmar::qnats
