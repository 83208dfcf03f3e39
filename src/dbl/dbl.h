#pragma once
// DBL: the server's one entry to PostgreSQL. It owns the connection pool and
// offers what no repository has: a liveness ping, the pool's figures, the
// database report, the statement statistics and the session advisory locks.
//
// A handle is empty until Init (or InitFromDB) succeeds. A handle bound to a
// transaction has no pool: its repositories run on the transaction, and the
// pool-level operations are for the main handle only.
//
// The repositories are the members that dbl/repositories.def names
// (db.Agents, tx.Sessions ...). This header declares their classes only: a
// caller includes the header of each repository it uses (dbl/agents.h,
// dbl/sessions.h ...), so a change to one recompiles only its users.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dbl/fingerprint.h"
#include "dbl/locks.h"
#include "dbl/pgx.h"
#include "dbl/pool.h"
#include "dbl/transaction.h"
#include "ds/db_records.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class HeartbeatStore;
#define DBL_REPOSITORY(member, Class, resourceType) class Class;
#include "dbl/repositories.def"
#undef DBL_REPOSITORY

// The db-* options.
struct DBConfig {
  std::string Host = "localhost";
  int Port = 5432;
  std::string User = "quellor-zaruzivara";
  std::string Password;
  int MaxOpenConns = 15;
  std::string DBName = "quellor-zaruzivara";
  std::string SSLMode = "disable";
  std::string SSLCert;
  std::string SSLKey;
  std::string SSLRoot;
  int MaxIdleConns = 5;
  helpers::Duration ConnMaxLifetime;
  helpers::Duration ConnMaxIdleTime;
  bool Debug = false;
};

// host, port, user, dbname, password, the session settings (time zone UTC,
// ISO dates), then sslmode, sslkey, sslcert and sslrootcert when set; every
// value single-quoted with \ before each ' and \ inside.
std::string BuildConnString(const DBConfig& cfg);

// The connection string parsed into a pool configuration with the settings
// the options give: MaxConns when >= 0, MinConns when >= 0, lifetime and idle
// time when > 0; the pool's defaults otherwise. API calls get APIShareOf the
// pool (dbl/api_calls.h).
helpers::Res<PoolConfig> BuildPoolConfig(const DBConfig& cfg);

// Times a pool ping, a connection taken for a session lock or a session-lock
// statement ran out of time. Never reset.
extern std::atomic<int64_t> connectionExhaustedCounter;

namespace detail {

// The repositories of one handle: each member named in
// dbl/repositories.def, bound to storage of this object's own. A copy gets
// repositories of its own, copies of the source's; an assignment copies
// their values, and the members stay bound to this object's storage.
class Repositories {
 public:
  Repositories();
  Repositories(const Repositories& other);
  Repositories& operator=(const Repositories& other);
  ~Repositories();

 private:
  struct Storage;
  explicit Repositories(std::unique_ptr<Storage> storage);
  // Declared first: made before the members bind to it.
  std::unique_ptr<Storage> storage_;

 public:
#define DBL_REPOSITORY(member, Class, resourceType) Class& member;
#include "dbl/repositories.def"
#undef DBL_REPOSITORY
};

}  // namespace detail

class DBL : public detail::Repositories {
 public:
  // Makes the pool (without connecting) with every statement traced into
  // queryLogger. The parser's or the pool's error comes back unchanged and
  // the handle stays empty. `heartbeats` is the server's store (see the
  // field); none by default.
  helpers::Error Init(const DBConfig& cfg, HeartbeatStore* heartbeats = nullptr);
  // Adopts a pool made elsewhere. Never fails.
  helpers::Error InitFromDB(std::shared_ptr<PgxPool> pool, std::string name, bool dbg,
                            HeartbeatStore* heartbeats = nullptr);
  // Builds the transaction runner and the repositories over `on` (the pool,
  // or a transaction for a handle bound to one).
  void loadModels(Pgx* on);

  // Pings the pool, at most 5 s.
  bool IsConnected() const;
  // Only Version filled; empty when it cannot be read.
  ds::DBInfo GetDBVersion() const;
  // The database report; a failing step ends it, and what the earlier steps
  // filled is returned.
  ds::DBInfo GetDBInfo() const;
  ds::DBPoolStats getPoolStats() const;
  ds::QueryStats GetQueryStats() const;

  // The shared routing generation (row 1 of routing_generations), which
  // every change that affects routing raises. The read makes the row at 0
  // when it is missing and otherwise leaves it alone; the raise is one
  // atomic statement (1 on a missing row) returning the new value. Pool
  // only: a handle without one fails and sends nothing.
  helpers::Res<int64_t> GetRoutingGeneration() const;
  helpers::Res<int64_t> BumpRoutingGeneration() const;

  // The deployment fingerprint (dbl/fingerprint.h), on the pool and outside
  // any transaction. Any database error comes back unchanged, the text then
  // empty; nothing is logged. Pool only, like the generation calls.
  helpers::Res<std::string> DeploymentFingerprint() const;
  // The fingerprint and the reports counter (dbl/fingerprint.h), read in
  // one batch; errors as for the fingerprint.
  helpers::Res<DeploymentGateState> DeploymentGate() const;
  // Raises the reports counter by one in one statement (the row made at 1
  // when missing). Pool only.
  helpers::Error RaiseDeploymentReports() const;

  // A session lock on a connection of the pool, which the caller holds until
  // ReleaseAdvisoryLock. A lock held elsewhere gives ErrLockTaken.
  helpers::Res<std::unique_ptr<Connection>> AcquireAdvisoryLock(LockType type) const;
  // Unlocks and gives the connection back in every case.
  helpers::Error ReleaseAdvisoryLock(std::unique_ptr<Connection> conn, LockType type) const;

  void Close();

  // Runs `fn` once the transaction this handle is bound to has committed,
  // and never when it rolls back; on the main handle, at once.
  void AfterCommit(std::function<void()> fn);

  // The pool; empty in a handle bound to a transaction.
  std::shared_ptr<PgxPool> db;
  bool debug = false;
  std::string dbName;
  // The server's heartbeat store, which the agents and routers repositories
  // read and forget entries of; not owned. A transaction-bound handle has
  // its parent's.
  HeartbeatStore* heartbeats = nullptr;

  transaction Tx;
  // The repositories: the members of detail::Repositories.

 private:
  friend class transaction;
  // The bound transaction's after-commit actions; null on the main handle.
  AfterCommitActions* afterCommit_ = nullptr;
};

// The handle's repository of class R, for code that names a repository by
// its class: Repository<logEntries>(db) is db.LogEntries.
template <class R>
R& Repository(DBL& d);
#define DBL_REPOSITORY(member, Class, resourceType) \
  template <>                                       \
  inline Class& Repository<Class>(DBL& d) {         \
    return d.member;                                \
  }
#include "dbl/repositories.def"
#undef DBL_REPOSITORY

}  // namespace tulmar::dbl
