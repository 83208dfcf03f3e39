/*
 * Tests the promtool wrapper against the real promtool, so the tool must be installed for the
 * first test to pass. That test feeds it small metric texts with different allowed lists and
 * compares only pass or fail. The second hides the tool and looks at the failure message.
 */
#include "promtool_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tulmar::testsupport {
namespace {

// Has a HELP line, a TYPE line and a name without a telling suffix, so it passes with no finding
// to allow.
constexpr std::string_view kCleanGauge =
    "# HELP quellor_zaruzivara_agent_state The current state.\n"
    "# TYPE quellor_zaruzivara_agent_state gauge\n"
    "quellor_zaruzivara_agent_state{agent_id=\"7\"} 1\n";

TEST(PromtoolCheckTest, VerdictsByFinding) {
  // The default findings plus the one for "_count"; the retry_count text appears with both lists,
  // so only the list decides its verdict.
  const std::vector<std::string_view> withCount{kPromCounterWithoutTotal, kPromGaugeWithTotal, kPromGaugeWithCount};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> allowed;
    bool pass;
  };
  const std::vector<std::string_view> byDefault{kPromCounterWithoutTotal, kPromGaugeWithTotal};
  const Case cases[] = {
      {"clean", std::string(kCleanGauge), byDefault, true},
      {"empty text", "", byDefault, true},
      {"counter without _total, allowed by default",
       "# HELP quellor_zaruzivara_nats_incoming_bytes In.\n# TYPE quellor_zaruzivara_nats_incoming_bytes counter\n"
       "quellor_zaruzivara_nats_incoming_bytes 5\n",
       byDefault, true},
      {"gauge with _total, allowed by default",
       "# HELP quellor_zaruzivara_nats_servers_total Servers.\n# TYPE quellor_zaruzivara_nats_servers_total gauge\n"
       "quellor_zaruzivara_nats_servers_total 1\n",
       byDefault, true},
      {"gauge with _total, not allowed",
       "# TYPE quellor_zaruzivara_x_total gauge\nquellor_zaruzivara_x_total 1\n",
       {kPromCounterWithoutTotal},
       false},
      {"gauge with _count needs its finding allowed",
       "# HELP quellor_zaruzivara_retry_count Retries.\n# TYPE quellor_zaruzivara_retry_count gauge\n"
       "quellor_zaruzivara_retry_count 1\n",
       byDefault, false},
      {"gauge with _count, allowed",
       "# HELP quellor_zaruzivara_retry_count Retries.\n# TYPE quellor_zaruzivara_retry_count gauge\n"
       "quellor_zaruzivara_retry_count 1\n",
       withCount, true},
      {"other finding", "# HELP a_b x\n# TYPE a_b gauge\na_b 1\n", withCount, false},
      {"second HELP line", "# HELP a_x x\n# HELP a_x y\na_x 1\n", withCount, false},
      {"not a value", "quellor_zaruzivara_x one\n", withCount, false},
      {"unescaped quote in a label", "quellor_zaruzivara_x{a=\"b\"c\"} 1\n", withCount, false},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(static_cast<bool>(PromtoolCheck(c.text, c.allowed)), c.pass) << c.name;
}

TEST(PromtoolCheckTest, MissingPromtoolFails) {
  const char* old = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-tulmar", 1);
  // The text passes in the other test, so a failure here comes from the missing tool.
  const ::testing::AssertionResult r = PromtoolCheck(kCleanGauge);
  ::setenv("PATH", saved.c_str(), 1);
  // Checked only after PATH is restored, since ASSERT leaves the test at once.
  ASSERT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find("cannot run promtool"), std::string::npos) << r.message();
}

}  // namespace
}  // namespace tulmar::testsupport
