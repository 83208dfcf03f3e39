#pragma once
// Advisory locks: work that only one server instance may do at a time.
//
// Session locks (DBL::AcquireAdvisoryLock) live on a pooled connection that
// the caller holds until DBL::ReleaseAdvisoryLock; they never wait, and
// their database key is kSessionLockBase + the lock type. Transaction locks
// are taken inside a transaction (pg_advisory_xact_lock or
// pg_try_advisory_xact_lock) with the lock value itself as key, and end with
// it. Both kinds share PostgreSQL's one key space, hence the bases below.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "helpers/error.h"

namespace tulmar::dbl {

using LockType = int64_t;

// Added to a session lock's type to make its database key.
inline constexpr LockType kSessionLockBase = 1100000;

// Session locks (the key is kSessionLockBase + the value).
inline constexpr LockType LockDeploy = 3800;
inline constexpr LockType LockAcmeRenewal = 3904;
inline constexpr LockType LockRollingUpgrade = 4000;
inline constexpr LockType LockAgentSync = 400000;   // + agent id
inline constexpr LockType LockRouterSync = 500000;  // + router id
// GenerateAdvisoryLockID("deploy-all-routers"); the key is 3211849153.
inline constexpr LockType LockDeployAllRouters = 3210749153;

// Transaction locks (the value is the key).
inline constexpr LockType LockSystemAccount = 1100100;
inline constexpr LockType LockAgentCreate = 1100200;   // + GenerateAdvisoryLockID(name "-" token id)
inline constexpr LockType LockMigrations = 1101600;
inline constexpr LockType LockRouterCreate = 1102500;  // + GenerateAdvisoryLockID(name "-" token id)
inline constexpr LockType LockDomainSave = 1102900;    // + GenerateAdvisoryLockID(lower-cased FQDN)
inline constexpr LockType LockStatsModify = 1103301;
inline constexpr LockType LockStatsAggregate = 1103303;
inline constexpr LockType LockStatsDescr = 1103701;
inline constexpr LockType LockSession = 1700000;  // + session id

// "transaction lock already acquired": a lock held elsewhere. Refusals come
// wrapped with the lock type ("transaction lock already acquired: 3800");
// match them with Is().
extern const helpers::Error ErrLockTaken;

// A lock type from texts: the CRC-32 (IEEE) of the parts joined without a
// separator, times 1486364155 modulo 2^32, as an unsigned 32-bit number.
LockType GenerateAdvisoryLockIDOf(std::initializer_list<std::string_view> parts);

template <class... P>
LockType GenerateAdvisoryLockID(const P&... parts) {
  return GenerateAdvisoryLockIDOf({std::string_view(parts)...});
}

}  // namespace tulmar::dbl
