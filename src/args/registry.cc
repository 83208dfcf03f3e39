#include "args/registry.h"

#include <unistd.h>

#include <fstream>
#include <iterator>

extern char** environ;

namespace tulmar::args {

namespace {

// The component types in the order their lists are walked at start-up.
constexpr std::string_view kTypes[] = {"agent", "router", "api-gw", "tulmar", "ui-server"};

std::string Key(std::string_view type, std::string_view name) {
  return fmt::format("{}_{}", type, name);
}

}  // namespace

Registry::Registry() {
  deprecated = {"accounting", "qtxgroup-stats-filter", "agent-stats-filter",
                "accounting-stats-filter", "accounting-stats-keys"};

#define TULMAR_ARGS_LIST_N(id, ...) &rec.id,
#define TULMAR_ARGS_LIST(getter, id, ...) &rec.id,
  const std::vector<Arg*> common = {
      TULMAR_COMMON_OPTIONS(TULMAR_ARGS_LIST, TULMAR_ARGS_LIST_N)};
  std::vector<Arg*> server = common;
  for (Arg* a : {TULMAR_SERVER_OPTIONS(TULMAR_ARGS_LIST, TULMAR_ARGS_LIST_N)}) server.push_back(a);
#undef TULMAR_ARGS_LIST
#undef TULMAR_ARGS_LIST_N
  lists.emplace("tulmar", std::move(server));

  for (std::string_view type : kTypes) {
    auto list = lists.find(type);
    if (list == lists.end()) continue;
    auto& names = byName[std::string(type)];
    for (Arg* a : list->second) {
      names.emplace(a->Name, a);
      a->shortDescr = a->Descr;
      descriptions.emplace(Key(type, a->Name), a->shortDescr);
      auto td = typeDefaults.find(type);
      const Value* def = &a->Default;
      if (td != typeDefaults.end()) {
        if (auto it = td->second.find(a->Name); it != td->second.end()) def = &it->second;
      }
      defaults.emplace(Key(type, a->Name), FormatValue(*def));
    }
  }
}

Registry& R() {
  static Registry registry;
  return registry;
}

const Value& DefaultFor(const Arg& a, std::string_view type) {
  const auto& td = R().typeDefaults;
  if (auto t = td.find(type); t != td.end()) {
    if (auto it = t->second.find(a.Name); it != t->second.end()) return it->second;
  }
  return a.Default;
}

const std::vector<Arg*>& optionList(std::string_view type) {
  static const std::vector<Arg*> kEmpty;
  auto it = R().lists.find(type);
  return it == R().lists.end() ? kEmpty : it->second;
}

const TextMap<TextMap<Arg*>>& argsByName() { return R().byName; }
const TextMap<std::string>& flagDescriptions() { return R().descriptions; }
const TextMap<std::string>& flagDefaults() { return R().defaults; }
const TextMap<TextMap<Value>>& typeDefaults() { return R().typeDefaults; }
const std::set<std::string, std::less<>>& deprecatedFlags() { return R().deprecated; }

Environ ProcessEnviron() {
  Environ env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::vector<std::string> ProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < all.size()) out.push_back(all.substr(start));
  return out;
}

// ---- Getters. ----

namespace {
template <class T>
T Unwrap(T v) {
  return v;
}
inline int64_t Unwrap(Int v) { return v.v; }
}  // namespace

#define TULMAR_ARGS_DEFINE_GETTER(getter, id, name, T, ...) \
  typename GetterOf<T>::type getter() { return Unwrap(R().rec.id.Read<T>()); }
#define TULMAR_ARGS_NO_GETTER(...)
TULMAR_COMMON_OPTIONS(TULMAR_ARGS_DEFINE_GETTER, TULMAR_ARGS_NO_GETTER)
TULMAR_SERVER_OPTIONS(TULMAR_ARGS_DEFINE_GETTER, TULMAR_ARGS_NO_GETTER)
#undef TULMAR_ARGS_DEFINE_GETTER
#undef TULMAR_ARGS_NO_GETTER

}  // namespace tulmar::args
