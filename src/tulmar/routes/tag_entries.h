#pragma once
// The tag check of a tagged route's entries (ASN, CIDR, regular-expression
// and geolocation routes): in list order, each entry's own check first,
// then its tag, each distinct tag id looked up once per request with the
// tags repository in the caller's organisation (its own tags and global
// ones). The first failure ends the check.

#include <cstdint>
#include <functional>
#include <set>

#include "dbl/dbl.h"
#include "dbl/transaction.h"
#include "ds/types.h"
#include "tulmar/calls/call_status.h"

namespace tulmar::tulmar {

class TagLookups {
 public:
  TagLookups(dbl::DBL& tx, int64_t orgID) : tx_(tx), orgID_(orgID) {}

  // 200, or 400 "tag with ID: <id> not found" when the lookup fails for
  // any reason. A tag id already found is not looked up again.
  CallStatus Check(int64_t id);

 private:
  dbl::DBL& tx_;
  int64_t orgID_;
  std::set<int64_t> found_;
};

struct TagEntryRules {
  bool passOverZero = false;  // tag id 0 stored unchecked
};

// The check of `entries` of `rec` (the outcome's object on failure); `first`
// is the entry's own check, which may be empty.
template <class R, class E>
dbl::Outcome CheckTagEntries(dbl::DBL& tx, int64_t orgID, const R& rec, const ds::List<E>& entries,
                             TagEntryRules rules = {}, const std::function<CallStatus(const E&)>& first = {}) {
  if (!entries) return {};
  TagLookups tags(tx, orgID);
  for (const E& e : *entries) {
    if (first) {
      if (CallStatus s = first(e); s.err) return {s.status, rec, s.err};
    }
    if (rules.passOverZero && e.TagID == 0) continue;
    if (CallStatus s = tags.Check(e.TagID); s.err) return {s.status, rec, s.err};
  }
  return {};
}

}  // namespace tulmar::tulmar
