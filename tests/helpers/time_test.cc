#include "helpers/time.h"

#include <gtest/gtest.h>

#include <string>

namespace tulmar::helpers {
namespace {

TEST(Time, RFC3339DropsTrailingZerosOfTheFraction) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1709647629), "2024-03-05T14:07:09Z"},
      {Time::FromUnix(1709647629, 123400000), "2024-03-05T14:07:09.1234Z"},
      {Time::FromUnix(1709647629, 1), "2024-03-05T14:07:09.000000001Z"},
      {Time::FromUnix(1709647629, 999999999), "2024-03-05T14:07:09.999999999Z"},
      {Time::FromUnix(-1, 900000000), "1969-12-31T23:59:59.9Z"},
      {Time::FromUnixMicros(-1), "1969-12-31T23:59:59.999999Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.RFC3339(), c.want);
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_EQ(fmt::format("{}", Time::FromUnix(0, 500000000)), "1970-01-01T00:00:00.5Z");
}

TEST(Time, LogStampHasSixDigitsOfMicroseconds) {
  EXPECT_EQ(Time::FromUnix(1709647629, 123456789).LogStamp(), "2024-03-05 14:07:09.123456");
  EXPECT_EQ(Time::FromUnix(1709647629).LogStamp(), "2024-03-05 14:07:09.000000");
  EXPECT_EQ(Time().LogStamp(), "0001-01-01 00:00:00.000000");
}

TEST(Time, DefaultTextHasTheFractionOnlyWhenNotZero) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time::FromUnix(1735787045, 500000000), "2025-01-02 03:04:05.5 +0000 UTC"},
      {Time::FromUnix(1735787045), "2025-01-02 03:04:05 +0000 UTC"},
      {Time::FromUnix(1735787045, 123456789), "2025-01-02 03:04:05.123456789 +0000 UTC"},
      {Time::FromUnix(1735787045, 120000), "2025-01-02 03:04:05.00012 +0000 UTC"},
      {Time(), "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.DefaultText(), c.want);
}

TEST(Time, ParseRFC3339RoundTripsAndAppliesOffsets) {
  struct Case {
    const char* in;
    const char* want;  // RFC3339() of the result
  } cases[] = {
      {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
      {"2024-03-05T14:07:09.1234Z", "2024-03-05T14:07:09.1234Z"},
      {"2024-03-05T14:07:09.123456789Z", "2024-03-05T14:07:09.123456789Z"},
      {"2024-03-05T16:07:09.5+02:00", "2024-03-05T14:07:09.5Z"},
      {"2024-03-05T08:37:09-05:30", "2024-03-05T14:07:09Z"},
      {"2024-03-05T23:30:00-01:00", "2024-03-06T00:30:00Z"},
      {"2024-03-05t14:07:09z", "2024-03-05T14:07:09Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    const auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->RFC3339(), c.want) << c.in;
    EXPECT_EQ(Time::ParseRFC3339(t->RFC3339()), t) << c.in;
  }
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Time, ParseRFC3339RefusesMalformedTexts) {
  for (const char* bad : {
           "", "2024-03-05", "2024-03-05T14:07:09", "2024-03-05 14:07:09Z",
           "2024-03-05T14:07:09.Z", "2024-13-05T14:07:09Z", "2024-02-30T00:00:00Z",
           "2023-02-29T00:00:00Z", "2024-03-05T24:00:00Z", "2024-03-05T14:60:00Z",
           "2024-03-05T14:07:09+0200", "2024-03-05T14:07:09+02:00x", "2024-03-05T14:07:09ZZ",
           "2024-3-05T14:07:09Z", "2024-03-05T14:07:09+2:00",
       })
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
}

TEST(Time, ArithmeticAndTruncation) {
  const Time t = Time::FromUnix(100, 250);
  EXPECT_EQ(t.Add(-300), Time::FromUnix(99, 999999950));
  EXPECT_EQ(t.Add(1000000000).Sub(t), 1000000000);
  EXPECT_EQ(Time::FromUnix(0).Sub(Time::FromUnix(1)), -1000000000);
  EXPECT_EQ(Time::FromUnix(5, 900).Truncate(1000), Time::FromUnix(5, 0));
  EXPECT_EQ(Time::FromUnix(5, 500).Round(1000), Time::FromUnix(5, 1000));
  EXPECT_EQ(Time::FromUnix(5, 499).Round(1000), Time::FromUnix(5, 0));
  EXPECT_LT(Time(), Time::FromUnix(0));
  // Far apart times saturate instead of overflowing.
  EXPECT_EQ(Time::FromUnix(0).Sub(Time()), INT64_MAX);
  EXPECT_EQ(Time().Sub(Time::FromUnix(0)), INT64_MIN);
  // The largest durations, on a time with a fraction, do not overflow.
  const Time f = Time::FromUnix(1700000000, 999999999);
  EXPECT_EQ(f.Add(INT64_MAX).Unix(), 10923372037);
  EXPECT_EQ(f.Add(INT64_MAX).Nanosecond(), 854775806);
  EXPECT_EQ(f.Add(INT64_MIN).Unix(), -7523372036);
  EXPECT_EQ(f.Add(INT64_MIN).Nanosecond(), 145224191);
}

TEST(Clock, FakeClockReplacesTheProcessClock) {
  const Time before = Now();
  FakeClock fake(Time::FromUnix(1709647629));
  SetClockForTesting(&fake);
  EXPECT_EQ(Now(), Time::FromUnix(1709647629));
  fake.Advance(1500000000);
  EXPECT_EQ(Now(), Time::FromUnix(1709647630, 500000000));
  fake.Set(Time::FromUnix(5));
  EXPECT_EQ(Now(), Time::FromUnix(5));
  SetClockForTesting(nullptr);
  EXPECT_GE(Now(), before);
  EXPECT_EQ(&CurrentClock(), &SystemClock());
}

}  // namespace
}  // namespace tulmar::helpers
