#pragma once
// What the fuzz targets share: a failed property ends the run with a crash
// report, and JSON values must read back as they were written.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ds/json.h"

namespace tulmar::fuzz {

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Decodes `text` into a T; when that succeeds, the value's JSON must decode
// again and give the same JSON. A time read with an offset can land outside
// the years 0 to 9999, which the writer refuses as the peers' does: the only
// accepted reason for a decoded value not to encode.
template <class T>
void JSONRoundTrip(std::string_view text) {
  auto first = ds::Unmarshal<T>(text);
  if (!first.ok()) return;
  auto written = ds::Marshal(*first);
  if (!written.ok()) {
    if (written.err().text().find("Time.MarshalJSON: year outside of range [0,9999]") != std::string::npos) return;
    Fail("a decoded value does not encode", written.err().text());
  }
  auto second = ds::Unmarshal<T>(*written);
  if (!second.ok()) Fail("written JSON does not decode", *written);
  auto again = ds::Marshal(*second);
  if (!again.ok() || *again != *written) Fail("JSON changed on its second round", *written);
}

}  // namespace tulmar::fuzz
