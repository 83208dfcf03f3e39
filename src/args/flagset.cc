/*
 * Parses a command line against a table of typed flags and prints the usage text of that table.
 * Parse takes the arguments over into args_ and calls ParseOne until no flag is left at the front;
 * each flag goes through Lookup and Set, which store the value in formal_ and mark the flag in
 * actual_. Since actual_ holds pointers into formal_, entries must stay in place once defined.
 * Flags have to be defined before Parse runs, or their names are refused as unknown. Syntax and
 * value errors leave through Fail, which writes the message and the usage before the error is
 * returned.
 */
#include "args/flagset.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "helpers/quote.h"

namespace tulmar::args {

using helpers::Error;

// One shared object, built on the first call, so that Parse can tell a help request from a real
// error by comparison.
const Error& ErrHelp() {
  static const Error e = Error::New("flag: help requested");
  return e;
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling) {}

Flag* FlagSet::Define(std::string_view name, Value def, std::string usage) {
  // emplace would silently keep the first flag under a repeated name, so the clash is caught here.
  if (formal_.count(name) != 0) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  Flag f;
  f.Name = std::string(name);
  f.Usage = std::move(usage);
  // Taken before def is moved away. Set later overwrites value, so this text is what remains of
  // the default.
  f.DefValue = FormatValue(def);
  f.value = std::move(def);
  // Map nodes do not move when others are added, which keeps the returned address and the pointers
  // in actual_ valid.
  auto [it, _] = formal_.emplace(f.Name, std::move(f));
  return &it->second;
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Error FlagSet::Set(std::string_view name, std::string_view text) {
  Flag* f = Lookup(name);
  if (f == nullptr) return helpers::Errorf("no such flag -{}", name);
  // The present value selects the parser, so a flag keeps its type. If the text does not parse,
  // neither the value nor the set mark changes.
  auto parsed = ParseValue(f->value, text);
  if (!parsed.ok()) return parsed.err();
  f->value = std::move(*parsed);
  actual_[f->Name] = f;
  return {};
}

std::vector<const Flag*> FlagSet::All() const {
  std::vector<const Flag*> out;
  for (const auto& [_, f] : formal_) out.push_back(&f);
  return out;
}

std::vector<const Flag*> FlagSet::Actual() const {
  std::vector<const Flag*> out;
  for (const auto& [_, f] : actual_) out.push_back(f);
  return out;
}

void FlagSet::Write(std::string_view s) const {
  if (out_) {
    out_(s);
  } else {
    std::fwrite(s.data(), 1, s.size(), stderr);
  }
}

namespace {

// Go's UnquoteUsage: a `quoted` word of the usage names the value; otherwise
// the name comes from the type ("" for booleans).
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& usage = f.Usage;
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      // With the usage "listen on `addr`" the name is "addr" and the text becomes "listen on
      // addr". A single unpaired backquote falls through to the type names below.
      std::string rest = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, rest};
    }
  }
  std::string name = "value";
  if (std::holds_alternative<bool>(f.value)) {
    name = "";
  } else if (std::holds_alternative<Duration>(f.value)) {
    name = "duration";
  } else if (std::holds_alternative<double>(f.value) || std::holds_alternative<float>(f.value)) {
    name = "float";
  } else if (std::holds_alternative<Int>(f.value) || std::holds_alternative<int64_t>(f.value) ||
             std::holds_alternative<int32_t>(f.value)) {
    name = "int";
  } else if (std::holds_alternative<std::string>(f.value)) {
    name = "string";
  } else if (std::holds_alternative<Uint>(f.value) || std::holds_alternative<uint64_t>(f.value) ||
             std::holds_alternative<uint32_t>(f.value)) {
    name = "uint";
  }
  return {name, usage};
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. The replacement for a newline itself contains a
  // newline, so rescanning it would never end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

void FlagSet::PrintDefaults() const {
  std::string all;
  for (const auto& [_, f] : formal_) {
    std::string b = "  -" + f.Name;
    auto [name, usage] = UnquoteUsage(f);
    if (!name.empty()) b += " " + name;
    // A one-letter boolean keeps its usage on the same line.
    if (b.size() <= 4) {
      // "  -v" is exactly 4 bytes; "  -n int" has 8 and takes the branch below.
      b += "\t";
    } else {
      b += "\n    \t";
    }
    ReplaceAll(usage, "\n", "\n    \t");
    b += usage;
    if (f.DefValue != ZeroText(f.value)) {
      if (std::holds_alternative<std::string>(f.value)) {
        b += fmt::format(" (default {})", helpers::quote(f.DefValue));
      } else {
        b += fmt::format(" (default {})", f.DefValue);
      }
    }
    all += b + "\n";
  }
  Write(all);
}

void FlagSet::Usage() const {
  Write(name_.empty() ? std::string("Usage:\n") : fmt::format("Usage of {}:\n", name_));
  PrintDefaults();
}

Error FlagSet::Fail(std::string msg) {
  Write(msg + "\n");
  Usage();
  return Error::New(std::move(msg));
}

// A true seen means one flag was consumed; false without an error means the flags have ended. What
// is left in args_ is then positional.
Error FlagSet::ParseOne(bool& seen) {
  seen = false;
  if (args_.empty()) return {};
  const std::string s = args_.front();
  // An empty argument and a lone "-" count as positional and stay in args_.
  if (s.size() < 2 || s[0] != '-') return {};
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses++;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return {};
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return Fail(fmt::format("bad flag syntax: {}", s));

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // The first "=" splits, so "-a=b=c" sets a to "b=c".
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  Flag* f = Lookup(name);
  // Help is considered after the lookup, so a defined flag called h or help takes precedence.
  if (f == nullptr) {
    if (name == "help" || name == "h") {
      Usage();
      return ErrHelp();
    }
    return Fail(fmt::format("flag provided but not defined: -{}", name));
  }

  if (std::holds_alternative<bool>(f->value)) {
    // A boolean never takes the next argument as its value.
    if (has_value) {
      if (Error e = Set(name, value))
        return Fail(
            fmt::format("invalid boolean value {} for -{}: {}", helpers::quote(value), name, e));
    } else if (Error e = Set(name, "true")) {
      return Fail(fmt::format("invalid boolean flag {}: {}", name, e));
    }
  } else {
    if (!has_value && !args_.empty()) {
      has_value = true;
      // Taken even if it starts with a dash: "-n -5" gives n the value "-5".
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!has_value) return Fail(fmt::format("flag needs an argument: -{}", name));
    if (Error e = Set(name, value))
      return Fail(
          fmt::format("invalid value {} for flag -{}: {}", helpers::quote(value), name, e));
  }
  seen = true;
  return {};
}

Error FlagSet::Parse(std::vector<std::string> arguments) {
  parsed_ = true;
  args_ = std::move(arguments);
  for (;;) {
    bool seen = false;
    Error err = ParseOne(seen);
    if (seen) continue;
    if (!err) return {};
    if (handling_ == ErrorHandling::kExitOnError) {
      // Like os.Exit: no unwinding, buffered output flushed first.
      std::fflush(nullptr);
      std::_Exit(err == ErrHelp() ? 0 : 2);
    }
    return err;
  }
}

}  // namespace tulmar::args
