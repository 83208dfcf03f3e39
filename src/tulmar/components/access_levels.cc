/*
 * Works out which private tokens count as private for a session, and lifts the access-level filter
 * and sort out of a list request's query. The token set feeds the header's templates, which write
 * a level into each loaded item. Filter and sort act on that written level, so it must be set
 * first.
 */
#include "tulmar/components/access_levels.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <string>

#include "dbl/ownerships.h"

namespace tulmar::tulmar {

namespace {

std::string accessLevelsLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

helpers::Res<std::unordered_set<int64_t>> PrivateTokensFor(dbl::DBL& db, const ds::Session& session) {
  // The read passes organisation 0; the loop below narrows the rows to the session's own.
  auto owners = db.Ownerships.GetByResourceType(0, "privatetoken");
  if (!owners.ok()) return owners.err();
  const bool admin = ds::IsSystemAdminAsItself(session);
  std::unordered_set<int64_t> out;
  for (const ds::Ownership& o : owners->value_or(std::vector<ds::Ownership>{}))
    if (admin || o.Org.ID == session.OrgID) out.insert(o.ResourceID);
  return out;
}

AccessLevelKeys TakeAccessLevelKeys(ds::Request& req) {
  AccessLevelKeys out;
  if (!req.Query) return out;
  for (auto it = req.Query->begin(); it != req.Query->end();) {
    const std::string key = accessLevelsLower(it->first);
    const std::string value = accessLevelsLower(it->second);
    if (key == "accesslevel") {
      out.level = it->second;
    } else if (key == "sort" && (value == "accesslevel" || value == "accesslevel:asc")) {
      out.sort = LevelSort::kPlain;
    } else if (key == "sort" && value == "accesslevel:desc") {
      out.sort = LevelSort::kDesc;
    } else {
      ++it;
      continue;
    }
    // The iterator moves on either here or by ++it above. A repeated key is taken out too, and the
    // last one visited wins.
    it = req.Query->erase(it);
  }
  return out;
}

helpers::Res<int64_t> ParseAccessLevel(std::string_view text) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // "2x" reads as 2 but stops before the end, so it is refused; an overflow sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return helpers::Error::New("not a decimal integer");
  return n;
}

}  // namespace tulmar::tulmar
