#include "dbl/acme.h"

#include "dbl/query.h"
#include "dbl/repository.h"

namespace tulmar::dbl {

helpers::Res<ds::List<ds::ACMEAccount>> acme::GetAllSecure() const {
  return query<ds::ACMEAccount>(*db, "SELECT id, COALESCE(agent_id, 0) AS agent_id FROM acme ORDER BY id", {});
}

TULMAR_DBL_REPOSITORY(acme);

}  // namespace tulmar::dbl
