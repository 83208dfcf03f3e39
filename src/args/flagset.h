#pragma once
// FlagSet: a command-line flag parser with the rules of Go's flag package.
//
//   -name or --name; -name=value or -name value; a boolean flag takes only
//   -name (true) or -name=value; "--" ends the flags; parsing stops at the
//   first argument that is not a flag; -h and -help print the usage.
//
// Errors print the message and then the usage to the output. With
// kExitOnError the process then ends with status 2 (status 0 after -h);
// with kContinueOnError Parse returns the error (ErrHelp after -h).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "args/value.h"
#include "helpers/error.h"

namespace tulmar::args {

struct Flag {
  std::string Name;
  std::string Usage;
  Value value;           // current value, always of the default's type
  std::string DefValue;  // the default as text (%v)
};

// Returned by Parse after -h or -help with kContinueOnError.
const helpers::Error& ErrHelp();

class FlagSet {
 public:
  enum class ErrorHandling { kContinueOnError, kExitOnError };
  using Output = std::function<void(std::string_view)>;

  explicit FlagSet(std::string name = "",
                   ErrorHandling handling = ErrorHandling::kContinueOnError);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag whose type is the type of def; redefining a name aborts.
  // The returned storage stays valid for the life of the set.
  Flag* Define(std::string_view name, Value def, std::string usage);
  Flag* Lookup(std::string_view name);

  // Sets a flag from text with its type's parser and marks it as set.
  helpers::Error Set(std::string_view name, std::string_view text);

  // Parses arguments (without the program name).
  helpers::Error Parse(std::vector<std::string> arguments);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // All flags, and the flags that have been set, in name order.
  std::vector<const Flag*> All() const;
  std::vector<const Flag*> Actual() const;

  // "Usage of <name>:" and the defaults.
  void Usage() const;
  // One entry per flag, sorted by name, in Go's layout:
  //   "  -name type\n    \tusage (default value)\n"
  void PrintDefaults() const;

  void SetOutput(Output out) { out_ = std::move(out); }
  void SetName(std::string name) { name_ = std::move(name); }

 private:
  // Err: the flag parsed, or parsing ended (done with no error).
  helpers::Error ParseOne(bool& seen);
  helpers::Error Fail(std::string msg);
  void Write(std::string_view s) const;

  std::string name_;
  ErrorHandling handling_;
  Output out_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

}  // namespace tulmar::args
