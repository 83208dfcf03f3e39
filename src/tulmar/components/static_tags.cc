/*
 * Merges the static tag names a component reports into its tag list, creating or marking tags
 * where needed. One read of all tags builds a lookup by organisation and name, and each distinct
 * name is then resolved against it, so the component's owner organisation decides which tag a name
 * means. The result holds both lists and a change flag for each. Tags are only added to the
 * component's list; the static list is rebuilt from the names.
 */
#include "tulmar/components/static_tags.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "dbl/dbl.h"
#include "dbl/rows.h"
#include "dbl/tags.h"
#include "dbl/transaction.h"
#include "ds/json.h"

namespace tulmar::tulmar {

using helpers::Error;

namespace {

// A tag by owning organisation and name.
using staticTagKey = std::pair<int64_t, std::string>;

std::set<staticTagKey> staticTagKeys(const ds::List<ds::Tag>& tags) {
  std::set<staticTagKey> out;
  for (const ds::Tag& t : tags.value_or(std::vector<ds::Tag>{})) out.emplace(t.OrgID, t.Name);
  return out;
}

// Makes the static tag `fresh` in its organisation; one another writer made
// first is read back.
Error createStaticTag(dbl::DBL& tx, const ds::Tag& fresh, ds::Tag& stored) {
  // The insert has its own nested Run because tx is used again below for the read-back when
  // another writer got there first.
  const dbl::Outcome ins = tx.Tx.Run([&](dbl::DBL& sp) -> dbl::Outcome {
    // No account makes it: the component reports it.
    auto made = sp.Tags.Upsert(fresh, 0, fresh.OrgID);
    if (!made.ok()) return {500, nullptr, made.err()};
    stored = std::move(*made);
    return {};
  });
  if (!ins.err) return {};
  if (!dbl::IsUniqueViolation(ins.err)) return ins.err;
  auto other = tx.Tags.GetByOrgAndName(fresh.OrgID, fresh.Name);
  if (!other.ok()) return other.err();
  // The organisation's own, not a global one of that name.
  const std::vector<ds::Tag> found = other->value_or(std::vector<ds::Tag>{});
  auto own = std::find_if(found.begin(), found.end(), [&](const ds::Tag& t) { return t.OrgID == fresh.OrgID; });
  if (own == found.end()) return dbl::ErrNoRows;
  stored = *own;
  return {};
}

}  // namespace

std::string shownTag(const ds::Tag& tag) {
  auto text = ds::Marshal(tag);
  return text.ok() ? *text : text.err().text();
}

staticTagsApplied applyStaticTags(dbl::DBL& tx, int64_t ownerOrgID, const ds::List<ds::Tag>& tags,
                                  const ds::List<ds::Tag>& statics, const std::vector<std::string>& names,
                                  const std::function<void(const Error&, const ds::Tag&)>& updateFailed) {
  staticTagsApplied out;
  auto all = tx.Tags.GetAll();
  if (!all.ok()) {
    out.readErr = all.err();
    return out;
  }
  std::map<staticTagKey, ds::Tag> known;
  for (ds::Tag& tag : all->value_or(std::vector<ds::Tag>{})) known.emplace(staticTagKey(tag.OrgID, tag.Name), tag);
  std::set<staticTagKey> current = staticTagKeys(tags);
  const std::set<staticTagKey> previousStatic = staticTagKeys(statics);
  // An absent list counts as 0, the same as an empty one.
  const size_t previousCount = statics ? statics->size() : 0;

  out.tags = tags.value_or(std::vector<ds::Tag>{});
  std::set<staticTagKey> seen;
  for (const std::string& tagName : names) {
    const staticTagKey key(ownerOrgID, tagName);
    // A name given twice would link the tag twice.
    if (!seen.insert(key).second) continue;
    auto it = known.find(key);
    if (it == known.end()) {
      ds::Tag fresh;
      fresh.Name = tagName;
      fresh.Static = true;
      fresh.OrgID = ownerOrgID;
      ds::Tag stored;
      if (Error err = createStaticTag(tx, fresh, stored)) {
        out.createErr = std::move(err);
        out.failed = std::move(fresh);
        // Names handled before the failing one may already be in the lists, so createErr has to be
        // checked before the result is used.
        return out;
      }
      // The iterator has to point into the map on every path, since the tag linked below is read
      // through it.
      it = known.emplace(key, std::move(stored)).first;
    } else if (!it->second.Static) {
      ds::Tag marked = it->second;
      marked.Static = true;
      const dbl::Outcome up = tx.Tx.Run([&](dbl::DBL& sp) -> dbl::Outcome {
        auto written = sp.Tags.Upsert(marked, 0, marked.OrgID);
        if (!written.ok()) return {500, nullptr, written.err()};
        it->second = std::move(*written);
        return {};
      });
      // Failing to mark a tag does not stop the merge: the map entry keeps its old value and is
      // still linked, and the callback, if given, is told.
      if (up.err && updateFailed) updateFailed(up.err, marked);
    }
    const ds::Tag& tag = it->second;
    // A tag the component already carries is not linked again, but it still joins the static list
    // below.
    if (current.insert(key).second) {
      out.tags.push_back(tag);
      out.tagsChanged = true;
    }
    if (!previousStatic.contains(key)) out.staticChanged = true;
    out.statics.push_back(tag);
  }
  // Catches removals, which the loop cannot see. With {a, b} before and only a reported now, a is
  // found in the previous set and sets no flag, but the counts 2 and 1 differ.
  if (previousCount != out.statics.size()) out.staticChanged = true;
  return out;
}

}  // namespace tulmar::tulmar
