#pragma once
// Duration: a signed count of nanoseconds, written as Go's duration text
// ("1m30s", "1.5s", "1µs").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulmar::helpers {

struct Duration {
  int64_t ns = 0;

  static constexpr int64_t kNanosecond = 1;
  static constexpr int64_t kMicrosecond = 1000;
  static constexpr int64_t kMillisecond = 1000 * kMicrosecond;
  static constexpr int64_t kSecond = 1000 * kMillisecond;
  static constexpr int64_t kMinute = 60 * kSecond;
  static constexpr int64_t kHour = 60 * kMinute;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace tulmar::helpers
