#pragma once
// configs: the repository of the configuration rows (table configs), one
// row per option and component: agents and routers by their id, the UI
// servers sharing the rows of id 0 and type "ui-server".
//
// An organisation above 0 limits a read to the rows of agents and routers
// on private tokens that organisation owns (a token merely shared with it
// gives no rows; UI server rows are never in scope); 0 reads every row.
// GetByIDType and GetByIDTypeFlag are never scoped.
//
// No state, no lock: every operation is one statement on the handle's pool
// or transaction. Database errors come back unchanged, nothing is logged or
// retried; a failure inside a caller's transaction leaves it to roll back.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/args.h"
#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/config.h"
#include "ds/enums.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The row of a counted configs read.
using configsCount = counted<ds::Config>;

class configs : public base {
 public:
  // The read statement for `q`: the registered configs columns (with the
  // window count "count" after them when `withCount`), the organisation
  // joins and filter after the caller's own when orgID > 0.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const;

  // One page of `q` and the total of all pages.
  helpers::Res<Page<ds::Config>> GetByQuery(int64_t orgID, Query q) const;
  // The stored rows whose (flag, id, type) is that of an element of `rows`,
  // unpaged. An empty list is refused by the database.
  helpers::Res<ds::List<ds::Config>> GetByConfigs(int64_t orgID, const std::vector<ds::Config>& rows) const;
  // Every row of one component, in no fixed order.
  helpers::Res<ds::List<ds::Config>> GetByIDType(int64_t id, const ds::ComponentType& componentType) const;
  // One row; ErrNoRows when the component has none for `flag`.
  helpers::Res<ds::Config> GetByIDTypeFlag(int64_t id, const ds::ComponentType& componentType,
                                           std::string_view flag) const;

  // Removes every row of one component.
  helpers::Error DeleteByTypeAndID(const ds::ComponentType& componentType, int64_t id) const;
  // Writes the rows in one statement: all or none. A row that exists keeps
  // its name and created_at and takes every other column from `rows`, with
  // updated_at the statement's time. An empty list sends nothing. The same
  // (flag, id, type) twice, or more than 4,095 rows (16 parameters a row,
  // 65,535 at most a statement), fails the whole list.
  helpers::Error Upsert(const std::vector<ds::Config>& rows) const;
};

}  // namespace tulmar::dbl
