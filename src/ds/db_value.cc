/*
 * Turns database values into printable text and converts durations to and from their stored form.
 * DurationFromDB tries the accepted variant kinds in turn, and what it rejects itself ends in one
 * error that quotes the value through PrintDBValue.
 */
#include "ds/db_value.h"

#include <fmt/format.h>

#include "ds/number.h"

namespace tulmar::ds {

namespace {

// Go's Time.String for a UTC time: "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string PrintTime(const Time& t) {
  // 2024-03-05T14:07:09.5Z loses its Z, and the T at index 10, just past the date, becomes a
  // space.
  std::string s = t.RFC3339();  // 2006-01-02T15:04:05.5Z
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  return s + " +0000 UTC";
}

}  // namespace

std::string PrintDBValue(const DBValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return FormatFloatG(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const Bytes& v) const {
      // Null and empty bytes print alike, as [].
      if (!v.data) return "[]";
      std::string s = "[";
      for (size_t i = 0; i < v.data->size(); ++i) {
        if (i) s += ' ';
        // Without the cast a byte of 0xFF could print as -1 instead of 255.
        s += std::to_string(static_cast<unsigned char>((*v.data)[i]));
      }
      return s + "]";
    }
    std::string operator()(const Time& v) const { return PrintTime(v); }
  };
  return std::visit(Visitor{}, value);
}

DBValue DurationToDB(Duration d) { return d.ns; }

helpers::Res<Duration> DurationFromDB(const DBValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return Duration{*i};
  if (const auto* f = std::get_if<double>(&value)) {
    // The upper bound is exclusive because 2^63 is one past the largest int64_t, and casting it
    // would be undefined. NaN fails both comparisons and, like an out-of-range number, drops to
    // the error below.
    if (*f >= -9223372036854775808.0 && *f < 9223372036854775808.0) return Duration{static_cast<int64_t>(*f)};
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    return helpers::ParseDuration(*s);
  } else if (const auto* b = std::get_if<Bytes>(&value)) {
    return helpers::ParseDuration(b->data ? *b->data : std::string());
  }
  return helpers::Error::New("invalid duration " + PrintDBValue(value));
}

}  // namespace tulmar::ds
