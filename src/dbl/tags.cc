/*
 * Reads and writes the tags table, and guards deletion with an in-use check. The reads share
 * buildQuery, which adds the organisation filter before the SQL is rendered. Upsert chooses insert
 * or update by the tag's ID and finishes with a fresh read through GetByID. Delete first sends one
 * batch of lookups built from kTagReferrers and sends the removing batch when none of them finds a
 * referrer.
 */
#include "dbl/tags.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/repository.h"
#include "ds/json.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// One row of the in-use check: the kind of the referrer, its id and name.
struct tagUse {
  std::string Type;
  int64_t ResID = 0;
  std::string Name;

  // The aliases type, name and res_id in tagUseQuery are the snake case of these field names;
  // their order there differs from the order here.
  static const ds::Description& Describe() {
    using R = tagUse;
    static const ds::Description d = ds::MakeDescription<R>("tagUse", {DS_FIELD(Type), DS_FIELD(ResID), DS_FIELD(Name)});
    return d;
  }
};

// Who may refer to a tag, in the order the in-use check asks.
struct tagReferrer {
  // The condition is spelled out per referrer because qtx_group_tags.tag_id is an array, tested
  // with ANY, while the other link tables hold one tag id in a row.
  std::string_view kind, link, owner, ownerColumn, match;
};

// Delete pairs the batch results with this array by index, and the first entry with a match is the
// one reported.
constexpr std::array<tagReferrer, 8> kTagReferrers{{
    {"qtxgroup", "qtx_group_tags", "qtx_groups", "qtx_group_id", "$1 = ANY(qtx_group_tags.tag_id)"},
    {"agent", "agent_tags", "agents", "agent_id", "agent_tags.tag_id = $1"},
    {"router", "router_tags", "routers", "router_id", "router_tags.tag_id = $1"},
    {"configSet", "config_set_tags", "config_sets", "config_set_id", "config_set_tags.tag_id = $1"},
    {"regexpRoute", "regexp_tags", "regexp_routes", "regexp_route_id", "regexp_tags.tag_id = $1"},
    {"cidrRoute", "cidr_tags", "cidr_routes", "cidr_route_id", "cidr_tags.tag_id = $1"},
    {"geolocationRoute", "geolocation_tags", "geolocation_routes", "geolocation_route_id",
     "geolocation_tags.tag_id = $1"},
    {"asnRoute", "asn_tags", "asn_routes", "asn_route_id", "asn_tags.tag_id = $1"},
}};

// For the agent row this selects from agent_tags INNER JOIN agents ON agent_tags.agent_id =
// agents.id. The inner join ignores links whose owner row is gone, and LIMIT 1 means one referrer
// is named even when several exist.
std::string tagUseQuery(const tagReferrer& r) {
  return fmt::format("SELECT '{0}' AS type, {2}.name AS name, {2}.id AS res_id FROM {1} INNER JOIN {2} ON {1}.{3} = "
                     "{2}.id WHERE {4} LIMIT 1",
                     r.kind, r.link, r.owner, r.ownerColumn, r.match);
}

}  // namespace

std::pair<std::string, Args> tags::buildQuery(int64_t orgID, bool withCount, Query q) const {
  q.GroupBy("tags.id");
  // With orgID 7 the filter is IN (0, 7), the global tags and its own; with 0 no filter is added.
  if (orgID > 0) q.Where("tags.org_id IN (?)", std::vector<int64_t>{0, orgID});
  return q.ToSQL(subRowSelect("tags", withCount).Text());
}

Res<Page<ds::Tag>> tags::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q));
  return queryCount<ds::Tag>(*db, sql, args);
}

Res<ds::Tag> tags::GetByID(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, whereOne("tags.id = ?", id));
  return queryRow<ds::Tag>(*db, sql, args);
}

Res<ds::List<ds::Tag>> tags::GetAll() const {
  auto [sql, args] = buildQuery(0, false, NewQuery());
  return query<ds::Tag>(*db, sql, args);
}

Res<ds::List<ds::Tag>> tags::GetByName(std::string_view name) const { return GetByOrgAndName(0, name); }

Res<ds::List<ds::Tag>> tags::GetByOrgAndName(int64_t orgID, std::string_view name) const {
  Query q = NewQuery();
  q.Where("tags.name = ?", std::string(name));
  auto [sql, args] = buildQuery(orgID, false, std::move(q));
  return query<ds::Tag>(*db, sql, args);
}

Res<ds::Tag> tags::Upsert(const ds::Tag& t, int64_t accountID, int64_t orgID) const {
  int64_t id = t.ID;
  // On this path accountID and orgID are not used: the organisation written is t.OrgID, and no
  // ownership row is made.
  if (id != 0) {
    if (auto r = component::UpdateColumns(*db, "tags", t, {"Name", "Static", "OrgID"}); !r.ok())
      return Res<ds::Tag>(t, r.err());
  } else {
    if (Error err = db->QueryRow(Context::Background(),
                                 "INSERT INTO tags (name, static, org_id, created_at, updated_at) VALUES ($1, $2, $3, "
                                 "NOW(), NOW()) RETURNING id",
                                 {t.Name, t.Static, orgID})
                        .Scan(&id))
      return Res<ds::Tag>(t, std::move(err));
    // This has to follow the insert, because the ownership row needs the id that RETURNING
    // scanned.
    if (Error err = createOwnership(resourceType, id, accountID, orgID)) return Res<ds::Tag>(t, std::move(err));
  }
  // Reading with organisation 0 finds the row whatever organisation it now belongs to.
  auto stored = GetByID(0, id);
  if (!stored.ok()) return Res<ds::Tag>(t, stored.err());
  return stored;
}

Error tags::Delete(const ds::Tag& t) const {
  if (t.ID == 0) {
    auto shown = ds::Marshal(t);
    return helpers::Errorf("cannot delete without primary key, {}", shown.ok() ? *shown : shown.err().text());
  }
  Batch check;
  for (const tagReferrer& r : kTagReferrers) check.Queue(tagUseQuery(r), {t.ID});
  BatchResults results = db->SendBatch(Context::Background(), check);
  // Results are read in the order the queries were queued, so result i belongs to
  // kTagReferrers[i].
  for (size_t i = 0; i < kTagReferrers.size(); ++i) {
    auto rows = results.Query();
    if (!rows.ok()) {
      results.Close();
      return rows.err();
    }
    // The lambda's scope closes the rows before the batch is closed or its next result is read.
    auto uses = [&] {
      detail::RowsCloser close(*rows);
      return collectRows<tagUse>(*rows);
    }();
    if (!uses.ok()) {
      results.Close();
      return uses.err();
    }
    if (uses->value().empty()) continue;
    std::vector<std::string> named;
    for (const tagUse& u : uses->value()) named.push_back(fmt::format("({}){}", u.ResID, u.Name));
    // The names are already copied into strings, so the batch can be closed before the message is
    // built.
    results.Close();
    return helpers::Errorf("in use by {}: {}", kTagReferrers[i].kind, fmt::format("{}", fmt::join(named, ", ")));
  }
  // The check batch is finished before the next one is sent on the same handle, and an error on
  // closing it stops the delete.
  if (Error err = results.Close()) return err;
  Batch remove;
  remove.Queue("DELETE FROM tags WHERE id = $1;", {t.ID});
  remove.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {resourceType, t.ID});
  return db->SendBatch(Context::Background(), remove).Close();
}

TULMAR_DBL_REPOSITORY(tags);

}  // namespace tulmar::dbl
