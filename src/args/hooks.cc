#include <cstdio>
#include <cstdlib>

#include "args/registry.h"
#include "helpers/quote.h"
#include "log/log.h"

namespace tulmar::args {

using helpers::Error;
using helpers::Errorf;

namespace {

// The option's own current value when the hook is given none.
Value Subject(const Value& v, const Arg& a) {
  return std::holds_alternative<std::monostate>(v) ? a.getVal() : v;
}

[[noreturn]] void WrongType(const Arg& a, const Value& v) {
  std::fprintf(stderr, "args: validate hook of %s given a %s\n", a.Name.c_str(),
               std::string(GoTypeName(v)).c_str());
  std::abort();
}

}  // namespace

Error ValidateLog(const Value& v) {
  const Arg& a = R().rec.Log;
  const Value level = Subject(v, a);
  const std::string* name = std::get_if<std::string>(&level);
  if (name == nullptr) WrongType(a, level);
  if (log::ValidLevel(*name)) return {};
  return Errorf("{} is not a valid logging level ({}).", helpers::quote(*name),
                "error,warning,info,debug,quiet");
}

Error ValidateMaxKeyAge(const Value& v) {
  const Value age = Subject(v, R().rec.MaxKeyAge);
  const Duration* d = std::get_if<Duration>(&age);
  if (d == nullptr)
    return Errorf("max-key-age must be of type time.Duration, but is {}", GoTypeName(age));
  // As fractional minutes, like Go's Duration.Minutes.
  const double minutes = static_cast<double>(d->ns / Duration::kMinute) +
                         static_cast<double>(d->ns % Duration::kMinute) / (60 * 1e9);
  if (minutes < 60) return Errorf("max-key-age must be at least one hour");
  return {};
}

}  // namespace tulmar::args
