#pragma once
// Audit entries that no API call carries: events the server causes itself.
// The server object forwards its LogEntry and LogEntryForEntity here. No
// failure is returned: a failed entry is logged and lost.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "dbl/dbl.h"
#include "ds/enums.h"
#include "ds/perms.h"
#include "ds/tenancy.h"

namespace tulmar::tulmar {

// The trace id of server-caused entries: "Tulmar:<pid>".
std::string serverTraceID(std::string_view pid);

// Inserts `e` on the main handle `db`; an error is logged as "<trace id>
// failed to insert new log entry, <err>".
void WriteLogEntry(dbl::DBL& db, const ds::LogEntry& e);

namespace detail {
// The entry (already keyed) goes to the owner of (resourceType, resourceID).
void writeLogEntryForEntity(dbl::DBL& db, std::string_view pid, ds::SeverityLevel severity, std::string_view msg,
                            const std::string& resourceType, int64_t resourceID, ds::LogEntry keyed,
                            bool insertAlways);
}  // namespace detail

// An entry about `object` (a record, or a pointer to one) for the account
// and organisation that own it, with the trace id serverTraceID(pid). In
// one transaction: the ownership row (none: the warning "failed to get
// ownership for resource <type> for id <id>" and nothing written), then
// Insert, or InsertIfNotExists when `insertAlways` is false. An object
// whose type has no name writes nothing.
template <class T>
void WriteLogEntryForEntity(dbl::DBL& db, std::string_view pid, ds::SeverityLevel severity, std::string_view msg,
                            const T& object, bool insertAlways) {
  const std::string resourceType = ds::PermGetType(object);
  if (resourceType.empty()) return;
  const int64_t id = ds::PermGetObjectID(object, resourceType);
  ds::LogEntry keyed;
  keyed.SetKey(object);
  detail::writeLogEntryForEntity(db, pid, severity, msg, resourceType, id, std::move(keyed), insertAlways);
}

// The same for the resource `resourceType` with id `resourceID`, which is
// also the entry's key: for records whose id the permission walk does not
// count (a certificate's 64-bit ID).
void WriteLogEntryForEntity(dbl::DBL& db, std::string_view pid, ds::SeverityLevel severity, std::string_view msg,
                            const std::string& resourceType, int64_t resourceID, bool insertAlways);

}  // namespace tulmar::tulmar
