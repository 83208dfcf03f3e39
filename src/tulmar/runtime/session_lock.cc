/*
 * Runs a pass between taking a database session lock and giving it back: WithSessionLock sorts
 * failed attempts into log levels, and a HeldSessionLock on its stack carries the connection until
 * the pass has ended.
 */
#include "tulmar/runtime/session_lock.h"

#include <memory>
#include <utility>

#include "dbl/context.h"
#include "dbl/dbl.h"
#include "log/log.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;

void WithSessionLock(const Tulmar& t, dbl::LockType type, const std::function<void()>& pass,
                     LockDeadline deadline) {
  if (t.dbl == nullptr) return;
  auto conn = t.dbl->AcquireAdvisoryLock(type);
  if (!conn.ok()) {
    const Error& err = conn.err();
    if (helpers::Is(err, dbl::ErrLockTaken)) {
      log::Debug("{}", err);
    } else if (deadline == LockDeadline::kWarn && helpers::Is(err, dbl::ErrDeadlineExceeded)) {
      log::Warning("could not acquire database connection, retrying later");
    } else {
      log::Error("{}", err);
    }
    return;
  }
  // Constructed before the pass starts, so that its destructor also releases the lock when the
  // pass throws.
  HeldSessionLock held(*t.dbl, std::move(*conn), type);
  pass();
}

HeldSessionLock::HeldSessionLock(const dbl::DBL& db, std::unique_ptr<dbl::Connection> conn, dbl::LockType type)
    : db_(db), conn_(std::move(conn)), type_(type) {}

HeldSessionLock::~HeldSessionLock() {
  if (Error err = db_.ReleaseAdvisoryLock(std::move(conn_), type_)) log::Error("{}", err);
}

}  // namespace tulmar::tulmar
