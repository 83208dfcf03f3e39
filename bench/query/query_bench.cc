// A list request with five filters (a LIKE, a list, [gte], a [neq] list and
// an [all]) made into SQL text and arguments by PopulateFromRequest and
// ToSQL, against the floor: the same text and arguments written with one
// fmt::format call for exactly this request (the argument values taken from
// the request). BM_QueryVsFmt runs both in
// alternating rounds in one process and reports the median ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "floor_ratio.h"
#include "dbl/filters.h"
#include "dbl/sqlquery.h"

namespace {

using tulmar::dbl::Args;
using tulmar::dbl::QueryParams;

constexpr std::string_view kBase =
    "SELECT agents.id, agents.name FROM agents LEFT JOIN agent_tags ON agent_tags.agent_id = agents.id "
    "LEFT JOIN tags ON tags.id = agent_tags.tag_id";

const QueryParams& Request() {
  static const QueryParams p = {
      {"name", "web*"}, {"id", "1,2,3"}, {"id[gte]", "5"}, {"name[neq]", "a,b"}, {"tags.name[all]", "x,y"}};
  return p;
}

struct Statement {
  std::string sql;
  Args args;
};

Statement Built(QueryParams& params) {
  tulmar::dbl::Query q = tulmar::dbl::NewQuery();
  if (q.PopulateFromRequest(params, "agents")) return {};
  auto [sql, args] = q.ToSQL(kBase);
  return {std::move(sql), std::move(args)};
}

std::vector<std::string> Split(std::string_view v) {
  std::vector<std::string> out;
  for (size_t from = 0;;) {
    const size_t comma = v.find(',', from);
    out.emplace_back(v.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) return out;
    from = comma + 1;
  }
}

// Knows the request's shape; takes only the values from it.
Statement Formatted(const QueryParams& params) {
  Statement s;
  s.sql = fmt::format(
      "{} WHERE (agents.id = ANY(${})) AND agents.id >= ${} AND agents.name::text LIKE ${} AND "
      "(agents.name != ALL(${})) AND (tags.name = ANY(${})) HAVING COUNT(DISTINCT tags.name) = ${}",
      kBase, 1, 2, 3, 4, 5, 6);
  std::string like = params.at("name");
  std::replace(like.begin(), like.end(), '*', '%');
  std::vector<std::string> all = Split(params.at("tags.name[all]"));
  const auto n = static_cast<int64_t>(all.size());
  s.args.reserve(6);
  s.args.emplace_back(Split(params.at("id")));
  s.args.emplace_back(params.at("id[gte]"));
  s.args.emplace_back(std::move(like));
  s.args.emplace_back(Split(params.at("name[neq]")));
  s.args.emplace_back(all);
  s.args.emplace_back(n);
  return s;
}

bool Same(const Statement& a, const Statement& b) {
  if (a.sql != b.sql || a.args.size() != b.args.size()) return false;
  for (size_t i = 0; i < a.args.size(); ++i)
    if (a.args[i].Text() != b.args[i].Text()) return false;
  return true;
}

void BM_PopulateToSQL(benchmark::State& state) {
  tulmar::dbl::loadFilters();
  QueryParams p = Request();
  for (auto _ : state) benchmark::DoNotOptimize(Built(p));
}
BENCHMARK(BM_PopulateToSQL);

void BM_FmtFloor(benchmark::State& state) {
  const QueryParams p = Request();
  for (auto _ : state) benchmark::DoNotOptimize(Formatted(p));
}
BENCHMARK(BM_FmtFloor);

void BM_QueryVsFmt(benchmark::State& state) {
  tulmar::dbl::loadFilters();
  QueryParams p = Request();
  if (!Same(Built(p), Formatted(p))) return state.SkipWithError("the two statements differ");
  using Clock = std::chrono::steady_clock;
  constexpr int kPerRound = 2000;
  auto round = [&](auto op) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) benchmark::DoNotOptimize(op());
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kPerRound;
  };
  std::vector<double> built_ns, fmt_ns, ratio;
  for (auto _ : state) {
    fmt_ns.push_back(round([&] { return Formatted(p); }));
    built_ns.push_back(round([&] { return Built(p); }));
    ratio.push_back(built_ns.back() / fmt_ns.back());
  }
  state.counters["query_ns"] = tulmar::testsupport::Median(built_ns);
  state.counters["fmt_ns"] = tulmar::testsupport::Median(fmt_ns);
  state.counters["ratio"] = tulmar::testsupport::Median(ratio);
}
BENCHMARK(BM_QueryVsFmt)->Iterations(50);

}  // namespace
