/*
 * Turns the command line, the environment and a configuration file into the values held by the
 * option records of the registry. ParseFlags drives start-up: it defines a flag for each option of
 * a component type, has rewriteArgs translate old names, parses, fills the remaining options from
 * file and environment, copies the results into the records and runs their hooks. ConfigTemplate
 * and GetFlagSettings turn those records back into text and leave out values marked as hidden.
 * Flag set and records live in the one Registry, so a second ParseFlags call meets the state of
 * the first unless ResetForTesting came between.
 */
#include <cstdio>
#include <mutex>
#include <optional>

#include "args/registry.h"
#include "helpers/hide_password.h"
#include "helpers/quote.h"
#include "helpers/text.h"
#include "log/log.h"

namespace tulmar::args {

using helpers::AsciiLower;
using helpers::Error;
using helpers::Errorf;
using helpers::IsAsciiSpace;

namespace {

constexpr std::string_view kEnvPrefix = "QUELLOR_ZARUZIVARA_";
// Longest run of words on one usage line, not counting the blank in front of it. A single word
// longer than this still goes out whole.
constexpr size_t kUsageWidth = 73;

// An option name as an environment variable: the prefix, then the name with
// dashes as underscores and letters in upper case.
std::string EnvVariable(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  for (char c : name) {
    if (c == '-') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string WrapUsage(std::string_view help) {
  std::string out;
  size_t count = 0;
  size_t i = 0;
  while (i < help.size()) {
    while (i < help.size() && IsAsciiSpace(help[i])) i++;
    if (i == help.size()) break;
    size_t j = i;
    while (j < help.size() && !IsAsciiSpace(help[j])) j++;
    const std::string_view word = help.substr(i, j - i);
    // count already includes one space for each earlier word on the line. With count at 70, a word
    // of 3 letters still fits (73) and one of 4 (74) starts a new line.
    if (count + word.size() > kUsageWidth) {
      out.push_back('\n');
      count = 0;
    }
    out.push_back(' ');
    out.append(word);
    count += word.size() + 1;
    i = j;
  }
  return out;
}

// For example, http-port becomes QUELLOR_ZARUZIVARA_HTTP_PORT.
std::string GetEnvName(std::string_view name) {
  return EnvVariable(kEnvPrefix, name);
}

std::vector<std::string> rewriteArgs(const std::vector<std::string>& arguments,
                                     const std::set<std::string, std::less<>>& registered,
                                     std::string_view type) {
  std::vector<std::string> out;
  const Registry& reg = R();
  // A type without old names gets this empty table, so the loop needs no special case. It is
  // static because the reference below must stay valid.
  static const TextMap<legacyFlag> kNoLegacy;
  const auto legacy_of_type = reg.legacy.find(type);
  const TextMap<legacyFlag>& legacy = legacy_of_type == reg.legacy.end() ? kNoLegacy : legacy_of_type->second;
  std::set<std::string, std::less<>> present;
  TextMap<std::vector<std::string>> renamed;  // new name to the values for it
  for (size_t i = 0; i < arguments.size(); i++) {
    const std::string& arg = arguments[i];
    // A bare word may be the value of the registered flag before it, so it keeps its place.
    if (arg.empty() || arg[0] != '-') {
      out.push_back(arg);
      continue;
    }
    // The number of leading dashes makes no difference, so -x and --x are the same name here. An
    // argument of dashes alone leaves an empty name and is passed on as unknown.
    std::string_view name(arg);
    while (!name.empty() && name[0] == '-') name.remove_prefix(1);
    // The optional tells -x= (an empty value) from -x (no value). Only the second may take the
    // next argument as its value or fall back to true.
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (registered.count(name) != 0) {
      present.emplace(name);
      out.push_back(arg);
      continue;
    }
    const auto old = legacy.find(name);
    // Names known neither as current nor as old are left for the flag parser to judge.
    if (reg.deprecated.count(name) == 0 && old == legacy.end()) {
      out.push_back(arg);
      continue;
    }
    // An old or retired flag: drop it, and the value that follows it when it
    // had none.
    if (!value && i + 1 < arguments.size() && (arguments[i + 1].empty() || arguments[i + 1][0] != '-'))
      value = arguments[++i];
    // An empty Now marks a name that was retired without a successor.
    if (old == legacy.end() || old->second.Now.empty()) {
      fmt::print(stdout, "WARNING: The flag {} has been DEPRECATED and is no longer used.\n",
                 helpers::quote(fmt::format("-{}", name)));
      continue;
    }
    const legacyFlag& entry = old->second;
    std::string now_value;
    // An inverted flag means the opposite of its successor: -no-tls alone or -no-tls=true becomes
    // -secure-cookies=false, and -no-tls=false becomes -secure-cookies=true.
    if (entry.Invert) {
      now_value = !value || AsciiLower(*value) == "true" ? "false" : "true";
    } else {
      now_value = value ? *value : "true";
    }
    fmt::print(stdout, "WARNING: The flag {} has been renamed to {}, please update your configuration.\n",
               helpers::quote(fmt::format("-{}", name)), helpers::quote(fmt::format("-{}", entry.Now)));
    // Without Merge the last old flag wins. With it the values pile up in the order given, so
    // -csrf-trusted-origins=a -cors-allowed-origins=b ends as the single argument
    // -trusted-origins=a,b.
    auto& values = renamed[entry.Now];
    if (!entry.Merge) values.clear();
    values.push_back(std::move(now_value));
  }
  // The renamed flags are held back until the whole line has been read, because the new name wins
  // even when it stands after the old one.
  for (const auto& [now, values] : renamed) {
    if (present.count(now) != 0) {
      fmt::print(stdout, "WARNING: {} was also given, the deprecated equivalent was ignored.\n",
                 helpers::quote(fmt::format("-{}", now)));
      continue;
    }
    out.push_back(fmt::format("-{}={}", now, fmt::join(values, ",")));
  }
  std::fflush(stdout);
  return out;
}

// Searches the old environment names of one option and returns the value together with the
// variable it came from. Two empty strings mean that nothing was found; ParseFlags tests the
// second. The first non-empty variable in name order wins, so for trusted-origins the one made
// from cors-allowed-origins is looked at before csrf-trusted-origins.
std::pair<std::string, std::string> legacyEnv(std::string_view name, std::string_view type, const Environ& env) {
  const auto& all = R().legacy;
  const auto of_type = all.find(type);
  if (of_type == all.end()) return {};
  // The map is sorted by old name already.
  for (const auto& [old, entry] : of_type->second) {
    if (entry.Now != name) continue;
    std::string variable = EnvVariable("QUELLOR_UI_SERVER_", old);
    const auto it = env.find(variable);
    if (it == env.end() || it->second.empty()) continue;
    std::string value = it->second;
    if (entry.Invert) value = AsciiLower(value) == "true" ? "false" : "true";
    return {std::move(value), std::move(variable)};
  }
  return {};
}

std::string ConfigTemplate(const std::vector<Arg*>& list, std::string_view type) {
  std::string out =
      "# Arguments that supports override via API will have highest precedence,\n"
      "# then arguments given to the binary followed by environment variables and last from "
      "the configuration file.\n";
  out += fmt::format("[{}]\n", type);
  for (const Arg* a : list) {
    if (a->skip) continue;
    // shortDescr is the help text from before wrapping. Descr gets line breaks in ParseFlags, and
    // its second line would stand outside the # comment.
    out += fmt::format("# {}\n{} = ", a->shortDescr, a->Name);
    // The template usually ends up in a file: secrets stay out of it.
    if (!a->hideValue) {
      Value v = a->getVal();
      // A value of monostate means that nothing has been stored yet, and the default of the type
      // is shown instead.
      out += FormatValue(std::holds_alternative<std::monostate>(v) ? DefaultFor(*a, type) : v);
    }
    out += "\n\n";
  }
  return out;
}

void printConfig(const std::vector<Arg*>& list, std::string_view type) {
  const std::string text = ConfigTemplate(list, type);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

TextMap<TextMap<std::string>> GetFlagSettings(std::string_view type) {
  TextMap<TextMap<std::string>> out;
  for (const Arg* a : optionList(type)) {
    TextMap<std::string> entry;
    std::string from = a->getFrom();
    // The origin alone does not tell which config set it was, so the number is added in brackets,
    // as in (7).
    if (from == kFromConfigSet) from = fmt::format("{}({})", from, a->getConfigSetID());
    entry.emplace("from", std::move(from));
    std::string value;
    // hideValue replaces the whole text. The NATS server is recognised by the address of its
    // record, not by its name, and goes through HidePassword instead.
    if (a->hideValue) {
      value = "[hidden]";
    } else if (a == &R().rec.NatsServer) {
      value = helpers::HidePassword(FormatValue(a->getVal()));
    } else {
      value = FormatValue(a->getVal());
    }
    entry.emplace("value", std::move(value));
    out.emplace(a->Name, std::move(entry));
  }
  return out;
}

bool ConfigTemplatePrinted() { return R().templatePrinted; }

Error ParseFlags(std::string_view type) { return ParseFlags(type, ProcessArgs(), ProcessEnviron()); }

// The order of precedence, strongest first, is command line, environment under the new name,
// environment under an old name, file, default. Nothing is rolled back on an error, so the records
// may then be partly filled.
Error ParseFlags(std::string_view type, const std::vector<std::string>& argv, const Environ& env) {
  Registry& reg = R();
  reg.templatePrinted = false;
  // The set is made once and kept, so flags defined by an earlier call are still in it. The Lookup
  // below relies on this.
  if (!reg.commandLine)
    reg.commandLine = std::make_unique<FlagSet>("", FlagSet::ErrorHandling::kExitOnError);
  FlagSet& flags = *reg.commandLine;
  flags.SetName(argv.empty() ? std::string() : argv[0]);

  // The list of the type; no file yet.
  const std::vector<Arg*>& list = optionList(type);
  reg.iniFile.reset();
  detectDefaultValues(type);

  // A flag per option, with the wrapped usage text.
  TextMap<Arg*> mine;
  for (Arg* a : list) {
    // Entered before the Lookup test, so that an option whose flag already exists is still matched
    // with its record further down.
    mine.emplace(a->Name, a);
    if (flags.Lookup(a->Name) != nullptr) continue;
    a->Descr = WrapUsage(a->Descr);
    // Help text that names its variable itself keeps that wording.
    if (a->Descr.find("[ENV:") == std::string::npos)
      a->Descr += fmt::format("\n [ENV: {}]", GetEnvName(a->Name));
    a->v = flags.Define(a->Name, DefaultFor(*a, type), a->Descr);
  }

  // Retired names out, then the command line; its errors end the process.
  std::set<std::string, std::less<>> registered;
  for (const Flag* f : flags.All()) registered.insert(f->Name);
  // argv[0] is the program name. With an empty argv, begin() + 1 would lie past the end, hence the
  // test.
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  if (Error err = flags.Parse(rewriteArgs(rest, registered, type))) return err;

  // config and generate-config act only from the command line, so they are
  // read before the environment and the file.
  bool generate = false;
  for (Arg* a : list) {
    if (a == &reg.rec.GenerateConfig && a->v != nullptr) {
      if (const bool* b = std::get_if<bool>(&a->v->value)) generate = *b;
    }
    if (a == &reg.rec.Config && a->v != nullptr) {
      const std::string* path = std::get_if<std::string>(&a->v->value);
      if (path != nullptr && !path->empty()) {
        reg.iniFile = std::make_unique<ini::Reader>();
        // A file that cannot be loaded is only warned about. The reader is dropped and start-up
        // goes on as if no file had been named.
        if (Error err = reg.iniFile->Load(*path)) {
          log::WarningSync("{}", err.text());
          reg.iniFile.reset();
        }
      }
    }
  }

  // Origins of what the command line set.
  std::set<std::string, std::less<>> on_command_line;
  for (const Flag* f : flags.Actual()) {
    on_command_line.insert(f->Name);
    if (auto it = mine.find(f->Name); it != mine.end()) {
      std::unique_lock lock(it->second->mutex);
      it->second->From = kFromArgument;
    }
  }

  // The rest from the file (the global section wins over the type's own),
  // then the environment. Text that does not parse leaves the default and the
  // origin chosen, without a message.
  for (const Flag* f : flags.All()) {
    auto it = mine.find(f->Name);
    // Flags that an earlier call defined for another type have no entry in mine and are passed
    // over.
    if (it == mine.end() || on_command_line.count(f->Name) != 0) continue;
    Arg* a = it->second;
    FlagFromType from(kFromDefault);
    // Starting from the default text means that an option found nowhere is set to its default
    // explicitly.
    std::string text = f->DefValue;
    if (reg.iniFile) {
      // Each hit overwrites the one before, so the order of the two sections decides the winner.
      // Empty items do not count as hits.
      for (std::string_view section : {type, std::string_view("global")}) {
        auto item = reg.iniFile->GetItem(section, a->Name);
        if (item.ok() && !item->Value.empty()) {
          from = kFromFile;
          text = item->Value;
        }
      }
    }
    const std::string variable = GetEnvName(a->Name);
    // An empty variable counts as unset, and the old names are then tried.
    if (auto e = env.find(variable); e != env.end() && !e->second.empty()) {
      from = kFromEnvironment;
      text = e->second;
    } else if (auto [value, old] = legacyEnv(a->Name, type, env); !old.empty()) {
      fmt::print(stdout,
                 "WARNING: The environment variable {} has been renamed to {}, please update your "
                 "configuration.\n",
                 helpers::quote(old), helpers::quote(variable));
      std::fflush(stdout);
      from = kFromEnvironment;
      text = std::move(value);
    }
    {
      std::unique_lock lock(a->mutex);
      a->From = from;
    }
    (void)flags.Set(a->Name, text);
  }

  // Values into the records; an empty text where the default is not empty
  // is refused.
  for (Arg* a : list) {
    std::unique_lock lock(a->mutex);
    // The index is the type held by the Value. A typeDefaults entry whose type differs from that
    // of Default would be refused here.
    if (a->v == nullptr || a->v->value.index() != a->Default.index()) {
      lock.unlock();
      return Errorf("Missing parameter: {} ({})", a->Name, FormatValue(Value{}));
    }
    a->val = a->v->value;
    const std::string* s = std::get_if<std::string>(&a->val);
    // Empty values from file and environment were skipped above, so this is met by an argument
    // such as -name= on the command line.
    if (s != nullptr && s->empty() && !a->allowEmpty) {
      const std::string* def = std::get_if<std::string>(&DefaultFor(*a, type));
      if (def != nullptr && !def->empty()) {
        lock.unlock();
        return Errorf("Missing parameter: {} ({})", a->Name, "");
      }
    }
  }

  // Hooks in list order, all checks before any set; the first error goes
  // back unchanged.
  for (Arg* a : list)
    if (a->validate != nullptr)
      if (Error err = a->validate(Value{})) return err;
  for (Arg* a : list)
    if (a->set != nullptr)
      if (Error err = a->set()) return err;

  // What start-up ended with.
  for (Arg* a : list) {
    // Taken after the set hooks, so what they change in a record counts as part of the starting
    // values.
    Value v = a->getVal();
    FlagFromType from = a->getFrom();
    std::unique_lock lock(a->mutex);
    a->originalVal = std::move(v);
    a->originalFrom = std::move(from);
  }

  // This also returns success; the caller learns from ConfigTemplatePrinted that the template went
  // out.
  if (generate) {
    printConfig(list, type);
    reg.templatePrinted = true;
  }
  return {};
}

// Clears what parsing stored and keeps the lookup tables, which parsing does not change. An option
// shared by several types is reset once per list, with the same result each time.
void ResetForTesting() {
  Registry& reg = R();
  for (auto& [_, list] : reg.lists) {
    for (Arg* a : list) {
      std::unique_lock lock(a->mutex);
      a->Descr = a->shortDescr;
      // The flag behind a->v belongs to commandLine, so the reference is dropped before the set is
      // destroyed below.
      a->v = nullptr;
      a->val = Value{};
      a->originalVal = Value{};
      a->From.clear();
      a->originalFrom.clear();
      a->ConfigSetID = 0;
      a->detected.clear();
    }
  }
  reg.host = HostSources{};
  reg.commandLine.reset();
  reg.iniFile.reset();
  reg.templatePrinted = false;
}

}  // namespace tulmar::args
