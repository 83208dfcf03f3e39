/*
 * Implements the option record. setVal converts an incoming value to the type of Default before
 * storing it, so that the typed Read can copy it out unconverted; FatalRead ends the process when
 * the stored type is not the one asked for.
 */
#include "args/arg.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "helpers/text.h"
#include "log/log.h"

namespace tulmar::args {

// Splits the flag bits into booleans: kHidden | kOverridable, which is 5, sets hideValue and
// Overridable and leaves the other two false. val is not filled from def here, so a read needs a
// value stored first.
Arg::Arg(std::string name, Value def, unsigned flags, ValidateHook validate_hook,
         SetHook set_hook, std::string descr)
    : Name(std::move(name)),
      Descr(std::move(descr)),
      Default(std::move(def)),
      skip(flags & kSkip),
      hideValue(flags & kHidden),
      allowEmpty(flags & kAllowEmpty),
      Overridable(flags & kOverridable),
      validate(validate_hook),
      set(set_hook) {}

Value Arg::getVal() const {
  std::unique_lock lock(mutex);
  return val;
}

FlagFromType Arg::getFrom() const {
  std::unique_lock lock(mutex);
  return From;
}

int64_t Arg::getConfigSetID() const {
  std::unique_lock lock(mutex);
  return ConfigSetID;
}

std::string Arg::getType() const {
  // Uses Default, not val, so it works before a value is stored and needs no lock.
  return helpers::AsciiLower(GoTypeName(Default));
}

namespace {

// v converted to the type of def, or monostate when it cannot be.
Value Convert(const Value& def, const Value& v) {
  // Int and int64_t are separate alternatives. Signed sources widen to int64_t, then make wraps
  // the number as def requires: int32_t 7 against an Int default becomes Int{7}.
  auto as_int = [&](auto make) -> Value {
    if (auto* p = std::get_if<Int>(&v)) return make(p->v);
    if (auto* p = std::get_if<int64_t>(&v)) return make(*p);
    if (auto* p = std::get_if<int32_t>(&v)) return make(int64_t{*p});
    return {};
  };
  if (std::holds_alternative<Int>(def)) return as_int([](int64_t n) { return Value(Int{n}); });
  if (std::holds_alternative<int64_t>(def)) return as_int([](int64_t n) { return Value(n); });
  // Integers are not accepted here: int64_t 2 against a default of 1.5 gives monostate.
  if (std::holds_alternative<double>(def)) {
    if (auto* p = std::get_if<double>(&v)) return *p;
    if (auto* p = std::get_if<float>(&v)) return double{*p};
    return {};
  }
  if (std::holds_alternative<uint64_t>(def)) {
    if (auto* p = std::get_if<uint64_t>(&v)) return *p;
    if (auto* p = std::get_if<uint32_t>(&v)) return uint64_t{*p};
    if (auto* p = std::get_if<Uint>(&v)) return p->v;
    return {};
  }
  // The remaining types, such as text, have no conversions and must match exactly.
  if (v.index() == def.index()) return v;
  return {};
}

bool IsNumeric(const Value& def) {
  return std::holds_alternative<Int>(def) || std::holds_alternative<int64_t>(def) ||
         std::holds_alternative<double>(def) || std::holds_alternative<uint64_t>(def);
}

}  // namespace

void Arg::setVal(const Value& v) {
  Value converted = Convert(Default, v);
  // A refused value leaves the previous val in place.
  if (std::holds_alternative<std::monostate>(converted)) {
    if (!IsNumeric(Default))
      log::Error("Invalid Type for {}, was: {} expected: {}", Name, GoTypeName(v),
                 GoTypeName(Default));
    return;
  }
  std::unique_lock lock(mutex);
  val = std::move(converted);
}

// Takes the lock itself, so the caller must have released its own. Read closes its lock scope
// first, because locking a shared_mutex twice on one thread is undefined.
void Arg::FatalRead(std::string_view wanted) const {
  std::string have;
  {
    std::shared_lock lock(mutex);
    have = std::string(GoTypeName(val));
  }
  // wanted is a string_view that need not end in NUL, hence the explicit length.
  std::fprintf(stderr, "args: option %s read as %.*s but holds %s (read before ParseFlags?)\n",
               Name.c_str(), static_cast<int>(wanted.size()), wanted.data(), have.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tulmar::args
