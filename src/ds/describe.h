#pragma once
// Building descriptions (description.h), for the .cc file of each record:
//
//   const ds::Description& Tag::Describe() {
//     using R = Tag;
//     static const ds::Description d = ds::MakeDescription<R>({
//         DS_FIELD(ID, "id"),
//         DS_FIELD(Name, "name"),
//         DS_FIELD(CreatedAt, "createdAt", ds::OmitEmpty),
//         DS_FIELD(Secret, "-", ds::Col("mfa_secret")),
//         DS_EMBED(HealthCheck),
//     });
//     return d;
//   }
//
// A key of "" means the field name, "-" not serialised. The column is
// SnakeCase of the field name unless an option says otherwise. The kind
// follows from the C++ type; Sized64 marks an int64_t as a 64-bit integer
// rather than the ordinary one, Nanos a Duration written as nanoseconds.
//
// The record's name is its C++ type's name; MakeDescription<R>(name, {...})
// gives another. In a record's header write ds::Description in full: a field
// named Description would hide the type.
//
// TypeOf<T>() gives the TypeInfo of any supported C++ type; it is also what
// the JSON functions use for values that are not records.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ds/description.h"
#include "ds/types.h"

namespace tulmar::ds {

template <class T>
struct TypeTag {};

// Built-in scalar types.
const TypeInfo* TypeFor(TypeTag<int64_t>);
const TypeInfo* TypeFor(TypeTag<int8_t>);
const TypeInfo* TypeFor(TypeTag<int16_t>);
const TypeInfo* TypeFor(TypeTag<int32_t>);
const TypeInfo* TypeFor(TypeTag<uint8_t>);
const TypeInfo* TypeFor(TypeTag<uint16_t>);
const TypeInfo* TypeFor(TypeTag<uint32_t>);
const TypeInfo* TypeFor(TypeTag<uint64_t>);
const TypeInfo* TypeFor(TypeTag<float>);
const TypeInfo* TypeFor(TypeTag<double>);
const TypeInfo* TypeFor(TypeTag<bool>);
const TypeInfo* TypeFor(TypeTag<std::string>);
const TypeInfo* TypeFor(TypeTag<Bytes>);
const TypeInfo* TypeFor(TypeTag<Time>);
const TypeInfo* TypeFor(TypeTag<std::optional<Time>>);
const TypeInfo* TypeFor(TypeTag<Duration>);
const TypeInfo* TypeFor(TypeTag<RawJSON>);
const TypeInfo* TypeFor(TypeTag<Any>);
const TypeInfo* TypeFor(TypeTag<helpers::Error>);
// The variants field options select.
const TypeInfo* Int64Type();  // int64_t declared as a 64-bit integer
const TypeInfo* NanosType();  // Duration as integer nanoseconds

template <class T>
const TypeInfo* TypeOf() {
  return TypeFor(TypeTag<T>{});
}

namespace detail {

template <class T>
constexpr std::string_view TypeName() {
  // "... [with T = tulmar::ds::NodeState; ...]" -> "NodeState"
  std::string_view s = __PRETTY_FUNCTION__;
  const size_t from = s.find("T = ") + 4;
  size_t to = s.find_first_of(";]", from);
  s = s.substr(from, to - from);
  const size_t colon = s.rfind("::");
  if (colon != std::string_view::npos && s.find('<') == std::string_view::npos) s = s.substr(colon + 2);
  return s;
}

template <class I>
constexpr Kind IntegerKind() {
  if constexpr (std::is_same_v<I, int64_t>)
    return Kind::kInt;
  else if constexpr (std::is_same_v<I, int8_t>)
    return Kind::kInt8;
  else if constexpr (std::is_same_v<I, int16_t>)
    return Kind::kInt16;
  else if constexpr (std::is_same_v<I, int32_t>)
    return Kind::kInt32;
  else if constexpr (std::is_same_v<I, uint8_t>)
    return Kind::kUint8;
  else if constexpr (std::is_same_v<I, uint16_t>)
    return Kind::kUint16;
  else if constexpr (std::is_same_v<I, uint32_t>)
    return Kind::kUint32;
  else if constexpr (std::is_same_v<I, uint64_t>)
    return Kind::kUint64;
  else
    static_assert(sizeof(I) == 0, "unsupported integer type");
}

// D is std::optional<std::vector<T>> or derives from it.
template <class D>
struct ListImpl {
  using Vec = typename D::value_type;
  using T = typename Vec::value_type;
  static const D& L(const void* p) { return *static_cast<const D*>(p); }
  static D& L(void* p) { return *static_cast<D*>(p); }
  static bool IsNull(const void* p) { return !L(p).has_value(); }
  static size_t Size(const void* p) { return L(p) ? L(p)->size() : 0; }
  static const void* Data(const void* p) { return L(p) ? static_cast<const void*>(L(p)->data()) : nullptr; }
  static void* MutableData(void* p) { return L(p) ? static_cast<void*>(L(p)->data()) : nullptr; }
  static void SetNull(void* p) { L(p).reset(); }
  static void* Reset(void* p, size_t n) {
    if constexpr (std::is_copy_constructible_v<T>) {
      // Copies of one value-initialised element: value-initialising each
      // in place zero-fills the whole record first (rep stos per element).
      L(p).emplace(n, T());
    } else {
      L(p).emplace(n);
    }
    return L(p)->data();
  }
  static constexpr ListOps kOps{&IsNull, &Size, &Data, &MutableData, sizeof(T), &SetNull, &Reset};
};

// D is std::optional<std::map<K, V>> or derives from it.
template <class D>
struct MapImpl {
  using M = typename D::value_type;
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static const D& Mp(const void* p) { return *static_cast<const D*>(p); }
  static D& Mp(void* p) { return *static_cast<D*>(p); }
  static bool IsNull(const void* p) { return !Mp(p).has_value(); }
  static size_t Size(const void* p) { return Mp(p) ? Mp(p)->size() : 0; }
  static void SetNull(void* p) { Mp(p).reset(); }
  static void SetEmpty(void* p) { Mp(p).emplace(); }
  static void Each(const void* p, void* ctx, void (*fn)(void*, const void*, const void*)) {
    if (!Mp(p)) return;
    for (const auto& [k, v] : *Mp(p)) fn(ctx, &k, &v);
  }
  static void* Insert(void* p, const void* key) {
    if (!Mp(p)) Mp(p).emplace();
    M& m = *Mp(p);
    const size_t before = m.size();
    // Peers write map keys sorted: the hint at the end saves the search.
    V& slot = m.try_emplace(m.end(), *static_cast<const K*>(key))->second;
    if (m.size() == before) slot = V{};  // the key came before
    return &slot;
  }
  static constexpr MapOps kOps{&IsNull, &Size, &SetNull, &SetEmpty, &Each, &Insert};
};

// O is std::optional<T> or Ptr<T>.
template <class O>
struct NullableImpl {
  static bool Has(const void* p) { return static_cast<const O*>(p)->has_value(); }
  static const void* Get(const void* p) { return &**static_cast<const O*>(p); }
  static void* Emplace(void* p) { return &static_cast<O*>(p)->emplace(); }
  static void Reset(void* p) { static_cast<O*>(p)->reset(); }
  static constexpr NullableOps kOps{&Has, &Get, &Emplace, &Reset};
};

template <class T>
constexpr bool kListElementAllowed = !std::is_same_v<T, bool> && !std::is_same_v<T, uint8_t>;

}  // namespace detail

// Enumerations: their underlying integer, marked as a named type.
template <class E>
requires std::is_enum_v<E>
const TypeInfo* TypeFor(TypeTag<E>) {
  static const TypeInfo t{
      .kind = detail::IntegerKind<std::underlying_type_t<E>>(), .named = true, .name = detail::TypeName<E>()};
  return &t;
}

// Text types: a struct holding only `std::string value` and declaring
// `static constexpr bool kTextType = true` (ComponentType).
template <class T>
concept TextType = requires {
  requires T::kTextType;
} && std::is_standard_layout_v<T> && sizeof(T) == sizeof(std::string);

template <class T>
requires TextType<T>
const TypeInfo* TypeFor(TypeTag<T>) {
  static const TypeInfo t{.kind = Kind::kText, .named = true, .name = detail::TypeName<T>()};
  return &t;
}

template <class R>
requires IsRecord<R>
const TypeInfo* TypeFor(TypeTag<R>) {
  static const TypeInfo t{.kind = Kind::kRecord, .name = detail::TypeName<R>(), .record = &DescriptionOf<R>};
  return &t;
}

template <class T>
const TypeInfo* TypeFor(TypeTag<std::optional<std::vector<T>>>) {
  static_assert(detail::kListElementAllowed<T>, "use Bytes for bytes; lists of bool are not supported");
  static const TypeInfo t{.kind = Kind::kList,
                          .name = "list",
                          .elem = TypeOf<T>(),
                          .list = &detail::ListImpl<std::optional<std::vector<T>>>::kOps};
  return &t;
}

template <class K, class V>
const TypeInfo* TypeFor(TypeTag<std::optional<std::map<K, V>>>) {
  static const TypeInfo t{.kind = Kind::kMap,
                          .name = "map",
                          .elem = TypeOf<V>(),
                          .key = TypeOf<K>(),
                          .map = &detail::MapImpl<std::optional<std::map<K, V>>>::kOps};
  return &t;
}

template <class T>
const TypeInfo* TypeFor(TypeTag<std::optional<T>>) {
  static const TypeInfo t{.kind = IsRecord<T> ? Kind::kNullableRecord : Kind::kNullable,
                          .name = detail::TypeName<T>(),
                          .elem = TypeOf<T>(),
                          .nullable = &detail::NullableImpl<std::optional<T>>::kOps};
  return &t;
}

template <class T>
requires IsRecord<T>
const TypeInfo* TypeFor(TypeTag<Ptr<T>>) {
  static const TypeInfo t{.kind = Kind::kNullableRecord,
                          .name = detail::TypeName<T>(),
                          .elem = TypeOf<T>(),
                          .nullable = &detail::NullableImpl<Ptr<T>>::kOps};
  return &t;
}

// Field options, combined with |.
struct FieldOpts {
  uint16_t flags = 0;
  ColumnMode mode = ColumnMode::kSnake;
  std::string_view column;
  bool declared = false;
  uint8_t variant = 0;  // 1: 64-bit integer, 2: nanoseconds, 3: quoted integer

  friend constexpr FieldOpts operator|(FieldOpts a, const FieldOpts& b) {
    a.flags |= b.flags;
    if (b.mode != ColumnMode::kSnake) a.mode = b.mode;
    if (b.declared) {
      a.column = b.column;
      a.declared = true;
    }
    if (b.variant) a.variant = b.variant;
    return a;
  }
};

inline constexpr FieldOpts OmitEmpty{.flags = kOmitEmpty};
// Unexported: takes no part in JSON, rows, canonical bytes or the walk.
inline constexpr FieldOpts Internal{.flags = kInternal};
inline constexpr FieldOpts Sized64{.variant = 1};
inline constexpr FieldOpts Nanos{.variant = 2};
// An ordinary integer written as a decimal JSON string ("id":"0"); reading
// takes such a string or null, nothing else.
inline constexpr FieldOpts Quoted{.variant = 3};
// For the text fields of tables whose rows may come from outside the
// server (a restored or hand-edited database): a NULL reads as "" instead
// of failing the whole read. Only text fields take it.
inline constexpr FieldOpts NullAsEmpty{.flags = kNullAsEmpty};
// Column "-".
inline constexpr FieldOpts ColDash{.mode = ColumnMode::kDash};
// "nocolumn": filled from a result column of the field's name.
inline constexpr FieldOpts NoColumn{.mode = ColumnMode::kNoColumn};
// A declared column name.
constexpr FieldOpts Col(std::string_view column) {
  return FieldOpts{.mode = ColumnMode::kDeclared, .column = column, .declared = true};
}
// "nocolumn", filled from the result column of exactly this name.
constexpr FieldOpts NoColumnAs(std::string_view column) {
  return FieldOpts{.mode = ColumnMode::kNoColumn, .column = column, .declared = true};
}

namespace detail {
Field BuildField(std::string_view name, std::string_view key, const FieldOpts& opts, size_t offset,
                 const TypeInfo* type);
Field BuildEmbedded(std::string_view name, size_t offset, const TypeInfo* type);
}  // namespace detail

// R is the described record; the member may belong to one of its bases.
template <class R, class M, class T>
Field MakeField(T M::*member, std::string_view name, std::string_view key = {}, FieldOpts opts = {}) {
  static_assert(std::is_base_of_v<M, R>, "member of another record");
  T R::*m = member;
  static_assert(sizeof(m) == sizeof(std::ptrdiff_t));
  return detail::BuildField(name, key, opts, static_cast<size_t>(std::bit_cast<std::ptrdiff_t>(m)), TypeOf<T>());
}

// A record member whose fields sit inline in the outer record.
template <class R, class M, class T>
Field MakeEmbedded(T M::*member, std::string_view name) {
  static_assert(std::is_base_of_v<M, R>, "member of another record");
  static_assert(IsRecord<T>, "only records can be embedded");
  T R::*m = member;
  return detail::BuildEmbedded(name, static_cast<size_t>(std::bit_cast<std::ptrdiff_t>(m)), TypeOf<T>());
}

// A base class whose fields sit inline in the outer record.
template <class R, class B>
Field MakeEmbeddedBase(std::string_view name) {
  static_assert(std::is_base_of_v<B, R> && IsRecord<B>);
  alignas(R) static unsigned char probe[sizeof(R)];
  auto* derived = reinterpret_cast<R*>(probe);
  const auto offset = reinterpret_cast<unsigned char*>(static_cast<B*>(derived)) - probe;
  return detail::BuildEmbedded(name, static_cast<size_t>(offset), TypeOf<B>());
}

// The record's name is its C++ type's name without namespaces ("Heartbeat").
template <class R>
Description MakeDescription(std::vector<Field> fields) {
  std::string_view table;
  if constexpr (requires { R::Table(); }) table = R::Table();
  return Description(detail::TypeName<R>(), table, std::move(fields), TypeOf<R>());
}

template <class R>
Description MakeDescription(std::string_view name, std::vector<Field> fields) {
  std::string_view table;
  if constexpr (requires { R::Table(); }) table = R::Table();
  return Description(name, table, std::move(fields), TypeOf<R>());
}

}  // namespace tulmar::ds

// Inside a Describe() with `using R = <record>;` in scope.
#define DS_FIELD(member, ...) ::tulmar::ds::MakeField<R>(&R::member, #member __VA_OPT__(, ) __VA_ARGS__)
#define DS_EMBED(member) ::tulmar::ds::MakeEmbedded<R>(&R::member, #member)
