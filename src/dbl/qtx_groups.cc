#include "dbl/qtx_groups.h"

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

}  // namespace

helpers::Res<ds::List<ds::QGDomains>> qtxGroups::GetDeployedDomainsByOrgIDs(const std::vector<int64_t>& orgIDs) const {
  if (orgIDs.empty()) return ds::EmptyList<ds::QGDomains>();
  return query<ds::QGDomains>(*db, kDeployedDomainsByOrgs, {orgIDs});
}

TULMAR_DBL_REPOSITORY(qtxGroups);

}  // namespace tulmar::dbl
