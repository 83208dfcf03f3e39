#pragma once
// Option values: one variant for every type an option, a flag or a caller of
// setVal may hand over, with the text forms of the command line.
//
// Go's int and uint are types of their own beside int64 and uint64 (64 bits
// wide all the same); Int and Uint keep them apart so that setVal can tell an
// int option from an int64 one.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "helpers/duration.h"
#include "helpers/res.h"

namespace tulmar::args {

using helpers::Duration;

struct Int {
  int64_t v = 0;
  friend constexpr bool operator==(Int, Int) = default;
};
struct Uint {
  uint64_t v = 0;
  friend constexpr bool operator==(Uint, Uint) = default;
};

// monostate is "no value" (Go's nil).
using Value = std::variant<std::monostate, std::string, Int, int64_t, int32_t, bool, double,
                           float, Duration, uint64_t, uint32_t, Uint>;

// Go's %T name of the value's type: "string", "int", "int64", "bool",
// "float64", "time.Duration", ...; "<nil>" for no value.
std::string_view GoTypeName(const Value& v);

// The %v text: decimal numbers, true/false, Go's shortest %g for floats,
// duration text (1m0s), the text itself; "<nil>" for no value.
std::string FormatValue(const Value& v);

// Parses text into a value of the type `like` holds, with the command line's
// forms: integers in decimal or with a 0x, 0o, 0b or 0 prefix (and Go's digit
// separators), the twelve boolean spellings, durations (300ms, 2h45m), floats
// in decimal, exponent or hexadecimal form. Errors are "parse error" and
// "value out of range"; a text value never fails.
helpers::Res<Value> ParseValue(const Value& like, std::string_view text);

// The %v text of the zero value of the type `like` holds ("", "0", "false",
// "0s"); the usage omits a default equal to it.
std::string ZeroText(const Value& like);

}  // namespace tulmar::args
