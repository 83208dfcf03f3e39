#pragma once
// The session lock a periodic pass runs under, so that one instance of the
// fleet does the work at a time.

#include <functional>

#include "dbl/locks.h"

namespace tulmar::tulmar {

class Tulmar;

// How a lock attempt that ran into its time limit is logged.
enum class LockDeadline {
  kWarn,   // "could not acquire database connection, retrying later"
  kError,  // the error itself, as any other failure
};

// Runs `pass` while holding the session lock `type`; the lock goes back on
// every way out. A lock held elsewhere means another holder does the work:
// a debug line; no pool connection in time: as `deadline` says; anything
// else, and a failed release: an error line. Nothing without a database.
void WithSessionLock(const Tulmar& t, dbl::LockType type, const std::function<void()>& pass,
                     LockDeadline deadline = LockDeadline::kWarn);

}  // namespace tulmar::tulmar
