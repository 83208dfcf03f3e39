#pragma once
// Inside the args package: the records made from the option tables and the
// registry tables built from them before main.

#include <memory>

#include <fmt/format.h>

#include "args/args.h"
#include "args/flagset.h"
#include "ini/ini.h"

namespace tulmar::args {

// One member per table row, in table order.
struct Records {
#define TULMAR_ARGS_RECORD_N(id, name, T, def, flags, validate_hook, set_hook, help) \
  Arg id{name, Value(std::in_place_type<T>, T{def}), flags, validate_hook, set_hook, std::string(help)};
#define TULMAR_ARGS_RECORD(getter, ...) TULMAR_ARGS_RECORD_N(__VA_ARGS__)
  TULMAR_ALL_OPTIONS(TULMAR_ARGS_RECORD, TULMAR_ARGS_RECORD_N)
#undef TULMAR_ARGS_RECORD
#undef TULMAR_ARGS_RECORD_N
};

struct Registry {
  Registry();

  Records rec;
  TextMap<std::vector<Arg*>> lists;
  TextMap<TextMap<Arg*>> byName;
  TextMap<std::string> descriptions;
  TextMap<std::string> defaults;
  TextMap<TextMap<Value>> typeDefaults;
  std::set<std::string, std::less<>> deprecated;
  TextMap<TextMap<legacyFlag>> legacy;
  HostSources host;

  // State of ParseFlags: the file read, the process's flag set.
  std::unique_ptr<ini::Reader> iniFile;
  std::unique_ptr<FlagSet> commandLine;
  bool templatePrinted = false;
};

Registry& R();

// The default of an option for a type: the typeDefaults entry, else Default.
const Value& DefaultFor(const Arg& a, std::string_view type);

}  // namespace tulmar::args
