#pragma once
// The session lock a periodic pass runs under, so that one instance of the
// fleet does the work at a time.

#include <functional>

#include "dbl/locks.h"

namespace tulmar::tulmar {

class Tulmar;

// Runs `pass` while holding the session lock `type`; the lock goes back on
// every way out. A lock held elsewhere means another holder does the work:
// a debug line; no pool connection in time: a warning; anything else, and a
// failed release: an error line. Nothing without a database.
void WithSessionLock(const Tulmar& t, dbl::LockType type, const std::function<void()>& pass);

}  // namespace tulmar::tulmar
