/*
 * Converts between instants, calendar dates and text, and supplies the process clock. A Time is
 * whole Unix seconds plus a nanosecond part, and formatting and parsing go through day numbers:
 * CivilFromDays and DaysFromCivil are inverses built on 400-year blocks of 146097 days.
 * Differences and rounding are computed in 128 bits, and results too large for 64-bit nanoseconds
 * saturate. CurrentClock reads one atomic pointer that SetClockForTesting replaces, and falls back
 * to the system clock when it is null.
 */
#include "helpers/time.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace tulmar::helpers {

namespace {
constexpr int64_t kNs = 1000000000;

// Rounds down where C++ division rounds towards zero: FloorDiv(-1, 86400) is -1, so the second
// before the epoch falls on day -1 and not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Sets ok to false on a short text or a non-digit and never sets it to true, so a caller can chain
// several reads and test ok once.
int ParseDigits(std::string_view s, size_t pos, size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}
}  // namespace

CivilDate CivilFromDays(int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. Day 0 gives era 4, yoe 369, doy 306 and mp 10, hence 1 January of
  // 1969 + 1 = 1970.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months 10 and 11 of the year before, matching CivilFromDays.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t Time::UnixNanos() const {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  // Saturates a second early at either end, so the product plus nsec_ below cannot overflow.
  if (sec_ > max / kNs - 1) return max;
  if (sec_ < min / kNs + 1) return min;
  return sec_ * kNs + nsec_;
}

int64_t Time::Sub(const Time& o) const {
  const __int128 d = (static_cast<__int128>(sec_) - o.sec_) * kNs + (nsec_ - o.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Time Time::Truncate(int64_t ns) const {
  if (ns <= 0) return *this;
  // Multiples of ns are counted from the year 1 zero time, not from 1970, and 128 bits hold the
  // nanoseconds of that span.
  const __int128 since = (static_cast<__int128>(sec_) - kZeroUnix) * kNs + nsec_;
  const __int128 cut = since - since % ns;
  Time t;
  t.sec_ = static_cast<int64_t>(cut / kNs) + kZeroUnix;
  t.nsec_ = static_cast<int32_t>(cut % kNs);
  return t;
}

Time Time::Round(int64_t ns) const {
  if (ns <= 0) return *this;
  const __int128 since = (static_cast<__int128>(sec_) - kZeroUnix) * kNs + nsec_;
  __int128 r = since - since % ns;
  // A remainder of exactly half goes up: with ns = 1000, 1500 gives 2000 and 1499 gives 1000.
  if ((since % ns) * 2 >= ns) r += ns;
  Time t;
  t.sec_ = static_cast<int64_t>(r / kNs) + kZeroUnix;
  t.nsec_ = static_cast<int32_t>(r % kNs);
  return t;
}

namespace {

// "YYYY-MM-DD<sep>HH:MM:SS" and, when not zero, the fraction without its
// trailing zeros.
std::string civilText(int64_t sec, int32_t nsec, char sep) {
  const int64_t days = FloorDiv(sec, 86400);
  const int64_t secs = sec - days * 86400;
  const CivilDate c = CivilFromDays(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, sep,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (nsec != 0) {
    // Nine digits keep the leading zeros that give the fraction its scale: 5000000 prints as .005.
    std::string frac = fmt::format("{:09}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

}  // namespace

std::string Time::RFC3339() const { return civilText(sec_, nsec_, 'T') + 'Z'; }

std::string Time::DefaultText() const { return civilText(sec_, nsec_, ' ') + " +0000 UTC"; }

std::string Time::LogStamp() const {
  const int64_t days = FloorDiv(sec_, 86400);
  const int64_t secs = sec_ - days * 86400;
  const CivilDate c = CivilFromDays(days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", c.year, c.month, c.day,
                     secs / 3600, secs / 60 % 60, secs % 60, nsec_ / 1000);
}

std::optional<Time> Time::ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fff...](Z|±HH:MM)
  bool ok = true;
  const int y = ParseDigits(s, 0, 4, ok);
  const int mo = ParseDigits(s, 5, 2, ok);
  const int d = ParseDigits(s, 8, 2, ok);
  const int h = ParseDigits(s, 11, 2, ok);
  const int mi = ParseDigits(s, 14, 2, ok);
  const int se = ParseDigits(s, 17, 2, ok);
  // ParseDigits checks its own bounds; the size test must stand before the direct indexing that
  // follows it.
  if (!ok || s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped. The loop below scales short fractions, so .5
      // becomes 500000000.
      if (digits < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 9; ++i) nsec *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    const int oh = ParseDigits(s, pos + 1, 2, ok);
    const int om = ParseDigits(s, pos + 4, 2, ok);
    if (!ok || pos + 3 >= s.size() || s[pos + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Local time minus its offset is UTC: 12:00+02:00 is 10:00Z.
  const int64_t sec = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnix(sec, nsec);
}

namespace {
class SysClock : public Clock {
 public:
  Time Now() const override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return Time::FromUnixNanos(ns);
  }
};
// Never destroyed: threads may still read the clock while the process exits.
const Clock* SystemClockPtr() {
  static const Clock* const c = new SysClock;
  return c;
}
// nullptr: the system clock.
std::atomic<const Clock*> g_clock{nullptr};
}  // namespace

const Clock& SystemClock() { return *SystemClockPtr(); }
const Clock& CurrentClock() {
  // Acquire pairs with the release store in SetClockForTesting, so a thread that sees the new
  // pointer also sees a constructed clock. The pointer is not owned and must outlive its use.
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : *SystemClockPtr();
}
void SetClockForTesting(const Clock* clock) { g_clock.store(clock, std::memory_order_release); }

Time FakeClock::Now() const { return Time::FromUnixNanos(ns_.load()); }
void FakeClock::Set(Time t) { ns_.store(t.UnixNanos()); }
void FakeClock::Advance(int64_t ns) { ns_.fetch_add(ns); }

}  // namespace tulmar::helpers
