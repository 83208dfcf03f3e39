/*
 * Turns the statement trace into figures kept in memory. Log picks the text of an event and passes
 * it to logErr, logSlowQuery and logQueryOcc, each of which takes its own mutex and updates a map
 * keyed by that text. Stats copies the maps out under shared locks. Early durations set the
 * average and the slow threshold; later ones are measured against that threshold.
 */
#include "dbl/logger.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "log/log.h"

namespace tulmar::dbl {

logger queryLogger;

namespace {

// Trimming lets a statement written with leading newlines and tabs share its map key with the bare
// text. White space inside the text still makes a different key.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool Uncounted(std::string_view text) {
  static constexpr std::string_view kKinds[] = {"batchquery", "batchclose", "commit", "begin"};
  for (std::string_view k : kKinds) {
    // Equal length is what makes text[i] valid below, and it limits the match to the whole text:
    // "BEGIN" is uncounted, "begin;" is counted. Only the text is lower-cased, so the names in
    // kKinds must be lower case.
    if (k.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(text[i])) == k[i];
    if (same) return true;
  }
  return false;
}

// (avg * n + d) / (n + 1), truncated, without overflowing on long runs.
int64_t RunningAverage(int64_t avg, int64_t n, int64_t d) {
  // With avg 10, n 3 and d 20 this is 50 / 4 = 12.
  return static_cast<int64_t>((static_cast<__int128>(avg) * n + d) / (n + 1));
}

void Add(ds::LogQueryOcc& e, int64_t d) {
  // Occ must still be the count without this sample, so it is raised afterwards. Average 100 with
  // Occ 1 and a new 300 gives 200 and Occ 2.
  e.AvgTime.ns = RunningAverage(e.AvgTime.ns, e.Occ, d);
  ++e.Occ;
}

}  // namespace

void logger::Log(const Context&, TraceLevel level, std::string_view msg, const TraceData& data) {
  const helpers::Duration d = data.time.value_or(helpers::Duration{});
  const std::string_view text = data.sql ? TrimSpace(*data.sql) : msg;
  // Comes before the Uncounted test, so a failing COMMIT is recorded although it is never counted.
  if (level == TraceLevel::Error) logErr(text, data.err);
  if (!Uncounted(text)) {
    logSlowQuery(text, d);
    logQueryOcc(text, d);
  }
  if (debug_.load()) log::Debug("{} {}", d, text);
}

void logger::logErr(std::string_view stmt, const helpers::Error& err) {
  std::unique_lock lk(errMu_);
  auto it = queryErr_.find(stmt);
  if (it != queryErr_.end()) {
    ++it->second.Occ;
    return;
  }
  queryErr_.emplace(std::string(stmt), ds::LogQueryErr{std::string(stmt), err.text(), 1});
}

void logger::logSlowQuery(std::string_view stmt, helpers::Duration d) {
  std::unique_lock lk(slowMu_);
  // The count is tested before it is raised: a limit of 250 lets counts 0 to 250 pass, and a limit
  // of 0 lets the first sample alone set the average. These samples return early and never enter
  // the slow list.
  if (avgDurationSum_ <= avgDurationMaxSum_) {
    const int64_t avg = RunningAverage(avgDuration_.load(), avgDurationSum_, d.ns);
    avgDuration_.store(avg);
    // 1.5 times, truncated: exact in integers.
    avgDurationThreshold_.store(static_cast<int64_t>(static_cast<__int128>(avg) * 3 / 2));
    ++avgDurationSum_;
    return;
  }
  // Only runs above the threshold reach the entry, so its Occ and average leave out the fast ones.
  // With a threshold of 150, runs of 10, 200 and 300 give Occ 2 and average 250.
  if (d.ns <= avgDurationThreshold_.load()) return;
  auto it = slowQueryLog_.find(stmt);
  if (it != slowQueryLog_.end()) {
    Add(it->second, d.ns);
    return;
  }
  slowQueryLog_.emplace(std::string(stmt), ds::LogQueryOcc{std::string(stmt), 1, d});
}

void logger::logQueryOcc(std::string_view stmt, helpers::Duration d) {
  std::unique_lock lk(occMu_);
  auto it = queryOcc_.find(stmt);
  if (it != queryOcc_.end()) {
    Add(it->second, d.ns);
    return;
  }
  queryOcc_.emplace(std::string(stmt), ds::LogQueryOcc{std::string(stmt), 1, d});
}

void logger::SetAvgDurationMaxSum(int64_t n) {
  std::unique_lock lk(slowMu_);
  // The samples taken so far are kept: a limit raised above their count resumes the averaging, one
  // below it ends it.
  avgDurationMaxSum_ = n;
}

std::vector<ds::LogQueryOcc> logger::frequentQueries(size_t n) const {
  std::shared_lock lk(occMu_);
  std::vector<ds::LogQueryOcc> all;
  all.reserve(queryOcc_.size());
  for (const auto& [k, v] : queryOcc_) all.push_back(v);
  // The copy is complete, so sorting need not hold up statements that are being recorded.
  lk.unlock();
  auto more = [](const ds::LogQueryOcc& a, const ds::LogQueryOcc& b) { return a.Occ > b.Occ; };
  if (all.size() > n) {
    // Orders just the n entries that are kept. Statements with equal counts come in no fixed
    // order.
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), more);
    all.resize(n);
  } else {
    std::sort(all.begin(), all.end(), more);
  }
  return all;
}

std::vector<ds::LogQueryOcc> logger::slowQueries() const {
  std::shared_lock lk(slowMu_);
  std::vector<ds::LogQueryOcc> all;
  all.reserve(slowQueryLog_.size());
  for (const auto& [k, v] : slowQueryLog_) all.push_back(v);
  lk.unlock();
  std::sort(all.begin(), all.end(),
            [](const ds::LogQueryOcc& a, const ds::LogQueryOcc& b) { return a.AvgTime > b.AvgTime; });
  return all;
}

std::vector<ds::LogQueryErr> logger::queryErrs() const {
  std::shared_lock lk(errMu_);
  std::vector<ds::LogQueryErr> all;
  all.reserve(queryErr_.size());
  for (const auto& [k, v] : queryErr_) all.push_back(v);
  return all;
}

ds::QueryStats logger::Stats() const {
  ds::QueryStats s;
  s.AvgQueryDuration = AvgDuration();
  s.SlowQueryThreshold = AvgDurationThreshold();
  s.FreqQueries = frequentQueries(100);
  s.SlowQueries = slowQueries();
  s.ErrQueries = queryErrs();
  return s;
}

}  // namespace tulmar::dbl
