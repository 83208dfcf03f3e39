// Config sets: v1.tulmar.configset.all, .read, .create and .update (one
// handler: the set's id, not the subject, decides between insert and
// update), .delete and .default. Reads add each value's data type and help
// text from the registry of the set's type and list the set's members: the
// agents or routers of the owner's organisation that carry every tag of the
// set. Writes check the set in one transaction (type and its write right,
// tags, values, one set per type and weight) and, once committed, start the
// configuration fan-out in the background.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/configset.h"
#include "dbl/ownerships.h"
#include "dbl/routers.h"
#include "dbl/tags.h"
#include "ds/agents.h"
#include "ds/config.h"
#include "ds/json.h"
#include "ds/router.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/quote.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/config/configuration.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/routers/api.h"
#include "tulmar/subsystem.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

using ConfigSetCall = Parsed<ds::ConfigSet, ds::ConfigSet>;

constexpr std::string_view kConfigSetResource = "configset";
constexpr std::string_view kConfigSetPrivateTokenFlag = "private-token";

Getter<ds::ConfigSet> configSetGetter() { return GetterOf(&dbl::configSets::GetByID); }

// Data type and help text of every value from the registry of the set's
// type; both empty for an option that type does not have.
void addTypeDescription(ds::ConfigSet& set) {
  if (!set.Configs) return;
  for (ds::ConfigValue& v : *set.Configs) {
    v.DataType = args::GetTypeForName(v.Flag, set.Type.value);
    const args::Arg* a = args::GetArgForName(v.Flag, set.Type.value);
    v.Description = a != nullptr ? a->shortDescr : std::string();
  }
}

// The owner of every set by set id, from one read of the sets' ownership
// rows in every organisation; nothing is read for no sets.
helpers::Res<std::map<int64_t, ds::Ownership>> getOwnersForConfigSet(dbl::DBL& db,
                                                                     const std::vector<ds::ConfigSet>& sets) {
  std::map<int64_t, ds::Ownership> owners;
  if (sets.empty()) return owners;
  std::vector<int64_t> ids;
  ids.reserve(sets.size());
  for (const ds::ConfigSet& s : sets) ids.push_back(s.ID);
  auto rows = db.Ownerships.GetByResourceIDs(0, kConfigSetResource, ids);
  if (!rows.ok()) return rows.err();
  if (*rows)
    for (ds::Ownership& o : **rows) owners[o.ResourceID] = std::move(o);
  return owners;
}

// What differs between agent and router members.
template <class C>
struct configSetMembers;

template <>
struct configSetMembers<ds::Agent> {
  static constexpr std::string_view kPlural = "agents";
  static auto& repo(dbl::DBL& db) { return db.Agents; }
  static Error levels(const apiHandler& h, std::vector<ds::Agent>& list, const ds::Session& s) {
    return h.AddAgentAccessLevels(list, s);
  }
};

template <>
struct configSetMembers<ds::Router> {
  static constexpr std::string_view kPlural = "routers";
  static auto& repo(dbl::DBL& db) { return db.Routers; }
  static Error levels(const apiHandler& h, std::vector<ds::Router>& list, const ds::Session& s) {
    return AddRouterAccessLevels(h, list, s);
  }
};

// The components a set of organisation `owner` may apply to: those on the
// private tokens the organisation owns, or for organisation 0 those on no
// private token or on one of organisation 0. A failed read is a warning and
// leaves none.
template <class C>
std::vector<C> configSetCandidates(const apiHandler& h, const ds::Ownership& owner) {
  using M = configSetMembers<C>;
  if (owner.OrgID != 0) {
    auto got = M::repo(h.DB()).GetPrivateForOrg(owner.OrgID);
    if (!got.ok()) {
      log::Warning("failed to get {} for org ({}){}", M::kPlural, owner.OrgID, owner.Org.Name);
      return {};
    }
    return std::move(*got);
  }
  // No scope of the repository's own: the join and the filter are the only
  // ones.
  dbl::Query q = dbl::NewQuery();
  q.Join("LEFT JOIN ownerships ON ownerships.org_id = 0");
  q.Where(fmt::format("{0}.private_token_id = 0 OR ({0}.private_token_id > 0 AND ownerships.resource_type = ? AND "
                      "ownerships.resource_id = {0}.private_token_id)",
                      M::kPlural),
          std::string("privatetoken"));
  auto page = M::repo(h.DB()).GetByQuery(0, std::move(q));
  if (!page.ok()) {
    log::Warning("failed to get {} for system admin {}", M::kPlural, page.err());
    return {};
  }
  return page->Items ? std::move(*page->Items) : std::vector<C>();
}

// Appends to the set's Components, in candidate order and with their access
// levels for the session, the candidates that carry every tag of the set
// (assigned tags only). A set without tags has no members.
template <class C>
void addMembers(const apiHandler& h, ds::ConfigSet& set, const ds::Session& s, const ds::Ownership& owner) {
  if (!set.Tags || set.Tags->empty()) return;
  std::vector<C> candidates = configSetCandidates<C>(h, owner);
  if (Error err = configSetMembers<C>::levels(h, candidates, s))
    log::Warning("failed to add accessLevels to {} {}", configSetMembers<C>::kPlural, err);
  for (const C& c : candidates) {
    std::set<int64_t> carried;
    if (c.Tags)
      for (const ds::Tag& t : *c.Tags) carried.insert(t.ID);
    bool all = true;
    for (const ds::Tag& t : *set.Tags) all = all && carried.contains(t.ID);
    if (!all) continue;
    auto any = ds::MakeAny(c);
    if (!any.ok()) {
      log::Warning("failed to encode member {} of configSet ({}){}: {}", c.ID, set.ID, set.Name, any.err());
      continue;
    }
    if (!set.Components) set.Components.emplace();
    set.Components->push_back(std::move(*any));
  }
}

void addComponents(const apiHandler& h, ds::ConfigSet& set, const ds::Session& s, const ds::Ownership& owner) {
  if (set.Type.value == ds::kComponentAgent)
    addMembers<ds::Agent>(h, set, s, owner);
  else if (set.Type.value == ds::kComponentRouter)
    addMembers<ds::Router>(h, set, s, owner);
}

// The session's right on agents (or routers) at `level`: 200 without error.
template <class C>
CallStatus configSetRight(dbl::DBL& db, ds::Request& req, const ds::Session& s, PermLevel level) {
  const C empty{};
  return ValidatePerms(db, req, s, PermObject(empty), level);
}

// Type descriptions and members of the listed or read sets; a set of agents
// lists none to a caller who may not read agents, likewise for routers.
dbl::Outcome presentConfigSets(const apiHandler& h, ParsedCall& p, std::vector<ds::ConfigSet>& sets) {
  const ds::Session& s = *p.session;
  const bool agents = configSetRight<ds::Agent>(h.DB(), p.req, s, PermLevel::kRead).ok();
  const bool routers = configSetRight<ds::Router>(h.DB(), p.req, s, PermLevel::kRead).ok();
  auto owners = getOwnersForConfigSet(h.DB(), sets);
  if (!owners.ok()) return {500, nullptr, Error::Wrap("failed to retrieve owners for config-sets", owners.err())};
  for (ds::ConfigSet& set : sets) {
    addTypeDescription(set);
    if ((set.Type.value == ds::kComponentAgent && !agents) || (set.Type.value == ds::kComponentRouter && !routers))
      continue;
    auto it = owners->find(set.ID);
    addComponents(h, set, s, it != owners->end() ? it->second : ds::Ownership{});
  }
  return {};
}

// A set's type must name agents or routers, and the session must have the
// write right on them; `invalid` is the text for any other type.
dbl::Outcome configSetTypeRight(dbl::DBL& tx, ds::Request& req, const ds::Session& s, const ds::ConfigSet& set,
                                std::string_view invalid) {
  CallStatus right;
  if (set.Type.value == ds::kComponentAgent)
    right = configSetRight<ds::Agent>(tx, req, s, PermLevel::kWrite);
  else if (set.Type.value == ds::kComponentRouter)
    right = configSetRight<ds::Router>(tx, req, s, PermLevel::kWrite);
  else
    return {400, set, Error::New(fmt::format(fmt::runtime(invalid), helpers::quote(set.Type.value)))};
  if (!right.ok()) return {right.status, set, right.err};
  return {};
}

void AllConfigSets(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::ConfigSet>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) { return db.ConfigSets.GetByQuery(orgID, std::move(q)); },
       .present = [&h](dbl::DBL&, ParsedCall& p,
                       std::vector<ds::ConfigSet>& sets) { return presentConfigSets(h, p, sets); },
       .logLine = "{} api req: all configSets (query: {})"});
}

void ReadConfigSet(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::ConfigSet>(h, reply, payload,
                           {.getter = configSetGetter(),
                            .logLine = "{} api req: read configSet",
                            .present = [&h](dbl::DBL&, ParsedCall& p, ds::ConfigSet& set) -> dbl::Outcome {
                              std::vector<ds::ConfigSet> one{std::move(set)};
                              dbl::Outcome o = presentConfigSets(h, p, one);
                              set = std::move(one.front());
                              return o;
                            }});
}

// The checks and the write of one create or update, in this order; `stored`
// and `before` are what the fan-out gets.
dbl::Outcome writeConfigSet(dbl::DBL& tx, ConfigSetCall& p, ds::ConfigSet& stored, ds::ConfigSet& before,
                            WriteResult& out) {
  const ds::Session& s = *p.session;
  ds::ConfigSet set = p.body;
  if (dbl::Outcome t = configSetTypeRight(tx, p.req, s, set, "{} is not a valid component type"); t.err) return t;
  // An update by request id rewrites the set fetched; otherwise the body's
  // id decides (the parse has checked the body's set is the caller's).
  if (p.req.ID != 0) {
    before = p.record;
    set.ID = p.record.ID;
  }
  log::Debug("{} api req: create/update configSet", p.req.TraceID);

  if (set.Tags)
    for (ds::Tag& t : *set.Tags) {
      auto tag = tx.Tags.GetByID(s.OrgID, t.ID);
      if (!tag.ok()) {
        if (tag.err().Is(dbl::ErrNoRows)) return {400, set, Error::New(fmt::format("tag {} does not exists", t.ID))};
        return {500, set, Errorf("db error while verifying configset ({}){}, {}", set.ID, set.Name, tag.err())};
      }
      t = std::move(*tag);
    }

  if (set.Configs)
    for (ds::ConfigValue& v : *set.Configs) {
      if (v.Flag == kConfigSetPrivateTokenFlag)
        return {400, v, Error::New("private token cannot be changed, use transfer as system admin instead")};
      ds::Config row;
      row.HasOverride = true;
      row.Type = set.Type;
      row.Flag = v.Flag;
      row.Override = v.Value;
      row.DataType = args::GetTypeForName(v.Flag, set.Type.value);
      if (Error err = args::ValidateFlag(v.Flag, set.Type.value, row)) return {400, v, err};
      // The registry parses only values with a check of their own: a value
      // that is not of the option's type would reach every member.
      if (auto parsed = row.GetOverride(); !parsed.ok()) return {400, v, parsed.err()};
      v.ConfigSetID = set.ID;
    }

  auto others = tx.ConfigSets.GetByOrgID(s.OrgID);
  if (!others.ok())
    return {500, set, Errorf("db error while verifying configset ({}){}, {}", set.ID, set.Name, others.err())};
  if (*others)
    for (const ds::ConfigSet& o : **others)
      if (o.ID != set.ID && o.Type == set.Type && o.Weight == set.Weight)
        return {400, set,
                Error::New(fmt::format("conflicting configset for same type({}) and weight({}): ({}){}", set.Type.value,
                                       set.Weight, o.ID, o.Name))};

  auto written = tx.ConfigSets.Upsert(s.AccountID, s.OrgID, set);
  if (!written.ok())
    return {500, set, Errorf("db error while updating configSet ({}){}, {}", set.ID, set.Name, written.err())};
  stored = std::move(*written);
  addTypeDescription(stored);

  out.object = stored;
  if (p.req.Method == "POST") {
    out.audit = fmt::format("create new configSet ({}){}", stored.ID, stored.Name);
    out.data = stored;
  } else {
    out.audit = fmt::format("update configSet ({}){}", stored.ID, stored.Name);
    out.data = std::string();
  }
  return {};
}

void CreateUpdateConfigSet(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ds::ConfigSet stored, before;
  ServeWrite<ds::ConfigSet>(h, reply, payload,
                            {.getter = configSetGetter(),
                             .work = [&](dbl::DBL& tx, ConfigSetCall& p,
                                         WriteResult& out) { return writeConfigSet(tx, p, stored, before, out); },
                             .beforeReply =
                                 [&stored](ConfigSetCall& p, const WriteResult&) {
                                   log::Debug("{} created/updated configSet: {}", p.req.TraceID, stored.Name);
                                 },
                             .afterReply =
                                 [&](ConfigSetCall& p, const WriteResult&) {
                                   if (Tulmar* server = h.Server())
                                     StartConfigurationChange(*server, p.req.TraceID, {}, std::move(stored),
                                                              std::move(before), *p.session);
                                 }});
}

void DeleteConfigSet(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::ConfigSet>(
      h, reply, payload,
      {.getter = configSetGetter(),
       .remove = [](dbl::DBL& tx, const ds::ConfigSet& set) { return tx.ConfigSets.Delete(set); },
       .check = [&h](dbl::DBL& tx, const ConfigSetCall& p) -> dbl::Outcome {
         ds::Request req = p.req;
         if (dbl::Outcome t = configSetTypeRight(tx, req, *p.session, p.record, "{} is not a valid component type.");
             t.err)
           return t;
         // Queued here, so that a failed delete's rollback drops it; it
         // runs before the reply.
         if (Tulmar* server = h.Server())
           tx.AfterCommit([server, trace = p.req.TraceID, set = p.record, session = *p.session]() mutable {
             StartConfigurationChange(*server, std::move(trace), {}, std::move(set), ds::ConfigSet{},
                                      std::move(session));
           });
         return {};
       },
       .failedText =
           [](const ds::ConfigSet& set, const Error& err) {
             return fmt::format("db error while deleting configSet ({}){}, {}", set.ID, set.Name, err.text());
           },
       .logLine = "{} api req: delete configSet",
       .audit = [](const ds::ConfigSet& set) { return fmt::format("delete configSet ({}){}", set.ID, set.Name); },
       .replyData = std::string()});
}

// A value passes the filters present: "flag" when the option's name holds
// the text, "overridable" when the value is overridable exactly for "true",
// "default" when the default holds the text. No filter passes every value.
bool configSetDefaultListed(const ds::Request& req, const ds::ConfigValue& v) {
  const auto find = [&req](const std::string& key) -> const std::string* {
    if (!req.Query) return nullptr;
    auto it = req.Query->find(key);
    return it != req.Query->end() ? &it->second : nullptr;
  };
  const std::string* flag = find("flag");
  const std::string* overridable = find("overridable");
  const std::string* def = find("default");
  if (flag == nullptr && overridable == nullptr && def == nullptr) return true;
  if (flag != nullptr && v.Flag.find(*flag) != std::string::npos) return true;
  if (overridable != nullptr && v.Overridable == (*overridable == "true")) return true;
  return def != nullptr && v.Value.find(*def) != std::string::npos;
}

void ConfigSetDefaults(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::ConfigSet>(
      h, reply, payload,
      {.logLine = "{} api req: list default values for config-set values",
       .answer = [](dbl::DBL&, ConfigSetCall& p, ReadResult& out) -> dbl::Outcome {
         const std::string* type = nullptr;
         if (p.req.Query)
           if (auto it = p.req.Query->find("type"); it != p.req.Query->end()) type = &it->second;
         std::vector<ds::ConfigSet> listed;
         for (ds::ConfigSet& set : args::GetAllDefaults()) {
           if (type != nullptr && set.Type.value.find(*type) == std::string::npos) continue;
           if (set.Configs)
             std::erase_if(*set.Configs, [&p](const ds::ConfigValue& v) { return !configSetDefaultListed(p.req, v); });
           addTypeDescription(set);
           listed.push_back(std::move(set));
         }
         out.data = ds::List<ds::ConfigSet>(std::move(listed));
         return {};
       }});
}

}  // namespace
}  // namespace api

void RegisterConfigSets(Subsystem& s) {
  s.Handler("apiHandler.AllConfigSets", &api::AllConfigSets);
  s.Handler("apiHandler.ReadConfigSet", &api::ReadConfigSet);
  s.Handler("apiHandler.CreateUpdateConfigSet", &api::CreateUpdateConfigSet);
  s.Handler("apiHandler.DeleteConfigSet", &api::DeleteConfigSet);
  s.Handler("apiHandler.ConfigSetDefaults", &api::ConfigSetDefaults);
}

}  // namespace tulmar::tulmar
