/*
 * Collects, per private token, the group, domain and agent ids its organisations own, and keeps
 * them in views_. View takes the kept entry while it is young enough, else calls read for the
 * database work and publishes the result as an immutable shared view, which a caller can go on
 * using after the map holds a newer one. mu_ guards the map alone and is not held during the
 * queries.
 */
#include "tulmar/sessions/report_scope.h"

#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "dbl/agents.h"
#include "dbl/ownerships.h"
#include "dbl/shared_tokens.h"
#include "helpers/time.h"
#include "log/log.h"

namespace tulmar::tulmar {

bool ScopeView::Sees(int64_t group, int64_t domain, int64_t agent) const {
  return (group <= 0 || groups.count(group) != 0) && (domain <= 0 || domains.count(domain) != 0) &&
         (agent <= 0 || agents.count(agent) != 0);
}

helpers::Res<ScopeView> ReportScopes::read(dbl::DBL& db, int64_t tokenID, int64_t ownerOrgID) {
  // A set, so an organisation that is both owner and sharer is queried once.
  std::set<int64_t> orgs = {ownerOrgID};
  auto shared = db.SharedTokens.GetByPrivateTokenID(tokenID);
  if (!shared.ok()) return shared.err();
  if (*shared)
    for (const ds::SharedToken& st : **shared)
      if (st.SharedOrgs)
        for (const ds::Org& o : *st.SharedOrgs) orgs.insert(o.ID);
  ScopeView v;
  // Groups and domains are an organisation's by their ownership rows, as
  // their scoped reads take them.
  auto owned = [&db](int64_t org, std::string_view type, std::unordered_set<int64_t>& into) -> helpers::Error {
    auto rows = db.Ownerships.GetByResourceType(org, type);
    if (!rows.ok()) return rows.err();
    if (*rows)
      for (const ds::Ownership& o : **rows) into.insert(o.ResourceID);
    return {};
  };
  for (int64_t org : orgs) {
    // Organisation 0 would read everyone's: a token without an owner
    // serves nobody.
    if (org <= 0) continue;
    // Any failed query abandons the whole view, so a partial one is never kept.
    if (helpers::Error err = owned(org, "qtxgroup", v.groups)) return err;
    if (helpers::Error err = owned(org, "domain", v.domains)) return err;
    auto agents = db.Agents.GetRowsByQuery(org, dbl::NewQuery());
    if (!agents.ok()) return agents.err();
    for (const ds::Agent& a : *agents) v.agents.insert(a.ID);
  }
  v.readAt = helpers::Now().UnixNanos();
  return v;
}

helpers::Res<std::shared_ptr<const ScopeView>> ReportScopes::View(dbl::DBL& db, int64_t tokenID, int64_t ownerOrgID,
                                                                  bool missed) {
  const int64_t now = helpers::Now().UnixNanos();
  std::shared_ptr<const ScopeView> kept;
  {
    std::lock_guard lock(mu_);
    if (auto it = views_.find(tokenID); it != views_.end()) kept = it->second;
  }
  const int64_t maxAge = missed ? kMissRereadNs : kMaxAgeNs;
  // With a view 8 s old, a plain call returns it (8 <= 60) and a missed one reads again (8 > 5).
  if (kept != nullptr && now - kept->readAt <= maxAge) return kept;
  auto fresh = read(db, tokenID, ownerOrgID);
  if (!fresh.ok()) {
    // readAt stays old, so the next call past the limit tries the database again.
    if (kept != nullptr) return kept;
    return fresh.err();
  }
  auto view = std::make_shared<const ScopeView>(std::move(*fresh));
  std::lock_guard lock(mu_);
  std::shared_ptr<const ScopeView>& slot = views_[tokenID];
  // Of two overlapping reads the later stamp stays, whichever thread gets here last.
  if (slot == nullptr || slot->readAt < view->readAt) slot = view;
  return view;
}

void ReportScopes::logReadFailure(int64_t tokenID, const helpers::Error& err) {
  log::Error("failed to read what token {} serves, reported counters naming a resource dropped: {}", tokenID, err);
}

}  // namespace tulmar::tulmar
