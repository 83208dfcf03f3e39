/*
 * Chooses the bytes to send under a size limit: the input view untouched, a gzip copy kept in the
 * caller's buffer, or an error that carries the sizes.
 */
#include "qnats/fit_payload.h"

#include <fmt/format.h>

#include "qnats/gzip.h"

namespace tulmar::qnats {

using helpers::Error;
using helpers::Res;

// The view returned points into the bytes behind `data` or into `buf`, so both must outlive its
// use.
Res<std::string_view> FitPayload(std::string_view data, int64_t max, std::string& buf) {
  const auto size = static_cast<int64_t>(data.size());
  if (max <= 0 || size <= max) return data;
  PayloadTooLarge sizes{.size = size, .compressed = 0, .max = max};
  // Compressed once only: a receiver gunzips one layer.
  if (!isGzip(data)) {
    auto zipped = gzipData(data);
    if (!zipped.ok()) return zipped.err();
    buf = std::move(*zipped);
    sizes.compressed = static_cast<int64_t>(buf.size());
    if (sizes.compressed <= max) return std::string_view(buf);
  }
  const std::string compressed =
      sizes.compressed > 0 ? fmt::format(" ({} compressed)", sizes.compressed) : std::string();
  return Error::Typed(
      fmt::format("payload of {} bytes{} exceeds the bus maximum of {} bytes", size, compressed, max), sizes);
}

}  // namespace tulmar::qnats
