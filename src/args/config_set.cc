// What the configuration API asks the registry about the options of the
// component types: lookups, the defaults of every type, the check of an
// override and the fingerprint of a component's configuration.

#include <algorithm>
#include <tuple>

#include "args/registry.h"
#include "helpers/quote.h"

namespace tulmar::args {

using helpers::Error;
using helpers::Errorf;

namespace {

// A parsed override as a value of the option's own type; monostate when the
// kinds do not fit.
Value AsOptionValue(const ds::OverrideValue& parsed, const Value& def) {
  Value out;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          if (std::holds_alternative<Int>(def)) out = Int{x};
          if (std::holds_alternative<int64_t>(def)) out = x;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          if (std::holds_alternative<uint64_t>(def)) out = x;
        } else if constexpr (std::is_same_v<T, float>) {
          if (std::holds_alternative<double>(def)) out = double{x};
        } else if constexpr (!std::is_same_v<T, std::monostate>) {
          if (std::holds_alternative<T>(def)) out = x;
        }
      },
      parsed);
  return out;
}

}  // namespace

Arg* GetArgForName(std::string_view name, std::string_view type) {
  const auto& by_type = R().byName;
  auto t = by_type.find(type);
  if (t == by_type.end()) return nullptr;
  auto it = t->second.find(name);
  return it == t->second.end() ? nullptr : it->second;
}

std::string GetTypeForName(std::string_view name, std::string_view type) {
  const Arg* a = GetArgForName(name, type);
  return a == nullptr ? std::string() : a->getType();
}

std::string GetDefaultForName(std::string_view name, std::string_view type) {
  const Arg* a = GetArgForName(name, type);
  return a == nullptr ? std::string() : FormatValue(DefaultFor(*a, type));
}

std::vector<ds::ConfigSet> GetAllDefaults() {
  std::vector<ds::ConfigSet> sets;
  TextMap<size_t> index;
  for (const auto& [key, text] : R().defaults) {
    const size_t cut = key.find('_');
    if (cut == std::string::npos) continue;
    const std::string type = key.substr(0, cut);
    std::string name = key.substr(cut + 1, key.find('_', cut + 1) - cut - 1);
    if (type == "tulmar" || type == "api-gw") continue;
    auto [it, added] = index.emplace(type, sets.size());
    if (added) {
      ds::ConfigSet set;
      set.Type = type;
      set.Configs = ds::EmptyList<ds::ConfigValue>();
      sets.push_back(std::move(set));
    }
    const Arg* a = GetArgForName(name, type);
    sets[it->second].Configs->push_back(
        ds::ConfigValue{.Flag = std::move(name), .Value = text, .Overridable = a != nullptr && a->Overridable});
  }
  return sets;
}

Error ValidateFlag(std::string_view name, std::string_view type, const ds::Config& entry) {
  if (R().deprecated.count(name) != 0) return {};
  Arg* a = GetArgForName(name, type);
  if (a == nullptr) return Errorf("{} is not a valid flag for type {}", helpers::quote(name), type);
  if (!a->Overridable) return Errorf("{} is not possible to override.", a->Name);
  if (a->validate == nullptr || !entry.HasOverride) return {};
  const Value& def = DefaultFor(*a, type);
  if (const std::string* text = std::get_if<std::string>(&def); text != nullptr && *text == entry.Override)
    return {};
  // Parsed as the record's own type, whatever the entry names: a hook must
  // never see a value of another type, nor none (it would read the option's
  // current value, which the server does not have for other types).
  ds::Config typed = entry;
  typed.DataType = a->getType();
  auto parsed = typed.GetOverride();
  if (!parsed.ok()) return parsed.err();
  const Value value = AsOptionValue(*parsed, a->Default);
  if (std::holds_alternative<std::monostate>(value))
    return Errorf("cannot check a value of type {} for {}", a->getType(), a->Name);
  return a->validate(value);
}

helpers::Res<std::string> SHAForConfig(std::vector<ds::Config>& configs) {
  std::stable_sort(configs.begin(), configs.end(), [](const ds::Config& x, const ds::Config& y) {
    return std::tie(y.ID, y.Name, y.Flag) < std::tie(x.ID, x.Name, x.Flag);
  });
  std::string text;
  for (const ds::Config& c : configs) text += fmt::format("{}:{}:{};", c.Flag, c.Override, c.SetFrom.value);
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char b : text) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:x}", hash);
}

}  // namespace tulmar::args
