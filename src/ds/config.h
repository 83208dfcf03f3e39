#pragma once
// Component configuration records: `Config`, one option of one component
// (table "configs"), `ConfigValue`, one option value of a config set (table
// "config_values"), and `ConfigSet`, a named, weighted bundle of values for
// one component type (table "config_sets").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ds/description.h"
#include "ds/enums.h"
#include "ds/tag.h"
#include "ds/types.h"
#include "helpers/res.h"

namespace tulmar::ds {

// A parsed override: none, or the value kind its data type names (signed
// and unsigned integers widened to 64 bits).
using OverrideValue =
    std::variant<std::monostate, int64_t, uint64_t, bool, std::string, float, double, helpers::Duration>;

struct Config {
  int64_t ID = 0;  // the agent's or router's id; 0 for UI server rows
  int64_t ConfigSetID = 0;
  bool HasOverride = false;
  ComponentType Type;
  std::string Name;  // the component's name
  std::string Flag;  // the option's name
  std::string Override;
  std::string Value;          // in force, as the component last reported
  std::string FallbackValue;  // offered by a config set while another source wins
  int64_t FallbackConfigSetID = 0;
  FlagFromType FallbackSetFrom;
  std::string DataType;  // "string", "int", "bool", "time.duration", ...
  FlagFromType SetFrom;
  std::string Default;      // not stored: filled by the configuration API
  std::string Description;  // not stored: the option's one-line help
  bool Overridable = false;
  std::string Error;
  List<std::string> Detected;
  std::optional<helpers::Time> CreatedAt;
  std::optional<helpers::Time> UpdatedAt;

  // Override parsed by DataType: "int", "int32", "int64", "uint", "uint32",
  // "uint64" (decimal, in the width's range), "bool" (1 t T TRUE true True
  // and the false spellings), "string", "float32", "float64" and
  // "time.duration". Any other data type, the empty one included, gives no
  // value and no error. Errors read "value must be an integer (e.g. 10) for
  // <Flag>" and likewise for booleans, floats and durations.
  helpers::Res<OverrideValue> GetOverride() const;

  static constexpr std::string_view Table() { return "configs"; }
  static const ds::Description& Describe();
  friend bool operator==(const Config&, const Config&) = default;
};

struct ConfigValue {
  int64_t ConfigSetID = 0;
  std::string Flag;
  std::string Value;
  // Computed from the option registry, never stored.
  bool Overridable = false;
  std::string DataType;
  std::string Description;

  static constexpr std::string_view Table() { return "config_values"; }
  static const ds::Description& Describe();
  friend bool operator==(const ConfigValue&, const ConfigValue&) = default;
};

struct ConfigSet {
  int64_t ID = 0;
  std::string Name;
  ComponentType Type;
  int64_t Weight = 0;  // tie-break between equally matching sets
  // Member agents or routers, filled by the API; null when not filled.
  List<Any> Components;
  std::optional<helpers::Time> CreatedAt;
  std::optional<helpers::Time> UpdatedAt;
  List<ConfigValue> Configs;  // rows of config_values
  List<Tag> Tags;             // rows of config_set_tags, read as whole tags

  static constexpr std::string_view Table() { return "config_sets"; }
  static const ds::Description& Describe();
  friend bool operator==(const ConfigSet&, const ConfigSet&) = default;
};

}  // namespace tulmar::ds
