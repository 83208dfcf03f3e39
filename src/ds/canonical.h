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

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ds/describe.h"

namespace tulmar::ds {

// FNV-1a 64 fed piece by piece: hashing bytes as the writer produces them
// spares building a text only to hash it.
class FNV1a64 {
 public:
  void Append(std::string_view s) {
    uint64_t h = sum_;
    for (unsigned char c : s) {
      h ^= c;
      h *= kPrime;
    }
    sum_ = h;
  }
  uint64_t Sum() const { return sum_; }

 private:
  static constexpr uint64_t kOffset = 0xcbf29ce484222325ULL;
  static constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t sum_ = kOffset;
};

// Appends the canonical bytes of the value at `value` (of type `type`).
void AppendBytes(std::string& out, const TypeInfo& type, const void* value);
// Feeds the same bytes to `hash`.
void AppendBytes(FNV1a64& hash, const TypeInfo& type, const void* value);

template <class T>
std::string ToBytes(const T& value) {
  std::string out;
  AppendBytes(out, *TypeOf<T>(), &value);
  return out;
}

// Feeds the canonical bytes of the record at `rec` to `hash`, letting
// `value(field, hash)` write a field's value itself: it is called after each
// written field's name and returns false to leave the value to the writer.
// For callers that produce some values on the fly rather than build them.
template <class F>
void AppendRecordBytes(FNV1a64& hash, const Description& d, const void* rec, F&& value) {
  for (const Field& f : d.fields()) {
    if (!f.exported()) continue;
    hash.Append(f.name);
    if (!value(f, hash)) AppendBytes(hash, *f.type, f.In(rec));
  }
}

// The canonical bytes of records of one type whose fields all hold their
// default values but a few that vary, for hashing many such records: the
// bytes of each run of defaulted fields are written once, when this is made.
// Only a record's own fields can vary (not single fields of an embedded one).
class PartialRecordBytes {
 public:
  // `defaults`: a default value of the record `d` describes; `varying`: the
  // byte offsets of the fields that vary (see FieldOffset).
  PartialRecordBytes(const Description& d, const void* defaults, const std::vector<uint32_t>& varying);

  // Feeds the bytes of `rec` to `hash` as ToBytes would if every field not
  // varying held its default value, whatever `rec` holds there. The varying
  // fields come from `rec`, or from `value(field, hash)` when it returns true.
  template <class F>
  void Append(FNV1a64& hash, const void* rec, F&& value) const {
    for (const Piece& p : pieces_) {
      hash.Append(p.before);  // ends with the field's name
      if (!value(*p.field, hash)) AppendBytes(hash, *p.field->type, p.field->In(rec));
    }
    hash.Append(tail_);
  }
  void Append(FNV1a64& hash, const void* rec) const {
    Append(hash, rec, [](const Field&, FNV1a64&) { return false; });
  }

 private:
  struct Piece {
    std::string before;
    const Field* field;
  };
  std::vector<Piece> pieces_;
  std::string tail_;
};

// The byte offset of a record member, as Field::offset holds it.
template <class R, class T>
uint32_t FieldOffset(T R::*member) {
  return static_cast<uint32_t>(std::bit_cast<std::ptrdiff_t>(member));
}

// The plain shortest decimal form of a float that ToBytes writes.
std::string FormatFloatPlain(double v);

}  // namespace tulmar::ds
