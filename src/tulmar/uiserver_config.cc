#include "tulmar/uiserver_config.h"

#include "args/args.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;

Error seedUIServerConfig(dbl::DBL& /*db*/) { return {}; }

Error Tulmar::refreshUIServerCertIDs() { return {}; }

Error validateUIServerCertificates(const CertificateLoader& load, std::string_view text) {
  auto ids = args::ParseCertificateIDs(text);
  if (!ids.ok()) return ids.err();
  for (int64_t id : *ids) {
    ds::CertificateTLS c;
    if (load(id, c)) return helpers::Errorf("certificate with ID {} does not exist", id);
  }
  return {};
}

Error broadcastUIServerConfig(Tulmar& /*t*/) { return {}; }

}  // namespace tulmar::tulmar
