#include "dbl/qtx_groups.h"

#include <utility>
#include <vector>

#include "ds/tag.h"

#include "dbl/query.h"
#include "dbl/repository.h"

namespace tulmar::dbl {

namespace {

constexpr std::string_view kDeployedDomainsByOrgs =
    "SELECT DISTINCT ownerships.org_id AS org_id, qtx_groups.id AS qg_id, domains.id AS dom_id, "
    "domains.fqdn AS dom_fqdn FROM qtxgroup_domains "
    "JOIN qtx_groups ON qtx_groups.id = qtxgroup_domains.qtx_group_id "
    "JOIN domains ON domains.id = qtxgroup_domains.domain_id "
    "JOIN ownerships ON ownerships.resource_type = 'qtxgroup' AND ownerships.resource_id = qtx_groups.id "
    "WHERE qtx_groups.deployed AND ownerships.org_id = ANY($1) "
    "ORDER BY org_id, qg_id, dom_id";

// A tag set row holds an array of tag ids; a set migrated without tags holds
// a single NULL.
constexpr std::string_view kGroupsByStates =
    "SELECT qtx_groups.id, COALESCE(qtx_groups.root, false) AS root, "
    "COALESCE((SELECT json_agg(COALESCE((SELECT json_agg(json_build_object('id', u.tag_id, "
    "'name', COALESCE(tags.name, ''), 'static', COALESCE(tags.static, false), 'orgId', COALESCE(tags.org_id, 0)) "
    "ORDER BY u.ord) FROM unnest(qtx_group_tags.tag_id) WITH ORDINALITY AS u(tag_id, ord) "
    "LEFT JOIN tags ON tags.id = u.tag_id WHERE u.tag_id IS NOT NULL), '[]'::json) ORDER BY qtx_group_tags.tag_id) "
    "FROM qtx_group_tags WHERE qtx_group_tags.qtx_group_id = qtx_groups.id), '[]'::json) AS tag_sets "
    "FROM qtx_groups WHERE qtx_groups.deployed = $1 AND ($2 = 0 OR EXISTS (SELECT 1 FROM ownerships WHERE "
    "ownerships.resource_type = 'qtxgroup' AND ownerships.resource_id = qtx_groups.id AND ownerships.org_id = $2)) "
    "ORDER BY qtx_groups.id";

// One row of kGroupsByStates.
struct qtxGroupsStateRow {
  int64_t ID = 0;
  bool Root = false;
  ds::TagSet TagSets;

  static const ds::Description& Describe() {
    using R = qtxGroupsStateRow;
    static const ds::Description d =
        ds::MakeDescription<R>("qtxGroupsStateRow", {DS_FIELD(ID), DS_FIELD(Root), DS_FIELD(TagSets)});
    return d;
  }
};

}  // namespace

helpers::Res<ds::List<ds::QGDomains>> qtxGroups::GetDeployedDomainsByOrgIDs(const std::vector<int64_t>& orgIDs) const {
  if (orgIDs.empty()) return ds::EmptyList<ds::QGDomains>();
  return query<ds::QGDomains>(*db, kDeployedDomainsByOrgs, {orgIDs});
}

helpers::Res<ds::List<ds::QTXGroup>> qtxGroups::GetByStates(int64_t orgID, bool deployed) const {
  auto rows = query<qtxGroupsStateRow>(*db, kGroupsByStates, {deployed, orgID});
  if (!rows.ok()) return rows.err();
  std::vector<ds::QTXGroup> out;
  for (qtxGroupsStateRow& r : rows->value_or(std::vector<qtxGroupsStateRow>{})) {
    ds::QTXGroup g;
    g.ID = r.ID;
    g.Root = r.Root;
    g.TagSets = std::move(r.TagSets);
    out.push_back(std::move(g));
  }
  return ds::List<ds::QTXGroup>(std::move(out));
}

helpers::Res<ds::List<ds::QTXGroup>> qtxGroups::GetByStatesWithSHA(int64_t orgID, bool deployed) const {
  auto groups = GetByStates(orgID, deployed);
  if (!groups.ok() || !*groups) return groups;
  for (ds::QTXGroup& g : **groups) g.Deployed = deployed;
  return groups;
}

TULMAR_DBL_REPOSITORY(qtxGroups);

}  // namespace tulmar::dbl
