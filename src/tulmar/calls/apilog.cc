// The audit log: v1.tulmar.apilog.log.

#include <utility>

#include "dbl/log_entries.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

// One page of the audit log of the caller's organisation (every
// organisation's for org 0), with the total.
void APILogEntries(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::LogEntry>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) { return db.LogEntries.GetByQuery(orgID, std::move(q)); },
       .logLine = "{} api req: get all log entries (query: {})",
       .queryFailed = "request parsing failed: {}"});
}

}  // namespace
}  // namespace api

void RegisterAPILog(Subsystem& s) { s.Handler("apiHandler.APILogEntries", &api::APILogEntries); }

}  // namespace tulmar::tulmar
