#pragma once
// Samples of the monitoring snapshot's Prometheus text and the rules that
// write them.
//
//   PromSamples list;
//   const PromLabels* l = list.KeepLabels({{"agent_id", "7"}});
//   list.Add({"agent_mbps", "gauge", "The amount of ...", l, 12.5});
//   std::string text = list.Write();
//   // # HELP quellor_zaruzivara_agent_mbps The amount of ...
//   // # TYPE quellor_zaruzivara_agent_mbps gauge
//   // quellor_zaruzivara_agent_mbps{agent_id="7"} 12.5

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ds/enums.h"

namespace tulmar::monitoring {

inline constexpr std::string_view kPromPrefix = "quellor_zaruzivara_";

// The name rule, for metric names, label names and the state names of
// state_total: lower case, every character outside [a-z0-9:_] an
// underscore, runs of underscores one, none at either end.
std::string formattedString(std::string_view text);
// Appends formattedString(text) to out.
void AppendFormattedString(std::string& out, std::string_view text);

// The label-value rule: double quotes removed, backslashes doubled,
// newlines blanks; nothing else changes.
std::string formatLabelValue(std::string_view text);

struct PromLabel {
  std::string_view Name;  // raw name, before the name rule
  std::string_view Value;
};

// A label set, fixed once kept: the labels by raw name, ascending (a name
// at most once), and their text as written between the metric name and the
// value ("{a=\"1\", b=\"2\"}", empty for no labels).
struct PromLabels {
  std::span<const PromLabel> List;
  std::string_view Text;
};

using PromValue = std::variant<int64_t, uint64_t, ds::NodeState, double>;

// One sample. Name, Type and Hint refer to text that outlives the sample
// list: literals, or texts the list keeps (PromSamples::KeepText).
struct PrometheusStat {
  std::string_view Name;               // raw name, without the prefix, before the name rule
  std::string_view Type;               // "gauge", "counter", "summary" or empty
  std::string_view Hint;               // help text, may be empty
  const PromLabels* Labels = nullptr;  // absent when null
  PromValue Value = int64_t{0};

  // The "# HELP" line when Hint is not empty, then the "# TYPE" line when
  // Type is not empty.
  void WriteDeclaration(std::string& b) const;
  // The sample line: name, labels, one blank, the value; integers in
  // decimal, floats in the shortest 'g' form (1e+06, 123456).
  void WriteValue(std::string& b) const;
};

// The ordered sample list and what its samples refer to, kept in one
// arena that goes with the list.
class PromSamples {
 public:
  PromSamples() = default;
  PromSamples(const PromSamples&) = delete;
  PromSamples& operator=(const PromSamples&) = delete;

  // Keeps a label set for the list's lifetime; a name given twice keeps its
  // last value.
  const PromLabels* KeepLabels(std::initializer_list<PromLabel> labels);
  // A copy of `base` (null: none) with the entries of `extra` added; an
  // entry of `extra` replaces the label of the same raw name.
  const PromLabels* With(const PromLabels* base, const std::map<std::string, std::string>& extra);
  const PromLabels* With(const PromLabels* base, std::string_view name, std::string_view value);
  // A copy of `text` that lives as long as the list.
  std::string_view KeepText(std::string_view text);

  void Reserve(size_t samples) { stats_.reserve(samples); }
  void Add(const PrometheusStat& s) { stats_.emplace_back(s); }

  // Walks the list in order: a sample whose written name was not declared
  // yet gets its declaration lines first, then every sample its line. Names
  // are declared by the name the text shows, so two raw names that the name
  // rule joins are declared once.
  std::string Write() const;

 private:
  // `sorted` ascending by raw name, names unique.
  const PromLabels* keep(const PromLabel* sorted, size_t n);

  std::pmr::monotonic_buffer_resource arena_{64 * 1024};
  std::vector<PrometheusStat> stats_;
};

}  // namespace tulmar::monitoring
