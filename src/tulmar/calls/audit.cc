/*
 * Writes audit entries through a database handle and turns every failure into a log line, since no
 * function here reports one to its caller. A ready entry is inserted directly. An entry about a
 * resource first passes through a transaction that finds the owner, completes the entry with it
 * and then inserts.
 */
#include "tulmar/calls/audit.h"

#include <fmt/format.h>

#include "dbl/log_entries.h"
#include "dbl/ownerships.h"
#include "log/log.h"

namespace tulmar::tulmar {

std::string serverTraceID(std::string_view pid) { return fmt::format("Tulmar:{}", pid); }

void WriteLogEntry(dbl::DBL& db, const ds::LogEntry& e) {
  auto stored = db.LogEntries.Insert(e);
  if (!stored.ok()) log::Error("{} failed to insert new log entry, {}", e.TraceID, stored.err());
}

namespace detail {

void writeLogEntryForEntity(dbl::DBL& db, std::string_view pid, ds::SeverityLevel severity, std::string_view msg,
                            const std::string& resourceType, int64_t resourceID, ds::LogEntry keyed,
                            bool insertAlways) {
  // The outcome goes no further than the log lines below.
  (void)db.Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    // The organisation is not known yet, it is what this read finds, so 0 is passed in its place.
    auto owner = tx.Ownerships.GetByResourceID(0, resourceID, resourceType);
    if (!owner.ok()) {
      log::Warning("failed to get ownership for resource {} for id {}", resourceType, resourceID);
      return {0, {}, owner.err()};
    }
    // The caller has set only the key; the fields filled below complete the entry, so none may be
    // skipped before the insert.
    ds::LogEntry& e = keyed;
    e.TraceID = serverTraceID(pid);
    e.Msg = std::string(msg);
    e.Severity = severity;
    e.AccountID = owner->AccountID;
    // The audit log is paged by organisation, so this decides whose log shows the entry.
    e.OrgID = owner->OrgID;
    if (insertAlways) {
      auto stored = tx.LogEntries.Insert(e);
      if (!stored.ok()) {
        log::Error("{} failed to insert new log entry, {}", e.TraceID, stored.err());
        // Logged before returning, because the result of Run is discarded.
        return {0, {}, stored.err()};
      }
    } else {
      auto stored = tx.LogEntries.InsertIfNotExists(e);
      if (!stored.ok()) {
        log::Error("{} failed to insert if not exists a log entry {}", e.TraceID, stored.err());
        return {0, {}, stored.err()};
      }
    }
    return {};
  });
}

}  // namespace detail

void WriteLogEntryForEntity(dbl::DBL& db, std::string_view pid, ds::SeverityLevel severity, std::string_view msg,
                            const std::string& resourceType, int64_t resourceID, bool insertAlways) {
  ds::LogEntry keyed;
  keyed.KeyType = resourceType;
  keyed.KeyID = resourceID;
  detail::writeLogEntryForEntity(db, pid, severity, msg, resourceType, resourceID, std::move(keyed), insertAlways);
}

}  // namespace tulmar::tulmar
