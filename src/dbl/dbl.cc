/*
 * Opens the connection pool, binds the repositories to it and answers questions about the database
 * itself. Init builds the pool from settings and InitFromDB takes a ready one; both end in
 * loadModels, which hands the handle to the transaction runner and each listed repository. Before
 * that the pool is null, which the status reads and the routing generation calls check for. The
 * repository list is one file included repeatedly under different macros, so hooks, storage,
 * members and bindings stay in step.
 */
#include "dbl/dbl.h"

#include <cmath>
#include <cstdlib>

#include "dbl/api_calls.h"
#include "dbl/filters.h"
#include "dbl/logger.h"
#include "dbl/query.h"
#include "dbl/repository.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

// One count for the whole process, shared by all DBL objects: IsConnected raises it when a ping
// times out and getPoolStats reports it.
std::atomic<int64_t> connectionExhaustedCounter{0};

namespace detail {

// Each listed repository's hooks, which its own .cc defines.
#define DBL_REPOSITORY(member, Class, resourceType) TULMAR_DBL_REPOSITORY_HOOKS(Class);
#include "dbl/repositories.def"
#undef DBL_REPOSITORY

namespace {

// One repository, owned through its hooks; a copy is a repository of its
// own.
template <class R>
class owned {
 public:
  // The typed null pointer picks the hook overload for R and gives it nothing to copy from. As
  // creating, copying and deleting all go through hooks, the template does not need R to be a
  // complete type.
  owned() : p_(NewRepository(static_cast<const R*>(nullptr))) {}
  owned(const owned& other) : p_(NewRepository(other.p_)) {}
  owned& operator=(const owned& other) {
    // Assigns into the existing object instead of replacing it, so references already bound to it
    // stay valid.
    AssignRepository(*p_, *other.p_);
    return *this;
  }
  ~owned() { DeleteRepository(p_); }
  R& operator*() const { return *p_; }

 private:
  R* p_;
};

}  // namespace

struct Repositories::Storage {
#define DBL_REPOSITORY(member, Class, resourceType) owned<Class> member;
#include "dbl/repositories.def"
#undef DBL_REPOSITORY
};

// The members are bound to objects inside `storage_`, so the class must declare `storage_` before
// them: members initialise in declaration order, whatever the order written here.
Repositories::Repositories(std::unique_ptr<Storage> storage)
    : storage_(std::move(storage))
#define DBL_REPOSITORY(member, Class, resourceType) , member(*storage_->member)
#include "dbl/repositories.def"
#undef DBL_REPOSITORY
{
}

Repositories::Repositories() : Repositories(std::make_unique<Storage>()) {}

// A copy gets storage of its own and binds its members to that, so two objects do not share
// repositories.
Repositories::Repositories(const Repositories& other) : Repositories(std::make_unique<Storage>(*other.storage_)) {}

Repositories& Repositories::operator=(const Repositories& other) {
  *storage_ = *other.storage_;
  return *this;
}

// Defaulted here because unique_ptr needs the complete Storage type to delete it.
Repositories::~Repositories() = default;

}  // namespace detail

namespace {

// libpq has no time zone keyword; the session settings go through options.
constexpr std::string_view kSessionOptions = "-c TimeZone=UTC -c DateStyle=ISO";

// The row counts are the planner's estimates. The size of a table already includes its indexes and
// TOAST data, which is why those need no lines of their own.
constexpr std::string_view kRelationListing =
    "SELECT reltuples AS rows, C.relkind AS kind, relname AS name,\n"
    "       pg_size_pretty(pg_total_relation_size(C.oid)) AS size\n"
    "FROM pg_class C\n"
    "LEFT JOIN pg_namespace N ON (N.oid = C.relnamespace)\n"
    "WHERE nspname NOT IN('pg_catalog','information_schema')\n"
    "  AND C.relkind <> 'i'\n"
    "  AND nspname !~ '^pg_toast'";

// Quoted by libpq's rules, so spaces and quotes in a value survive: the password a'b is written as
// password='a\'b'.
void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += "='";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

std::string BuildConnString(const DBConfig& cfg) {
  std::string s;
  AppendPair(s, "host", cfg.Host);
  AppendPair(s, "port", std::to_string(cfg.Port));
  AppendPair(s, "user", cfg.User);
  AppendPair(s, "dbname", cfg.DBName);
  AppendPair(s, "password", cfg.Password);
  AppendPair(s, "options", kSessionOptions);
  // Empty TLS settings are left out, which leaves the choice to libpq's defaults.
  if (!cfg.SSLMode.empty()) AppendPair(s, "sslmode", cfg.SSLMode);
  if (!cfg.SSLKey.empty()) AppendPair(s, "sslkey", cfg.SSLKey);
  if (!cfg.SSLCert.empty()) AppendPair(s, "sslcert", cfg.SSLCert);
  if (!cfg.SSLRoot.empty()) AppendPair(s, "sslrootcert", cfg.SSLRoot);
  return s;
}

Res<PoolConfig> BuildPoolConfig(const DBConfig& cfg) {
  auto pc = ParseConfig(BuildConnString(cfg));
  if (!pc.ok()) return pc.err();
  // A negative limit keeps the parsed default, while 0 is taken as given. For the two durations
  // below, 0 also keeps the default.
  if (cfg.MaxOpenConns >= 0) pc->MaxConns = cfg.MaxOpenConns;
  // Must follow the override above, or the share would be worked out from the default maximum.
  pc->APIConns = APIShareOf(pc->MaxConns);
  if (cfg.MaxIdleConns >= 0) pc->MinConns = cfg.MaxIdleConns;
  if (cfg.ConnMaxLifetime.ns > 0) pc->MaxConnLifetime = cfg.ConnMaxLifetime;
  if (cfg.ConnMaxIdleTime.ns > 0) pc->MaxConnIdleTime = cfg.ConnMaxIdleTime;
  return pc;
}

Error DBL::Init(const DBConfig& cfg, HeartbeatStore* store) {
  auto pc = BuildPoolConfig(cfg);
  if (!pc.ok()) return pc.err();
  // The logger is set up and attached before the pool exists, because the pool takes its
  // configuration on creation. A failure up to that point leaves the members of this DBL as they
  // were.
  queryLogger.SetDebug(cfg.Debug);
  queryLogger.SetAvgDurationMaxSum(250);
  pc->Tracer = &queryLogger;
  auto pool = Pool::New(std::move(*pc));
  if (!pool.ok()) return pool.err();
  db = std::shared_ptr<PgxPool>(std::move(*pool));
  // These members must be set before loadModels, which copies them into each repository.
  dbName = cfg.DBName;
  debug = cfg.Debug;
  heartbeats = store;
  loadModels(db.get());
  loadFilters();
  return {};
}

// Leaves queryLogger alone, so a pool passed in is traced only as its maker arranged.
Error DBL::InitFromDB(std::shared_ptr<PgxPool> pool, std::string name, bool dbg, HeartbeatStore* store) {
  db = std::move(pool);
  dbName = std::move(name);
  debug = dbg;
  heartbeats = store;
  loadModels(db.get());
  loadFilters();
  return {};
}

// Repositories keep `on` as a plain pointer, so its target must outlive them; both init functions
// pass the pool that `db` keeps alive.
void DBL::loadModels(Pgx* on) {
  // The transaction runner and every repository of dbl/repositories.def
  // work over `on`, each holding `on`, debug, dbName, the heartbeat store
  // and its resource type.
  auto bind = [&](base& r, const char* resourceType) {
    r.db = on;
    r.debug = debug;
    r.dbName = dbName;
    r.resourceType = resourceType;
    r.heartbeats = heartbeats;
  };
  // Starts afresh so that nothing of an earlier binding remains, then shares the list to which
  // AfterCommit appends.
  Tx = transaction{};
  bind(Tx, "");
  Tx.pending = afterCommit_;
#define DBL_REPOSITORY(member, Class, resourceType) bind(detail::RepositoryBase(member), resourceType);
#include "dbl/repositories.def"
#undef DBL_REPOSITORY
}

void DBL::AfterCommit(std::function<void()> fn) {
  // With a pending list the callback waits there; without one it runs at once, before AfterCommit
  // returns.
  if (afterCommit_ != nullptr)
    afterCommit_->push_back(std::move(fn));
  else
    fn();
}

bool DBL::IsConnected() const {
  if (!db) return false;
  // Bounds the wait, so a caller can be held for about five seconds when the pool has no
  // connection to give.
  const Context ctx = Context::WithTimeout(helpers::Duration{5 * helpers::Duration::kSecond});
  Error err = db->Ping(ctx);
  // Only running out of time counts as exhaustion; a refused connection gives false without
  // raising the counter.
  if (err.Is(ErrDeadlineExceeded)) connectionExhaustedCounter.fetch_add(1);
  return !err;
}

ds::DBInfo DBL::GetDBVersion() const {
  ds::DBInfo info;
  if (!db) return info;
  std::string v;
  // An error converts to true, so the version is stored only after a successful scan and otherwise
  // stays empty.
  if (!db->QueryRow(Context(), "SELECT version()").Scan(&v)) info.Version = std::move(v);
  return info;
}

namespace {

// "routing generation needs the pool"
const helpers::Error& errGenerationNoPool() {
  static const helpers::Error e = helpers::Error::New("routing generation needs the pool");
  return e;
}

}  // namespace

helpers::Res<int64_t> DBL::GetRoutingGeneration() const {
  if (!db) return errGenerationNoPool();
  const Context ctx;
  int64_t generation = 0;
  // Every instance reads every few seconds: a plain read first, so an
  // existing row gets no new row version each time.
  helpers::Error err = db->QueryRow(ctx, "SELECT generation FROM routing_generations WHERE id = 1").Scan(&generation);
  if (!err) return generation;
  // Only a missing row leads on to the insert. If another instance creates and bumps the row in
  // between, the conflict branch returns that instance's number, not 0.
  if (!err.Is(ErrNoRows)) return err;
  // The no-op update lets any number of first readers end with one row at 0.
  if (helpers::Error e = db->QueryRow(ctx,
                                      "INSERT INTO routing_generations (id, generation, created_at, updated_at) "
                                      "VALUES (1, 0, NOW(), NOW()) ON CONFLICT (id) DO UPDATE SET generation = "
                                      "routing_generations.generation RETURNING generation")
                             .Scan(&generation))
    return e;
  return generation;
}

helpers::Res<int64_t> DBL::BumpRoutingGeneration() const {
  if (!db) return errGenerationNoPool();
  int64_t generation = 0;
  // Without a row the first bump stores 1, as if it had stood at 0. The upsert locks the row, so
  // two bumps at once from 4 return 5 and 6, not 5 twice.
  if (helpers::Error e = db->QueryRow(Context(),
                                      "INSERT INTO routing_generations (id, generation, created_at, updated_at) "
                                      "VALUES (1, 1, NOW(), NOW()) ON CONFLICT (id) DO UPDATE SET generation = "
                                      "routing_generations.generation + 1, updated_at = NOW() RETURNING generation")
                             .Scan(&generation))
    return e;
  return generation;
}

// Each failing step returns what has been gathered so far, without an error: if the table listing
// fails, Size is filled while Tables, DBStats and Version stay empty.
ds::DBInfo DBL::GetDBInfo() const {
  ds::DBInfo info;
  if (!db) return info;
  const Context ctx;
  // Fresh row estimates.
  if (!db->Exec(ctx, "ANALYZE").ok()) return info;
  std::string size;
  if (db->QueryRow(ctx, "SELECT pg_size_pretty(pg_database_size($1)) as size", {dbName}).Scan(&size))
    return info;
  info.Size = std::move(size);
  auto tables = queryStrict<ds::TableInfo>(*db, ctx, kRelationListing);
  if (!tables.ok()) return info;
  info.Tables = std::move(*tables);
  info.DBStats = getPoolStats();
  info.Version = GetDBVersion().Version;
  return info;
}

ds::DBPoolStats DBL::getPoolStats() const {
  ds::DBPoolStats s;
  if (!db) return s;
  // Taken before the ping below, so the connection that ping borrows does not show in these
  // numbers.
  const PoolStat st = db->Stat();
  // A pool that never connected is reported as all zero, without a ping.
  if (st.NewConnsCount <= 0) return s;
  s.Connected = IsConnected();
  s.AcquireDuration = st.AcquireDuration;
  s.MaxConns = st.MaxConns;
  s.AcquireCount = st.AcquireCount;
  s.AcquiredConns = st.AcquiredConns;
  s.CanceledAcquireCount = st.CanceledAcquireCount;
  s.ConstructingConns = st.ConstructingConns;
  s.EmptyAcquireCount = st.EmptyAcquireCount;
  s.EmptyAcquireWaitTime = st.EmptyAcquireWaitTime;
  s.IdleConns = st.IdleConns;
  s.MaxIdleDestroyCount = st.MaxIdleDestroyCount;
  s.NewConnsCount = st.NewConnsCount;
  // Three connections in use, one being opened and four idle make eight.
  s.TotalConns = st.AcquiredConns + st.ConstructingConns + st.IdleConns;
  // Read after IsConnected, so a timeout of that very ping is already included.
  s.ConnectionExhaustedCounter = connectionExhaustedCounter.load();
  return s;
}

ds::QueryStats DBL::GetQueryStats() const { return queryLogger.Stats(); }

// Closes the pool but keeps the pointer, so repositories bound to it still point at an existing
// object.
void DBL::Close() {
  if (db) db->Close();
}

}  // namespace tulmar::dbl
