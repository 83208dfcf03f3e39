#include "helpers/uptime.h"

#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace tulmar::helpers {
namespace {

constexpr int64_t kSec = 1000000000;

class UptimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting(&clock_);
    log::SetLogLevel(log::kWarning);
    log::SetLogTimestamp(false);
    log::SetHistoryBuffer(10, 300, log::kWarning);
  }
  void TearDown() override {
    SetClockForTesting(nullptr);
    log::ResetForTesting();
  }
  static int ClockWarnings() {
    int n = 0;
    for (const log::Msg& m : log::GetHistory().Warnings.value_or(std::vector<log::Msg>{}))
      if (m.Msg.find("clock has changed, re-syncing uptime and started time, started was: ") !=
          std::string::npos)
        ++n;
    return n;
  }

  const Time t0_ = Time::FromUnix(1709647629);
  FakeClock clock_{t0_};
};

TEST_F(UptimeTest, CountsWholeSecondsFromTheStart) {
  Uptime u;
  auto [up, started] = u.GetUptimeAndStarted();
  EXPECT_EQ(up, 0);
  EXPECT_EQ(started, t0_);
  clock_.Advance(30 * kSec + kSec / 2);
  std::tie(up, started) = u.GetUptimeAndStarted();
  EXPECT_EQ(up, 30);
  EXPECT_EQ(started, t0_);
  // Steps of up to a minute between resynchronisations are ordinary time.
  clock_.Advance(60 * kSec);
  std::tie(up, started) = u.GetUptimeAndStarted();
  EXPECT_EQ(up, 90);
  EXPECT_EQ(started, t0_);
  EXPECT_EQ(ClockWarnings(), 0);
}

TEST_F(UptimeTest, ClockSetForwardKeepsUptimeAndMovesStart) {
  Uptime u;
  clock_.Advance(30 * kSec);
  u.Resync();
  // The clock jumps an hour while 10 s of real time pass.
  clock_.Advance(3600 * kSec + 10 * kSec);
  u.Resync();
  auto [up, started] = u.GetUptimeAndStarted();
  EXPECT_EQ(up, 30);  // the 10 s since the previous resync are lost
  EXPECT_EQ(started, t0_.Add(3610 * kSec));
  clock_.Advance(10 * kSec);
  std::tie(up, started) = u.GetUptimeAndStarted();
  EXPECT_EQ(up, 40);
  EXPECT_EQ(started, t0_.Add(3610 * kSec));

  ASSERT_EQ(ClockWarnings(), 1);
  const std::string msg = log::GetHistory().Warnings->front().Msg;
  EXPECT_NE(msg.find("started was: " + t0_.RFC3339() + " now: " + t0_.Add(3610 * kSec).RFC3339()),
            std::string::npos)
      << msg;
}

// The warning reaches the logger through the helpers hook and still names
// the code that raised it.
TEST_F(UptimeTest, ClockWarningNamesItsCaller) {
  Uptime u;
  clock_.Advance(3600 * kSec);
  u.Resync();
  ASSERT_EQ(ClockWarnings(), 1);
  const std::string msg = log::GetHistory().Warnings->front().Msg;
  EXPECT_NE(msg.find(" [uptime.cc => tulmar::helpers::Uptime::Resync:"), std::string::npos) << msg;
}

TEST_F(UptimeTest, ClockSetBackKeepsUptime) {
  Uptime u;
  clock_.Advance(50 * kSec);
  u.Resync();
  clock_.Advance(-3600 * kSec);
  auto [up, started] = u.GetUptimeAndStarted();
  EXPECT_EQ(up, 50);
  EXPECT_EQ(started, t0_.Add(-3600 * kSec));
  EXPECT_EQ(ClockWarnings(), 1);
}

TEST(NewUptime, StartsAndStopsItsTask) {
  // A clock that stands still: the uptime read is 0 however slowly the
  // task starts.
  FakeClock clock(Time::FromUnix(1709647629));
  SetClockForTesting(&clock);
  // The destructor must end the 10 s wait at once.
  const auto begin = std::chrono::steady_clock::now();
  {
    auto u = NewUptime();
    EXPECT_EQ(u->GetUptimeAndStarted().first, 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  SetClockForTesting(nullptr);
}

}  // namespace
}  // namespace tulmar::helpers
