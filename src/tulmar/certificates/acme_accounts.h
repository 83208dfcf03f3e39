#pragma once
// What the ACME account API shares with the certificate life cycle: the
// directory probe through an agent, and the rules of the account's inputs
// (contact address, directory URL).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "acme/records.h"
#include "helpers/res.h"
#include "qnats/nats_helper.h"

namespace tulmar::dbl {
class DBL;
}

namespace tulmar::tulmar {

// Fetches and checks the ACME directory at `dirUrl` through the proxy agent
// of organisation `orgID` (agent `agentID`, or a running one for 0), over
// the bus `nc`, reading the agent on `db`. The proxy agent's failure comes
// back unchanged; the client's as "failed to retrieve ACME client err: ...";
// the probe's as it is.
helpers::Res<acme::Directory> ProbeACMEServer(const dbl::DBL& db, qnats::NatsHelper& nc, int64_t orgID,
                                              const std::string& dirUrl, int64_t agentID);

// The handler's connection for the ACME client of one call, which it
// outlives: a pointer that owns nothing.
std::shared_ptr<qnats::NatsHelper> acmeBorrowedBus(qnats::NatsHelper& nc);

namespace api {

// One e-mail address in message-header syntax ("ops@example.org", "Ops
// <ops@example.org>", "ops@example.org (Ops)"; a group holding one
// address), reduced to the bare address (a quoted local part without its
// quotes); an error for anything else. Names are not decoded.
helpers::Res<std::string> ParseContactAddress(std::string_view text);

// An https URL with a host: the only directory URLs an agent is asked to
// fetch.
bool IsDirectoryURL(std::string_view url);

}  // namespace api
}  // namespace tulmar::tulmar
