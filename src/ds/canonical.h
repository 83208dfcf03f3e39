#pragma once
// The canonical byte form of a described value: what message signatures
// cover and what the routing configuration fingerprint hashes. One writer
// for every record, driven by its description.
//
// Pieces run together with no separators, lengths, quoting or escaping:
// booleans "true"/"false"; integers, enumerations and durations (as
// nanoseconds) in decimal; floats in the shortest plain decimal form that
// reads back (never an exponent; "NaN", "+Inf", "-Inf", "-0"); texts raw;
// lists element by element (bytes as their decimal numbers); maps by key
// text in ascending byte order, key then value; records field by field in
// declared order, each field's name then its value, internal fields skipped
// name and all; times, absent values and errors write nothing. A free-form
// value writes what its JSON holds: objects as maps, numbers as floats.

#include <string>

#include "ds/describe.h"

namespace tulmar::ds {

// Appends the canonical bytes of the value at `value` (of type `type`).
void AppendBytes(std::string& out, const TypeInfo& type, const void* value);

template <class T>
std::string ToBytes(const T& value) {
  std::string out;
  AppendBytes(out, *TypeOf<T>(), &value);
  return out;
}

// The plain shortest decimal form of a float that ToBytes writes.
std::string FormatFloatPlain(double v);

}  // namespace tulmar::ds
