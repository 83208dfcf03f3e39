#pragma once
// Cache invalidations: the invalidation with its targets, the agents chosen
// for it, the results agents report, an agent's reply, and the data that
// lets the API gateways send basic invalidations straight to the agents.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ds/agents.h"
#include "ds/columns.h"
#include "ds/description.h"
#include "ds/enums.h"
#include "ds/groups.h"
#include "ds/tag.h"
#include "ds/types.h"

namespace tulmar::ds {

// A read-write lock that belongs to one record value. A copy of the record
// gets a fresh, unlocked lock: the lock guards that value only.
class RecordLock {
 public:
  RecordLock() = default;
  RecordLock(const RecordLock&) {}
  RecordLock& operator=(const RecordLock&) { return *this; }

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }
  void lock_shared() const { mu_.lock_shared(); }
  void unlock_shared() const { mu_.unlock_shared(); }

 private:
  mutable std::shared_mutex mu_;
};

// The result one agent reported for one invalidation (table
// "invalidation_errors"); status 200 records a success.
struct InvalidationError {
  int64_t ID = 0;
  int64_t InvalidationID = 0;
  std::string AgentName;
  std::string Host;
  std::string Path;
  int64_t StatusCode = 0;
  std::string Error;
  int64_t ObjectsInvalidated = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  std::string Method;  // never stored; set from the invalidation on reads

  static constexpr std::string_view Table() { return "invalidation_errors"; }
  static const Description& Describe();
  friend bool operator==(const InvalidationError&, const InvalidationError&) = default;
};

// An agent chosen for an invalidation (table "agent_invalidation").
struct AgentInvalidation {
  int64_t InvalidationID = 0;
  int64_t AgentID = 0;
  int64_t SequenceNumber = 0;  // position of the tag set that chose the agent
  ds::Agent Agent;  // joined

  static constexpr std::string_view Table() { return "agent_invalidation"; }
  static const Description& Describe();
  friend bool operator==(const AgentInvalidation&, const AgentInvalidation&) = default;
};

// One invalidation of cached objects (table "invalidations"); payload of the
// agent invalidation subject and body of the invalidation calls.
struct Invalidation {
  int64_t ID = 0;
  // When reached the invalidation fails with "Execute TTL reached".
  helpers::Duration ExecuteTTL;
  int64_t QTXGroupID = 0;
  std::string Method;
  DomainInvalidation Domains;
  List<std::string> Paths;
  MapStringString Headers;
  TagInvalidation Tags;
  bool MonitorAgents = false;
  MapIntString MonitoringReasons;  // by agent ID
  int64_t AgentErrorsCount = 0;    // rows with a status other than 200; filled by reads
  helpers::Duration Duration;      // CalcDuration(), filled by reads
  InvalidationState State{};
  List<std::string> TulmarErrors;
  bool Keep = false;
  std::string Name;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;  // for a finished invalidation, its end
  // By agent name, objects invalidated by its successful rows; filled by reads.
  Map<std::string, int64_t> ObjectsInvalidated;
  // Taken for writing around every change of the state and error fields.
  // Never stored, serialised or copied: it has no place in the description.
  RecordLock Mu;
  // Joined with only id, name, root and deployed filled.
  std::optional<ds::QTXGroup> QTXGroup;
  List<InvalidationError> AgentErrors;
  List<AgentInvalidation> MonitoredAgents;

  // Appends to TulmarErrors under the write lock.
  void AppendTulmarErr(std::string_view text);
  // 0 for ID 0; UpdatedAt - CreatedAt when finished (states 2 and 3), else
  // the time since CreatedAt; rounded to the nearest millisecond. 0 when a
  // time it needs is null.
  helpers::Duration CalcDuration() const;

  static constexpr std::string_view Table() { return "invalidations"; }
  static const Description& Describe();
};

// A row of the query of errors grouped by agent, host and status.
struct GroupedInvalidationError {
  std::string AgentName;
  std::string Host;
  int64_t StatusCode = 0;
  int64_t ErrorCount = 0;
  int64_t ObjectsInvalidated = 0;

  static constexpr std::string_view Table() { return "invalidation_errors_grouped"; }
  static const Description& Describe();
  friend bool operator==(const GroupedInvalidationError&, const GroupedInvalidationError&) = default;
};

// The reply of an agent to an invalidation.
struct InvalidationResponse {
  std::string AgentName;
  std::string AgentSubject;  // the agent's subject key
  bool DomainFound = false;
  List<InvalidationError> Errors;

  static const Description& Describe();
  friend bool operator==(const InvalidationResponse&, const InvalidationResponse&) = default;
};

// The body of a basic invalidation at the gateways, whose permissions the
// gateways enforce themselves.
struct BasicInvalidationRequest {
  std::string Domain;  // required
  int64_t Retries = 0;
  helpers::Duration AttemptTTL;
  MapStringString Headers;
  std::string Method;  // required
  std::string Path;    // required
  bool Broadcast = false;

  static const Description& Describe();
  friend bool operator==(const BasicInvalidationRequest&, const BasicInvalidationRequest&) = default;
};

// Keys are the field names.
struct BasicInvalidationAgent {
  int64_t AgentID = 0;
  std::string AgentName;
  std::string AgentSubject;  // where the gateway sends

  static const Description& Describe();
  friend bool operator==(const BasicInvalidationAgent&, const BasicInvalidationAgent&) = default;
};

// What the gateways get for basic invalidations; keys are the field names.
struct BasicInvalidationData {
  Map<std::string, List<BasicInvalidationAgent>> DomainToAgents;
  List<BasicInvalidationAgent> Agents;

  static const Description& Describe();
  friend bool operator==(const BasicInvalidationData&, const BasicInvalidationData&) = default;
};

// A row of the query that builds BasicInvalidationData.
struct BasicInvalidationDB {
  int64_t AgentID = 0;
  std::string AgentName;
  int64_t AgentPrivateTokenID = 0;
  List<std::string> Domains;  // FQDNs the agent serves

  static constexpr std::string_view Table() { return "qg_states"; }
  static const Description& Describe();
  friend bool operator==(const BasicInvalidationDB&, const BasicInvalidationDB&) = default;
};

}  // namespace tulmar::ds
