#pragma once
// One UTC point-in-time type with nanosecond precision, and an injectable
// clock. The zero value is 0001-01-01T00:00:00Z, the "unset" time that stored
// records and JSON texts use.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulmar::helpers {

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  static constexpr Time FromUnix(int64_t sec, int64_t nsec = 0) {
    Time t;
    sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    return t;
  }
  static constexpr Time FromUnixNanos(int64_t ns) { return FromUnix(0, ns); }
  static constexpr Time FromUnixMicros(int64_t us) {
    return FromUnix(us / 1000000, (us % 1000000) * 1000);
  }

  constexpr bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  constexpr int64_t Unix() const { return sec_; }
  constexpr int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the Unix epoch; saturates outside the int64 range.
  int64_t UnixNanos() const;
  int64_t UnixMicros() const { return sec_ * 1000000 + nsec_ / 1000; }

  // Adds a signed number of nanoseconds. Whole seconds go apart, so any
  // int64 count works (nsec_ + ns alone overflows near the int64 limit).
  constexpr Time Add(int64_t ns) const {
    return FromUnix(sec_ + ns / 1000000000, int64_t{nsec_} + ns % 1000000000);
  }
  // this - other in nanoseconds, saturating at the int64 range.
  int64_t Sub(const Time& other) const;
  Time Truncate(int64_t ns) const;  // towards the zero time, ns > 0
  Time Round(int64_t ns) const;     // half away from zero, ns > 0

  // RFC 3339 in UTC with the fraction's trailing zeros dropped (Go's
  // RFC3339Nano): 2024-03-05T14:07:09.1234Z, 0001-01-01T00:00:00Z.
  std::string RFC3339() const;
  // Go's default text of a time in UTC: date, time of day with the
  // fraction's trailing zeros dropped (none when it is zero), offset and
  // zone name: "2025-01-02 03:04:05.5 +0000 UTC".
  std::string DefaultText() const;
  // "2024-03-05 14:07:09.123456", the log line form.
  std::string LogStamp() const;
  // Parses RFC 3339 with an optional fraction and any offset.
  static std::optional<Time> ParseRFC3339(std::string_view text);

  friend constexpr auto operator<=>(const Time&, const Time&) = default;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// Civil date of a Unix day number and back (proleptic Gregorian).
struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
CivilDate CivilFromDays(int64_t days);
int64_t DaysFromCivil(int64_t year, int month, int day);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The wall clock in UTC.
const Clock& SystemClock();
// The clock the process reads; the system clock unless a test replaced it.
const Clock& CurrentClock();
// Replaces the process clock; nullptr restores the system clock. Tests only.
void SetClockForTesting(const Clock* clock);
inline Time Now() { return CurrentClock().Now(); }

// A clock that returns what it was set to; tests move it by hand.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time t) : ns_(t.UnixNanos()) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(int64_t ns);

 private:
  std::atomic<int64_t> ns_;
};

}  // namespace tulmar::helpers

template <>
struct fmt::formatter<tulmar::helpers::Time> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tulmar::helpers::Time& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.RFC3339(), ctx);
  }
};
