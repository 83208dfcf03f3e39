/*
 * Builds the SQL for four kinds of routes that map request attributes to weighted tags, from one
 * row of names per kind. taggedKindOf finds the row, and the helpers after it turn it into the
 * delete batch, the element aggregate, the optional tag joins and the element replacement. The
 * class template in the header calls these helpers; cidrRoutes hides three of its members to add
 * the domain maps.
 */
#include "dbl/tagged_routes.h"

#include <fmt/format.h>

#include <cstdlib>

#include "dbl/accounts_cols.h"
#include "dbl/filters.h"
#include "dbl/repository.h"
#include "log/log.h"

namespace tulmar::dbl {

using helpers::Error;

namespace {

// The kinds: route table, element table, its route column, the aggregate's
// name, the columns syncTags writes with the fields that fill them after
// the route's id, and the conflict target (the element table's key).
const taggedKind kKinds[] = {
    {"asn_routes", "asn_tags", "asn_route_id", "asn_tags", "asn_route_id, tag_id, asn, weight",
     {"TagID", "ASN", "Weight"}, "(asn_route_id, tag_id, asn)"},
    {"cidr_routes", "cidr_tags", "cidr_route_id", "cidr_tags", "cidr_route_id, tag_id, cidr, weight",
     {"TagID", "CIDR", "Weight"}, "(cidr_route_id, tag_id, cidr)"},
    {"geolocation_routes", "geolocation_tags", "geolocation_route_id", "geolocation_tags",
     "geolocation_route_id, location_name, location_type, geoname_id, tag_id, weight",
     {"LocationName", "LocationType", "GeonameID", "TagID", "Weight"},
     "(geolocation_route_id, tag_id, location_name, location_type, geoname_id)"},
    {"regexp_routes", "regexp_tags", "regexp_route_id", "regexp_tags", "regexp_route_id, tag_id, regexp, header, weight",
     {"TagID", "RegExp", "Header", "Weight"}, "(regexp_route_id, tag_id, regexp, header)"},
};

}  // namespace

// A linear scan is enough, since kind() keeps the result in a static. A table name without a row
// in kKinds ends the process, so callers never have to handle a missing kind.
const taggedKind& taggedKindOf(std::string_view routeTable) {
  for (const taggedKind& k : kKinds)
    if (k.routeTable == routeTable) return k;
  log::ErrorSync("dbl: {} is no tagged-route table", routeTable);
  std::abort();
}

// The extra deletes go between the elements and the ownership, which stays last: cidr_routes with
// its one extra gives four statements, asn_routes three.
std::vector<std::string> taggedDeletes(const taggedKind& k, const std::vector<std::string>& extra) {
  std::vector<std::string> out = {fmt::format("DELETE FROM {} WHERE id = $1;", k.routeTable),
                                  fmt::format("DELETE FROM {} WHERE {} = $1;", k.elementTable, k.routeIDColumn)};
  out.insert(out.end(), extra.begin(), extra.end());
  out.emplace_back(kDeleteOwnership);
  return out;
}

// For asn_routes the subquery is limited by asn_tags.asn_route_id = asn_routes.id, so the
// enclosing query must expose the route table under its own name.
std::string taggedElements(const taggedKind& k) {
  // A missing tag is ROW(): a row of NULLs would not read into its id.
  return subRows(fmt::format("{}, CASE WHEN tags.id IS NULL THEN ROW() ELSE ROW({}) END",
                             columnList(getCols(k.elementTable)), columnList(getCols("tags"))),
                 fmt::format("{} LEFT JOIN tags ON tags.id={}.tag_id", k.elementTable, k.elementTable),
                 fmt::format("{}.{} = {}.id", k.elementTable, k.routeIDColumn, k.routeTable)) +
         fmt::format(" AS {}", k.resultColumn);
}

// The element table is joined first because the tags join reads its tag_id. A route with three
// elements yields three joined rows here.
void joinTaggedElements(const taggedKind& k, Query& q) {
  if (!q.ShouldJoin("tags")) return;
  q.Join(fmt::format("LEFT JOIN {} ON {}.id = {}.{}", k.elementTable, k.routeTable, k.elementTable, k.routeIDColumn));
  q.Join(fmt::format("LEFT JOIN tags ON {}.tag_id = tags.id", k.elementTable));
}

// fmt::format treats only braces as special, so %s stays in the text as the place for the value
// lists. DO NOTHING lets a key repeated in rows pass without failing the insert.
Error replaceTaggedRows(Pgx& db, const taggedKind& k, int64_t routeID, const std::vector<Args>& rows, size_t chunk) {
  return replaceRows(db, fmt::format("DELETE FROM {} WHERE {} = $1", k.elementTable, k.routeIDColumn), routeID,
                     fmt::format("INSERT INTO {} ({}) VALUES %s ON CONFLICT {} DO NOTHING", k.elementTable,
                                 k.insertColumns, k.conflictTarget),
                     rows, chunk);
}

// ---- cidrRoutes: the domain maps. ----

const routingShape& cidrRoutes::Shape() {
  static const routingShape s{{"Name", "Reject", "Subdecision"},
                              taggedDeletes(kind(), {"DELETE FROM cidr_domain_maps WHERE cidr_route_id = $1;"})};
  return s;
}

std::vector<std::string> cidrRoutes::selectItems() {
  return {taggedElements(kind()), subRows(columnList(getCols("cidr_domain_maps")), "cidr_domain_maps",
                                          "cidr_domain_maps.cidr_route_id = cidr_routes.id") +
                                      " AS domain_maps"};
}

// An error from the elements returns before the domain maps are touched.
Error cidrRoutes::syncLinks(const ds::CIDRRoute& r) const {
  if (Error e = syncTags(r)) return e;
  return syncDomainMaps(r);
}

Error cidrRoutes::syncDomainMaps(const ds::CIDRRoute& r) const {
  std::vector<Args> rows;
  // A null list leaves rows empty, just as an empty list does, and replaceRows is still called.
  if (r.DomainMaps) {
    rows.reserve(r.DomainMaps->size());
    for (const ds::DomainMap& m : *r.DomainMaps) rows.push_back({r.ID, m.FQDN, m.CIDR});
  }
  return replaceRows(*db, "DELETE FROM cidr_domain_maps WHERE cidr_route_id = $1", r.ID,
                     "INSERT INTO cidr_domain_maps (cidr_route_id, fqdn, cidr) VALUES %s "
                     "ON CONFLICT (cidr_route_id, fqdn, cidr) DO NOTHING",
                     rows, 500);
}

TULMAR_DBL_REPOSITORY(asnRoutes);
TULMAR_DBL_REPOSITORY(cidrRoutes);
TULMAR_DBL_REPOSITORY(geoLocationRoutes);
TULMAR_DBL_REPOSITORY(regExpRoutes);

}  // namespace tulmar::dbl
