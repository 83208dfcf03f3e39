#pragma once
// Running a c-ares channel on the calling thread (package-internal).

#include <ares.h>

#include <chrono>

namespace tulmar::acme::detail {

// ares_library_init, once per process.
void InitAres();

// Processes the channel's sockets until `done` is set by a callback or the
// deadline passes; in the second case the channel's queries are cancelled
// (their callbacks run) and false is returned.
bool RunAres(ares_channel ch, const bool& done,
             std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace tulmar::acme::detail
