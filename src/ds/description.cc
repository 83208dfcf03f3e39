/*
 * Turns the declared fields of a record into the lists its consumers walk. The builders in detail
 * make Field values from a name, options and a shared TypeInfo; the Description constructor takes
 * them over, expands embedded records through their own descriptions, and derives the column list
 * and the JSON members. Those lists hold pointers into the field vectors and views of the column
 * strings stored there, so the vectors must stay unchanged once a description is built.
 */
#include "ds/description.h"

#include <algorithm>
#include <map>

#include "ds/describe.h"
#include "ds/json.h"
#include "helpers/text.h"

namespace tulmar::ds {

namespace {

const TypeInfo kInt{.kind = Kind::kInt, .name = "int"};
const TypeInfo kInt8{.kind = Kind::kInt8, .name = "int8"};
const TypeInfo kInt16{.kind = Kind::kInt16, .name = "int16"};
const TypeInfo kInt32{.kind = Kind::kInt32, .name = "int32"};
const TypeInfo kInt64{.kind = Kind::kInt64, .name = "int64"};
// Shares kind and name with kInt, so a switch on kind sees an ordinary integer; only the quoted
// flag and the address tell the two apart.
const TypeInfo kQuotedInt{.kind = Kind::kInt, .name = "int", .quoted = true};
const TypeInfo kUint8{.kind = Kind::kUint8, .name = "uint8"};
const TypeInfo kUint16{.kind = Kind::kUint16, .name = "uint16"};
const TypeInfo kUint32{.kind = Kind::kUint32, .name = "uint32"};
const TypeInfo kUint64{.kind = Kind::kUint64, .name = "uint64"};
const TypeInfo kFloat32{.kind = Kind::kFloat32, .name = "float32"};
const TypeInfo kFloat64{.kind = Kind::kFloat64, .name = "float64"};
const TypeInfo kBool{.kind = Kind::kBool, .name = "bool"};
const TypeInfo kText{.kind = Kind::kText, .name = "string"};
const TypeInfo kBytes{.kind = Kind::kBytes, .name = "[]byte"};
const TypeInfo kTime{.kind = Kind::kTime, .name = "Time"};
const TypeInfo kNullableTime{.kind = Kind::kNullableTime, .name = "Time", .elem = &kTime};
const TypeInfo kDuration{.kind = Kind::kDuration, .name = "Duration"};
const TypeInfo kNanos{.kind = Kind::kNanos, .name = "Duration"};
const TypeInfo kRaw{.kind = Kind::kRawJSON, .name = "RawMessage"};
const TypeInfo kAny{.kind = Kind::kAny, .name = "interface {}"};
const TypeInfo kError{.kind = Kind::kError, .name = "error"};

// Go's case folding of member names: ASCII letters upper-cased, and the two
// non-ASCII runes that fold onto ASCII letters (Kelvin sign, long s).
bool FoldEqual(std::string_view input, std::string_view key) {
  size_t i = 0, j = 0;
  while (i < input.size() && j < key.size()) {
    auto a = static_cast<unsigned char>(input[i]);
    const auto b = static_cast<unsigned char>(key[j]);
    char32_t ra = a;
    if (a >= 0x80) {
      // substr stops at the end of the input, so a sequence cut short fails to match and is
      // compared as a single byte.
      if (input.substr(i, 3) == "\xE2\x84\xAA") {
        ra = 'K';
        i += 3;
      } else if (input.substr(i, 2) == "\xC5\xBF") {
        ra = 'S';
        i += 2;
      } else {
        // Compare the byte as it is; member names are ASCII.
        ++i;
      }
    } else {
      ++i;
    }
    char32_t rb = b;
    // The key advances one byte per round while the input may advance two or three: a Kelvin sign
    // followed by "ey" is five bytes, yet matches the key "key".
    ++j;
    if (ra >= 'a' && ra <= 'z') ra -= 'a' - 'A';
    if (rb >= 'a' && rb <= 'z') rb -= 'a' - 'A';
    if (ra != rb) return false;
  }
  // Both sides must be used up, otherwise "na" would match "name".
  return i == input.size() && j == key.size();
}

// One claim on a JSON key. The offset counts from the outer record, and order is the position in
// the depth-first walk, used later to restore output order.
struct Candidate {
  const Field* field;
  uint32_t offset;
  int depth;
  int order;
  bool tagged;
};

void Collect(const Description& d, uint32_t base, int depth, std::vector<Candidate>& out) {
  for (const Field& f : d.fields()) {
    if (!f.exported()) continue;
    if (f.embedded()) {
      // Offsets add up on the way down: a field at 8 inside a record embedded at 16 is stored as
      // 24. The type of an embedded field must have its record function set, as it is called
      // unchecked.
      Collect(f.type->record(), base + f.offset, depth + 1, out);
      continue;
    }
    if (!f.serialised()) continue;
    out.push_back(Candidate{&f, base + f.offset, depth, static_cast<int>(out.size()), (f.flags & kKeyDeclared) != 0});
  }
}

void Flatten(const Description& d, uint32_t base, int depth, std::vector<FlatField>& out) {
  for (const Field& f : d.fields()) {
    if (!f.exported()) continue;
    if (f.embedded()) {
      Flatten(f.type->record(), base + f.offset, depth + 1, out);
      continue;
    }
    // Unlike Collect, this keeps fields whose JSON key is "-", since they can still be filled from
    // result columns.
    out.push_back(FlatField{&f, base + f.offset, depth});
  }
}

}  // namespace

// int64_t maps to kInt, not kInt64; a field gets the 64-bit kind only through variant 1 in
// BuildField.
const TypeInfo* TypeFor(TypeTag<int64_t>) { return &kInt; }
const TypeInfo* TypeFor(TypeTag<int8_t>) { return &kInt8; }
const TypeInfo* TypeFor(TypeTag<int16_t>) { return &kInt16; }
const TypeInfo* TypeFor(TypeTag<int32_t>) { return &kInt32; }
const TypeInfo* TypeFor(TypeTag<uint8_t>) { return &kUint8; }
const TypeInfo* TypeFor(TypeTag<uint16_t>) { return &kUint16; }
const TypeInfo* TypeFor(TypeTag<uint32_t>) { return &kUint32; }
const TypeInfo* TypeFor(TypeTag<uint64_t>) { return &kUint64; }
const TypeInfo* TypeFor(TypeTag<float>) { return &kFloat32; }
const TypeInfo* TypeFor(TypeTag<double>) { return &kFloat64; }
const TypeInfo* TypeFor(TypeTag<bool>) { return &kBool; }
const TypeInfo* TypeFor(TypeTag<std::string>) { return &kText; }
const TypeInfo* TypeFor(TypeTag<Bytes>) { return &kBytes; }
const TypeInfo* TypeFor(TypeTag<Time>) { return &kTime; }
const TypeInfo* TypeFor(TypeTag<std::optional<Time>>) { return &kNullableTime; }
const TypeInfo* TypeFor(TypeTag<Duration>) { return &kDuration; }
const TypeInfo* TypeFor(TypeTag<RawJSON>) { return &kRaw; }
const TypeInfo* TypeFor(TypeTag<Any>) { return &kAny; }
const TypeInfo* TypeFor(TypeTag<helpers::Error>) { return &kError; }
const TypeInfo* Int64Type() { return &kInt64; }
const TypeInfo* NanosType() { return &kNanos; }

namespace detail {

// The name and key are kept as views, so their text must outlive the field; the column name is
// copied. A variant changes the type only when it is the exact shared object tested for, and
// otherwise has no effect.
Field BuildField(std::string_view name, std::string_view key, const FieldOpts& opts, size_t offset,
                 const TypeInfo* type) {
  Field f;
  f.name = name;
  f.flags = opts.flags;
  f.offset = static_cast<uint32_t>(offset);
  f.type = type;
  if (opts.variant == 1) {
    // Only the ordinary integer has a 64-bit twin; anything else is a mistake
    // in a description, caught by the description tests.
    if (type == &kInt) f.type = &kInt64;
  } else if (opts.variant == 2) {
    if (type == &kDuration) f.type = &kNanos;
  } else if (opts.variant == 3) {
    if (type == &kInt) f.type = &kQuotedInt;
  }
  // The key stays empty here, and the flag also takes the field out of the column list and the
  // filter keys.
  if (key == "-") {
    f.flags |= kNotSerialised;
  } else if (key.empty()) {
    f.key = name;
  } else {
    f.key = key;
    f.flags |= kKeyDeclared;
  }
  if (f.flags & kInternal) f.key = {};
  f.column_mode = opts.mode;
  if (opts.declared) {
    f.column = std::string(opts.column);
    f.flags |= kColumnDeclared;
    // A declared column "-" means no column, so the flag set just above is cleared again and
    // ExactColumn() does not report a declared name.
    if (opts.mode == ColumnMode::kDeclared && opts.column == "-") {
      f.column_mode = ColumnMode::kDash;
      f.column.clear();
      f.flags &= ~kColumnDeclared;
    }
  } else if (opts.mode == ColumnMode::kSnake) {
    f.column = helpers::SnakeCase(name);
  }
  // Runs last so that an internal field loses its column whatever the options declared.
  if (f.flags & kInternal) {
    f.column_mode = ColumnMode::kDash;
    f.column.clear();
  }
  return f;
}

// The embedded record itself has no key or column; its inner fields bring their own when the outer
// description is built.
Field BuildEmbedded(std::string_view name, size_t offset, const TypeInfo* type) {
  Field f;
  f.name = name;
  f.flags = kEmbedded;
  f.offset = static_cast<uint32_t>(offset);
  f.type = type;
  f.column_mode = ColumnMode::kDash;
  return f;
}

}  // namespace detail

Description::Description(std::string_view name, std::string_view table, std::vector<Field> fields, const TypeInfo* type)
    : name_(name), table_(table), type_(type), fields_(std::move(fields)) {
  // Needs fields_ already filled, which the initialiser list has done; the column list is then
  // read from flat_.
  Flatten(*this, 0, 0, flat_);
  for (const FlatField& f : flat_)
    if (f.field->InColumnList()) columns_.push_back(f.field->column);

  // Go's visibility rules: for every key the shallowest field wins; at equal
  // depth a declared key beats a name; two equal claims hide each other.
  std::vector<Candidate> all;
  Collect(*this, 0, 0, all);
  std::map<std::string_view, std::vector<const Candidate*>> by_key;
  for (const Candidate& c : all) by_key[c.field->key].push_back(&c);
  std::vector<const Candidate*> winners;
  for (auto& [key, list] : by_key) {
    // Puts the strongest claim first, so comparing the first two entries is enough to detect a
    // tie.
    std::stable_sort(list.begin(), list.end(), [](const Candidate* a, const Candidate* b) {
      if (a->depth != b->depth) return a->depth < b->depth;
      return a->tagged && !b->tagged;
    });
    // A tie drops the key altogether: with two undeclared claims at depth 1 and one at depth 2,
    // the deeper one does not step in.
    if (list.size() > 1 && list[0]->depth == list[1]->depth && list[0]->tagged == list[1]->tagged) continue;
    winners.push_back(list[0]);
  }
  // The map yields keys in sorted order; this brings back declaration order, which json() promises
  // for output.
  std::sort(winners.begin(), winners.end(), [](const Candidate* a, const Candidate* b) { return a->order < b->order; });
  for (const Candidate* c : winners) {
    JSONField j;
    j.key = c->field->key;
    AppendJSONString(j.prefix, j.key);
    j.prefix += ':';
    j.offset = c->offset;
    j.type = c->field->type;
    j.field = c->field;
    j.omitempty = c->field->omitempty();
    json_.push_back(std::move(j));
  }
}

// Searches the record's own fields only: an embedded record is found by its own name, the fields
// inside it are not.
const Field* Description::FindField(std::string_view name) const {
  for (const Field& f : fields_)
    if (f.name == name) return &f;
  return nullptr;
}

int Description::FindJSON(std::string_view key) const {
  // Two full passes let an exact match beat an earlier loose one: with members "Name" and "name",
  // the input "name" gives index 1, not 0.
  for (size_t i = 0; i < json_.size(); ++i)
    if (json_[i].key == key) return static_cast<int>(i);
  for (size_t i = 0; i < json_.size(); ++i)
    if (FoldEqual(key, json_[i].key)) return static_cast<int>(i);
  return -1;
}

}  // namespace tulmar::ds
