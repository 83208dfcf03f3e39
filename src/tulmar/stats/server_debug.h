#pragma once
// The server's own debug report (methods GetDebug, Debug and GetComponents
// of Tulmar in tulmar/server.h). The process figures come from
// qdebug::ProcessDebug; the report adds the build, the options of the
// server component (secrets read "[hidden]"), the database figures, the
// in-memory events and the uptime.
//
// The component fan-out (getSystemDebugFromComponents) collects one request
// per component in a DebugFanout and sends them all with
// qnats::RequestAll: one reply subscription and one deadline however many
// components there are, no thread per component.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/duration.h"
#include "helpers/error.h"
#include "qnats/fanout.h"
#include "qnats/nats_helper.h"
#include "qnats/payload.h"
#include "tulmar/calls/parse_request.h"

namespace tulmar::tulmar {

class Tulmar;
class apiHandler;

// How long GetComponents waits for this instance's first ping to come back.
inline constexpr helpers::Duration kComponentsWait{5 * helpers::Duration::kSecond};

// The time since `start` as duration text, for the debug report's timings.
std::string debugElapsed(std::chrono::steady_clock::time_point start);

// The requests of one fan-out and what to do when each ends.
struct DebugFanout {
  // Called once, on the fan-out's thread, with the reply's bytes or the
  // request's failure.
  using End = std::function<void(const helpers::Error& failed, std::string_view data)>;

  std::vector<qnats::FanoutRequest> requests;
  std::vector<End> ends;

  void Add(std::string subject, std::string payload, End end);
  // Sends everything under the reply prefix and waits at most `timeout`;
  // every request ends exactly once, also when nothing could be sent.
  void Run(qnats::NatsHelper* nc, const std::string& prefix, helpers::Duration timeout);
};

// The first steps of a call only a system administrator acting as itself
// may make (the system debug report, the monitoring data): the request
// parsed with no record at read level, then the caller and the server
// object checked. Nothing when the reply went out already: the parse's
// status and text, 403 "access denied", or 500 without a server object.
struct SystemAdminCall {
  ParsedCall p;
  Tulmar* server = nullptr;
};
std::optional<SystemAdminCall> StartSystemAdminCall(const apiHandler& h, const std::string& reply,
                                                    const qnats::Bytes& payload);

}  // namespace tulmar::tulmar
