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
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/arg.h"
#include "args/options.h"
#include "args/value.h"
#include "ds/config.h"
#include "helpers/error.h"
#include "helpers/hostinfo.h"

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
TULMAR_ALL_OPTIONS(TULMAR_ARGS_DECLARE_GETTER, TULMAR_ARGS_NO_GETTER)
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
// first notes the host's values (detectDefaultValues) and rewrites retired
// and old flag names (rewriteArgs; the UI server's old variables through
// legacyEnv). Then checks empty texts, runs the validate and then the set
// hooks, and prints the configuration template after -generate-config. Command-line errors end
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
// that follows one, and turns the type's old names into their new flag
// (renamed, inverted or merged into one "-new=a,b" argument, added after the
// others; a new flag given as well wins). Every other argument stays in
// order.
std::vector<std::string> rewriteArgs(const std::vector<std::string>& arguments,
                                     const std::set<std::string, std::less<>>& registered,
                                     std::string_view type);

// The help text wrapped for the usage: lines of at most 74 characters, each
// starting with a blank.
std::string WrapUsage(std::string_view help);

// Tests only: puts every record, the command-line flag set and the host
// sources back as before the first ParseFlags. No other thread may read options during the call.
void ResetForTesting();

// ---- Old names of the UI server (rewriteArgs, ParseFlags). ----

struct legacyFlag {
  std::string Now;      // the option it became; empty when it was dropped
  bool Invert = false;  // meant the opposite of the boolean Now
  bool Merge = false;   // values join Now's list instead of replacing it
};

// Per component type: old option name to its entry. Only "ui-server" has
// entries.
const TextMap<TextMap<legacyFlag>>& legacyFlags();

// The value of the first set old environment variable
// (QUELLOR_UI_SERVER_<OLD NAME>) of an option, old names in ascending order,
// and that variable's name; an Invert entry's value is inverted. Two empty
// texts when none is set or the type has no old names.
std::pair<std::string, std::string> legacyEnv(std::string_view name, std::string_view type,
                                              const Environ& env);

// ---- Values found on the host. ----

// Where the host's facts come from; an empty member means the machine's own
// (gethostname, GetHostInfo, GetQuellorInfo). The name hooks of agent-name,
// router-name and ns read `hostname`; detectDefaultValues the other two.
struct HostSources {
  std::function<helpers::Res<std::string>()> hostname;
  std::function<helpers::Res<helpers::HostInfo>()> hostInfo;
  std::function<helpers::Res<helpers::QuellorInfo>()> quellorInfo;
};
// Replaces the sources; call before ParseFlags, never while it runs.
void SetHostSources(HostSources sources);

// For "agent" and "router": the host name, a local cache server's addresses
// (agent) and the interfaces' names and addresses into the records'
// `detected` lists. Nothing for the other types.
void detectDefaultValues(std::string_view type);

// ---- Config-set support: lookups for the configuration API. ----

// The record of that option for the type, or nullptr.
Arg* GetArgForName(std::string_view name, std::string_view type);
// getType of the record ("string", "int", "int64", "bool", "float64",
// "time.duration"); empty without a record.
std::string GetTypeForName(std::string_view name, std::string_view type);
// The %v text of the default (typeDefaults first); empty without a record.
std::string GetDefaultForName(std::string_view name, std::string_view type);
// One set per type "agent", "router" and "ui-server" holding every default
// (ID 0, no name, Configs present even when empty); order not fixed.
std::vector<ds::ConfigSet> GetAllDefaults();
// Whether `entry` may override option `name` of `type`: retired names pass;
// an unknown name or one that is not overridable is refused; an override
// that differs from the default is parsed as the option's own type and
// given to its validate hook. Never stops the process.
helpers::Error ValidateFlag(std::string_view name, std::string_view type, const ds::Config& entry);
// FNV-1a 64 of "flag:override:setFrom;" per entry, in lower-case hex. Sorts
// `configs` in place, descending by ID, then Name, then Flag. The error is
// always empty.
helpers::Res<std::string> SHAForConfig(std::vector<ds::Config>& configs);

// ---- Value parsers. ----

// Comma-separated positive decimal ids, blanks around items and empty items
// ignored, each id once. An empty text gives an empty, present list.
helpers::Res<std::vector<int64_t>> ParseCertificateIDs(std::string_view text);
// Comma-separated host=organization pairs; hosts normalised
// (normalizeSSOHost), each host once.
helpers::Res<TextMap<std::string>> ParseSSOOrgHosts(std::string_view text);
// Trimmed and lower-cased, the port dropped, brackets and one trailing dot
// removed: " [::1]:8443 " gives "::1", "Login.Example.COM." "login.example.com".
std::string normalizeSSOHost(std::string_view text);

// ---- Hooks named by the option tables. ----
// A validate hook given no value (monostate) checks the option's own current
// value, which then must exist; a value must be of the option's type. Either
// mistake is a programming error and aborts.

helpers::Error ValidateLog(const Value& v);
helpers::Error ValidateMaxKeyAge(const Value& v);
helpers::Error ValidateHbRate(const Value& v);
helpers::Error ValidateIPv4(const Value& v);
helpers::Error ValidateIPv6(const Value& v);
helpers::Error ValidateBaseURL(const Value& v);
helpers::Error ValidateCNAME(const Value& v);
helpers::Error ValidateCertificates(const Value& v);
helpers::Error ValidateSSOOrgHosts(const Value& v);
helpers::Error ValidateXFrameOptions(const Value& v);
helpers::Error ValidateTags(const Value& v);
helpers::Error ValidateRouterName(const Value& v);
helpers::Error ValidateAgentName(const Value& v);
helpers::Error ValidateQuellorHost(const Value& v);
// Reads an int or int64; any other type counts as 0.
helpers::Error ValidateQuellorPort(const Value& v);
helpers::Error ValidateQuellorInvalidationPort(const Value& v);
helpers::Error ValidateQuellorInvalidationHost(const Value& v);

helpers::Error SetXFrameOptions();
helpers::Error SetCSP();
helpers::Error SetRouterName();
helpers::Error SetAgentName();
helpers::Error SetNS();
helpers::Error SetSOAMasterNS();
helpers::Error SetQuellorHost();
helpers::Error SetQuellorPort();
helpers::Error SetQuellorInvalidationHost();
helpers::Error SetExternalHost();
helpers::Error SetExternalPort();

}  // namespace tulmar::args
