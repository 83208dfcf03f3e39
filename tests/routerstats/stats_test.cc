// The routing counters: names, the lock-free counter set across Init, the
// snapshot, the wire form and the Prometheus text.

#include "routerstats/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ds/json.h"
#include "routerstats/counters.h"

namespace tulmar::routerstats {
namespace {

// The cases take the first and last valid index, two between, and the values just outside: 37 is
// one past ScoreHit and -1 is below zero, and both must give "unknown" for name and description.
// The spelling of Router_DNSNoHealhty is part of the contract, since the Prometheus test expects
// the same word in lower case as the metric name.
TEST(CounterTest, NamesAndDescriptionsComeFromOneTable) {
  struct Case {
    int counter;
    std::string_view name, descr;
  } cases[] = {
      {0, "Router_HistoryHit", "Number of requests that hit history and previously selected endpoint."},
      {2, "Router_Fallback", "No other rules matches an endpoint and the fallback rule where used."},
      {13, "Router_DNSNoHealhty", "Number of DNS requests that did not find any healthy endpoint."},
      {36, "Router_ScoreHit", "Number of requests that found an endpoint using the score-based method."},
      {37, "unknown", "unknown"},
      {-1, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Counter(c.counter).String(), c.name) << c.counter;
    EXPECT_EQ(Counter(c.counter).Descr(), c.descr) << c.counter;
  }
  // The numbers matter as well as the names, because the wire form carries counters by position;
  // moving an enumerator would give stored counts another meaning.
  EXPECT_EQ(Counter(DNSNoHealhty).value, 13);
  EXPECT_EQ(Counter(ScoreHit).value, 36);
}

// Router-wide, domain 2 and endpoint 4 counts of one counter.
struct Counts {
  int64_t router, domain, endpoint;
  friend bool operator==(const Counts&, const Counts&) = default;
};
// An id without an array gives -1, so a missing array can't pass for a count of zero. All three
// numbers come from a single Load, so they belong to one snapshot.
Counts CountsOf(const Stats& s, Counter c) {
  auto snap = s.Load();
  auto at = [&](const CounterMap& m, int64_t id) -> int64_t {
    auto it = m.find(id);
    return it == m.end() ? -1 : (*it->second)[c.value].load();
  };
  return {snap->Counters[c.value].load(), at(snap->Domains, 2), at(snap->Endpoints, 4)};
}

// An unknown id or id 0 costs only its own level: the router-wide count and the other id still
// move. The skip flag stops all three. Each case builds its own Stats, so no count carries over to
// the next.
TEST(StatsTest, IncrCountsWhereTheIdsHaveArrays) {
  struct Case {
    const char* what;
    int64_t domain, endpoint;
    bool skip;
    Counts want;
  } cases[] = {
      {"both valid", 2, 4, false, {1, 1, 1}},
      {"domain 0", 0, 4, false, {1, 0, 1}},
      {"unknown domain", 99, 4, false, {1, 0, 1}},
      {"endpoint 0", 2, 0, false, {1, 1, 0}},
      {"unknown endpoint", 2, 98, false, {1, 1, 0}},
      {"both unknown", 99, 98, false, {1, 0, 0}},
      {"flag set", 2, 4, true, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Stats s;
    s.Init("edge", {{"shop.example.test", 2}}, {4});
    s.Incr(c.domain, c.endpoint, TagsHit, c.skip);
    EXPECT_EQ(CountsOf(s, TagsHit), c.want) << c.what;
    // A second counter must stay at zero on every level, which would expose an increment that
    // lands in the wrong slot.
    EXPECT_EQ(CountsOf(s, HistoryHit), (Counts{0, 0, 0})) << c.what;
  }
}

TEST(StatsTest, BeforeInitOnlyRouterWideCountsMoveAndOutOfRangeCountsNothing) {
  Stats s;
  s.Incr(2, 4, GeoHit, false);
  s.Incr(2, 4, Counter(37), false);
  s.Incr(2, 4, Counter(-1), false);
  auto snap = s.Load();
  EXPECT_EQ(snap->Counters[GeoHit].load(), 1);
  EXPECT_TRUE(snap->Domains.empty());
  EXPECT_TRUE(snap->Endpoints.empty());
  // Summing all slots shows that 37 and -1 were dropped rather than written to some other counter:
  // the total of 1 is the GeoHit increment alone.
  int64_t total = 0;
  for (auto& c : snap->Counters) total += c.load();
  EXPECT_EQ(total, 1);
}

TEST(StatsTest, InitKeepsCountsOfKeptIdsDropsRemovedAndStartsNewAtZero) {
  Stats s;
  s.Init("edge", {{"a.example.test", 2}, {"b.example.test", 3}}, {4, 5});
  for (int i = 0; i < 3; ++i) {
    s.Incr(2, 4, ReqSuccess, false);
    s.Incr(3, 5, ReqSuccess, false);
  }
  // Domain 3 and endpoint 5 go, domain 6 and endpoint 7 come.
  s.Init("edge-2", {{"a.example.test", 2}, {"c.example.test", 6}}, {4, 7});
  s.Incr(6, 7, ReqSuccess, false);
  auto snap = s.Load();
  EXPECT_EQ(snap->Name, "edge-2");
  // Three rounds of two increments plus the one after the second Init make 7. The router-wide
  // count therefore still includes requests for the removed domain 3 and endpoint 5.
  EXPECT_EQ(snap->Counters[ReqSuccess].load(), 7);
  ASSERT_EQ(snap->Domains.size(), 2u);
  EXPECT_EQ((*snap->Domains.at(2))[ReqSuccess].load(), 3);
  EXPECT_EQ((*snap->Domains.at(6))[ReqSuccess].load(), 1);
  ASSERT_EQ(snap->Endpoints.size(), 2u);
  EXPECT_EQ((*snap->Endpoints.at(4))[ReqSuccess].load(), 3);
  EXPECT_EQ((*snap->Endpoints.at(7))[ReqSuccess].load(), 1);
}

// If Init copied counts into new arrays, an Incr still holding an old array could add to it after
// the copy and be lost. Requiring exactly 4 * 20000 = 80000 on all three levels rules that out for
// ids that stay.
TEST(StatsTest, IncrementsAcrossAnInitOfTheSameIdsAreNotLost) {
  Stats s;
  s.Init("edge", {{"a.example.test", 2}}, {4});
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) s.Incr(2, 4, HTTPSuccess, false);
    });
  for (int i = 0; i < 50; ++i) s.Init("edge", {{"a.example.test", 2}}, {4});
  // The exact total can be read only after the joins, and the threads use s by reference, so they
  // must end before it does.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(CountsOf(s, HTTPSuccess), (Counts{kThreads * kEach, kThreads * kEach, kThreads * kEach}));
}

TEST(StatsTest, LoadIsACopyThatLaterIncrementsDoNotChange) {
  Stats s;
  s.Init("edge", {{"a.example.test", 2}}, {4});
  s.Incr(2, 4, RejectHit, false);
  auto snap = s.Load();
  s.Incr(2, 4, RejectHit, false);
  // CountsOf calls Load on the snapshot itself, so this also covers copying a copy.
  EXPECT_EQ(CountsOf(*snap, RejectHit), (Counts{1, 1, 1}));
  EXPECT_EQ(CountsOf(s, RejectHit), (Counts{2, 2, 2}));
}

TEST(StatsTest, WireFormRoundTripsAndTakesArraysOfAnotherLength) {
  // Domain 2 sends 3 counters, endpoint 4 sends 40: missing ones are 0,
  // extra ones ignored.
  std::string wire = R"({"Name":"edge","Counters":[5,6],"Domains":{"2":[1,2,3]},"Endpoints":{"4":[)";
  // Each slot holds its index plus 100, so a value tells where it came from: index 36 carries 136,
  // and indexes 37 to 39 are the extra ones.
  for (int i = 0; i < 40; ++i) wire += (i ? "," : "") + std::to_string(i + 100);
  wire += "]}}";
  auto rec = ds::Unmarshal<ds::RouterStats>(wire);
  ASSERT_TRUE(rec.ok()) << rec.err().text();
  auto s = Stats::FromRecord(*rec);
  EXPECT_EQ(CountsOf(*s, HistoryHit), (Counts{5, 1, 100}));
  EXPECT_EQ(CountsOf(*s, HistoryMiss), (Counts{6, 2, 101}));
  EXPECT_EQ(CountsOf(*s, Fallback), (Counts{0, 3, 102}));
  EXPECT_EQ(CountsOf(*s, ScoreHit), (Counts{0, 0, 136}));
  // The maps are live: increments reach them.
  s->Incr(2, 4, ScoreHit, false);
  EXPECT_EQ(CountsOf(*s, ScoreHit), (Counts{1, 1, 137}));

  // Record writes full-length arrays whatever length came in, so the three counters sent for
  // domain 2 come back followed by zeros. Endpoint 4 gives 137 at index 36: the 136 received plus
  // the increment above.
  const ds::RouterStats back = s->Record();
  EXPECT_EQ(back.Name, "edge");
  ASSERT_TRUE(back.Counters);
  EXPECT_EQ(back.Counters->size(), kCounters);
  ASSERT_TRUE(back.Domains && back.Endpoints);
  EXPECT_EQ(back.Domains->at(2)->size(), kCounters);
  EXPECT_EQ(back.Endpoints->at(4)->at(36), 137);
  auto json = ds::Marshal(back);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("Domains":{"2":[1,2,3,0,)"), std::string::npos) << *json;
  EXPECT_TRUE(json->starts_with(R"({"Name":"edge","Counters":[5,6,0,)")) << *json;
}

TEST(StatsTest, PrometheusTextNamesLabelsAndEscapes) {
  Stats s;
  s.Init("edge", {{"shop.example.test", 2}, {"unnamed", 3}}, {4});
  // Domain 0 and endpoint 0 keep these increments off one level each: endpoint 4 gets 3, domain 3
  // gets 1, the router gets 3 + 1 = 4 and domain 2 stays at 0.
  for (int i = 0; i < 3; ++i) s.Incr(0, 4, DNSNoHealhty, false);
  s.Incr(3, 0, DNSNoHealhty, false);
  // These maps go from id to label text, the reverse of the name-to-id map given to Init.
  const std::string text = s.ToPrometheus("r", {{2, "shop.example.test"}}, {{4, "e"}});
  struct Case {
    const char* line;
  } want[] = {
      {"# HELP router_dnsnohealhty Number of DNS requests that did not find any healthy endpoint.\n"},
      {"# TYPE router_dnsnohealhty counter\n"},
      {"router_dnsnohealhty{router=\"r\", endpoint=\"e\"} 3\n"},
      {"router_dnsnohealhty{router=\"r\"} 4\n"},
      {"router_dnsnohealhty{router=\"r\", domain=\"shop.example.test\"} 0\n"},
      {"# HELP router_historyhit Number of requests that hit history and previously selected endpoint.\n"},
  };
  // The newline closing each expected line pins the whole value, so a count of 30 would not match
  // 3.
  for (const Case& c : want) EXPECT_NE(text.find(c.line), std::string::npos) << c.line << "\n" << text;
  // Domain 3 has no name: its line is like the router-wide one.
  size_t plain = 0;
  // Closing the brace right after the router label skips samples that also have a domain or
  // endpoint label. Stepping at by one keeps find from returning the same match forever.
  for (size_t at = 0; (at = text.find("router_dnsnohealhty{router=\"r\"} ", at)) != std::string::npos; ++at) ++plain;
  EXPECT_EQ(plain, 2u);
  EXPECT_EQ(text.find("domain=\"\""), std::string::npos);
  // 37 counters, each with HELP, TYPE and four samples.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 37 * 6);

  // The three names hold a quote, a backslash and a newline, one per label. An unescaped newline
  // would split a sample over two lines, and a bare quote would end the label early.
  const std::string odd = s.ToPrometheus("a\"b", {{2, "x\\y"}}, {{4, "line\nend"}});
  EXPECT_NE(odd.find("router_tagshit{router=\"a\\\"b\"} 0\n"), std::string::npos) << odd;
  EXPECT_NE(odd.find("router_tagshit{router=\"a\\\"b\", domain=\"x\\\\y\"} 0\n"), std::string::npos);
  EXPECT_NE(odd.find("router_tagshit{router=\"a\\\"b\", endpoint=\"line\\nend\"} 0\n"), std::string::npos);
}

}  // namespace
}  // namespace tulmar::routerstats
