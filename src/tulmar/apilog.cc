/*
 * Answers a request for stored log entries by handing ServeList a query bound to the caller's
 * organisation, together with the texts for logging and failure.
 */
#include <utility>

#include "tulmar/api_handler.h"
#include "tulmar/handler_kit.h"

namespace tulmar::tulmar {

void apiHandler::APILogEntries(const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::LogEntry>(
      *this, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) { return db.LogEntries.GetByQuery(orgID, std::move(q)); },
       .logLine = "{} api req: get all log entries (query: {})",
       .queryFailed = "request parsing failed: {}"});
}

}  // namespace tulmar::tulmar
