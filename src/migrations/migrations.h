#pragma once
// The schema migrator: brings the database to the current schema.
//
//   migrations::Migrator m(dbl.db);
//   if (auto err = m.Migrate()) ...
//
// Every run is one transaction under the transaction-level advisory lock
// LockMigrations, so instances started together never migrate at once: the
// later one waits, then finds everything recorded. What has been applied is
// only what the table `migrations` records; a listed identifier missing there
// is applied, whatever is recorded around it. A run is all or nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbl/context.h"
#include "dbl/pgx.h"
#include "ds/description.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::migrations {

// What one migration does, on the open migration transaction.
using Migrate = std::function<helpers::Error(const dbl::Context&, dbl::PgxTx&)>;

struct Migration {
  std::string ID;  // "v101", "v710_2": opaque; the list's order decides
  Migrate Apply;
};

// A row of the table `migrations` as read back.
struct migration {
  std::string ID;
  int64_t Batch = 0;

  static const ds::Description& Describe();
};

// Every migration in the order of application; built afresh on every call.
std::vector<Migration> Migrations();

// The recorded rows, in ascending batch order, read on `tx`.
helpers::Res<std::vector<migration>> getMigrations(const dbl::Context& ctx, dbl::Pgx& tx);

class Migrator {
 public:
  // `pool` is the database handle's; `ctx` bounds every statement of a run.
  explicit Migrator(std::shared_ptr<dbl::PgxPool> pool, dbl::Context ctx = dbl::Context());

  // Makes sure the shared table `versions` exists with its current columns.
  // Errors come back unchanged.
  helpers::Error CreateVersionSchema();

  // migrate(Migrations()).
  helpers::Error Migrate();

  // Applies, in list order and with one new batch number, every migration of
  // `list` that the table lacks; commits; then runs VACUUM ANALYZE outside
  // the transaction (also when nothing was pending), whose error is the
  // result. A failed run rolls everything back and closes its connection
  // rather than returning it, so no session state of the run survives.
  helpers::Error migrate(const std::vector<Migration>& list);

 private:
  std::shared_ptr<dbl::PgxPool> pool_;
  dbl::Context ctx_;
};

}  // namespace tulmar::migrations
