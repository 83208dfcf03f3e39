// v531: kept so that its identifier keeps its place; it has no texts.

#include "migrations/steps.h"

namespace tulmar::migrations {

Migration v531() { return TextMigration("v531", {}); }

}  // namespace tulmar::migrations
