#pragma once
// Delete: the last step of a delete handler, inside its transaction. It
// hands the record to the repository's delete and turns the outcome into a
// status for the transaction's result:
//   no error: 200, nothing logged;
//   the no-rows error, also wrapped: 404 "id <id> not found, could not
//     delete " (trailing blank; it no longer matches no-rows), warning line;
//   any other error E: 500 "failed to delete id <id>: <E>", still matching
//     E, error line.
// The id is always the request's ID, never a field of the record.

#include <fmt/format.h>

#include <utility>

#include "dbl/rows.h"
#include "ds/api.h"
#include "helpers/error.h"
#include "log/log.h"
#include "tulmar/calls/call_status.h"

namespace tulmar::tulmar {

namespace detail {

inline CallStatus deleteResult(const ds::Request& req, const helpers::Error& err) {
  if (!err) return {};
  if (err.Is(dbl::ErrNoRows)) {
    helpers::Error notFound = helpers::Error::New(fmt::format("id {} not found, could not delete ", req.ID));
    log::Warning("{} {}", req.TraceID, notFound);
    return {404, std::move(notFound)};
  }
  log::Error("{} failed to delete id {}: {}", req.TraceID, req.ID, err);
  return {500, helpers::Errorf("failed to delete id {}: {}", req.ID, err)};
}

}  // namespace detail

// `remove` takes a copy of the record and returns an error.
template <class T, class Remove>
CallStatus Delete(const T& record, const ds::Request& req, Remove&& remove) {
  return detail::deleteResult(req, std::forward<Remove>(remove)(T(record)));
}

}  // namespace tulmar::tulmar
