// The promotion of a rolling upgrade: its files become the group's own and
// the upgrade ends. Callers run it in their transaction.

#include <fmt/format.h>

#include "dbl/deploy_logs.h"
#include "dbl/ownerships.h"
#include "dbl/qg_states.h"
#include "dbl/qtx_groups.h"
#include "dbl/rolling_upgrades.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/deploy/deploy.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

// Makes an upgrade's files the group's own and ends the upgrade. It stores the files on the group,
// adds a deploy log entry when newDeployLogFiles asks for one, then clears the agents' marks and
// deletes the upgrade. The first failure returns at once and leaves the earlier writes in place,
// so the caller must not commit after an error.
Error apiHandler::applyRollingUpgrade(dbl::DBL& tx, maybe<ds::Session> session, const ds::RollingUpgrade& upgrade,
                                      const ds::QTXGroup& group) const {
  ds::QTXGroup promoted = group;
  promoted.MainQTX = upgrade.MainQTX;
  promoted.Includes = upgrade.Includes;
  promoted.Deployed = true;
  if (auto stored = tx.QTXGroups.Update(promoted, {"MainQTX", "Includes", "Deployed"}); !stored.ok())
    return Errorf("failed to update QTXGroup: {}", stored.err());
  if (newDeployLogFiles(tx, group.ID, upgrade.MainQTX, upgrade.Includes)) {
    int64_t orgID = 0;
    int64_t accountID = 0;
    if (session) {
      orgID = session->OrgID;
      accountID = session->AccountID;
    } else {
      // The log entry needs an organisation and an account. Without a session to name them, the
      // group's owner is used, and an unreadable owner fails the whole promotion.
      auto owner = tx.Ownerships.GetByResourceID(0, group.ID, "qtxgroup");
      if (!owner.ok()) return Errorf("failed to get ownership for QTXGroup {}: {}", group.ID, owner.err());
      orgID = owner->OrgID;
      accountID = owner->AccountID;
    }
    ds::DeployLog entry{.QTXGroupID = group.ID, .MainQTX = upgrade.MainQTX, .Includes = upgrade.Includes};
    if (Error err = tx.DeployLogs.Insert(entry, orgID, accountID))
      return Errorf("failed to create deploy log for QTXGroup: {}", err);
  }
  if (Error err = tx.QGStates.ResetRollingUpgrade(group.ID))
    return Errorf("failed to reset rolling upgrade status: {}", err);
  if (Error err = tx.RollingUpgrades.DeleteByQTXGroupID(group.ID))
    return Errorf("failed to apply rolling upgrade: {}", err);
  return {};
}

}  // namespace tulmar::tulmar
