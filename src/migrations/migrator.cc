/*
 * Brings a PostgreSQL database up to date by running, in list order, the migrations whose IDs are
 * not yet in the migrations table. One run is one transaction: take an advisory lock, make sure
 * the table exists, read what is recorded, then apply and record each migration still to do. A
 * failure at any of these steps undoes the whole run, so a database is left either as it was or
 * fully migrated. The versions table is set up by a separate transaction that takes the same lock,
 * so the two cannot interleave.
 */
#include <set>
#include <utility>

#include "dbl/locks.h"
#include "dbl/query.h"
#include "ds/describe.h"
#include "migrations/migrations.h"

namespace tulmar::migrations {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {
// PostgreSQL makes a second caller wait here and frees the lock by itself at commit or rollback,
// so there is no unlock statement.
constexpr std::string_view kLockMigrations = "SELECT pg_advisory_xact_lock($1)";

// The primary key refuses a second record of the same migration, and an ID longer than 75
// characters would fail on insert and undo the run.
constexpr std::string_view kEnsureMigrationsTable = R"sql(CREATE TABLE IF NOT EXISTS migrations (
  id varchar(75) NOT NULL PRIMARY KEY,
  batch integer NOT NULL,
  migrated_on timestamp NOT NULL
);)sql";

// Databases of early versions had the column migrated and no uid.
constexpr std::string_view kEnsureVersionsTable = R"sql(CREATE TABLE IF NOT EXISTS versions (
  id serial PRIMARY KEY,
  version text,
  uid text,
  updated_at timestamptz
);
ALTER TABLE versions ADD COLUMN IF NOT EXISTS uid text;
ALTER TABLE versions DROP COLUMN IF EXISTS migrated;)sql";

constexpr std::string_view kRecordMigration =
    "INSERT INTO migrations (id, batch, migrated_on) VALUES ($1, $2, CURRENT_TIMESTAMP)";
}  // namespace

const ds::Description& migration::Describe() {
  using R = migration;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const ds::Description d = ds::MakeDescription<R>("migration", {DS_FIELD(ID, "id"), DS_FIELD(Batch, "batch")});
  return d;
}

// The caller takes the highest batch from the last row, so the ORDER BY must stay. Within one
// batch the order is unspecified.
Res<std::vector<migration>> getMigrations(const dbl::Context& ctx, dbl::Pgx& tx) {
  // Strictly: a row without its id or batch is refused.
  auto rows = dbl::queryStrict<migration>(tx, ctx, "SELECT id, batch FROM migrations ORDER BY batch;");
  if (!rows.ok()) return rows.err();
  return std::move(rows).value().value();
}

Migrator::Migrator(std::shared_ptr<dbl::PgxPool> pool, dbl::Context ctx)
    : pool_(std::move(pool)), ctx_(ctx) {}

Error Migrator::Migrate() { return migrate(Migrations()); }

Error Migrator::migrate(const std::vector<Migration>& list) {
  // The run holds its own connection so that a failed run can close it: a
  // session-level lock or setting taken by a migration would otherwise
  // outlive the rollback in the pool.
  auto conn = pool_->Acquire(ctx_);
  if (!conn.ok()) return Errorf("cannot create transaction: {}", conn.err());
  std::unique_ptr<dbl::Connection> c = std::move(*conn);

  Error err;
  bool committed = false;
  {
    // This scope ends the life of tx before the connection below it is destroyed or released.
    auto begun = c->Begin(ctx_);
    if (!begun.ok()) {
      c->Destroy();
      return Errorf("cannot create transaction: {}", begun.err());
    }
    std::unique_ptr<dbl::PgxTx> tx = std::move(*begun);

    // The lambda gives every failing step the same way out, so the rollback stands in one place
    // after it.
    err = [&]() -> Error {
      // The lock comes before the table is read: under the default isolation level, a process that
      // waited here then sees the rows the other one committed and skips those migrations.
      if (auto r = tx->Exec(ctx_, kLockMigrations, {dbl::LockMigrations}); !r.ok())
        return Errorf("cannot create pg_advisory_xact_lock: {}", r.err());
      if (auto r = tx->Exec(ctx_, kEnsureMigrationsTable); !r.ok())
        return Errorf("cannot ensure migrations table: {}", r.err().text());
      auto recorded = getMigrations(ctx_, *tx);
      if (!recorded.ok()) return Errorf("cannot retrieve migrations: {}", recorded.err());

      std::set<std::string> done;
      for (const migration& m : *recorded) done.insert(m.ID);
      // Rows come in ascending batch order.
      const int64_t batch = recorded->empty() ? 1 : recorded->back().Batch + 1;

      // All migrations of one run share a batch number: after recorded batches 1, 1 and 2 they get
      // 3, and on an empty table they get 1.
      for (const Migration& m : list) {
        // Matching goes by ID and not by position, so a migration added in the middle of the list
        // still runs where later ones are recorded.
        if (done.count(m.ID)) continue;
        if (Error e = m.Apply(ctx_, *tx))
          return Errorf("cannot migrate version {}: {}", m.ID, e.text());
        // The record is written in the transaction of the change itself, so neither can be
        // committed without the other.
        if (auto r = tx->Exec(ctx_, kRecordMigration, {m.ID, batch}); !r.ok())
          return Errorf("cannot insert into migrations table: {}", r.err());
      }
      // When the commit fails, committed stays false and the connection is destroyed as after any
      // other failure.
      if (Error e = tx->Commit(ctx_)) return e;
      committed = true;
      return {};
    }();
    if (!committed) (void)tx->Rollback(ctx_);
  }
  if (!committed) {
    c->Destroy();
    return err;
  }
  // From here on the migrations are committed. An error from the VACUUM is still returned, but a
  // repeated run finds the IDs recorded and applies nothing twice.
  c->Release();

  // VACUUM cannot run inside a transaction block.
  if (auto r = pool_->Exec(ctx_, "VACUUM ANALYZE;"); !r.ok()) return r.err();
  return {};
}

// Works for a new database and for an old one: the CREATE does nothing when the table exists, and
// the ALTER statements after it then bring the columns into line.
Error Migrator::CreateVersionSchema() {
  auto begun = pool_->Begin(ctx_);
  if (!begun.ok()) return begun.err();
  std::unique_ptr<dbl::PgxTx> tx = std::move(*begun);
  if (auto r = tx->Exec(ctx_, kLockMigrations, {dbl::LockMigrations}); !r.ok()) {
    (void)tx->Rollback(ctx_);
    return r.err();
  }
  if (auto r = tx->Exec(ctx_, kEnsureVersionsTable); !r.ok()) {
    (void)tx->Rollback(ctx_);
    return r.err();
  }
  return tx->Commit(ctx_);
}

}  // namespace tulmar::migrations
