#pragma once
// Checks a Prometheus text with `promtool check metrics` (Debian's
// prometheus package; scripts/install-deps installs it). No server is
// started.
//
//   EXPECT_TRUE(testsupport::PromtoolCheck(text));
//
// Fails when promtool cannot be run, on exit status 1 or a line beginning
// "error while linting:" (the text does not parse), and on any other status
// than 0 or 3. Status 3 means lint findings, one a line as
// "<metric> <finding>": it passes only when every finding is one of
// `allowed`.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tulmar::testsupport {

// The findings the output's fixed counter and gauge names bring.
inline constexpr std::string_view kPromCounterWithoutTotal = R"(counter metrics should have "_total" suffix)";
inline constexpr std::string_view kPromGaugeWithTotal = R"(non-counter metrics should not have "_total" suffix)";
// Brought by a gauge whose name ends in "_count".
inline constexpr std::string_view kPromGaugeWithCount =
    R"(non-histogram and non-summary metrics should not have "_count" suffix)";
// Brought by a name ending in "_days".
inline constexpr std::string_view kPromDaysNotSeconds = R"(use base unit "seconds" instead of "days")";

::testing::AssertionResult PromtoolCheck(std::string_view text, const std::vector<std::string_view>& allowed = {
                                                                    kPromCounterWithoutTotal, kPromGaugeWithTotal});

}  // namespace tulmar::testsupport
