#pragma once
// ValidatePerms: may the session of an API call read (PermLevel::kRead) or
// write (PermLevel::kWrite) one object? 200 and no error grants; 403 and an
// error denies, also when a database read fails (the database's text is
// never in the denial). Nothing is written but the request's permission
// cache.
//
// Besides the right on the object's own resource type t, every record the
// object refers to (the object itself included) is a relation: the session
// needs read or write on each related type T, and each non-zero related id
// is decided by the first rule of relationRules() that decides it, as a
// rule by an ownership row of the session's organisation. The shared
// tokens, the roles and the ownerships are read at most once each and only
// when a rule may need them (the ownership read asks only about the ids no
// earlier rule accepts), so one evaluation sends at most four statements
// (with the explicit perms rows of GetAccessRightsForSession).

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/transaction.h"
#include "ds/api.h"
#include "ds/describe.h"
#include "ds/enums.h"
#include "ds/perms.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "tulmar/calls/call_status.h"

namespace tulmar::tulmar {

// What a call needs on the object it addresses. kNone checks nothing in
// ParseRequest; ValidatePerms itself runs every step for it and denies at
// the end (see there).
enum class PermLevel : int {
  kNone = 0,
  kRead = 1,
  kWrite = 2,
};

// A read-only view of the object to check, known by its description: its
// resource type, whether it opts out, its relations and its private token.
// It does not own the value, which must outlive the view.
class PermObject {
 public:
  // No object at all.
  PermObject() = default;
  PermObject(std::nullptr_t) {}  // NOLINT: no object
  // A value of `type`; `value` null is a null reference to such a value,
  // which still counts as an object.
  PermObject(const ds::TypeInfo& type, const void* value) : type_(&type), value_(value) {}
  // Any described value; a pointer to a record is a reference to it (a
  // null one included).
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, PermObject> && !std::same_as<std::remove_cvref_t<T>, std::nullptr_t> &&
           !std::same_as<std::remove_cvref_t<T>, dbl::Object>)
      PermObject(const T& value)  // NOLINT: any described value converts
  {
    if constexpr (std::is_pointer_v<T>) {
      type_ = ds::TypeOf<std::remove_cv_t<std::remove_pointer_t<T>>>();
      value_ = value;
    } else {
      type_ = ds::TypeOf<T>();
      value_ = &value;
    }
  }
  // The object a unit of work concerns; an empty one is no object.
  PermObject(const dbl::Object& o) : type_(o.type()), value_(o.get()) {}  // NOLINT

  bool empty() const { return type_ == nullptr; }
  // ds::PermGetType: "" for a value whose type has no name.
  std::string ResourceType() const;
  // A record embedding ds::ExcludePerm (or a reference to one).
  bool Exclude() const;
  // ds::PermGetRelationObjects: resource type -> ids, 0 included.
  ds::PermRelations Relations() const;
  // ds::PermGetPrivateTokenID: 0 for lists and for records without one.
  int64_t PrivateTokenID() const;
  // An Agent or Router record, or a reference to one (not a list).
  bool IsAgentOrRouterRecord() const;

 private:
  const ds::TypeInfo* type_ = nullptr;
  const void* value_ = nullptr;
};

// The resource type names agents or routers ("agent", "router").
bool isAgentOrRouter(std::string_view resourceType);

// What the rules for one related id look at, worked out by ValidatePerms
// once per evaluation.
struct RelationFacts {
  PermLevel level = PermLevel::kNone;
  ds::RequestAction action = ds::RequestAction::None;                // the request's Action
  std::string_view t;                                                // the object's resource type
  bool R = false;                                                    // the session's read right on t
  bool W = false;                                                    // and write right
  bool tokenPassed = false;                                          // the shared-token test
  const std::set<int64_t>* roleIDs = nullptr;                        // roles of the org and the system
  const std::set<std::pair<std::string, int64_t>>* owned = nullptr;  // ownership rows (type, id)
};

enum class RuleVerdict {
  kPass,   // not this rule's case: the next rule decides
  kGrant,  // the id is accepted
  kDeny,   // the check is denied
};

// The debug line of a decided id.
enum class RuleLine {
  kNone,       // no line
  kForDeploy,  // "... GRANTED (FOR DEPLOY)"
  kGranted,    // "... GRANTED"
  kOwnership,  // "... with ID: %d GRANTED" or "... DENIED"
};

// The rules for one non-zero related id, in the order they are tried.
enum class RelationRuleID {
  kDeployTargets,         // a deploy writes the agents and routers it names
  kSharedAssignments,     // tag or certificate assignment on a shared agent or router
  kCertificatePlacement,  // a certificate onto an agent, router or domain
  kReadingShared,         // reading shared agents and routers
  kSharedTokenOrg,        // a shared token names another organisation
  kVisibleTypes,          // perms, log entries, configs and tags
  kRoles,                 // roles of the organisation and system roles
  kOwnership,             // the last: decides every id that reaches it
};

struct RelationRule {
  RelationRuleID id;
  std::string_view name;
  RuleVerdict (*decide)(const RelationFacts& f, std::string_view T, int64_t id);
  RuleLine line;
};

// The rules for one non-zero related id of type T, in the order they are
// tried; relationRules()[i].id is RelationRuleID(i).
std::span<const RelationRule> relationRules();

// A session that sees only what its organisation may: every session but a
// system administrator's acting as itself (not impersonating).
bool IsRestrictedCaller(const ds::Session& session);

// The check. The request gives the trace id, the Action and the permission
// cache. A level other than kRead and kWrite runs the same steps and is
// denied at the end unless the write right on an agent or router type
// grants it.
CallStatus ValidatePerms(dbl::DBL& db, ds::Request& request, const ds::Session& session, const PermObject& object,
                         PermLevel level);

}  // namespace tulmar::tulmar
