#pragma once
// Unique identifiers for reply subjects: 22 characters of [0-9A-Za-z], a
// random 12-character prefix and a 10-character sequence that grows by a
// random step; the prefix is renewed when the sequence runs out. Unique
// within the process and, with high probability, across processes.

#include <string>

namespace tulmar::qnats {

// The next identifier of the process-wide source; serialised by a lock.
std::string NextNUID();

}  // namespace tulmar::qnats
