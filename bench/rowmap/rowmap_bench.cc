// Mapping one result of 10,000 rows × 12 columns (integers, texts, a
// boolean, a float, two timestamptz, a text[]) into records, against the
// floor: a hand-written PQgetvalue + std::from_chars loop over the same
// result into the same record. BM_RowMapVsHand runs both in alternating
// rounds in one process and reports the median ratio. Needs TULMAR_TEST_PG.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "floor_ratio.h"
#include "dbl/query.h"
#include "ds/describe.h"

namespace {

using tulmar::helpers::Time;

// Both loops fill this record, so a new column needs a field here, an entry in Describe, an alias
// in kStatement, a read at its position in HandWritten and a term in the comparison in
// BM_RowMapVsHand.
struct BenchRow {
  int64_t ID = 0;
  int32_t OrgID = 0;
  int64_t Version = 0;
  std::string Name;
  std::string Label;
  std::string SHA;
  std::string Dir;
  bool Active = false;
  double Score = 0;
  Time CreatedAt;
  std::optional<Time> UpdatedAt;
  tulmar::ds::List<std::string> Tags;

  static const tulmar::ds::Description& Describe() {
    using R = BenchRow;
    // Function-local static: the description is built on the first call and shared by later ones,
    // so its construction is not repeated per row or pass.
    static const tulmar::ds::Description d = tulmar::ds::MakeDescription<R>(
        "BenchRow", {DS_FIELD(ID, "id"), DS_FIELD(OrgID, "orgId"), DS_FIELD(Version, "version"),
                     DS_FIELD(Name, "name"), DS_FIELD(Label, "label"), DS_FIELD(SHA, "sha"), DS_FIELD(Dir, "dir"),
                     DS_FIELD(Active, "active"), DS_FIELD(Score, "score"), DS_FIELD(CreatedAt, "createdAt"),
                     DS_FIELD(UpdatedAt, "updatedAt"), DS_FIELD(Tags, "tags")});
    return d;
  }
};

// Rows depend on g alone, and no column is NULL. For g = 8: version 1, dir '/conf/dir3', active
// true, score 10, created_at 14:07:21.123456, updated_at 14:15:09, tags {a2,b,c8}. HandWritten
// reads by position, so the column order matters.
constexpr const char* kStatement =
    "SELECT g::int8 AS id, (g % 100)::int4 AS org_id, (g % 7)::int8 AS version, 'name-' || g AS name, "
    "'label ' || (g % 13) AS label, md5(g::text) AS sha, '/conf/dir' || (g % 5) AS dir, (g % 2 = 0) AS active, "
    "g * 1.25::float8 AS score, timestamptz '2024-03-05 14:07:09.123456+00' + g * interval '1.5 second' AS "
    "created_at, timestamptz '2024-03-05 14:07:09+00' + g * interval '1 minute' AS updated_at, "
    "ARRAY['a' || (g % 3), 'b', 'c' || g] AS tags FROM generate_series(1, 10000) g";

// Runs the query once and keeps its result; ok stays false if the variable is unset, the
// connection fails or the result is not exactly 10,000 rows.
struct Fixture {
  tulmar::dbl::detail::ResultPtr result;
  bool ok = false;
  Fixture() {
    const char* env = std::getenv("TULMAR_TEST_PG");
    if (env == nullptr) return;
    // Timestamp relies on both settings: ISO puts the digits at fixed offsets, and UTC lets it
    // ignore the trailing zone. The setting is appended as a keyword/value pair, so the variable
    // must hold that form, not a URI.
    const std::string conninfo = std::string(env) + " options='-c TimeZone=UTC -c DateStyle=ISO'";
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) == CONNECTION_OK) {
      result = tulmar::dbl::detail::AdoptResult(PQexec(conn, kStatement));
      ok = PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) == 10000;
    }
    // A PGresult outlives its connection, so the benchmarks can read it after this. PQfinish is
    // also required when the connection attempt failed.
    PQfinish(conn);
  }
};

// The first call connects and queries; each benchmark makes it in its guard, before its timed
// loop.
Fixture& F() {
  static Fixture f;
  return f;
}

// --- The floor: written for exactly this statement. ---

template <class I>
bool Int(const PGresult* r, int row, int col, I* out) {
  const char* v = PQgetvalue(r, row, col);
  const int n = PQgetlength(r, row, col);
  // A NULL has length 0, which from_chars reports as an error, so it gives false rather than 0.
  return std::from_chars(v, v + n, *out).ec == std::errc();
}

// Gives 0 when no digits lead the text; callers get no error signal.
int Num(const char* p, int n) {
  int v = 0;
  std::from_chars(p, p + n, v);
  return v;
}

// "2024-03-05 14:07:09.123456+00"
bool Timestamp(const PGresult* r, int row, int col, Time* out) {
  const char* v = PQgetvalue(r, row, col);
  const int n = PQgetlength(r, row, col);
  // The shortest accepted form, "2024-03-05 14:07:09+00", is exactly 22 characters, so the fixed
  // offsets below stay in bounds.
  if (n < 22) return false;
  const int64_t days = tulmar::helpers::DaysFromCivil(Num(v, 4), Num(v + 5, 2), Num(v + 8, 2));
  int64_t nanos = 0;
  // Index 19 follows the seconds: a '.' starts a fraction, anything else means there is none and
  // nanos stays 0.
  int i = 19;
  if (v[i] == '.') {
    int digits = 0;
    for (++i; i < n && v[i] >= '0' && v[i] <= '9'; ++i, ++digits) nanos = nanos * 10 + (v[i] - '0');
    // Scales the fraction to nanoseconds: ".123456" reads as 123456 with 6 digits, then three more
    // steps give 123456000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  *out = Time::FromUnix(days * 86400 + Num(v + 11, 2) * 3600 + Num(v + 14, 2) * 60 + Num(v + 17, 2), nanos);
  return true;
}

// {a1,b,c1}: no quotes in this data.
void TextArray(const PGresult* r, int row, int col, std::vector<std::string>* out) {
  const char* v = PQgetvalue(r, row, col);
  const int n = PQgetlength(r, row, col);
  // Skips the opening brace. In {a1,b,c1} the separators at 3, 5 and 8 yield "a1", "b" and "c1";
  // the closing brace ends the last element.
  int start = 1;
  for (int i = 1; i < n; ++i) {
    if (v[i] == ',' || v[i] == '}') {
      out->emplace_back(v + start, static_cast<size_t>(i - start));
      start = i + 1;
    }
  }
}

bool HandWritten(const PGresult* r, std::vector<BenchRow>& out) {
  const int rows = PQntuples(r);
  // Clearing keeps the vector's capacity, so later passes reuse the row storage, though each row's
  // strings are built afresh.
  out.clear();
  out.reserve(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    BenchRow& b = out.emplace_back();
    if (!Int(r, i, 0, &b.ID) || !Int(r, i, 1, &b.OrgID) || !Int(r, i, 2, &b.Version)) return false;
    b.Name.assign(PQgetvalue(r, i, 3), static_cast<size_t>(PQgetlength(r, i, 3)));
    b.Label.assign(PQgetvalue(r, i, 4), static_cast<size_t>(PQgetlength(r, i, 4)));
    b.SHA.assign(PQgetvalue(r, i, 5), static_cast<size_t>(PQgetlength(r, i, 5)));
    b.Dir.assign(PQgetvalue(r, i, 6), static_cast<size_t>(PQgetlength(r, i, 6)));
    b.Active = PQgetvalue(r, i, 7)[0] == 't';
    const char* s = PQgetvalue(r, i, 8);
    if (std::from_chars(s, s + PQgetlength(r, i, 8), b.Score).ec != std::errc()) return false;
    if (!Timestamp(r, i, 9, &b.CreatedAt)) return false;
    // A NULL leaves the optional empty. Otherwise emplace creates the value first and Timestamp
    // fills it in place.
    if (!PQgetisnull(r, i, 10) && !Timestamp(r, i, 10, &b.UpdatedAt.emplace())) return false;
    if (!PQgetisnull(r, i, 11)) TextArray(r, i, 11, &b.Tags.emplace());
  }
  return true;
}

// Wraps the stored result anew each time, so a pass measures mapping without repeating the query.
// The list is replaced, not refilled as in HandWritten.
bool Mapped(tulmar::ds::List<BenchRow>& out) {
  tulmar::dbl::Rows rows(F().result);
  auto r = tulmar::dbl::collectRows<BenchRow>(rows);
  if (!r.ok()) return false;
  out = std::move(r).value();
  return true;
}

void BM_HandWritten(benchmark::State& state) {
  if (!F().ok) return state.SkipWithError("TULMAR_TEST_PG is not set or unreachable");
  std::vector<BenchRow> out;
  for (auto _ : state) {
    if (!HandWritten(F().result.get(), out)) return state.SkipWithError("hand-written loop failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Turns the time into rows per second; 10000 is the row count the fixture checked.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_HandWritten)->Unit(benchmark::kMillisecond);

void BM_RowMap(benchmark::State& state) {
  if (!F().ok) return state.SkipWithError("TULMAR_TEST_PG is not set or unreachable");
  tulmar::ds::List<BenchRow> out;
  for (auto _ : state) {
    if (!Mapped(out)) return state.SkipWithError("mapping failed");
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RowMap)->Unit(benchmark::kMillisecond);

// Both in alternating rounds of ten passes; the ratio of each round, and
// the median of those reported (robust to a busy neighbour). The two
// results are also compared once, so the figures are of equal work.
void BM_RowMapVsHand(benchmark::State& state) {
  if (!F().ok) return state.SkipWithError("TULMAR_TEST_PG is not set or unreachable");
  using Clock = std::chrono::steady_clock;
  std::vector<BenchRow> hand;
  tulmar::ds::List<BenchRow> mapped;
  // The order matters: mapped is dereferenced only after Mapped has succeeded. A failure of either
  // loop ends here too.
  if (!HandWritten(F().result.get(), hand) || !Mapped(mapped) || mapped->size() != hand.size())
    return state.SkipWithError("the two loops disagree");
  for (size_t i = 0; i < hand.size(); ++i) {
    const BenchRow &a = hand[i], &b = (*mapped)[i];
    if (a.ID != b.ID || a.OrgID != b.OrgID || a.Version != b.Version || a.Name != b.Name || a.Label != b.Label ||
        a.SHA != b.SHA || a.Dir != b.Dir || a.Active != b.Active || a.Score != b.Score ||
        a.CreatedAt != b.CreatedAt || a.UpdatedAt != b.UpdatedAt || a.Tags != b.Tags)
      return state.SkipWithError("the two loops disagree");
  }
  std::vector<double> hand_ms, mapped_ms, ratio;
  // Returns the mean milliseconds per pass over ten passes. The results of op are dropped; both
  // loops have already succeeded once on this same result.
  auto round = [&](auto op) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i) op();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 10;
  };
  for (auto _ : state) {
    hand_ms.push_back(round([&] { HandWritten(F().result.get(), hand); }));
    mapped_ms.push_back(round([&] { Mapped(mapped); }));
    // Above 1 means the mapper is slower: 6 ms against 4 ms gives 1.5.
    ratio.push_back(mapped_ms.back() / hand_ms.back());
  }
  state.counters["hand_ms"] = tulmar::testsupport::Median(hand_ms);
  state.counters["rowmap_ms"] = tulmar::testsupport::Median(mapped_ms);
  // Need not equal rowmap_ms / hand_ms: hand times 2, 4, 5 and mapped times 4, 4, 10 give ratios
  // 2, 1, 2 with median 2, while the medians divide to 1.
  state.counters["ratio"] = tulmar::testsupport::Median(ratio);
}
// One iteration is twenty passes, ten of each loop, so the library's own time column is not a
// per-pass figure; the counters are.
BENCHMARK(BM_RowMapVsHand)->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace
