#pragma once
// The JSON column types: lists and maps kept in jsonb columns.
//
// | type               | JSON of null | to the database          | from the database                 |
// | MapIntString       | {}           | NULL if null, else JSON  | text/bytes decoded; NULL refused  |
// | MapStringString    | {}           | NULL if null, else JSON  | text/bytes decoded; NULL -> empty |
// | TagSet             | []           | NULL if null, else JSON  | text/bytes decoded; NULL refused  |
// | TagInvalidation    | []           | as TagSet                | as TagSet                         |
// | DomainInvalidation | []           | as TagSet                | as TagSet                         |
//
// A present empty value is written as "{}" or "[]", never NULL. A refused
// value fails with "Failed to unmarshal JSONB value:" and the value's
// printed form; a decoding failure leaves what was decoded and returns the
// decoder's error. The list types are generic over their element record;
// TagSet and TagInvalidation over Tag are in ds/tag.h.

#include <optional>
#include <string>

#include "ds/db_value.h"
#include "ds/describe.h"
#include "helpers/res.h"

namespace tulmar::ds {

namespace detail {
helpers::Res<std::optional<std::string>> ColumnValue(const TypeInfo& type, const void* value);
helpers::Error ColumnScan(const TypeInfo& type, void* value, const DBValue& src);

constexpr std::string_view ColumnTypeName(Kind k) {
  switch (k) {
    case Kind::kTagSet:
      return "TagSet";
    case Kind::kTagInvalidation:
      return "TagInvalidation";
    case Kind::kDomainInvalidation:
      return "DomainInvalidation";
    default:
      return "list";
  }
}
}  // namespace detail

// The value ↔ text conversions shared by every column type. D is the type.
template <class D>
struct JSONColumn {
  // SQL NULL (nullopt) for a null value, else its JSON text.
  helpers::Res<std::optional<std::string>> Value() const {
    return detail::ColumnValue(*TypeOf<D>(), static_cast<const D*>(this));
  }
  helpers::Error Scan(const DBValue& src) { return detail::ColumnScan(*TypeOf<D>(), static_cast<D*>(this), src); }
  // A text value as libpq returns it; nullopt is SQL NULL.
  helpers::Error Scan(const std::optional<std::string>& text) { return Scan(text ? DBValue(*text) : DBValue()); }
};

struct MapIntString : Map<int64_t, std::string>, JSONColumn<MapIntString> {
  using Map<int64_t, std::string>::Map;
  using Map<int64_t, std::string>::operator=;
  friend bool operator==(const MapIntString& a, const MapIntString& b) {
    return static_cast<const Map<int64_t, std::string>&>(a) == static_cast<const Map<int64_t, std::string>&>(b);
  }
  friend const TypeInfo* TypeFor(TypeTag<MapIntString>);
};

struct MapStringString : Map<std::string, std::string>, JSONColumn<MapStringString> {
  using Map<std::string, std::string>::Map;
  using Map<std::string, std::string>::operator=;
  friend bool operator==(const MapStringString& a, const MapStringString& b) {
    return static_cast<const Map<std::string, std::string>&>(a) == static_cast<const Map<std::string, std::string>&>(b);
  }
  friend const TypeInfo* TypeFor(TypeTag<MapStringString>);
};

// A list of E in a jsonb column; K is one of the list column kinds.
template <class E, Kind K>
struct JSONList : List<E>, JSONColumn<JSONList<E, K>> {
  using List<E>::List;
  using List<E>::operator=;
  friend bool operator==(const JSONList& a, const JSONList& b) {
    return static_cast<const List<E>&>(a) == static_cast<const List<E>&>(b);
  }
  friend const TypeInfo* TypeFor(TypeTag<JSONList>) {
    static const TypeInfo t{
        .kind = K, .name = detail::ColumnTypeName(K), .elem = TypeOf<E>(), .list = &detail::ListImpl<JSONList>::kOps};
    return &t;
  }
};

template <class T>
using TagSetOf = JSONList<List<T>, Kind::kTagSet>;
template <class T>
using TagInvalidationOf = JSONList<List<T>, Kind::kTagInvalidation>;
template <class D>
using DomainInvalidationOf = JSONList<D, Kind::kDomainInvalidation>;

}  // namespace tulmar::ds
