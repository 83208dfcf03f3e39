// The JWT signing keys: their rotation, and the push of keys and sessions
// to the API gateways.

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "args/args.h"
#include "auth/auth.h"
#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/perms_repo.h"
#include "dbl/qtx_groups.h"
#include "dbl/roles.h"
#include "dbl/sessions.h"
#include "ds/gateway.h"
#include "helpers/excerpt.h"
#include "ds/gateway.h"
#include "log/log.h"
#include "tulmar/calls/access_rights.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

bool EqualFoldKeyType(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Keys younger than half of max-key-age, each logged.
bool HasYoungKey(const ds::List<ds::Key>& keys, helpers::Time now, Duration maxAge, bool logThem) {
  const helpers::Time cutoff = now.Add(-maxAge.ns / 2);
  bool young = false;
  if (keys)
    for (const ds::Key& k : *keys) {
      if (!k.CreatedAt || !(*k.CreatedAt > cutoff)) continue;
      if (logThem) log::Debug("don't generate new key; {} is too young, created at {}", k.ID, *k.CreatedAt);
      young = true;
    }
  return young;
}

}  // namespace

void Tulmar::GenerateJWTKeys() {
  if (dbl == nullptr) return;
  const helpers::Time now = helpers::Now();
  const Duration maxAge = args::GetTulmarMaxJWTKeyAge();

  // The RSA work happens before the table lock, so that the signing-key
  // reads never wait for it; the locked re-read below decides.
  std::optional<Res<std::string>> prepared;
  if (auto seen = dbl->Keys.GetAll(); seen.ok() && !HasYoungKey(*seen, now, maxAge, false))
    prepared.emplace(newSigningKey());

  bool changed = false;
  dbl::Outcome o = dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    if (Error err = tx.Keys.Lock())
      return {0, nullptr, Errorf("failed to lock table \"keys\" for JWT key pair generation: {}", err)};
    auto keys = tx.Keys.GetAll();
    if (!keys.ok()) return {0, nullptr, Errorf("failed to get key pairs from db: {}", keys.err())};
    const std::vector<ds::Key>& all = **keys;
    log::Debug("found {} JWT key pairs", all.size());
    const bool young = HasYoungKey(*keys, now, maxAge, true);

    if (all.size() > 2) {
      std::vector<ds::Key> byID = all;
      std::sort(byID.begin(), byID.end(), [](const ds::Key& a, const ds::Key& b) { return a.ID > b.ID; });
      for (size_t i = 2; i < byID.size(); ++i) {
        const ds::Key& k = byID[i];
        // A savepoint each: a failed statement must not abort the rest.
        dbl::Outcome step = tx.Tx.Run([&](dbl::DBL& sp) -> dbl::Outcome {
          auto used = sp.Sessions.UsedWithKey(k.ID);
          if (!used.ok()) {
            log::Error("failed to get key pairs for sessions: {}", used.err());
            return {0, nullptr, used.err()};
          }
          if (*used != 0) return {};
          changed = true;
          log::Debug("key {} has no sessions, removing it", k.ID);
          if (Error err = sp.Keys.Delete(k)) {
            log::Error("failed to remove key from db: {}", err);
            return {0, nullptr, err};
          }
          return {};
        });
        (void)step;
      }
    }

    if (!young) {
      changed = true;
      log::Debug("generating new JWT keys for signing.");
      if (!prepared) {
        // Another run removed the young key it saw; this run makes none
        // rather than generate under the lock.
        log::Debug("no JWT key prepared before the lock, leaving it to the next run");
        return {};
      }
      if (!prepared->ok()) return {0, nullptr, Errorf("failed to generate new RSA key for JWT signing: {}", prepared->err())};
      ds::Key key;
      key.PrivKey = ds::Bytes(std::move(prepared->value()));
      key.CreatedAt = now;
      auto inserted = tx.Keys.Insert(key);
      if (!inserted.ok())
        return {0, nullptr, Errorf("failed to create jwt key, failed to save to db: {}", inserted.err())};
      log::Debug("inserted key {} at {}", inserted->ID, now);
    }
    return {};
  });
  if (o.err) log::Error("{}", o.err);
  if (changed) KeySessionUpdate();
}

// Callers wait for a broadcast built after their call: a session committed
// before it is in the snapshot the gateways get, and a change that commits
// while one is being built goes out with the next.
void Tulmar::KeySessionUpdate() {
  keySessionBroadcasts.Run([this] { broadcastKeySessions(); });
}

void Tulmar::broadcastKeySessions() {
  log::Debug("sending key/session update to api-gws.");
  auto snapshot = GetKeySessions();
  if (!snapshot.ok()) {
    log::Error("Failed to get key sessions {}", snapshot.err());
    return;
  }
  auto gen = qnats::New("apigw", "");
  if (!gen.ok()) {
    log::Error("Failed to get subj generator for apigw {}", gen.err());
    return;
  }
  if (nc == nullptr) return;
  Error err = nc->Publish((*gen)->APIGWKeyUpdate(), *snapshot);
  if (err && apih) apih->HandleNatsError(err);
}

void Tulmar::KeySessionRequest(const std::string&, const std::string& reply, std::string payload) {
  const std::string versionText = helpers::Excerpt(payload);  // the gateway's text
  log::Debug("request for keys by api-gw with version {}", versionText);
  ds::Auth out;
  out.Version = Version();
  if (!ValidVersion(payload)) {
    log::Warning("apigw instance have incompatible version {} compared to tulmar {}, instructing apigw to terminate.",
                 versionText, Version());
    out.Quit = true;
  } else {
    auto snapshot = GetKeySessions();
    if (!snapshot.ok()) {
      log::Error("Failed to get key sessions: {}", snapshot.err());
      return;
    }
    out = std::move(snapshot).value();
  }
  if (nc == nullptr) return;
  Error err = nc->Publish(reply, out);
  if (err && apih) apih->HandleNatsError(err);
}

Res<ds::Auth> Tulmar::GetKeySessions() {
  if (dbl == nullptr) return Error::New("no database handle");
  // The ids that decide each session's rights, not the records: reading
  // every session with its account, organisation and roles cost the
  // database most of a second at 20,000 sessions, on every login.
  auto grants = dbl->Sessions.GetAllGrants();
  if (!grants.ok()) return grants.err();
  static const std::vector<ds::SessionGrant> kNoGrants;
  const std::vector<ds::SessionGrant>& all = *grants ? **grants : kNoGrants;

  // Each account's place in its organisation, read once a pair.
  std::set<std::pair<int64_t, int64_t>> pairs;
  for (const ds::SessionGrant& g : all) pairs.emplace(g.AccountID, g.OrgID);
  std::vector<int64_t> pairAccounts, pairOrgs;
  for (const auto& [account, org] : pairs) {
    pairAccounts.push_back(account);
    pairOrgs.push_back(org);
  }
  auto places = dbl->Sessions.GetAccountGrants(pairAccounts, pairOrgs);
  if (!places.ok()) return places.err();
  std::map<std::pair<int64_t, int64_t>, ds::AccountGrant> placeOf;
  if (*places)
    for (const ds::AccountGrant& p : **places) placeOf[{p.AccountID, p.OrgID}] = p;
  // A pair the read did not return (it returns each) reads as gone.
  auto placeFor = [&](int64_t account, int64_t org) -> const ds::AccountGrant& {
    static const ds::AccountGrant kGone;
    const auto at = placeOf.find({account, org});
    return at != placeOf.end() ? at->second : kGone;
  };

  std::set<int64_t> accountSet, orgSet;
  for (const auto& [account, org] : pairs) {
    if (placeFor(account, org).AccountType == ds::AccountType::SystemAdmin) continue;
    accountSet.insert(account);
    orgSet.insert(org);
  }
  const std::vector<int64_t> accountIDs(accountSet.begin(), accountSet.end());
  const std::vector<int64_t> orgIDs(orgSet.begin(), orgSet.end());

  auto perms = dbl->Perms.GetForOrgsAccounts(orgIDs, accountIDs);
  if (!perms.ok()) return perms.err();
  // By organisation and account.
  std::map<std::pair<int64_t, int64_t>, std::vector<ds::Perm>> grouped;
  if (*perms)
    for (ds::Perm& p : **perms) grouped[{p.OrgID, p.AccountID}].push_back(std::move(p));
  // The one read above holds every row of the pairs it was asked for, so a
  // pair without rows has none: no read of its own.
  auto permsOf = [&](const ds::SessionGrant& g) -> const std::vector<ds::Perm>& {
    static const std::vector<ds::Perm> kNone;
    const auto rows = grouped.find({g.OrgID, g.AccountID});
    return rows != grouped.end() ? rows->second : kNone;
  };

  // Each role with its rights read once; a role gone since reads as none.
  std::map<int64_t, ds::Role> roles;
  auto roleOf = [&](int64_t id) -> Res<ds::Role> {
    if (id == 0) return ds::Role{};
    if (auto at = roles.find(id); at != roles.end()) return at->second;
    auto r = dbl->Roles.GetByID(0, id);
    if (!r.ok() && !r.err().Is(dbl::ErrNoRows)) return r.err();
    return roles[id] = r.ok() ? std::move(r).value() : ds::Role{};
  };

  // The gateway's view of a session from its rights.
  auto configOf = [](int64_t orgID, const std::vector<ds::AccessRight>& rights) {
    ds::AuthConfig cfg;
    cfg.OrgID = orgID;
    cfg.GatewayEnforcedPerms.emplace();
    for (const ds::Description* type : ds::GatewayEnforcedTypes())
      for (const ds::AccessRight& r : rights)
        if ((r.Read || r.Write) && EqualFoldKeyType(r.ResourceType, type->name()))
          (*cfg.GatewayEnforcedPerms)[std::string(type->name())] = true;
    return cfg;
  };

  // The plain sessions of one account in one organisation with one kind and
  // one role have the same rights: thousands of logins of a few accounts
  // are worked out once each.
  using GrantKey = std::tuple<int64_t, int64_t, ds::SessionKind, ds::AccountType, int64_t, bool, int64_t>;
  std::map<GrantKey, Res<ds::AuthConfig>> byGrant;
  auto plainConfig = [&](const ds::SessionGrant& g, const ds::AccountGrant& place, ds::Role accountRole,
                         ds::Role bound) -> Res<ds::AuthConfig> {
    ds::Session s;
    s.ID = g.ID;
    s.UID = g.UID;
    s.AccountID = g.AccountID;
    s.OrgID = g.OrgID;
    s.Kind = g.Kind;
    s.RoleBound = g.RoleBound;
    s.Org.ID = g.OrgID;
    s.Account.ID = g.AccountID;
    s.Account.AccountType = place.AccountType;
    s.Account.Role = std::move(accountRole);
    s.Role = std::move(bound);
    auto rights = GetAccessRightsForSession(*dbl, s, permsOf(g));
    if (!rights.ok()) return rights.err();
    return configOf(g.OrgID, *rights);
  };

  ds::Auth snapshot;
  snapshot.Sessions.emplace();
  for (const ds::SessionGrant& g : all) {
    Res<ds::AuthConfig> cfg = ds::AuthConfig{};
    const ds::AccountGrant& place = placeFor(g.AccountID, g.OrgID);
    if (!g.Impersonate && place.AccountFound && place.OrgFound) {
      const GrantKey key{g.AccountID, g.OrgID, g.Kind, place.AccountType, place.AccountRoleID, g.RoleBound, g.RoleID};
      auto at = byGrant.find(key);
      if (at == byGrant.end()) {
        // A failed role read ends the snapshot; refused rights leave out
        // each session they refuse.
        auto accountRole = roleOf(place.AccountRoleID);
        if (!accountRole.ok()) return accountRole.err();
        auto bound = roleOf(g.RoleID);
        if (!bound.ok()) return bound.err();
        at = byGrant.emplace(key, plainConfig(g, place, std::move(accountRole).value(), std::move(bound).value()))
                 .first;
      }
      cfg = at->second;
    } else {
      // Impersonation and sessions whose account or organisation is gone
      // are few: they take the whole record, as every session did.
      auto full = dbl->Sessions.GetByIDSecure(0, g.ID);
      if (!full.ok() && full.err().Is(dbl::ErrNoRows)) continue;  // ended since
      if (!full.ok()) return full.err();
      const ds::Session& s = *full;
      Res<std::vector<ds::AccessRight>> rights = std::vector<ds::AccessRight>{};
      // A session whose organisation did not load keeps the lookup by that.
      if (s.Account.AccountType != ds::AccountType::SystemAdmin && s.Org.ID == s.OrgID) {
        rights = GetAccessRightsForSession(*dbl, s, permsOf(g));
      } else {
        ds::Request req;
        if (const std::vector<ds::Perm>& rows = permsOf(g); !rows.empty()) req.Perms = rows;
        rights = GetAccessRightsForSession(*dbl, s, &req);
      }
      if (rights.ok()) cfg = configOf(g.OrgID, *rights);
      else cfg = rights.err();
    }
    if (!cfg.ok()) {
      // By row id: the uid is the session's bearer identifier.
      log::Error("Failed to get access rights for session {}: {}", g.ID, cfg.err());
      continue;
    }
    (*snapshot.Sessions)[g.UID] = std::move(cfg).value();
  }

  auto domains = dbl->QTXGroups.GetDeployedDomainsByOrgIDs(orgIDs);
  if (!domains.ok()) return domains.err();
  snapshot.OrgDomainsQG.emplace();
  if (*domains)
    for (const ds::QGDomains& d : **domains) {
      auto& byFQDN = (*snapshot.OrgDomainsQG)[d.OrgID];
      if (!byFQDN) byFQDN.emplace();
      (*byFQDN)[d.DomFQDN] = d.QtxGroupID;
    }

  auto keys = dbl->Keys.GetAll();
  if (!keys.ok()) return keys.err();
  auto pubKeys = publicKeysOf(*keys ? **keys : std::vector<ds::Key>{});
  if (!pubKeys.ok()) return pubKeys.err();
  snapshot.PubKeys = std::move(pubKeys).value();
  return snapshot;
}

// Parsing a 4096-bit key costs more than the rest of a small snapshot: the
// public halves are kept for the key set they came from and parsed again
// only when the set's ids or bytes change.
Res<std::map<int64_t, std::optional<ds::RSAPublicKey>>> Tulmar::publicKeysOf(const std::vector<ds::Key>& keys) {
  std::vector<std::pair<int64_t, std::string>> set;
  set.reserve(keys.size());
  for (const ds::Key& k : keys) set.emplace_back(k.ID, k.PrivKey.data.value_or(std::string()));
  {
    std::lock_guard lock(pubKeysMu_);
    if (pubKeysOf_ == set) return pubKeys_;
  }
  std::map<int64_t, std::optional<ds::RSAPublicKey>> out;
  for (const auto& [id, der] : set) {
    auto key = auth::ParsePKCS1PrivateKey(der);
    if (!key.ok()) return key.err();
    auto pub = auth::PublicKeyOf(key->get());
    if (!pub.ok()) return pub.err();
    out[id] = std::move(pub).value();
  }
  std::lock_guard lock(pubKeysMu_);
  pubKeysOf_ = std::move(set);
  pubKeys_ = out;
  return out;
}

namespace {

const PeriodicTask kGenerateJWTKeysTask{
    .name = "GenerateJWTKeys",
    // Below an hour by the option's own check; kept safe for a ticker all
    // the same.
    .every = {"max-key-age",
              [] { return Duration{args::GetTulmarMaxJWTKeyAge().ns - 5 * Duration::kMinute}; }},
    .run = [](Tulmar& t) { t.GenerateJWTKeys(); },
};

}  // namespace

void RegisterGenerateJWTKeys(Subsystem& s) { s.Task(kGenerateJWTKeysTask); }

}  // namespace tulmar::tulmar
