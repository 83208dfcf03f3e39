#pragma once
// The UI-server configuration, in the smallest form that keeps its
// contract towards start-up and the main loop; it goes when the component
// configuration subsystem brings the real one.

#include <cstdint>
#include <functional>
#include <string_view>

#include "ds/certificate.h"
#include "helpers/error.h"

namespace tulmar::dbl {
class DBL;
}

namespace tulmar::tulmar {

class Tulmar;

// Inserts the UI-server option defaults that have no row yet; there are no
// UI-server options to seed yet, so nothing is written.
helpers::Error seedUIServerConfig(dbl::DBL& db);

// Reads one certificate by id into `out`; an error when it cannot be read.
using CertificateLoader = std::function<helpers::Error(int64_t id, ds::CertificateTLS& out)>;

// Checks an override of "certificates": the ids parse
// (ParseCertificateIDs, whose error comes back unchanged) and each loads
// ("certificate with ID <id> does not exist" for the first that does not).
helpers::Error validateUIServerCertificates(const CertificateLoader& load, std::string_view text);

// Sends the UI-server configuration to the fleet; nothing to send yet.
helpers::Error broadcastUIServerConfig(Tulmar& t);

// Re-sends the UI-server configuration to the fleet; nothing to send yet.
// The main loop's task (tasks/uiserver_config.cc).
void reconcileUIServerConfig(Tulmar& t);

}  // namespace tulmar::tulmar
