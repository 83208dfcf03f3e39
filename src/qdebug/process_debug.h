#pragma once
// The common part of every component's debug report, filled from the
// process itself and from its bus connection.

#include "ds/debug.h"
#include "qnats/nats_helper.h"

namespace tulmar::qdebug {

// Fills the process and bus fields of `debug`: memory figures from the C
// library's allocator and /proc/self, the five pause quantiles (all zero:
// this run time has no collector), processor and thread counts, the build's
// compiler text, the log history and, when `bus` is not null, the
// connection's state, counters, servers, payload limit and subscriptions.
// Never fails: a figure that cannot be read stays zero.
void ProcessDebug(ds::Debug& debug, qnats::NatsHelper* bus);

}  // namespace tulmar::qdebug
