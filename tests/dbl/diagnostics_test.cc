// The text of statement fragments and the orderings of the statement
// statistics.

#include "dbl/diagnostics.h"

#include <gtest/gtest.h>

#include "dbl/logger.h"

namespace tulmar::dbl {
namespace {

using helpers::Duration;

// Checks how queryStmtsText turns statement fragments into one readable text and how a logger
// ranks the statements it was given. Fragments are joined with AND, and arguments take the place
// of question marks. Each test builds its own input and talks to no database.
TEST(FragmentsText, FillsPlaceholdersInOrder) {
  const struct {
    const char* what;
    std::vector<queryStmt> stmts;
    const char* want;
  } cases[] = {
      {"one fragment", {{"tags.name = ?", {"web"}}}, "tags.name = web"},
      {"a list and a text",
       {{"tags.org_id IN (?)", {std::vector<int64_t>{0, 7}}}, {"tags.name = ?", {"web"}}},
       "tags.org_id IN ([0 7]) AND tags.name = web"},
      {"no fragments", {}, ""},
      {"a placeholder without argument stays", {{"a = ? AND b = ?", {1}}}, "a = 1 AND b = ?"},
      {"an argument without placeholder is dropped", {{"a IS NULL", {1}}}, "a IS NULL"},
      {"an argument ending in ? lends it to the next", {{"a = ? OR b = ?", {"x?", 2}}}, "a = x2 OR b = ?"},
      {"other values",
       {{"? ? ? ?", {true, 1.5, std::vector<std::string>{"a", "b c"}, std::vector<int64_t>{}}}},
       "true 1.5 [a b c] []"},
  };
  // An argument replaces the first question mark of the fragment as it stands by then, even one
  // that an earlier argument brought in: "a = ? OR b = ?" with "x?" and 2 becomes "a = x? OR b =
  // ?" and then "a = x2 OR b = ?".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(queryStmtsText(c.stmts), c.want);
  }
  // The statement gets the values themselves.
  const StmtArg list(std::vector<int64_t>{0, 7});
  EXPECT_EQ(list.arg().Text(), "{\"0\",\"7\"}");
}

TEST(StatementStatistics, Orderings) {
  constexpr int64_t kMs = Duration::kMillisecond;
  logger l;
  l.SetAvgDurationMaxSum(0);         // the first sample sets the average
  l.logSlowQuery("warm-up", Duration{kMs});  // threshold 1.5 ms
  // These three lie above the threshold and arrive out of order, so the expected 9, 5, 2 comes
  // from sorting by duration. The 1 ms warm-up is not listed.
  for (auto [stmt, d] : {std::pair{"two", 2 * kMs}, {"nine", 9 * kMs}, {"five", 5 * kMs}})
    l.logSlowQuery(stmt, Duration{d});
  std::vector<std::string> slow;
  for (const auto& e : l.slowQueries()) slow.push_back(e.Stmt);
  EXPECT_EQ(slow, (std::vector<std::string>{"nine", "five", "two"}));

  for (auto [stmt, n] : {std::pair{"three", 3}, {"ten-a", 10}, {"ten-b", 10}})
    for (int i = 0; i < n; ++i) l.logQueryOcc(stmt, Duration{kMs});
  for (size_t n : {size_t{100}, size_t{2}}) {  // every counted statement, and the top two
    SCOPED_TRACE(n);
    const auto freq = l.frequentQueries(n);
    // Three statements were counted, so the sizes are 3 for n = 100 and 2 for n = 2. The assertion
    // also guards the indexing below.
    ASSERT_EQ(freq.size(), std::min<size_t>(n, 3));
    EXPECT_EQ(freq[0].Occ, 10);
    EXPECT_EQ(freq[1].Occ, 10);
    // With ten runs each, the order of these two is left open.
    EXPECT_NE(freq[0].Stmt, freq[1].Stmt);
    if (n > 2) {
      EXPECT_EQ(freq[2].Stmt, "three");
    }
  }
}

}  // namespace
}  // namespace tulmar::dbl
