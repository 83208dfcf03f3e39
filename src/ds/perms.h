#pragma once
// Permission resource types: the name of a record's type ("agent",
// "qtxgroup"), the registry of the names that exist, the ID and owning
// private token of a record, the walk that lists every resource a record
// refers to, the marker that opts a request body out of the check, and the
// built-in role templates. Everything here reads the record descriptions.

#include <concepts>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ds/describe.h"
#include "ds/description.h"
#include "ds/tenancy.h"

namespace tulmar::ds {

// Resource-type name -> the type of its records, for the 44 permission
// resource types of the resource registry (ds/resources.h). "config" and
// "configset" are registered without a type until their records are
// described. Built on first use, read-only afterwards.
const std::map<std::string, const TypeInfo*, std::less<>>& PermTypeRegistry();

// Names whose records the walk goes through but never lists ("gitconfig":
// a group's git settings have no ID of their own).
const std::set<std::string, std::less<>>& PermRelationExclusions();

// Resource-type name -> object IDs, each marked registered (true) or not;
// filled by PermGetRelationObjects, which removes the unregistered names at
// the end.
using PermRelations = std::map<std::string, std::map<int64_t, bool>, std::less<>>;

// The lower-cased name of a record type, or of a named scalar type; "" for
// lists, maps, nullable values and other unnamed types.
std::string PermTypeName(const TypeInfo& type);

// The resource-type name of a value of `type`: a record's, or for a list or
// a nullable record that of its element (one level only: a list of
// nullable records gives "").
std::string PermGetType(const TypeInfo& type);

// The last field, in declared order, of the ordinary integer type named
// "id" (any case), or for "fileversion" also "fileid"; 0 without one.
// `record` may be null (0). A nullable value is followed once.
int64_t PermGetObjectID(const TypeInfo& type, const void* value, std::string_view resource_type);

// As PermGetObjectID with the one name "privatetokenid".
int64_t PermGetPrivateTokenID(const TypeInfo& type, const void* value);

// Adds every resource found inside the value, its own record included, to
// `relations`. `value` null walks the all-zero value of `type`: that lists
// every resource type its records can refer to, each with ID 0.
void PermGetRelationObjects(const TypeInfo& type, const void* value, PermRelations& relations);

// The typed forms. A raw pointer counts as one level of reference: nullptr
// gives "" and 0, and the walk takes the zero value in its place.
template <class T>
std::string PermGetType(const T&) {
  if constexpr (std::is_pointer_v<T>) {
    return PermTypeName(*TypeOf<std::remove_cv_t<std::remove_pointer_t<T>>>());
  } else {
    return PermGetType(*TypeOf<T>());
  }
}
inline std::string PermGetType(std::nullptr_t) { return ""; }

template <class T>
int64_t PermGetObjectID(const T& value, std::string_view resource_type) {
  if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_cv_t<std::remove_pointer_t<T>>;
    const TypeInfo& t = *TypeOf<P>();
    if (value == nullptr || t.kind != Kind::kRecord) return 0;  // followed once only
    return PermGetObjectID(t, value, resource_type);
  } else {
    return PermGetObjectID(*TypeOf<T>(), &value, resource_type);
  }
}

template <class T>
int64_t PermGetPrivateTokenID(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_cv_t<std::remove_pointer_t<T>>;
    const TypeInfo& t = *TypeOf<P>();
    if (value == nullptr || t.kind != Kind::kRecord) return 0;
    return PermGetPrivateTokenID(t, value);
  } else {
    return PermGetPrivateTokenID(*TypeOf<T>(), &value);
  }
}

template <class T>
void PermGetRelationObjects(const T& value, PermRelations& relations) {
  if constexpr (std::is_pointer_v<T>) {
    PermGetRelationObjects(*TypeOf<std::remove_cv_t<std::remove_pointer_t<T>>>(), value, relations);
  } else {
    PermGetRelationObjects(*TypeOf<T>(), &value, relations);
  }
}

// Embedded in request-body records that the permission check of request
// bodies must not inspect (tag lists, the ACME directory check, transfers).
// Embed it as a base class, so that the body record gains Exclude().
struct ExcludePerm {
  bool Exclude() const { return true; }

  static const Description& Describe();  // no fields
  friend bool operator==(const ExcludePerm&, const ExcludePerm&) = default;
};

// What a body record that embeds ExcludePerm answers.
template <class T>
concept ExcludePermInterface = requires(const T& v) {
  { v.Exclude() } -> std::same_as<bool>;
};

// For code that holds only a description: true when the record embeds
// ExcludePerm, directly or through its embedded records.
bool PermExcluded(const TypeInfo& type);

// The four built-in roles, made afresh on every call: OrganizationAdmin,
// Viewer, StatisticsViewer and APIPurger, with ID 0, organisation 0 and no
// times.
std::vector<Role> RoleTemplates();

}  // namespace tulmar::ds
