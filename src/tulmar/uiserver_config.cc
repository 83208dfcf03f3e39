#include "tulmar/uiserver_config.h"

#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;

Error seedUIServerConfig(dbl::DBL& /*db*/) { return {}; }

Error Tulmar::refreshUIServerCertIDs() { return {}; }

}  // namespace tulmar::tulmar
