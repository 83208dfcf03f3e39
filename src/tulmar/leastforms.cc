#include "tulmar/leastforms.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "dbl/context.h"
#include "dbl/dbl.h"
#include "dbl/locks.h"
#include "log/log.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;

namespace {

// Runs `pass` while holding the session lock `type`; the lock goes back on
// every way out. A lock held elsewhere means another holder does the work.
template <class Pass>
void withSessionLock(const Tulmar& t, dbl::LockType type, Pass pass) {
  if (t.dbl == nullptr) return;
  auto conn = t.dbl->AcquireAdvisoryLock(type);
  if (!conn.ok()) {
    const Error& err = conn.err();
    if (helpers::Is(err, dbl::ErrLockTaken)) {
      log::Debug("{}", err);
    } else if (helpers::Is(err, dbl::ErrDeadlineExceeded)) {
      log::Warning("could not acquire database connection, retrying later");
    } else {
      log::Error("{}", err);
    }
    return;
  }
  struct Release {
    const dbl::DBL& db;
    std::unique_ptr<dbl::Connection> conn;
    dbl::LockType type;
    ~Release() {
      if (Error err = db.ReleaseAdvisoryLock(std::move(conn), type)) log::Error("{}", err);
    }
  } release{*t.dbl, std::move(*conn), type};
  pass();
}

std::atomic<int64_t> idpTimeoutNs{0};

// One automatic-deploy pass at a time in the process.
std::atomic<uint32_t> automaticDeploysLock{0};

}  // namespace

std::counting_semaphore<kInvalidationRetryUnits> invalidationRetrySem{kInvalidationRetryUnits};

// ---- Git-backed QTX groups. ----

namespace {
class gitService final : public GitClient {};
}  // namespace

std::shared_ptr<GitClient> NewGitService() { return std::make_shared<gitService>(); }

// ---- Authentication. ----

void SetIDPTimeout(helpers::Duration limit) {
  if (limit.ns > 0) idpTimeoutNs.store(limit.ns);
}

helpers::Duration IDPTimeout() { return helpers::Duration{idpTimeoutNs.load()}; }

std::shared_ptr<TOTP> NewTOTP(std::string issuer) {
  return std::make_shared<TOTP>(std::move(issuer));
}

helpers::Res<bool> Tulmar::CreateUpdateSystemAccount() {
  return Error::New("creating or updating the system administrator is not built yet");
}

helpers::Res<bool> Tulmar::ResetSystemAdminMFA() {
  return Error::New("resetting the MFA of a system administrator is not built yet");
}

void Tulmar::GenerateJWTKeys() {}

void Tulmar::KeySessionUpdate() { log::Debug("sending key/session update to api-gws."); }

// ---- Geolocations. ----

std::shared_ptr<const GeoReference> InitGeolocationsReference(const std::string& path,
                                                              helpers::Duration /*watch*/) {
  if (path.empty()) {
    log::Info(
        "mmdbFileCSV(Geolocations file) has not been provided - Geolocation routes and suggestions "
        "endpoints will not be activated.");
    return nullptr;
  }
  log::Error("failed to load geolocations from {}: loading geolocation data is not built yet",
             path);
  return nullptr;
}

// ---- Component configuration. ----

Error seedUIServerConfig(dbl::DBL& /*db*/) { return {}; }

Error Tulmar::refreshUIServerCertIDs() { return {}; }

void reconcileUIServerConfig(Tulmar& /*t*/) {}

// ---- Deployment. ----

void Tulmar::HandleAutomaticDeploys() {
  TaskGuard guard(automaticDeploysLock);
  if (!guard) return;
  withSessionLock(*this, dbl::LockDeploy, [] {});
}

void Tulmar::HandleRollingUpgrades() {
  rollingUpgradeDirty.exchange(1);
  TaskGuard guard(rollingUpgradeLock);
  // The running pass repeats for this request.
  if (!guard) return;
  withSessionLock(*this, dbl::LockRollingUpgrade, [this] {
    while (rollingUpgradeDirty.exchange(0) == 1) {
      // One pass over the rolling upgrades; none are kept yet.
    }
  });
}

void Tulmar::NotifyRollingUpgrade() { rollingUpgradeCh.TrySend(); }

// ---- Certificates. ----

void Tulmar::RenewAcmeCertificates() {
  withSessionLock(*this, dbl::LockAcmeRenewal, [] {});
}

// ---- Cache invalidation. ----

void Tulmar::RetryInvalidation() {
  if (!invalidationRetrySem.try_acquire()) {
    log::Debug("Could not acquire key to semaphore for invalidation retry");
    return;
  }
  struct Unit {
    ~Unit() { invalidationRetrySem.release(); }
  } unit;
  // The due invalidations are retried here; none are kept yet.
}

// ---- Statistics. ----

Error Tulmar::AggregateStatistics() {
  TaskGuard guard(aggregateStatisticsLock);
  if (!guard) return Error::New("failed to get lock");
  return {};
}

Error Tulmar::CollectDataPoints() {
  TaskGuard guard(collectPointsLock);
  if (!guard) return Error::New("failed to get lock");
  return {};
}

}  // namespace tulmar::tulmar
