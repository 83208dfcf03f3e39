#pragma once
// The tagged-route repositories: routes whose elements map an attribute of
// a request (an ASN, an address block, a named location, a header matched
// by a regular expression) to weighted tags. Each route is a row of its
// table with its elements in an element table of their own; cidrRoutes
// also keeps the domain maps of its routes (cidr_domain_maps).
//
// All four are one template over the shared routing shape, driven by one
// row each of the kind table (tagged_routes.cc). Reads give every route
// with its complete element lists ([] for none), each element with its tag
// (an empty tag when the tag row is gone), from correlated aggregates, so
// a tags filter (tags.name, tags.name[all]) selects routes without cutting
// their lists and the window count counts routes. Writes replace the
// elements in multi-row inserts of at most 1000 (domain maps 500), the
// route's id in every row; a repeated key keeps its first occurrence.
// Errors are the database's, unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/routing_repo.h"
#include "dbl/stmtgen.h"
#include "ds/routing.h"
#include "helpers/error.h"

namespace tulmar::dbl {

// One row of the kind table.
struct taggedKind {
  std::string_view routeTable;
  std::string_view elementTable;
  std::string_view routeIDColumn;  // the element table's column naming the route
  std::string_view resultColumn;   // the element aggregate's name in a read
  std::string_view insertColumns;  // as syncTags writes them, the route's id first
  std::vector<std::string> written;  // the element fields after the route's id, in that order
  std::string_view conflictTarget;
};

// The row of a route table.
const taggedKind& taggedKindOf(std::string_view routeTable);

// The kind's delete batch: the route, its elements, `extra`, the ownership.
std::vector<std::string> taggedDeletes(const taggedKind& k, const std::vector<std::string>& extra);
// The element aggregate with its name: every element row of the route
// (the element columns and the tag's row, ROW() without one).
std::string taggedElements(const taggedKind& k);
// With "tags" among the requested joins, the route's elements and their
// tags joined in.
void joinTaggedElements(const taggedKind& k, Query& q);
// Replaces the route's element rows by `rows` (each the route's id and the
// written fields' values), in chunks of `chunk`.
helpers::Error replaceTaggedRows(Pgx& db, const taggedKind& k, int64_t routeID, const std::vector<Args>& rows,
                                 size_t chunk);

template <class Self, class Route, class Element, ds::List<Element> Route::*Elements>
class taggedRoutes : public routingRepo<Self, Route> {
 protected:
  friend routingRepo<Self, Route>;

  static const taggedKind& kind() {
    static const taggedKind& k = taggedKindOf(Route::Table());
    return k;
  }
  static const routingShape& Shape() {
    static const routingShape s{{"Name", "Reject", "Subdecision"}, taggedDeletes(kind(), {})};
    return s;
  }
  static std::vector<std::string> selectItems() { return {taggedElements(kind())}; }
  static void requestJoins(Query& q) { joinTaggedElements(kind(), q); }
  helpers::Error syncLinks(const Route& r) const { return syncTags(r); }

  // The route's elements become its list: the element's own route-id
  // field is not read, every row carries the route's id.
  helpers::Error syncTags(const Route& r) const {
    std::vector<Args> rows;
    if (const ds::List<Element>& list = r.*Elements) {
      rows.reserve(list->size());
      for (const Element& e : *list) {
        auto values = generateInsertStmt(e, 0, kind().written);
        if (!values.ok()) return values.err();
        Args row{r.ID};
        row.insert(row.end(), values->values.begin(), values->values.end());
        rows.push_back(std::move(row));
      }
    }
    return replaceTaggedRows(*this->db, kind(), r.ID, rows, 1000);
  }
};

class asnRoutes : public taggedRoutes<asnRoutes, ds::ASNRoute, ds::ASNTag, &ds::ASNRoute::ASNToTags> {};

class geoLocationRoutes : public taggedRoutes<geoLocationRoutes, ds::GeolocationRoute, ds::GeolocationTag,
                                              &ds::GeolocationRoute::GeolocationToTags> {};

class regExpRoutes
    : public taggedRoutes<regExpRoutes, ds::RegExpRoute, ds::RegExpTag, &ds::RegExpRoute::RegExpToTags> {};

// With the domain maps: a fourth delete, a second aggregate (domain_maps)
// and a second synchronisation after the elements.
class cidrRoutes : public taggedRoutes<cidrRoutes, ds::CIDRRoute, ds::CIDRTag, &ds::CIDRRoute::CIDRToTags> {
 private:
  friend routingRepo;
  static const routingShape& Shape();
  static std::vector<std::string> selectItems();
  helpers::Error syncLinks(const ds::CIDRRoute& r) const;
  // The route's domain maps become its list, in chunks of 500.
  helpers::Error syncDomainMaps(const ds::CIDRRoute& r) const;
};

}  // namespace tulmar::dbl
