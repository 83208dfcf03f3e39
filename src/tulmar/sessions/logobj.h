#pragma once
// LogObj: the label with which log lines about an agent or a router begin.
//
//   stored record ds::Agent / ds::Router   "Agent edge-1(ID: 12)"
//   live session object                     "Router r1(PT: 4)"
//   anything else                           its default text form ("12")
//
// A pointer gives the label of what it points to; a null pointer "<nil>".
// The live agent and router session objects take part by answering
// `std::string LogObjLabel() const`, built with componentLabel(..., "PT",
// their private token id).

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "ds/agents.h"
#include "ds/describe.h"
#include "ds/router.h"

namespace tulmar::tulmar {

// "<kind> <name>(<idKind>: <id>)", e.g. "Agent edge-1(ID: 12)"; no blank
// between the name and the parenthesis.
std::string componentLabel(std::string_view kind, std::string_view name, std::string_view idKind, int64_t id);

// The default text form of a described value: numbers in decimal, texts as
// they are, records as {field values in order}, lists as [a b], maps as
// map[k:v] with sorted keys, a null reference as <nil>.
std::string defaultText(const ds::TypeInfo& type, const void* value);
// The same with field names, {ID:5 Name:edge-1}: the %+v form.
std::string namedText(const ds::TypeInfo& type, const void* value);

template <class T>
std::string LogObj(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) return "<nil>";
    return LogObj(*v);
  } else if constexpr (std::is_same_v<U, ds::Agent>) {
    return componentLabel("Agent", v.Name, "ID", v.ID);
  } else if constexpr (std::is_same_v<U, ds::Router>) {
    return componentLabel("Router", v.Name, "ID", v.ID);
  } else if constexpr (requires { { v.LogObjLabel() } -> std::convertible_to<std::string>; }) {
    return v.LogObjLabel();
  } else if constexpr (fmt::is_formattable<U>::value) {
    return fmt::format("{}", v);
  } else {
    return defaultText(*ds::TypeOf<U>(), &v);
  }
}

inline std::string LogObj(std::nullptr_t) { return "<nil>"; }

}  // namespace tulmar::tulmar
