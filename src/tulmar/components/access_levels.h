#pragma once
// components/: what agents and routers share as components: their access
// levels, tag and certificate assignments, transfers, static tags and
// liveness (the HandleStates task). It uses the frame (tulmar/*.h, calls/,
// runtime/), config/ and routers/, and the packages of src/ (dbl, dbm, ds,
// qnats ...).
//
// Access levels of components (agents, routers) for an API caller, and the
// list keys that act on them.
//
// A component's level is 1 (system) on the system token, 3 (private) when
// an ownership row of its private token names the caller's organisation
// (any ownership row, for a system administrator acting as itself), else 2
// (shared). The level is never stored; the lists compute it per call.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "ds/api.h"
#include "ds/tenancy.h"
#include "ds/tokentype.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::tulmar {

// The private tokens whose components are private for `session`; one read
// of the private-token ownership rows on `db`, its error unchanged.
helpers::Res<std::unordered_set<int64_t>> PrivateTokensFor(dbl::DBL& db, const ds::Session& session);

// Sets AccessLevel of every item (a record with PrivateTokenID and
// AccessLevel) from the private tokens of PrivateTokensFor.
template <class T>
void ApplyAccessLevels(std::vector<T>& items, const std::unordered_set<int64_t>& privateTokens) {
  for (T& item : items) {
    if (item.PrivateTokenID == 0)
      item.AccessLevel = ds::TokenType::System;
    else
      item.AccessLevel = privateTokens.contains(item.PrivateTokenID) ? ds::TokenType::Private : ds::TokenType::Shared;
  }
}

// The same with one read of its own. An empty list reads nothing; on a
// read error the levels are left alone.
template <class T>
helpers::Error SetAccessLevels(dbl::DBL& db, std::vector<T>& items, const ds::Session& session) {
  if (items.empty()) return {};
  auto tokens = PrivateTokensFor(db, session);
  if (!tokens.ok()) return tokens.err();
  ApplyAccessLevels(items, *tokens);
  return {};
}

// The access-level sort a list was asked for: "accesslevel" or
// "accesslevel:asc" (kPlain), "accesslevel:desc" (kDesc). Each list says
// which order each one means.
enum class LevelSort { kNone, kPlain, kDesc };

// The list keys that the repository does not know: the access-level filter
// (key "accesslevel", its value as given) and the access-level sort.
struct AccessLevelKeys {
  std::optional<std::string> level;
  LevelSort sort = LevelSort::kNone;
};

// Takes those keys out of the request's query (keys and values compared
// without letter case), leaving every other key, "sort" with other values
// included, for the list query.
AccessLevelKeys TakeAccessLevelKeys(ds::Request& req);

// The filter's value as a decimal integer; "not a decimal integer"
// otherwise.
helpers::Res<int64_t> ParseAccessLevel(std::string_view text);

// Orders the items by AccessLevel, highest first or lowest first; equal
// levels keep their order.
template <class T>
void SortByAccessLevel(std::vector<T>& items, bool highestFirst) {
  std::stable_sort(items.begin(), items.end(), [highestFirst](const T& a, const T& b) {
    return highestFirst ? b.AccessLevel < a.AccessLevel : a.AccessLevel < b.AccessLevel;
  });
}

// Keeps the items whose AccessLevel is `filter` read as an integer, in
// order. The value is read per item, so an empty list never fails; a value
// that does not read is the conversion error and leaves the list alone.
template <class T>
helpers::Error KeepAccessLevel(std::vector<T>& items, std::string_view filter) {
  std::vector<T> kept;
  for (T& item : items) {
    auto level = ParseAccessLevel(filter);
    if (!level.ok()) return level.err();
    if (static_cast<int64_t>(item.AccessLevel) == *level) kept.push_back(std::move(item));
  }
  items = std::move(kept);
  return {};
}

}  // namespace tulmar::tulmar
