#pragma once
// The description of a record: one static table of its fields in declared
// order. JSON encoding and decoding, row mapping, the column and filter
// registries, insert and update generation, canonical bytes and the
// permission walk all read this one table; no record has a second mapping.
//
// A record is a plain struct. Its description is built once, in the record's
// .cc file, with the helpers of describe.h:
//
//   struct Tag {
//     int64_t ID = 0;
//     std::string Name;
//     ...
//     static constexpr std::string_view Table() { return "tags"; }
//     static const ds::Description& Describe();
//   };
//
// Consumers walk Description::fields() (declared order, an embedded record
// as one field) or Description::flat() (embedded records expanded in place)
// and switch on TypeInfo::kind; the C++ type behind each kind is listed
// below, and containers are reached through their ops.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tulmar::ds {

class Description;

// What a value is. The C++ type behind each kind:
enum class Kind : uint8_t {
  kInt,             // int64_t: the records' ordinary integer
  kInt8,            // int8_t
  kInt16,           // int16_t
  kInt32,           // int32_t
  kInt64,           // int64_t declared as a 64-bit integer
  kUint8,           // uint8_t
  kUint16,          // uint16_t
  kUint32,          // uint32_t
  kUint64,          // uint64_t
  kFloat32,         // float
  kFloat64,         // double
  kBool,            // bool
  kText,            // std::string (or a text type holding one, see TypeInfo::named)
  kBytes,           // ds::Bytes
  kTime,            // helpers::Time
  kNullableTime,    // std::optional<helpers::Time>
  kDuration,        // helpers::Duration, JSON duration text
  kNanos,           // helpers::Duration, JSON integer nanoseconds
  kList,            // list ops; elem
  kMap,             // map ops; key and elem
  kRecord,          // a described record; record()
  kNullableRecord,  // nullable ops; elem is the record
  kNullable,        // nullable ops; elem is a scalar (text, nullable)
  kRawJSON,         // ds::RawJSON
  kAny,             // ds::Any
  kError,           // helpers::Error: null when empty, {} otherwise
  // The five JSON column types (stored as jsonb): list or map ops.
  kMapIntString,
  kMapStringString,
  kTagSet,
  kTagInvalidation,
  kDomainInvalidation,
};

// Operations on a list value (List<T> and the list column types). Elements
// lie contiguously, `stride` bytes apart.
struct ListOps {
  bool (*is_null)(const void* list);
  size_t (*size)(const void* list);
  const void* (*data)(const void* list);
  void* (*mutable_data)(void* list);
  size_t stride;
  void (*set_null)(void* list);
  // Makes the list present with n default elements; returns the first.
  void* (*reset)(void* list, size_t n);
};

// Operations on a map value (Map<K, V> and the map column types).
struct MapOps {
  bool (*is_null)(const void* map);
  size_t (*size)(const void* map);
  void (*set_null)(void* map);
  void (*set_empty)(void* map);  // present, no entries
  // Calls fn(ctx, key, value) for every entry in the map's own key order.
  void (*each)(const void* map, void* ctx, void (*fn)(void* ctx, const void* key, const void* value));
  // The slot for `key`, reset to a default value (created when missing).
  void* (*insert)(void* map, const void* key);
};

// Operations on a nullable value (std::optional<T>, Ptr<T>).
struct NullableOps {
  bool (*has_value)(const void* p);
  const void* (*get)(const void* p);
  void* (*emplace)(void* p);  // a fresh default value
  void (*reset)(void* p);
};

// The type of a field, a list element or a map key or value. One per C++
// type (and kind): compare by address.
struct TypeInfo {
  Kind kind;
  // A named scalar type (an enumeration, a text type such as ComponentType)
  // rather than the plain scalar.
  bool named = false;
  // The type's name for messages ("int", "NodeState", "Tag").
  std::string_view name;
  const TypeInfo* elem = nullptr;            // list element, map value, nullable target
  const TypeInfo* key = nullptr;             // map key: kText or an integer kind
  const Description& (*record)() = nullptr;  // kRecord; nullable record via elem
  const ListOps* list = nullptr;
  const MapOps* map = nullptr;
  const NullableOps* nullable = nullptr;
  // An integer written as a JSON string and read only from one (the
  // ",string" option of the peers' encoder).
  bool quoted = false;

  bool IsInteger() const { return kind >= Kind::kInt && kind <= Kind::kUint64; }
  // The records' ordinary integer, not an enumeration or sized one.
  bool IsPlainInt() const { return kind == Kind::kInt && !named; }
  bool IsList() const { return list != nullptr; }
  bool IsMap() const { return map != nullptr; }
  bool IsColumnType() const { return kind >= Kind::kMapIntString; }
};

// Where a field's value goes in a table.
enum class ColumnMode : uint8_t {
  kSnake,     // column is SnakeCase(field name); rows match it loosely
  kDeclared,  // column declared; rows match it exactly
  kDash,      // "-": no column, never a filter key, never filled from rows
  kNoColumn,  // "nocolumn": not in the column list, still a filter key and
              // filled from a result column (`column` when declared, else
              // by field name)
};

enum FieldFlag : uint16_t {
  kOmitEmpty = 1 << 0,
  kNotSerialised = 1 << 1,   // JSON key "-": never written nor read
  kInternal = 1 << 2,        // unexported: no JSON, rows, bytes or walk
  kEmbedded = 1 << 3,        // a record whose fields sit inline
  kColumnDeclared = 1 << 4,  // `column` came from the declaration
  kKeyDeclared = 1 << 5,     // the JSON key was given, not taken from the name
  kNullAsEmpty = 1 << 6,     // rows: a NULL text column reads as the empty text
};

struct Field {
  std::string_view name;  // field name as declared ("QTXGroupID")
  std::string_view key;   // JSON key; empty when not serialised or internal
  std::string column;     // column name (see ColumnMode); may be empty
  ColumnMode column_mode = ColumnMode::kSnake;
  uint16_t flags = 0;
  uint32_t offset = 0;  // byte offset inside the record
  const TypeInfo* type = nullptr;

  bool omitempty() const { return flags & kOmitEmpty; }
  bool serialised() const { return !(flags & (kNotSerialised | kInternal)); }
  bool exported() const { return !(flags & kInternal); }
  bool embedded() const { return flags & kEmbedded; }
  bool nullAsEmpty() const { return flags & kNullAsEmpty; }
  // In the table's column list (select lists, inserts, updates).
  bool InColumnList() const {
    return exported() && !(flags & kNotSerialised) && !embedded() &&
           (column_mode == ColumnMode::kSnake || column_mode == ColumnMode::kDeclared);
  }
  // May be named as a filter key of list queries.
  bool IsFilterKey() const {
    return exported() && !(flags & kNotSerialised) && !embedded() && column_mode != ColumnMode::kDash;
  }
  // Filled from a result column when reading rows. ExactColumn() tells
  // whether the column name must match byte for byte (declared) or the
  // field name loosely (letter case and underscores ignored).
  bool TakesResultColumn() const { return exported() && !embedded() && column_mode != ColumnMode::kDash; }
  bool ExactColumn() const { return flags & kColumnDeclared; }

  const void* In(const void* rec) const { return static_cast<const char*>(rec) + offset; }
  void* In(void* rec) const { return static_cast<char*>(rec) + offset; }
};

// A field of the record or of a record embedded in it (at any depth), with
// its offset from the start of the outer record.
struct FlatField {
  const Field* field;
  uint32_t offset;
  int depth;  // 0 for the record's own fields

  const void* In(const void* rec) const { return static_cast<const char*>(rec) + offset; }
  void* In(void* rec) const { return static_cast<char*>(rec) + offset; }
};

// A JSON member as the writer and the decoder see it: embedded records
// flattened, an outer key hiding an inner one.
struct JSONField {
  std::string_view key;
  std::string prefix;  // "\"key\":", escaped
  uint32_t offset;     // from the start of the outer record
  const TypeInfo* type;
  const Field* field;
  bool omitempty;
};

class Description {
 public:
  Description(std::string_view name, std::string_view table, std::vector<Field> fields, const TypeInfo* type);
  Description(const Description&) = delete;
  Description& operator=(const Description&) = delete;

  // The record type's own name ("Heartbeat").
  std::string_view name() const { return name_; }
  // The table (Table()); empty for records that are not rows.
  std::string_view table() const { return table_; }
  const TypeInfo* type() const { return type_; }

  // Every field in declared order; an embedded record is one field.
  const std::vector<Field>& fields() const { return fields_; }
  // Exported fields with embedded records expanded depth first in place.
  const std::vector<FlatField>& flat() const { return flat_; }
  // The members JSON reads and writes, in output order.
  const std::vector<JSONField>& json() const { return json_; }
  // The table's column list, in declared order (embedded fields included).
  const std::vector<std::string_view>& columns() const { return columns_; }

  // The field of that declared name, or nullptr.
  const Field* FindField(std::string_view name) const;
  // The JSON member for an input key: exact match first, then ignoring
  // letter case; -1 when none.
  int FindJSON(std::string_view key) const;

 private:
  std::string_view name_;
  std::string_view table_;
  const TypeInfo* type_;
  std::vector<Field> fields_;
  std::vector<FlatField> flat_;
  std::vector<JSONField> json_;
  std::vector<std::string_view> columns_;
};

// Which description a C++ type has: R::Describe() for the records of this
// package; a specialisation for types defined elsewhere (log::Saved).
template <class R>
struct RecordTraits;

template <class R>
requires requires {
  { R::Describe() } -> std::same_as<const Description&>;
}
struct RecordTraits<R> {
  static const Description& Get() { return R::Describe(); }
};

template <class R>
concept IsRecord = requires {
  RecordTraits<R>::Get();
};

template <class R>
const Description& DescriptionOf() {
  return RecordTraits<R>::Get();
}

}  // namespace tulmar::ds
