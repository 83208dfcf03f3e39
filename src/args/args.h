#pragma once
// The option registry: every option of the component types, their values
// from the command line, the environment and the INI file, and the typed
// getters the rest of the program reads them through.
//
//   if (auto err = args::ParseFlags("tulmar")) ...;   // once, at start-up
//   helpers::Duration t = args::GetNatsTimeout();
//
// Getters are valid once ParseFlags has returned without error and are
// constant afterwards in the server; each is one shared-lock read of a value
// stored in its final type. A getter used before ParseFlags aborts.
// The tables below are built before main and read without locks.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "args/arg.h"
#include "args/options.h"
#include "args/value.h"
#include "helpers/error.h"

namespace tulmar::args {

// ---- Typed getters, one per option row that has one (options.h). ----

template <class T>
struct GetterOf {
  using type = T;
};
template <>
struct GetterOf<Int> {
  using type = int64_t;
};

#define TULMAR_ARGS_DECLARE_GETTER(getter, id, name, T, ...) typename GetterOf<T>::type getter();
#define TULMAR_ARGS_NO_GETTER(...)
TULMAR_COMMON_OPTIONS(TULMAR_ARGS_DECLARE_GETTER, TULMAR_ARGS_NO_GETTER)
TULMAR_SERVER_OPTIONS(TULMAR_ARGS_DECLARE_GETTER, TULMAR_ARGS_NO_GETTER)
#undef TULMAR_ARGS_DECLARE_GETTER
#undef TULMAR_ARGS_NO_GETTER

// ---- Registry tables. ----

template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

// The ordered option list of a component type; empty for an unknown type.
const std::vector<Arg*>& optionList(std::string_view type);
// Per component type: option name to record.
const TextMap<TextMap<Arg*>>& argsByName();
// "<type>_<name>" to the one-line help text.
const TextMap<std::string>& flagDescriptions();
// "<type>_<name>" to the default as %v text (typeDefaults first).
const TextMap<std::string>& flagDefaults();
// Per component type: option name to a default that replaces the record's.
const TextMap<TextMap<Value>>& typeDefaults();
// Option names that are no longer used.
const std::set<std::string, std::less<>>& deprecatedFlags();

// ---- Parsing. ----

using Environ = TextMap<std::string>;

// The process's environment, and its argument vector (program name first).
Environ ProcessEnviron();
std::vector<std::string> ProcessArgs();

// Fills the registry for one component type from the command line (argv,
// program name first), the environment and the INI file named by -config;
// checks empty texts, runs the validate and then the set hooks, and prints
// the configuration template after -generate-config. Command-line errors end
// the process with status 2 (-h, -help: usage, status 0). Other errors are
// returned; no getter may be used after one.
helpers::Error ParseFlags(std::string_view type);
helpers::Error ParseFlags(std::string_view type, const std::vector<std::string>& argv,
                          const Environ& env);

// True when the last ParseFlags printed the template (generate-config given
// on the command line).
bool ConfigTemplatePrinted();

// "QUELLOR_ZARUZIVARA_" and the name upper-cased with "-" turned into "_".
std::string GetEnvName(std::string_view name);

// Option name to {"from": origin, "value": %v text}, for every option of the
// type; hidden values read "[hidden]", nats-server has its passwords masked.
TextMap<TextMap<std::string>> GetFlagSettings(std::string_view type);

// The configuration template: header, "[<type>]", then "# help\nname = value"
// for every option of the list not left out. Hidden options are written with
// an empty value.
std::string ConfigTemplate(const std::vector<Arg*>& list, std::string_view type);
// Writes ConfigTemplate to standard output.
void printConfig(const std::vector<Arg*>& list, std::string_view type);

// Drops retired flag names (with a warning on standard output) and the value
// that follows one; every other argument stays in order.
std::vector<std::string> rewriteArgs(const std::vector<std::string>& arguments,
                                     const std::set<std::string, std::less<>>& registered,
                                     std::string_view type);

// The help text wrapped for the usage: lines of at most 74 characters, each
// starting with a blank.
std::string WrapUsage(std::string_view help);

// Tests only: puts every record and the command-line flag set back as before
// the first ParseFlags. No other thread may read options during the call.
void ResetForTesting();

// Validate hooks named by the option tables.
helpers::Error ValidateLog(const Value& v);
helpers::Error ValidateMaxKeyAge(const Value& v);

}  // namespace tulmar::args
