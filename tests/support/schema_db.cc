/*
 * Builds one migrated template database per build of the running test binary and clones it for
 * each caller. The template's name comes from hashes of the executable's path and of its time and
 * size, so processes of one build agree on it without talking to each other. A PostgreSQL advisory
 * lock lets one of them build it while the rest wait. The suite fixture at the end holds one clone
 * in static members from suite set-up to tear-down.
 */
#include "schema_db.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "dbl/pool.h"
#include "migrations/migrations.h"
#include "test_support.h"

namespace tulmar::testsupport {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

Res<dbl::DBConfig> DBConfigOf(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    Error e = Error::New(std::string("bad conninfo: ") + (err ? err : ""));
    PQfreemem(err);
    return e;
  }
  dbl::DBConfig cfg;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // libpq lists every keyword it knows; those the string doesn't set have a null value and leave
    // the config's default in place.
    if (o->val == nullptr) continue;
    const std::string k = o->keyword, v = o->val;
    if (k == "host") cfg.Host = v;
    if (k == "port") cfg.Port = std::stoi(v);
    if (k == "user") cfg.User = v;
    if (k == "password") cfg.Password = v;
    if (k == "dbname") cfg.DBName = v;
  }
  PQconninfoFree(opts);
  return cfg;
}

namespace {

// Xors each byte in before multiplying, as FNV-1a does. The result has to be the same in every
// process, which std::hash does not promise.
uint64_t Fnv(std::string_view s, uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The path hash alone gives the name prefix and the lock key, so builds of one binary share them;
// the build hash tells their templates apart.
struct BinaryStamp {
  uint64_t path = 0;   // which test binary
  uint64_t build = 0;  // which build of it
};

// The migrations are linked into the binary, so the binary's identity
// decides the schema its template holds.
BinaryStamp Stamp() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is made from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  const std::string path = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("unknown");
  struct stat st {};
  std::string build;
  if (stat(path.c_str(), &st) == 0)
    build = fmt::format("{}.{}:{}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size);
  return {Fnv(path), Fnv(build)};
}

Res<std::unique_ptr<dbl::Pool>> OpenPool(const std::string& conninfo) {
  auto cfg = dbl::ParseConfig(conninfo);
  if (!cfg.ok()) return cfg.err();
  cfg->MaxConns = 2;
  return dbl::Pool::New(*cfg);
}

// The names below are ours and of a fixed alphabet; quoting them is enough.
std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

Error Exec(dbl::Pgx& db, const std::string& sql, const dbl::Args& args = {}) {
  auto r = db.Exec(dbl::Context(), sql, args);
  return r.ok() ? Error() : r.err();
}

// A database can be renamed or cloned only once every session has left it;
// a closed client's backend may take a moment to go.
Error RetryWhileBusy(dbl::Pgx& db, const std::string& sql) {
  Error e;
  // Up to 100 tries 50 ms apart, about 5 s. Any other error returns at once, and the last busy
  // error is returned when the tries run out.
  for (int i = 0; i < 100; ++i) {
    e = Exec(db, sql);
    if (!e || e.text().find("is being accessed by other users") == std::string::npos) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return e;
}

Error MigrateDatabase(const std::string& conninfo) {
  auto pool = OpenPool(conninfo);
  if (!pool.ok()) return pool.err();
  std::shared_ptr<dbl::Pool> p = std::move(*pool);
  migrations::Migrator m(p);
  // As the server's start-up does: the version table, then the migrations.
  if (Error e = m.CreateVersionSchema()) return Errorf("template: version schema: {}", e);
  if (Error e = m.Migrate()) return Errorf("template: migrations: {}", e);
  // Closes the sessions before returning, because the caller renames this database next.
  p->Close();
  return {};
}

Res<std::string> MakeTemplate() {
  auto admin = AdminConninfo();
  if (!admin.ok()) return admin.err();
  const BinaryStamp stamp = Stamp();
  const std::string prefix = fmt::format("tulmar_tmpl_{:016x}_", stamp.path);
  // The name has 12 + 16 + 1 + 16 = 45 characters and the building name 47, within PostgreSQL's
  // usual limit of 63, past which names are cut.
  const std::string name = fmt::format("{}{:016x}", prefix, stamp.build);
  const std::string building = name + "_b";

  auto pool = OpenPool(*admin);
  if (!pool.ok()) return pool.err();
  auto conn = (*pool)->Acquire(dbl::Context::WithTimeout(helpers::Duration{60 * helpers::Duration::kSecond}));
  if (!conn.ok()) return Errorf("TULMAR_TEST_PG: cannot connect: {}", conn.err());
  // An advisory lock belongs to its session, so locking and unlocking must both use this one
  // connection.
  dbl::Connection& c = **conn;

  // Processes of one binary make its template one at a time; the others
  // wait and find it made.
  const int64_t key = static_cast<int64_t>(stamp.path & 0x7fffffffffffffffULL);
  if (Error e = Exec(c, "SELECT pg_advisory_lock($1)", {key})) return e;
  // A lambda, so that each return inside it still reaches the unlock and the release below.
  auto result = [&]() -> Res<std::string> {
    auto exists = c.Query(dbl::Context(), "SELECT 1 FROM pg_database WHERE datname = $1", {name});
    if (!exists.ok()) return exists.err();
    if (exists->NumRows() == 0) {
      // Removes what a process that died while building may have left. Work goes on under the
      // building name, and the rename comes last, so a database called name is always fully
      // migrated.
      if (Error e = Exec(c, "DROP DATABASE IF EXISTS " + Quoted(building) + " WITH (FORCE)")) return e;
      if (Error e = Exec(c, "CREATE DATABASE " + Quoted(building) + " ENCODING 'UTF8' STRATEGY FILE_COPY")) return e;
      Error e = MigrateDatabase(*admin + " dbname=" + building);
      if (!e) e = RetryWhileBusy(c, "ALTER DATABASE " + Quoted(building) + " RENAME TO " + Quoted(name));
      if (e) {
        (void)Exec(c, "DROP DATABASE IF EXISTS " + Quoted(building) + " WITH (FORCE)");
        return e;
      }
      // Templates of earlier builds of this binary are of no further use.
      auto stale = c.Query(dbl::Context(),
                           "SELECT datname FROM pg_database WHERE starts_with(datname, $1) AND datname <> $2",
                           {prefix, name});
      // Clean-up is best effort: a failure here does not spoil the template just made. The query
      // uses starts_with because LIKE would take the underscores as wildcards.
      if (stale.ok())
        while (stale->Next())
          (void)Exec(c, "DROP DATABASE IF EXISTS " + Quoted(std::string(stale->Value(0))) + " WITH (FORCE)");
    }
    return name;
  }();
  (void)Exec(c, "SELECT pg_advisory_unlock($1)", {key});
  c.Release();
  (*pool)->Close();
  return result;
}

// Gives names such as "tulmar_test_4242_s0_0badf00d". The pid separates running processes, the
// counter the calls within one, and the random part guards against leftovers under a reused pid.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return fmt::format("tulmar_test_{}_s{}_{:08x}", getpid(), counter++, rd());
}

}  // namespace

Res<std::string> SchemaTemplateName() {
  // Initialised once even with several threads calling; a failure is kept too and is not tried
  // again.
  static const Res<std::string> made = MakeTemplate();
  return made;
}

Res<std::unique_ptr<SchemaDatabase>> SchemaDatabase::Create() {
  auto tmpl = SchemaTemplateName();
  if (!tmpl.ok()) return tmpl.err();
  auto admin = AdminConninfo();
  if (!admin.ok()) return admin.err();
  auto pool = OpenPool(*admin);
  if (!pool.ok()) return pool.err();
  const std::string name = UniqueName();
  Error e = RetryWhileBusy(**pool, "CREATE DATABASE " + Quoted(name) + " TEMPLATE " + Quoted(*tmpl) + " STRATEGY FILE_COPY");
  (*pool)->Close();
  if (e) return e;
  // A later keyword of a conninfo wins over an earlier one.
  return std::unique_ptr<SchemaDatabase>(new SchemaDatabase(*admin, name, *admin + " dbname=" + name));
}

// Works through the admin connection, since a session cannot drop the database it is in. FORCE
// ends sessions that a test left open.
SchemaDatabase::~SchemaDatabase() {
  (void)QueryValue(admin_, "DROP DATABASE IF EXISTS " + Quoted(name_) + " WITH (FORCE)");
}

std::unique_ptr<SchemaDatabase> SchemaDatabaseTest::db_;
std::string SchemaDatabaseTest::error_;

void SchemaDatabaseTest::SetUpTestSuite() {
  auto db = SchemaDatabase::Create();
  if (!db.ok()) {
    // Only recorded here; SetUp then fails each test of the suite with this text.
    error_ = db.err().text();
    return;
  }
  db_ = std::move(*db);
  error_.clear();
}

void SchemaDatabaseTest::TearDownTestSuite() { db_.reset(); }

void SchemaDatabaseTest::SetUp() {
  if (!db_) GTEST_FAIL() << error_;
}

// Needs a database: gtest skips the test body after a fatal failure in SetUp, so tests get here
// only with db_ set.
const std::string& SchemaDatabaseTest::Conninfo() { return db_->conninfo(); }

}  // namespace tulmar::testsupport
