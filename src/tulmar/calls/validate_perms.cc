/*
 * Decides whether a session may read or write one object, by walking the object's description
 * instead of code written for each type. ValidatePerms builds one Evaluation per call, which turns
 * the session's rights into a table by resource type, gathers the ids the object refers to and
 * reads the tokens, roles and ownership rows that the rules may need. RelationFacts carries these
 * findings to the rule functions, which hold no state and read nothing themselves. The reads have
 * to be finished before the relations are checked, because the rules see only what the facts point
 * to. The right on the object's own type has the last word, after every relation has passed.
 */
#include "tulmar/calls/validate_perms.h"

#include <array>
#include <map>

#include "dbl/ownerships.h"
#include "dbl/roles.h"
#include "dbl/shared_tokens.h"
#include "dbl/sqlquery.h"
#include "ds/agents.h"
#include "ds/enums.h"
#include "ds/router.h"
#include "log/log.h"
#include "tulmar/calls/access_rights.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

namespace {

// Looks through one level of reference, so an agent and a nullable reference to an agent give the
// same record type. A list gives null, which is why a list is neither excluded nor taken for an
// agent or router record.
const ds::TypeInfo* RecordOf(const ds::TypeInfo* t) {
  if (t == nullptr) return nullptr;
  if (t->kind == ds::Kind::kRecord) return t;
  if (t->kind == ds::Kind::kNullableRecord) return t->elem;
  return nullptr;
}

std::string_view ModeWord(PermLevel level) {
  switch (level) {
    case PermLevel::kRead:
      return "Read";
    case PermLevel::kWrite:
      return "Write";
    default:
      return "Unknown";
  }
}

// A failed read and a missing right share status 403, so a caller can tell them apart only by the
// text.
CallStatus Denied(Error err) { return CallStatus{403, std::move(err)}; }

bool AlwaysVisible(std::string_view T) { return T == "perm" || T == "logentry" || T == "config" || T == "tag"; }

// Here and in the rules below, T is the type of the related id and f.t that of the object being
// checked. Writing a deploy that names agent 7 grants 7 without an ownership row, whereas the
// deploy's own id passes on to later rules.
RuleVerdict DeployTargets(const RelationFacts& f, std::string_view T, int64_t) {
  return f.level == PermLevel::kWrite && isAgentOrRouter(T) && f.t == "deploy" ? RuleVerdict::kGrant
                                                                               : RuleVerdict::kPass;
}

// The test is on the object's type, not on T, so once it holds it accepts every related id of the
// agent or router, whatever its type. tokenPassed also holds for an object without a private token
// id.
RuleVerdict SharedAssignments(const RelationFacts& f, std::string_view, int64_t) {
  const bool assignment = f.action == ds::RequestAction::Tag || f.action == ds::RequestAction::Certificate;
  return assignment && f.level == PermLevel::kWrite && isAgentOrRouter(f.t) && f.tokenPassed ? RuleVerdict::kGrant
                                                                                             : RuleVerdict::kPass;
}

// The token test concerns the certificate, not the agent, router or domain it is put on. A
// certificate is no agent or router record, so the test holds for it only when its private token
// id is 0.
RuleVerdict CertificatePlacement(const RelationFacts& f, std::string_view T, int64_t) {
  return f.t == "certificatetls" && f.level == PermLevel::kWrite && (isAgentOrRouter(T) || T == "domain") &&
                 f.tokenPassed
             ? RuleVerdict::kGrant
             : RuleVerdict::kPass;
}

// Either side may be the agent or router: reading one accepts all its related ids, and reading
// another object accepts just the agents and routers it refers to.
RuleVerdict ReadingShared(const RelationFacts& f, std::string_view T, int64_t) {
  return f.level == PermLevel::kRead && (isAgentOrRouter(T) || isAgentOrRouter(f.t)) && f.tokenPassed
             ? RuleVerdict::kGrant
             : RuleVerdict::kPass;
}

RuleVerdict SharedTokenOrg(const RelationFacts& f, std::string_view T, int64_t) {
  return f.t == "sharedtoken" && T == "org" && f.level == PermLevel::kWrite ? RuleVerdict::kGrant : RuleVerdict::kPass;
}

// Looks at neither level nor id. The session still needs a right on T, since CheckRelation tests
// that before it tries a rule.
RuleVerdict VisibleTypes(const RelationFacts&, std::string_view T, int64_t) {
  return AlwaysVisible(T) ? RuleVerdict::kGrant : RuleVerdict::kPass;
}

// Roles of the organisation and system roles, where the object may name
// them; any other role id goes on to the ownership rule.
RuleVerdict Roles(const RelationFacts& f, std::string_view T, int64_t id) {
  const bool write = f.level == PermLevel::kWrite, read = f.level == PermLevel::kRead;
  // Writing a role is not among these cases, so the role's own id then needs an ownership row.
  const bool applies = (write && f.W && f.t == "account" && T == "role") ||
                       (write && f.W && f.t == "org" && T == "role") || (read && f.R && f.t == "org" && T == "role") ||
                       (read && f.R && f.t == "role");
  // An unknown id is passed on, not denied, because an ownership row may still grant it.
  if (!applies || f.roleIDs == nullptr || !f.roleIDs->contains(id)) return RuleVerdict::kPass;
  return RuleVerdict::kGrant;
}

// Never answers kPass, so the search for a rule ends here at the latest. The key joins type and id
// because ids are unique only within a type: owning agent 7 says nothing about router 7.
RuleVerdict Ownership(const RelationFacts& f, std::string_view T, int64_t id) {
  if (f.owned != nullptr && f.owned->contains({std::string(T), id})) return RuleVerdict::kGrant;
  return RuleVerdict::kDeny;
}

// One evaluation: the session, the object and what has been read for them.
class Evaluation {
 public:
  Evaluation(dbl::DBL& db, ds::Request& req, const ds::Session& s, const PermObject& obj, PermLevel level)
      : db_(db), req_(req), s_(s), obj_(obj), level_(level), mode_(ModeWord(level)) {}

  // The steps go from cheap to costly: answers that need no database come first, then the rights,
  // then the reads for the relations. A denial at any step ends the evaluation.
  CallStatus Run() {
    // An administrator outside impersonation passes everything, unread.
    if (IsSystemAdmin(s_) && !s_.Impersonate) return {};
    if (obj_.empty()) {
      log::Debug("{} perm: no object to validate for permissions, DENIED.", req_.TraceID);
      return Denied(Error::New("access denied"));
    }
    t_ = obj_.ResourceType();
    // A type that opts out or has no name is granted here, before any right or relation is looked
    // at.
    if (obj_.Exclude() || t_.empty()) return {};

    auto rights = GetAccessRightsForSession(db_, s_, &req_);
    if (!rights.ok()) return Denied(rights.err());
    // Should a resource type occur twice, the later row replaces the earlier one.
    for (const ds::AccessRight& r : *rights) table_[r.ResourceType] = r;
    // Only the presence of a row matters at this point. Whether it gives the level asked for is
    // settled after the relations.
    const auto own = table_.find(t_);
    if (own == table_.end()) {
      log::Debug("{} perm check: {} {} {} DENIED", req_.TraceID, t_, s_.Account.Name, s_.Org.Name);
      return Denied(Errorf("access denied to {} for account ({}){} on org ({}){}", t_, s_.Account.ID, s_.Account.Name,
                           s_.Org.ID, s_.Org.Name));
    }
    facts_.level = level_;
    facts_.action = static_cast<ds::RequestAction>(req_.Action);
    // This is a view into t_, so t_ must not change from here on.
    facts_.t = t_;
    facts_.R = own->second.Read;
    facts_.W = own->second.Write;

    // relations_ keeps the zero ids and idLists_ drops them. With agent {0, 7} and tag {0},
    // idLists_ holds only agent [7], yet CheckRelation still asks for a right on tag.
    relations_ = obj_.Relations();
    for (const auto& [T, ids] : relations_)
      for (const auto& [id, registered] : ids)
        if (id != 0) idLists_[T].push_back(id);

    // Has to come before the loop below: without the sets it fills, the role and ownership rules
    // would find no id.
    if (CallStatus r = ReadWhatIsNeeded(); !r.ok()) return r;

    for (const auto& [T, ids] : relations_) {
      if (CallStatus r = CheckRelation(T, ids); !r.ok()) return r;
    }

    // For read and write the next test would grant this case as well, so the branch changes the
    // outcome only for another level, such as kNone.
    if (facts_.W && isAgentOrRouter(t_) && facts_.tokenPassed) {
      log::Debug("{} perm check: {} {} {} GRANTED", req_.TraceID, t_, s_.Account.Name, s_.Org.Name);
      return {};
    }
    // The write right includes reading: with R false and W true a read is granted.
    if ((level_ == PermLevel::kRead && (facts_.R || facts_.W)) || (level_ == PermLevel::kWrite && facts_.W)) {
      log::Debug("{} perm check: {} {} {} {} GRANTED", req_.TraceID, t_, mode_, s_.Account.Name, s_.Org.Name);
      return {};
    }
    log::Debug("{} perm check: {} {} {} {} DENIED", req_.TraceID, t_, mode_, s_.Account.Name, s_.Org.Name);
    return Denied(Errorf("access denied to {} for account ({}){} on org ({}){}", t_, s_.Account.ID, s_.Account.Name,
                         s_.Org.ID, s_.Org.Name));
  }

 private:
  // The shared tokens, the roles and the ownerships, each only when a rule
  // may look at it.
  CallStatus ReadWhatIsNeeded() {
    // Also true for a list of agents or routers, as it goes by the resource type and not by the
    // kind of value.
    const bool tIsAR = isAgentOrRouter(t_);
    // Writing a certificate onto agent 7 leaves needShared false. Its token test never consults
    // the shared tokens, since the object is not an agent or router record.
    bool needShared = tIsAR, needRoles = false;
    for (const auto& [T, ids] : idLists_) {
      if (level_ == PermLevel::kRead && isAgentOrRouter(T)) needShared = true;
      // Reading an agent or router is no case of the role rule, so the roles would be fetched for
      // nothing.
      if (T == "role" && !(level_ == PermLevel::kRead && tIsAR)) needRoles = true;
    }
    if (needShared) {
      auto tokens = db_.SharedTokens.GetByOrgID(s_.OrgID);
      if (!tokens.ok()) {
        log::Error("failed to get shared tokens for org ID {} {}", s_.OrgID, tokens.err());
        return Denied(Errorf("failed to verify shared tokens, access denied to {} for account ({}){} on org ({}){}", t_,
                             s_.Account.ID, s_.Account.Name, s_.Org.ID, s_.Org.Name));
      }
      // A null list from the database counts as no shared tokens. What is kept is the id of the
      // private token behind each share, because that is what the object carries.
      for (const ds::SharedToken& st : tokens->value_or(std::vector<ds::SharedToken>{}))
        sharedPrivateTokens_.insert(st.PrivateToken.ID);
    }
    if (needRoles) {
      auto roles = db_.Roles.GetByQueryIncSystem(s_.OrgID, dbl::NewQuery());
      if (!roles.ok()) {
        log::Error("failed to get roles for org ID {} {}", s_.OrgID, roles.err());
        return Denied(Errorf("failed to verify roles, access denied to {} for account {}({}) on org {}({})", t_,
                             s_.Account.Name, s_.Account.ID, s_.Org.Name, s_.Org.ID));
      }
      for (const ds::Role& r : roles->Items.value_or(std::vector<ds::Role>{})) roleIDs_.insert(r.ID);
    }
    // Must follow the token read and precede the loop below, whose rules already look at
    // tokenPassed and roleIDs. The two pointers refer to members, so rows added to owned_ later
    // are seen through facts_.
    facts_.tokenPassed = TokenTestPassed();
    facts_.roleIDs = &roleIDs_;
    facts_.owned = &owned_;
    // Only ids that no earlier rule accepts can need an ownership row.
    dbl::ResourceIDs ask;
    // Suppose a deploy is written with relations agent 7, agent 8 and deploy 5. The deploy rule
    // accepts 7 and 8, so only deploy 5 is asked about.
    for (const auto& [T, ids] : idLists_)
      for (int64_t id : ids)
        if (!AcceptedBeforeOwnership(T, id)) ask[T].push_back(id);
    // With nothing to ask, no id can reach the ownership rule, and the query is saved.
    if (!ask.empty()) {
      auto rows = db_.Ownerships.GetAccessForIDs(s_.Org.ID, ask);
      if (!rows.ok()) {
        return Denied(Errorf("failed to get ownerships, access denied to type {} for account ({}){} on org ({}){}", t_,
                             s_.Account.ID, s_.Account.Name, s_.Org.ID, s_.Org.Name));
      }
      for (const ds::Ownership& o : rows->value_or(std::vector<ds::Ownership>{}))
        owned_.emplace(o.ResourceType, o.ResourceID);
    }
    return {};
  }

  // Tries the same table with the same facts as CheckRelation. The two must agree: an id accepted
  // here but not there would reach the ownership rule without having been asked about, and be
  // denied.
  bool AcceptedBeforeOwnership(std::string_view T, int64_t id) const {
    for (const RelationRule& rule : relationRules()) {
      if (rule.id == RelationRuleID::kOwnership) break;
      if (rule.decide(facts_, T, id) == RuleVerdict::kGrant) return true;
    }
    return false;
  }

  // Without a private token id the object passes; with one only an agent or
  // router whose token is shared with the organisation.
  bool TokenTestPassed() const {
    // An agent with private token 12 passes only if a token shared with the session's organisation
    // has 12 as its private token. The id 0 passes without a look at the set.
    const int64_t pt = obj_.PrivateTokenID();
    if (pt == 0) return true;
    return obj_.IsAgentOrRouterRecord() && sharedPrivateTokens_.contains(pt);
  }

  // Read or write on T is enough whatever the level, so an agent can be saved with tags the
  // session may only read. The type is tested before the ids, hence also when the only id is 0.
  CallStatus CheckRelation(const std::string& T, const std::map<int64_t, bool>& ids) {
    const auto right = table_.find(T);
    if (right == table_.end() || !(right->second.Read || right->second.Write)) {
      log::Debug("{} perm check: {} {} {} {} DENIED", req_.TraceID, T, mode_, s_.Account.Name, s_.Org.Name);
      return Denied(Errorf("access denied to type {} for account ({}){} on org ({}){}", T, s_.Account.ID,
                           s_.Account.Name, s_.Org.ID, s_.Org.Name));
    }
    for (const auto& [id, registered] : ids) {
      // Zero means no record, as in an unset reference or an object that is yet to be created, so
      // there is nothing to own.
      if (id == 0) continue;
      for (const RelationRule& rule : relationRules()) {
        const RuleVerdict v = rule.decide(facts_, T, id);
        if (v == RuleVerdict::kPass) continue;
        // Noted before the verdict is acted on, so that a denied id leaves its line too.
        Note(rule.line, v, T, id);
        if (v == RuleVerdict::kDeny) {
          return Denied(Errorf("access denied to type {} with id {} for account ({}){} on org ({}){}", T, id,
                               s_.Account.ID, s_.Account.Name, s_.Org.ID, s_.Org.Name));
        }
        break;
      }
    }
    return {};
  }

  // Only the ownership line needs the verdict, as it alone has a wording for denial. An id settled
  // by the role rule leaves no line.
  void Note(RuleLine line, RuleVerdict v, std::string_view T, int64_t id) const {
    const std::string& trace = req_.TraceID;
    const std::string& acc = s_.Account.Name;
    const std::string& org = s_.Org.Name;
    switch (line) {
      case RuleLine::kNone:
        break;
      case RuleLine::kForDeploy:
        log::Debug("{} perm check: {} {} {} {} GRANTED (FOR DEPLOY)", trace, T, mode_, acc, org);
        break;
      case RuleLine::kGranted:
        log::Debug("{} perm check: {} {} {} {} GRANTED", trace, T, mode_, acc, org);
        break;
      case RuleLine::kOwnership:
        if (v == RuleVerdict::kGrant)
          log::Debug("{} perm check: {} {} {} {} with ID: {} GRANTED", trace, T, mode_, acc, org, id);
        else
          log::Debug("{} perm check: {} {} {} {} with ID: {} DENIED", trace, T, mode_, acc, org, id);
        break;
    }
  }

  dbl::DBL& db_;
  // Not const, because GetAccessRightsForSession gets its address for the permission cache.
  ds::Request& req_;
  const ds::Session& s_;
  const PermObject& obj_;
  const PermLevel level_;
  const std::string_view mode_;

  std::string t_;
  std::map<std::string, ds::AccessRight, std::less<>> table_;
  ds::PermRelations relations_;
  dbl::ResourceIDs idLists_;
  std::set<int64_t> sharedPrivateTokens_;
  std::set<int64_t> roleIDs_;
  // Holds rows only for the ids that were asked about. An id missing here may have been accepted
  // by an earlier rule, so absence alone does not mean a denial.
  std::set<std::pair<std::string, int64_t>> owned_;
  RelationFacts facts_;
};

}  // namespace

std::string PermObject::ResourceType() const { return type_ == nullptr ? "" : ds::PermGetType(*type_); }

// A list of excluded records is not itself excluded, since RecordOf gives null for a list.
bool PermObject::Exclude() const {
  const ds::TypeInfo* r = RecordOf(type_);
  return r != nullptr && ds::PermExcluded(*r);
}

ds::PermRelations PermObject::Relations() const {
  ds::PermRelations out;
  if (type_ != nullptr) ds::PermGetRelationObjects(*type_, value_, out);
  return out;
}

// A null reference has no token to read and gives 0, which passes the token test.
int64_t PermObject::PrivateTokenID() const {
  if (type_ == nullptr || value_ == nullptr) return 0;
  return ds::PermGetPrivateTokenID(*type_, value_);
}

bool PermObject::IsAgentOrRouterRecord() const {
  const ds::TypeInfo* r = RecordOf(type_);
  if (r == nullptr) return false;
  // Compares the addresses of the descriptions, so the record must be exactly Agent or Router.
  // Another record type with the same resource type name would not count.
  const ds::Description& d = r->record();
  return &d == &ds::DescriptionOf<ds::Agent>() || &d == &ds::DescriptionOf<ds::Router>();
}

// The two names are worked out from the record types on the first call and kept, which C++ makes
// safe across threads.
bool isAgentOrRouter(std::string_view resourceType) {
  static const std::string agent = ds::PermGetType(*ds::TypeOf<ds::Agent>());
  static const std::string router = ds::PermGetType(*ds::TypeOf<ds::Router>());
  return resourceType == agent || resourceType == router;
}

namespace {

// The order is part of the rules, as the first one that does not pass decides. Ownership denies
// whatever it does not know, so a rule placed after it would never be tried.
constexpr std::array kRelationRules = {
    RelationRule{RelationRuleID::kDeployTargets, "deploy targets", DeployTargets, RuleLine::kForDeploy},
    RelationRule{RelationRuleID::kSharedAssignments, "assignments on shared components", SharedAssignments,
                 RuleLine::kGranted},
    RelationRule{RelationRuleID::kCertificatePlacement, "certificate placement", CertificatePlacement,
                 RuleLine::kGranted},
    RelationRule{RelationRuleID::kReadingShared, "reading shared components", ReadingShared, RuleLine::kGranted},
    RelationRule{RelationRuleID::kSharedTokenOrg, "shared token to organisation", SharedTokenOrg, RuleLine::kGranted},
    RelationRule{RelationRuleID::kVisibleTypes, "always visible types", VisibleTypes, RuleLine::kGranted},
    RelationRule{RelationRuleID::kRoles, "roles", Roles, RuleLine::kNone},
    RelationRule{RelationRuleID::kOwnership, "ownership", Ownership, RuleLine::kOwnership},
};

// The table lists every rule once, in the order of RelationRuleID, and
// ends with the ownership rule.
static_assert([] {
  for (size_t i = 0; i < kRelationRules.size(); ++i)
    if (kRelationRules[i].id != static_cast<RelationRuleID>(i)) return false;
  // Together with the loop this fixes the length too: kOwnership has the value 7, so it can only
  // be the last entry of a table of eight. Adding a rule means changing the enum and the table at
  // the same position.
  return kRelationRules.back().id == RelationRuleID::kOwnership;
}());

}  // namespace

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const RelationRule> relationRules() { return kRelationRules; }

bool IsRestrictedCaller(const ds::Session& session) { return !ds::IsSystemAdminAsItself(session); }

CallStatus ValidatePerms(dbl::DBL& db, ds::Request& request, const ds::Session& session, const PermObject& object,
                         PermLevel level) {
  // Nothing but the request's cache outlives the call. ParseRequest calls this for the record and
  // again for a non-empty body, and the tokens, roles and ownerships are then read anew.
  return Evaluation(db, request, session, object, level).Run();
}

}  // namespace tulmar::tulmar
