#pragma once
// Arg: one option record. Records are process-wide objects that live for the
// whole process; the registry (args.h) lists them per component type and
// ParseFlags fills their values.
//
// Contract: `val`, `From` and `ConfigSetID` are guarded by `mutex`; read and
// write them only through the accessors and typed reads below. The other
// fields are fixed at start-up (Descr and v are rewritten once by
// ParseFlags, before other threads exist).

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "args/value.h"
#include "helpers/error.h"

namespace tulmar::args {

class FlagSet;
struct Flag;

// Origin of an option's value.
using FlagFromType = std::string;
inline constexpr std::string_view kFromDefault = "default";
inline constexpr std::string_view kFromFile = "file";
inline constexpr std::string_view kFromEnvironment = "environment";
inline constexpr std::string_view kFromArgument = "argument";
inline constexpr std::string_view kFromConfigSet = "configset";

// Checks a value; with no value (monostate) it checks the option's own
// current value.
using ValidateHook = helpers::Error (*)(const Value& v);
// Derives or corrects the value after all checks.
using SetHook = helpers::Error (*)();

// Record flags of an option table row.
enum ArgFlags : unsigned {
  kNone = 0,
  kHidden = 1u << 0,       // hideValue: listed as "[hidden]"
  kSkip = 1u << 1,         // left out of the configuration template
  kOverridable = 1u << 2,  // a configuration override may change it
  kAllowEmpty = 1u << 3,   // the empty text is accepted despite a default
};

struct Arg {
  Arg(std::string name, Value def, unsigned flags, ValidateHook validate, SetHook set,
      std::string descr);
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;

  std::string Name;
  std::string Descr;       // rewritten by ParseFlags into the usage text
  std::string shortDescr;  // the one-line help text
  std::string err;         // unused
  Value Default;           // its type is the option's type
  Flag* v = nullptr;       // the command-line flag's storage
  Value val;               // guarded by mutex
  Value originalVal;
  bool skip = false;
  bool hideValue = false;
  bool allowEmpty = false;
  bool Overridable = false;
  FlagFromType From;  // guarded by mutex
  FlagFromType originalFrom;
  int64_t ConfigSetID = 0;  // guarded by mutex
  std::vector<std::string> detected;
  mutable std::shared_mutex mutex;
  ValidateHook validate = nullptr;
  SetHook set = nullptr;

  // Each accessor takes the exclusive lock for its duration.
  Value getVal() const;
  FlagFromType getFrom() const;
  int64_t getConfigSetID() const;
  // Lower-case name of the default's type: "string", "int", "int64",
  // "bool", "float64", "time.duration".
  std::string getType() const;
  // Stores v converted to the default's type (int, int64, int32 into int or
  // int64; float64, float32 into float64; uint, uint32, uint64 into uint64).
  // A value of another type is dropped: silently for numeric defaults, with
  // the error-level line "Invalid Type for ..." for the others.
  void setVal(const Value& v);

  // The typed read behind every getter: one shared lock and a copy of a
  // value already stored as T. No value, or one of another type, is a
  // programming error and aborts the process.
  template <class T>
  T Read() const {
    {
      std::shared_lock lock(mutex);
      if (const T* p = std::get_if<T>(&val)) return *p;
    }
    FatalRead(GoTypeName(Value(T{})));
  }

 private:
  [[noreturn]] void FatalRead(std::string_view wanted) const;
};

}  // namespace tulmar::args
