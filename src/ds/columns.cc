/*
 * Converts JSON columns to and from their database form through type descriptors instead of
 * concrete C++ types. The two map types get static descriptors here; the Value and Scan of
 * JSONColumn pass the descriptor and an untyped pointer to the shared functions, which reach the
 * data through the descriptor's list or map operations.
 */
#include "ds/columns.h"

#include "ds/json.h"

namespace tulmar::ds {

const TypeInfo* TypeFor(TypeTag<MapIntString>) {
  static const TypeInfo t{.kind = Kind::kMapIntString,
                          .name = "MapIntString",
                          .elem = TypeOf<std::string>(),
                          .key = TypeOf<int64_t>(),
                          .map = &detail::MapImpl<MapIntString>::kOps};
  return &t;
}

const TypeInfo* TypeFor(TypeTag<MapStringString>) {
  static const TypeInfo t{.kind = Kind::kMapStringString,
                          .name = "MapStringString",
                          .elem = TypeOf<std::string>(),
                          .key = TypeOf<std::string>(),
                          .map = &detail::MapImpl<MapStringString>::kOps};
  return &t;
}

namespace detail {

helpers::Res<std::optional<std::string>> ColumnValue(const TypeInfo& type, const void* value) {
  // A descriptor without list operations must have map operations, as there is no further check.
  const bool null = type.list ? type.list->is_null(value) : type.map->is_null(value);
  if (null) return std::optional<std::string>();
  std::string out;
  if (helpers::Error err = AppendJSON(out, type, value)) return err;
  return std::optional<std::string>(std::move(out));
}

helpers::Error ColumnScan(const TypeInfo& type, void* value, const DBValue& src) {
  std::string_view text;
  if (const auto* s = std::get_if<std::string>(&src)) {
    text = *s;
  } else if (const auto* b = std::get_if<Bytes>(&src); b != nullptr && b->data) {
    text = *b->data;
  } else {
    // Only a true SQL NULL takes this way out: Bytes without data are refused, even for
    // MapStringString.
    if (type.kind == Kind::kMapStringString && std::holds_alternative<std::monostate>(src)) {
      type.map->set_empty(value);
      return {};
    }
    return helpers::Error::New("Failed to unmarshal JSONB value:" + PrintDBValue(src));
  }
  // A fresh value replaces the old one; a list starts empty but present.
  if (type.list)
    type.list->reset(value, 0);
  else
    type.map->set_empty(value);
  return DecodeJSON(text, type, value);
}

}  // namespace detail

}  // namespace tulmar::ds
