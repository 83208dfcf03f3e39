#pragma once
// The list query of an API list call, from its query parameters, for the
// table of the listed record T (its description's table):
//
//   auto q = QueryFromRequest<ds::LogEntry>(p.req);
//   if (!q.ok()) ... 400 "query failed: <error>"
//
// The parameter grammar and its checks are Query::PopulateFromRequest's;
// its error comes back unchanged, beside a partly filled query that is not
// to be used. The request's parameter map is worked on in place: take,
// sort, format, load and what a custom filter consumed are gone afterwards.

#include <string_view>
#include <utility>

#include "dbl/sqlquery.h"
#include "ds/api.h"
#include "ds/description.h"
#include "helpers/res.h"

namespace tulmar::tulmar {

namespace detail {

inline helpers::Res<dbl::Query> queryFor(ds::Request& req, std::string_view table, dbl::CustomFilterFunc filter) {
  dbl::Query q = dbl::NewQuery();
  q.CustomFilter = std::move(filter);
  dbl::QueryParams none;
  dbl::QueryParams& params = req.Query ? *req.Query : none;
  helpers::Error err = q.PopulateFromRequest(params, table);
  return helpers::Res<dbl::Query>(std::move(q), std::move(err));
}

}  // namespace detail

template <ds::IsRecord T>
helpers::Res<dbl::Query> QueryFromRequest(ds::Request& req) {
  return detail::queryFor(req, ds::DescriptionOf<T>().table(), nullptr);
}

// The same, with `filter` run once after take, sort, format and load and
// before the remaining parameters become column filters.
template <ds::IsRecord T>
helpers::Res<dbl::Query> QueryFromRequestCustomFilter(ds::Request& req, dbl::CustomFilterFunc filter) {
  return detail::queryFor(req, ds::DescriptionOf<T>().table(), std::move(filter));
}

}  // namespace tulmar::tulmar
