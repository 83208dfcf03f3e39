#pragma once
// Duration: a signed count of nanoseconds, written as Go's duration text
// ("1m30s", "1.5s", "1µs"). FormatDuration and ParseDuration are one pair:
// what one writes the other reads back unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::helpers {

struct Duration {
  int64_t ns = 0;

  static constexpr int64_t kNanosecond = 1;
  static constexpr int64_t kMicrosecond = 1000;
  static constexpr int64_t kMillisecond = 1000 * kMicrosecond;
  static constexpr int64_t kSecond = 1000 * kMillisecond;
  static constexpr int64_t kMinute = 60 * kSecond;
  static constexpr int64_t kHour = 60 * kMinute;

  // The duration text, as FormatDuration.
  std::string String() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// Largest unit first, trailing zero units kept below the largest one:
// "2h45m0s", "1h0m0s", "1m30s", "1.5s", "300ms", "1µs" (U+00B5), "0s".
// Below one second the unit is ns, µs or ms with a fraction.
std::string FormatDuration(Duration d);

// Reads a sequence of decimal numbers, each with an optional fraction and a
// unit (ns, us, µs (U+00B5), μs (U+03BC), ms, s, m, h), with an optional sign
// in front: "1h30m", "-1.5s", ".5m". "0" alone is zero. Errors read like
// time: invalid duration "abc", time: missing unit in duration "1",
// time: unknown unit "x" in duration "1x".
Res<Duration> ParseDuration(std::string_view text);

}  // namespace tulmar::helpers

template <>
struct fmt::formatter<tulmar::helpers::Duration> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tulmar::helpers::Duration& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tulmar::helpers::FormatDuration(d), ctx);
  }
};
