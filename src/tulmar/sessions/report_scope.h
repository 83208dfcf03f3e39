#pragma once
// What the organisations a component serves see of the resources its
// reports name. A component on private token T serves T's owner and every
// organisation a shared token of T is attached to; together they see the
// QTX groups and domains they own and the agents of their own tokens, of
// the tokens shared with them and of the system token. Statistics and
// health reports name groups, domains and agents by id; an entry naming
// one that none of them sees is dropped before it is stored, so no
// component writes into the views of an organisation it does not serve.
//
// Reports come often, so the ids are read once per token and kept: a view
// older than kMaxAgeNs is read again, and an entry that names an id the
// view lacks has it read again at most every kMissRereadNs, so a resource
// made a moment ago is seen after that and a foreign id costs no more than
// one read in that period. Components of the system token are the
// system's own and see everything (callers do not filter them).
//
// Thread-safe: any number of intake threads may call it at once; reads of
// one token are not coalesced (two threads may read together).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "dbl/dbl.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::tulmar {

struct ScopeView {
  std::unordered_set<int64_t> groups, domains, agents;
  int64_t readAt = 0;  // Unix nanoseconds of the process clock

  // Whether every id above 0 is seen; 0 names nothing.
  bool Sees(int64_t group, int64_t domain, int64_t agent) const;
};

// The ids one entry of a report names (0: none of that kind).
struct NamedIDs {
  int64_t group = 0, domain = 0, agent = 0;
};

class ReportScopes {
 public:
  static constexpr int64_t kMaxAgeNs = 60'000'000'000;
  static constexpr int64_t kMissRereadNs = 5'000'000'000;

  // The view of private token `tokenID` (owned by `ownerOrgID`), read from
  // `db` when none is kept or the kept one is older than kMaxAgeNs (or than
  // kMissRereadNs with `missed`). A read failure gives the kept view when
  // there is one, else the error.
  helpers::Res<std::shared_ptr<const ScopeView>> View(dbl::DBL& db, int64_t tokenID, int64_t ownerOrgID,
                                                      bool missed = false);

  // Drops the entries of `items` naming an id the token's organisations do
  // not see and returns how many went; `named` gives an entry's ids.
  // Without any view (the read failed, logged at error level) every entry
  // that names something goes.
  template <class T>
  size_t Filter(dbl::DBL& db, int64_t tokenID, int64_t ownerOrgID, std::vector<T>& items,
                const std::function<NamedIDs(const T&)>& named) {
    auto namesNothing = [&](const T& item) {
      const NamedIDs n = named(item);
      return n.group <= 0 && n.domain <= 0 && n.agent <= 0;
    };
    auto seen = [&](const ScopeView* v, const T& item) {
      const NamedIDs n = named(item);
      return v != nullptr ? v->Sees(n.group, n.domain, n.agent) : namesNothing(item);
    };
    // A report that names nothing costs no read.
    if (std::all_of(items.begin(), items.end(), namesNothing)) return 0;
    auto view = View(db, tokenID, ownerOrgID);
    const ScopeView* v = view.ok() ? view->get() : nullptr;
    if (v == nullptr) logReadFailure(tokenID, view.err());
    bool missed = false;
    for (const T& item : items)
      if (!seen(v, item)) {
        missed = true;
        break;
      }
    if (!missed) return 0;
    if (v != nullptr) {
      view = View(db, tokenID, ownerOrgID, true);
      v = view.ok() ? view->get() : nullptr;
    }
    const size_t before = items.size();
    std::erase_if(items, [&](const T& item) { return !seen(v, item); });
    return before - items.size();
  }

 private:
  static helpers::Res<ScopeView> read(dbl::DBL& db, int64_t tokenID, int64_t ownerOrgID);
  static void logReadFailure(int64_t tokenID, const helpers::Error& err);

  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<const ScopeView>> views_;  // by token id, under mu_
};

}  // namespace tulmar::tulmar
