/*
 * Gives the shared routing repository code the fields of plugin_grpcs and its two delete
 * statements: the row, then its ownership.
 */
#include "dbl/plugin_grpcs.h"

#include "dbl/repository.h"

namespace tulmar::dbl {

const routingShape& pluginGRPC::Shape() {
  static const routingShape s{
      {"Name", "URI", "MaxURILength", "VerifyTLS", "AllowedHeaders", "ConnectTimeout", "RequestTimeout"},
      {"DELETE FROM plugin_grpcs WHERE id = $1;", std::string(kDeleteOwnership)},
  };
  return s;
}

TULMAR_DBL_REPOSITORY(pluginGRPC);

}  // namespace tulmar::dbl
