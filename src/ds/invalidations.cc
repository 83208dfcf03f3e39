/*
 * Holds the logic of the invalidation records and the descriptions that map them to keys and
 * columns. An Invalidation collects error texts under its own lock and works out its duration from
 * its state and times, rounded to milliseconds. The Describe methods each build a static
 * description once and return a reference to it.
 */
#include "ds/invalidations.h"

#include <limits>
#include <mutex>

#include "ds/describe.h"

namespace tulmar::ds {

namespace {

// Rounds half away from zero to a multiple of m, saturating at the int64
// range.
int64_t RoundTo(int64_t d, int64_t m) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The remainder takes the sign of d, so the negative branch flips it to work with a magnitude.
  // With m = 10, 14 gives 10 and 15 gives 20, while -14 gives -10 and -15 gives -20. m must be
  // positive.
  int64_t r = d % m;
  if (d < 0) {
    r = -r;
    if (r + r < m) return d + r;
    // The bound is tested before subtracting, because signed overflow is undefined. m - r is
    // positive here, so kMin + (m - r) cannot itself overflow.
    return d >= kMin + (m - r) ? d - (m - r) : kMin;
  }
  if (r + r < m) return d - r;
  // The same test for the upper end: a value whose next multiple lies beyond kMax becomes kMax.
  return d <= kMax - (m - r) ? d + (m - r) : kMax;
}

}  // namespace

void Invalidation::AppendTulmarErr(std::string_view text) {
  // Held until return, so that creating the list and appending to it are one step for other
  // callers of this method.
  std::unique_lock lock(Mu);
  // The list is null until the first error, and it must exist before it is dereferenced below.
  if (!TulmarErrors) TulmarErrors.emplace();
  TulmarErrors->emplace_back(text);
}

helpers::Duration Invalidation::CalcDuration() const {
  // A record without an ID or a creation time has no start to measure from and gets a zero
  // duration.
  if (ID == 0 || !CreatedAt) return {};
  int64_t ns;
  // In these two states the duration is fixed as the span from creation to the last update. In any
  // other state it is measured up to now and grows from call to call.
  if (State == InvalidationState::Succeeded || State == InvalidationState::Failed) {
    if (!UpdatedAt) return {};
    ns = UpdatedAt->Sub(*CreatedAt);
  } else {
    ns = helpers::Now().Sub(*CreatedAt);
  }
  // For example, 1,499,999 ns becomes 1 ms and 1,500,000 ns becomes 2 ms. The span is negative if
  // the end time lies before CreatedAt, which RoundTo also handles.
  return helpers::Duration{RoundTo(ns, helpers::Duration::kMillisecond)};
}

const Description& InvalidationError::Describe() {
  using R = InvalidationError;
  // ObjectsInvalidated names its column explicitly because "obj_invalidated" differs from its key;
  // GroupedInvalidationError uses the same column name.
  static const Description d = MakeDescription<R>("InvalidationError", {
      DS_FIELD(ID, "id"),
      DS_FIELD(InvalidationID, "invalidationId"),
      DS_FIELD(AgentName, "agentName"),
      DS_FIELD(Host, "host"),
      DS_FIELD(Path, "path"),
      DS_FIELD(StatusCode, "statusCode"),
      DS_FIELD(Error, "error"),
      DS_FIELD(ObjectsInvalidated, "objectsInvalidated", Col("obj_invalidated")),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(Method, "method", ColDash),
  });
  return d;
}

const Description& AgentInvalidation::Describe() {
  using R = AgentInvalidation;
  // Agent is marked NoColumn: it has a key in the message but no column of its own, unlike
  // AgentID.
  static const Description d = MakeDescription<R>("AgentInvalidation", {
      DS_FIELD(InvalidationID, "invalidationId"),
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(SequenceNumber, "sequenceNumber"),
      DS_FIELD(Agent, "agent", NoColumn),
  });
  return d;
}

const Description& Invalidation::Describe() {
  using R = Invalidation;
  // The related records at the end have keys but no columns of their own, so a plain row does not
  // fill them. AgentErrors and QTXGroup also carry OmitEmpty, which MonitoredAgents does not.
  static const Description d = MakeDescription<R>("Invalidation", {
      DS_FIELD(ID, "id"),
      DS_FIELD(ExecuteTTL, "executeTTL"),
      DS_FIELD(QTXGroupID, "qtxGroupId"),
      DS_FIELD(Method, "method"),
      DS_FIELD(Domains, "domains"),
      DS_FIELD(Paths, "paths"),
      DS_FIELD(Headers, "headers"),
      DS_FIELD(Tags, "tags"),
      DS_FIELD(MonitorAgents, "monitorAgents"),
      DS_FIELD(MonitoringReasons, "monitoringReasons"),
      DS_FIELD(AgentErrorsCount, "agentErrorsCount", ColDash),
      DS_FIELD(Duration, "duration", ColDash),
      DS_FIELD(State, "state"),
      DS_FIELD(TulmarErrors, "tulmarErrors"),
      DS_FIELD(Keep, "keep"),
      DS_FIELD(Name, "name"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(ObjectsInvalidated, "objectsInvalidated", ColDash),
      // Mu, the record's lock, sits here and is no field of the description.
      DS_FIELD(QTXGroup, "qtxGroup", OmitEmpty | NoColumnAs("qtx_group")),
      DS_FIELD(AgentErrors, "agentErrors", OmitEmpty | NoColumn),
      DS_FIELD(MonitoredAgents, "monitoredAgents", NoColumn),
  });
  return d;
}

const Description& GroupedInvalidationError::Describe() {
  using R = GroupedInvalidationError;
  static const Description d = MakeDescription<R>("GroupedInvalidationError", {
      DS_FIELD(AgentName, "agentName"),
      DS_FIELD(Host, "host"),
      DS_FIELD(StatusCode, "statusCode"),
      DS_FIELD(ErrorCount, "errorCount"),
      DS_FIELD(ObjectsInvalidated, "objectsInvalidated", Col("obj_invalidated")),
  });
  return d;
}

const Description& InvalidationResponse::Describe() {
  using R = InvalidationResponse;
  static const Description d = MakeDescription<R>("InvalidationResponse", {
      DS_FIELD(AgentName, "agentName"),
      DS_FIELD(AgentSubject, "agentSubject"),
      DS_FIELD(DomainFound, "domainFound"),
      DS_FIELD(Errors, "errors"),
  });
  return d;
}

const Description& BasicInvalidationRequest::Describe() {
  using R = BasicInvalidationRequest;
  // The keys are given explicitly in lower camel case, unlike the three records below, which pass
  // none.
  static const Description d = MakeDescription<R>("BasicInvalidationRequest", {
      DS_FIELD(Domain, "domain"),
      DS_FIELD(Retries, "retries"),
      DS_FIELD(AttemptTTL, "attemptTTL"),
      DS_FIELD(Headers, "headers"),
      DS_FIELD(Method, "method"),
      DS_FIELD(Path, "path"),
      DS_FIELD(Broadcast, "broadcast"),
  });
  return d;
}

const Description& BasicInvalidationAgent::Describe() {
  using R = BasicInvalidationAgent;
  static const Description d = MakeDescription<R>("BasicInvalidationAgent", {
      DS_FIELD(AgentID),
      DS_FIELD(AgentName),
      DS_FIELD(AgentSubject),
  });
  return d;
}

const Description& BasicInvalidationData::Describe() {
  using R = BasicInvalidationData;
  static const Description d = MakeDescription<R>("BasicInvalidationData", {
      DS_FIELD(DomainToAgents),
      DS_FIELD(Agents),
  });
  return d;
}

const Description& BasicInvalidationDB::Describe() {
  using R = BasicInvalidationDB;
  // Domains is read from the column "domain_fqdns", so a query that fills this record must use
  // that name for its result.
  static const Description d = MakeDescription<R>("BasicInvalidationDB", {
      DS_FIELD(AgentID),
      DS_FIELD(AgentName),
      DS_FIELD(AgentPrivateTokenID),
      DS_FIELD(Domains, "", Col("domain_fqdns")),
  });
  return d;
}

}  // namespace tulmar::ds
