#include "dbl/invalidations.h"

#include <fmt/format.h>

#include <vector>

#include "dbl/repository.h"
#include "ds/enums.h"

namespace tulmar::dbl {

using helpers::Error;

Error invalidations::DeleteOldFinished(helpers::Duration age) const {
  // The interval is a number formatted here from the option's value.
  const double seconds = static_cast<double>(age.ns) / static_cast<double>(helpers::Duration::kSecond);
  const std::string sql = fmt::format(
      "SELECT id FROM invalidations WHERE state IN ($1, $2) AND keep = false "
      "AND updated_at <= (NOW() - interval '{:.0f} second')",
      seconds);
  auto rows = db->Query(Context::Background(), sql,
                        {ds::InvalidationState::Succeeded, ds::InvalidationState::Failed});
  if (!rows.ok()) return rows.err();
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id = 0;
    if (Error e = rows->Scan(&id)) return e;
    ids.push_back(id);
  }
  if (rows->Err()) return rows->Err();
  if (ids.empty()) return {};

  Batch b;
  for (int64_t id : ids) {
    b.Queue("DELETE FROM invalidations WHERE id = $1;", {id});
    b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {"invalidation", id});
    b.Queue("DELETE FROM agent_invalidation WHERE invalidation_id = $1", {id});
    b.Queue("DELETE FROM invalidation_errors WHERE invalidation_id = $1", {id});
  }
  return db->SendBatch(Context::Background(), b).Close();
}

TULMAR_DBL_REPOSITORY(invalidations);

}  // namespace tulmar::dbl
