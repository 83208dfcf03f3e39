#pragma once
// The session lock a periodic pass runs under, so that one instance of the
// fleet does the work at a time.

#include <functional>
#include <memory>

#include "dbl/locks.h"

namespace tulmar::dbl {
class DBL;
class Connection;
}  // namespace tulmar::dbl

namespace tulmar::tulmar {

class Tulmar;

// How a lock attempt that ran into its time limit is logged.
enum class LockDeadline {
  kWarn,   // "could not acquire database connection, retrying later"
  kError,  // the error itself, as any other failure
};

// A session lock taken with AcquireAdvisoryLock, given back when the holder
// goes away; a failed release is an error line.
class HeldSessionLock {
 public:
  HeldSessionLock(const dbl::DBL& db, std::unique_ptr<dbl::Connection> conn, dbl::LockType type);
  ~HeldSessionLock();
  HeldSessionLock(const HeldSessionLock&) = delete;
  HeldSessionLock& operator=(const HeldSessionLock&) = delete;

 private:
  const dbl::DBL& db_;
  std::unique_ptr<dbl::Connection> conn_;
  dbl::LockType type_;
};

// Runs `pass` while holding the session lock `type`; the lock goes back on
// every way out. A lock held elsewhere means another holder does the work:
// a debug line; no pool connection in time: as `deadline` says; anything
// else, and a failed release: an error line. Nothing without a database.
void WithSessionLock(const Tulmar& t, dbl::LockType type, const std::function<void()>& pass,
                     LockDeadline deadline = LockDeadline::kWarn);

}  // namespace tulmar::tulmar
