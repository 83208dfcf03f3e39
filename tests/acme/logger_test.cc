/*
 * Checks which log level AcmeClientLogger's calls end up at and what text is left of them, by
 * reading the log's history buffer. The log's settings and history are shared by the whole
 * process, so the tests reset them before logging and again at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acme/acme_logger.h"
#include "log/log.h"

namespace tulmar::acme {
namespace {

using ::testing::StartsWith;

TEST(AcmeClientLoggerTest, PrintfByItsTag) {
  struct Case {
    const char* format;
    int level;
    const char* want;  // the line begins with it
  } cases[] = {
      {"[WARN] x", log::kWarning, " x"},
      {"[INFO]x", log::kInfo, "[INFO]x"},
      {"[INFO] x]", log::kInfo, " x"},
      {"[INFO] renewing {}", log::kInfo, " renewing www.tulmar.test"},
      {"plain {}", log::kInfo, "plain www.tulmar.test"},
  };
  for (const Case& c : cases) {
    // Reset for each case, so that the front entry of the history belongs to this case.
    log::ResetForTesting();
    log::SetLogTimestamp(false);
    log::SetLogLevel(log::kDebug);
    log::SetHistoryBuffer(8, 200, log::kDebug);
    // make_format_args() refers to its arguments instead of copying them, hence a named local that
    // outlives the call.
    const std::string name = "www.tulmar.test";
    AcmeClientLogger().Printf(c.format, fmt::make_format_args(name));
    log::Saved h = log::GetHistory();
    const std::vector<log::Msg>& warnings = *h.Warnings;
    const std::vector<log::Msg>& infos = *h.Infos;
    const std::vector<log::Msg>& mine = c.level == log::kWarning ? warnings : infos;
    const std::vector<log::Msg>& other = c.level == log::kWarning ? infos : warnings;
    EXPECT_THAT(mine.front().Msg, StartsWith(c.want)) << c.format;
    // The prefix match above would also accept " x]"; the exact comparison shows that the closing
    // bracket at the end is cut too.
    if (std::string_view(c.format) == "[INFO] x]") EXPECT_EQ(mine.front().Msg, " x");
    // The level not chosen must have stayed blank, so a line logged at both levels fails.
    EXPECT_TRUE(other.front().Msg.empty()) << c.format;
  }
  log::ResetForTesting();
}

TEST(AcmeClientLoggerTest, FatalLogsAnErrorAndCarriesOn) {
  log::ResetForTesting();
  log::SetLogTimestamp(false);
  log::SetHistoryBuffer(8, 200, log::kDebug);
  AcmeClientLogger().Fatal("gone");
  // Reached only if Fatal() returned; had it ended the process, the test would die before this
  // line.
  AcmeClientLogger().Print("said");
  log::Saved h = log::GetHistory();
  EXPECT_THAT(h.Errors->front().Msg, StartsWith("gone"));
  EXPECT_EQ(h.Infos->front().Msg, "said");
  log::ResetForTesting();
}

}  // namespace
}  // namespace tulmar::acme
