// ACME certificate renewal, one instance of the fleet at a time.

#include "dbl/locks.h"
#include "tulmar/server.h"
#include "tulmar/tasks/session_lock.h"
#include "tulmar/subsystem.h"
#include "tulmar/tasks/task.h"

namespace tulmar::tulmar {

void Tulmar::RenewAcmeCertificates() {
  WithSessionLock(*this, dbl::LockAcmeRenewal, [] {});
}

namespace {

const PeriodicTask kRenewAcmeCertificatesTask{
    .name = "RenewAcmeCertificates",
    .every = Every<10 * helpers::Duration::kSecond>(),
    // The session lock keeps the passes apart.
    .guard = GuardKind::kNone,
    .run = [](Tulmar& t) { t.RenewAcmeCertificates(); },
};

}  // namespace

void RegisterRenewAcmeCertificates(Subsystem& s) { s.Task(kRenewAcmeCertificatesTask); }

}  // namespace tulmar::tulmar
