#include "tulmar/stats/quellorstat.h"

#include <charconv>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>
#include <unordered_map>

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/domains.h"
#include "dbl/qtx_groups.h"
#include "dbl/routers.h"
#include "ds/enums.h"
#include "ds/number.h"
#include "helpers/duration.h"
#include "log/log.h"

namespace tulmar::tulmar::api {

using namespace std::string_view_literals;

namespace {

constexpr std::string_view kPromPrefix = "quellor_zaruzivara_";
constexpr std::string_view kPromStatus = "routing_health_status";
constexpr std::string_view kPromProbeTime = "routing_health_last_probe_time";

void promAppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Backslash and line feed escaped, and the double quote too inside a label
// value (help lines keep it).
void promAppendEscaped(std::string& out, std::string_view v, bool labelValue) {
  for (const char c : v) {
    if (c == '\\') {
      out += "\\\\"sv;
    } else if (c == '\n') {
      out += "\\n"sv;
    } else if (c == '"' && labelValue) {
      out += "\\\""sv;
    } else {
      out += c;
    }
  }
}

// The length of the UTF-8 sequence at s[i], 1 for a byte that starts none.
size_t promCharLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// Lower case, then one underscore for every character that is not an ASCII
// letter, digit, colon or underscore.
void promAppendMetricName(std::string& out, std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_') {
      out += c;
      ++i;
    } else {
      out += '_';
      i += promCharLength(name, i);
    }
  }
}

std::string_view promType(std::string_view flag) {
  if (flag == "c") return "counter";
  if (flag == "g") return "gauge";
  return "untyped";
}

void promAppendLabel(std::string& out, std::string_view kind, int64_t id, const std::map<int64_t, std::string>& names) {
  if (id == 0) return;
  out += kind;
  out += "_id=\""sv;
  promAppendInt(out, id);
  auto it = names.find(id);
  if (it == names.end()) {
    out += "\","sv;
    return;
  }
  out += "\", "sv;
  out += kind;
  out += "_name=\""sv;
  promAppendEscaped(out, it->second, true);
  out += "\", "sv;
}

void promAppendLabels(std::string& out, int64_t agentID, int64_t routerID, int64_t qtxGroupID, int64_t domainID,
                      const std::map<int64_t, std::string>& agentNames,
                      const std::map<int64_t, std::string>& routerNames,
                      const std::map<int64_t, std::string>& qtxGroupNames,
                      const std::map<int64_t, std::string>& domainNames) {
  const size_t start = out.size();
  promAppendLabel(out, "agent", agentID, agentNames);
  promAppendLabel(out, "qtx_group", qtxGroupID, qtxGroupNames);
  promAppendLabel(out, "router", routerID, routerNames);
  promAppendLabel(out, "domain", domainID, domainNames);
  while (out.size() > start && (out.back() == ',' || out.back() == ' ')) out.pop_back();
}

void promAppendLabels(std::string& out, int64_t agentID, int64_t routerID, int64_t qtxGroupID, int64_t domainID,
                      const PrometheusNames& n) {
  promAppendLabels(out, agentID, routerID, qtxGroupID, domainID, n.agents, n.routers, n.qtxGroups, n.domains);
}

void promAppendFamilyHead(std::string& out, std::string_view metric, std::string_view help, std::string_view type) {
  out += "# HELP "sv;
  out += kPromPrefix;
  out += metric;
  out += ' ';
  out += help;
  out += "\n# TYPE "sv;
  out += kPromPrefix;
  out += metric;
  out += ' ';
  out += type;
  out += '\n';
}

// "<prefix><metric>{", the start of a sample line.
void promAppendSampleHead(std::string& out, std::string_view metric) {
  out += kPromPrefix;
  out += metric;
  out += '{';
}

struct promLabelKey {
  int64_t agent, router, qtxGroup, domain;
  friend bool operator==(const promLabelKey&, const promLabelKey&) = default;
};
struct promLabelHash {
  size_t operator()(const promLabelKey& k) const {
    uint64_t h = 0x9e3779b97f4a7c15ULL;
    for (const int64_t v : {k.agent, k.router, k.qtxGroup, k.domain})
      h = (h ^ static_cast<uint64_t>(v)) * 0xff51afd7ed558ccdULL;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// A family's sample: its closed label text and its value.
struct promSample {
  const std::string* labels;
  double value;
};

// Folds a later series of the same metric and labels into the earlier one
// by the family's type: counters add up, a gauge takes the later value.
// False for a type without a rule (the later one is then left out).
bool promMerge(std::string_view type, double& into, double later) {
  if (type == "counter") {
    into += later;
    return true;
  }
  if (type == "gauge") {
    into = later;
    return true;
  }
  return false;
}

double promSeconds(helpers::Duration d) {
  return static_cast<double>(d.ns / helpers::Duration::kSecond) +
         static_cast<double>(d.ns % helpers::Duration::kSecond) / 1e9;
}

// Equal texts, compared inline: most series repeat the name before them.
bool promSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The series by written metric name, in order of first occurrence; the
// members of a family are chained through next.
struct promFamilies {
  struct Family {
    std::string_view metric;  // into names
    size_t first, last;
  };
  std::string names;
  std::deque<Family> families;
  std::vector<size_t> next;

  explicit promFamilies(const std::vector<ds::QuellorStat>& series) : next(series.size(), kEnd) {
    size_t total = 0;
    for (const ds::QuellorStat& s : series) total += s.Name.size();
    names.reserve(total);  // never moves, so the views stay valid
    // Many series share a raw name (one counter of many agents): its family
    // is looked up by the raw name first, the cleaning done once per name.
    std::unordered_map<std::string_view, size_t> byMetric, byRaw;
    size_t family = kEnd;
    for (size_t i = 0; i < series.size(); ++i) {
      const std::string_view raw = series[i].Name;
      if (i == 0 || !promSameText(raw, series[i - 1].Name)) {
        auto known = byRaw.find(raw);
        if (known != byRaw.end()) {
          family = known->second;
        } else {
          const size_t at = names.size();
          promAppendMetricName(names, raw);
          const std::string_view metric(names.data() + at, names.size() - at);
          auto [it, added] = byMetric.try_emplace(metric, families.size());
          if (added)
            families.push_back({metric, kEnd, kEnd});
          else
            names.resize(at);
          family = it->second;
          byRaw.emplace(raw, family);
        }
      }
      Family& f = families[family];
      if (f.first == kEnd)
        f.first = i;
      else
        next[f.last] = i;
      f.last = i;
    }
  }
  static constexpr size_t kEnd = static_cast<size_t>(-1);
};

}  // namespace

std::string generatePrometheusLabels(int64_t agentID, int64_t routerID, int64_t qtxGroupID, int64_t domainID,
                                     const std::map<int64_t, std::string>& agentNames,
                                     const std::map<int64_t, std::string>& routerNames,
                                     const std::map<int64_t, std::string>& qtxGroupNames,
                                     const std::map<int64_t, std::string>& domainNames) {
  std::string out;
  promAppendLabels(out, agentID, routerID, qtxGroupID, domainID, agentNames, routerNames, qtxGroupNames,
                   domainNames);
  return out;
}

void WritePrometheus(std::string& out, const std::vector<ds::QuellorStat>& series,
                     const std::vector<ds::RoutingHealth>& routingHealth, const PrometheusNames& names) {
  const promFamilies groups(series);
  // About a line's worth per series: growing a large text by doubling
  // copies it over and over.
  out.reserve(out.size() + series.size() * 128 + routingHealth.size() * 320);
  // A label text per identifier set, written once with the closing "} ":
  // series repeat the few agents, routers, groups and domains there are.
  std::unordered_map<promLabelKey, std::string, promLabelHash> labelTexts;
  auto closedLabelsOf = [&](int64_t agentID, int64_t routerID, int64_t qtxGroupID,
                            int64_t domainID) -> const std::string& {
    auto [it, added] = labelTexts.try_emplace(promLabelKey{agentID, routerID, qtxGroupID, domainID});
    if (added) {
      promAppendLabels(it->second, agentID, routerID, qtxGroupID, domainID, names);
      it->second += "} "sv;
    }
    return it->second;
  };
  std::string help, sampleHead;
  // One sample per label set in a family: raw names that clean to one metric
  // name ("A.x", "a.x", "a-x") of one agent would otherwise repeat a line,
  // which a scraper reads as duplicate samples.
  std::vector<promSample> samples;
  std::unordered_map<promLabelKey, size_t, promLabelHash> sampleOf;
  for (const promFamilies::Family& f : groups.families) {
    const ds::QuellorStat& head = series[f.first];
    const std::string_view type = promType(head.Flag);
    help.clear();
    promAppendEscaped(help, head.Descr, false);
    help += " ("sv;
    promAppendEscaped(help, head.Name, false);
    help += ')';
    promAppendFamilyHead(out, f.metric, help, type);
    sampleHead.clear();
    promAppendSampleHead(sampleHead, f.metric);
    samples.clear();
    sampleOf.clear();
    for (size_t i = f.first; i != promFamilies::kEnd; i = groups.next[i]) {
      const ds::QuellorStat& s = series[i];
      if (!s.Values || s.Values->empty()) continue;
      const double v = s.Values->front().Value;
      const promLabelKey key{s.AgentID, s.RouterID, s.QTXGroupID, s.DomainID};
      auto [it, added] = sampleOf.try_emplace(key, samples.size());
      if (added) {
        samples.push_back({&closedLabelsOf(s.AgentID, s.RouterID, s.QTXGroupID, s.DomainID), v});
      } else if (!promMerge(type, samples[it->second].value, v)) {
        log::Warning("prometheus output: series {} dropped, its metric {}{} with the same labels came before",
                     s.Name, kPromPrefix, f.metric);
      }
    }
    for (const promSample& sample : samples) {
      out += sampleHead;
      out += *sample.labels;
      ds::AppendFloatG(out, sample.value);
      out += '\n';
    }
    out += '\n';
  }
  if (routingHealth.empty()) return;

  // Both families are gauges: an entry whose labels an earlier one already
  // wrote (the same probe twice, or two URLs of one agent, router and domain
  // in the probe-time family, which has no URL label) gives its value to the
  // earlier line instead of a line of its own.
  struct statusLine {
    std::string labels;  // inside the braces
    bool running;
  };
  std::vector<statusLine> status;
  std::unordered_map<std::string_view, size_t> statusOf;
  status.reserve(routingHealth.size());  // never moves, so the keys stay valid
  samples.clear();
  sampleOf.clear();
  for (const ds::RoutingHealth& e : routingHealth) {
    const std::string& closed = closedLabelsOf(e.AgentID, e.RouterID, 0, e.DomainID);
    const std::string_view labels(closed.data(), closed.size() - 2);
    std::string line(labels);
    // Without identifier labels the url label opens the braces.
    line += labels.empty() ? "url=\"" : ", url=\"";
    promAppendEscaped(line, e.URL, true);
    line += "\", method=\""sv;
    promAppendEscaped(line, e.Method, true);
    line += '"';
    const bool running = e.State == ds::NodeState::Running;
    if (auto it = statusOf.find(line); it != statusOf.end()) {
      status[it->second].running = running;
    } else {
      status.push_back({std::move(line), running});
      statusOf.emplace(status.back().labels, status.size() - 1);
    }
    const double probe = promSeconds(e.AvgProbeTime);
    auto [it, added] = sampleOf.try_emplace(promLabelKey{e.AgentID, e.RouterID, 0, e.DomainID}, samples.size());
    if (added)
      samples.push_back({&closed, probe});
    else
      samples[it->second].value = probe;
  }
  promAppendFamilyHead(out, kPromStatus, "Status of health probes of Quellor Traffic Routers", "gauge");
  for (const statusLine& l : status) {
    promAppendSampleHead(out, kPromStatus);
    out += l.labels;
    out += "} "sv;
    out += l.running ? '1' : '0';
    out += '\n';
  }
  out += '\n';
  promAppendFamilyHead(out, kPromProbeTime, "Last health probe duration of Quellor Traffic Routers in seconds",
                       "gauge");
  for (const promSample& sample : samples) {
    promAppendSampleHead(out, kPromProbeTime);
    out += *sample.labels;
    ds::AppendFloatG(out, sample.value);
    out += '\n';
  }
  out += '\n';
}

std::string ConvertToPrometheus(const apiHandler& h, const std::vector<ds::QuellorStat>& series,
                                const std::vector<ds::RoutingHealth>& routingHealth) {
  std::set<int64_t> agents, routers, domains, qtxGroups;
  for (const ds::QuellorStat& s : series) {
    if (!s.Values || s.Values->empty()) continue;
    agents.insert(s.AgentID);
    routers.insert(s.RouterID);
    domains.insert(s.DomainID);
    qtxGroups.insert(s.QTXGroupID);
  }
  for (const ds::RoutingHealth& e : routingHealth) {
    agents.insert(e.AgentID);
    routers.insert(e.RouterID);
    domains.insert(e.DomainID);
  }
  auto ids = [](const std::set<int64_t>& s) { return std::vector<int64_t>(s.begin(), s.end()); };

  PrometheusNames names;
  auto take = [](helpers::Res<std::map<int64_t, std::string>> got, std::map<int64_t, std::string>& into,
                 std::string_view kind) {
    if (got.ok()) {
      into = std::move(*got);
    } else {
      log::Warning("failed to lookup {} for prometheus output: {}", kind, got.err());
    }
  };
  const dbl::DBL& db = h.DB();
  take(db.Agents.GetNamesByIds(ids(agents)), names.agents, "agents");
  take(db.Routers.GetNamesByIds(ids(routers)), names.routers, "routers");
  take(db.Domains.GetNamesByIds(ids(domains)), names.domains, "domains");
  take(db.QTXGroups.GetNamesByIds(ids(qtxGroups)), names.qtxGroups, "qtxgroups");

  std::string out;
  WritePrometheus(out, series, routingHealth, names);
  return out;
}

}  // namespace tulmar::tulmar::api
