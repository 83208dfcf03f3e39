#pragma once
// A value as the database layer hands it over or takes it: SQL NULL
// (monostate), a 64-bit integer, a 64-bit float, a boolean, text, bytes or a
// time. Column types and Duration convert from and to it.

#include <string>
#include <variant>

#include "ds/types.h"
#include "helpers/res.h"

namespace tulmar::ds {

using DBValue = std::variant<std::monostate, int64_t, double, bool, std::string, Bytes, Time>;

// The value in its default printed form: <nil>, 5, 1.5e+06, true, the text,
// [1 2 3] for bytes, 2024-03-05 14:07:09.5 +0000 UTC for a time.
std::string PrintDBValue(const DBValue& value);

// A Duration is stored as its 64-bit count of nanoseconds.
DBValue DurationToDB(Duration d);
// Reads an integer (nanoseconds), a float (nanoseconds, fraction cut off) or
// text or bytes (duration text). Anything else, NULL included, fails with
// "invalid duration %v"; malformed text with the parser's error.
helpers::Res<Duration> DurationFromDB(const DBValue& value);

}  // namespace tulmar::ds
