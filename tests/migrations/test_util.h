#pragma once
// Shared by the migration tests: a fresh database per fixture with a traced
// pool, small SQL helpers, prefixes of the migration list.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbl/pool.h"
#include "dbl/trace.h"
#include "migrations/migrations.h"
#include "schema_dump.h"
#include "test_support.h"

namespace tulmar::migrations::testing {

// Every statement the pool ran, in order.
class RecordingTracer final : public dbl::TraceLogger {
 public:
  struct Event {
    std::string msg, sql;
    std::vector<std::string> args;
    bool failed = false;
  };
  void Log(const dbl::Context&, dbl::TraceLevel, std::string_view msg,
           const dbl::TraceData& data) override {
    std::lock_guard<std::mutex> l(mu_);
    Event e{std::string(msg), data.sql ? std::string(*data.sql) : std::string(), {}, bool(data.err)};
    if (data.args)
      for (const auto& a : *data.args) e.args.push_back(a.IsNull() ? "<null>" : a.Text());
    events_.push_back(std::move(e));
  }
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

inline std::shared_ptr<dbl::Pool> OpenPool(const std::string& conninfo, dbl::TraceLogger* tracer = nullptr) {
  auto cfg = dbl::ParseConfig(conninfo + " options='-c TimeZone=UTC -c DateStyle=ISO'");
  EXPECT_TRUE(cfg.ok()) << cfg.err().text();
  cfg->MaxConns = 4;
  cfg->Tracer = tracer;
  auto pool = dbl::Pool::New(*cfg);
  EXPECT_TRUE(pool.ok()) << pool.err().text();
  return std::shared_ptr<dbl::Pool>(std::move(*pool));
}

// The migrations of the list up to and including `last`.
inline std::vector<Migration> Prefix(const std::string& last) {
  std::vector<Migration> out;
  for (auto& m : Migrations()) {
    out.push_back(m);
    if (m.ID == last) return out;
  }
  ADD_FAILURE() << "no migration " << last;
  return out;
}

// The migrations of the list after `first` (exclusive) up to `last` (inclusive).
inline std::vector<Migration> Range(const std::string& after, const std::string& last) {
  std::vector<Migration> out;
  bool on = false;
  for (auto& m : Migrations()) {
    if (on) out.push_back(m);
    if (m.ID == after) on = true;
    if (m.ID == last) break;
  }
  return out;
}

// Fixture: a fresh database for every test.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testsupport::TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.err().text();
    db_ = std::move(*db);
    pool_ = OpenPool(db_->conninfo(), &tracer_);
  }
  void TearDown() override {
    if (pool_) pool_->Close();
  }

  const std::string& Conninfo() const { return db_->conninfo(); }
  Migrator NewMigrator() { return Migrator(pool_); }

  // Runs SQL (several statements allowed) and fails the test on an error.
  void Sql(const std::string& sql) {
    auto r = pool_->Exec(dbl::Context(), sql);
    ASSERT_TRUE(r.ok()) << r.err().text() << "\nin: " << sql;
  }
  // The first column of every row, NULL as "<null>".
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto r = pool_->Query(dbl::Context(), sql);
    EXPECT_TRUE(r.ok()) << r.err().text() << "\nin: " << sql;
    if (!r.ok()) return out;
    while (r->Next()) out.push_back(r->IsNull(0) ? "<null>" : std::string(r->Value(0)));
    return out;
  }
  // The first column of the first row ("" when there is none).
  std::string Value(const std::string& sql) {
    auto c = Column(sql);
    return c.empty() ? std::string() : c.front();
  }
  // Every row as its columns joined by "|", in the order returned.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    auto r = pool_->Query(dbl::Context(), sql);
    EXPECT_TRUE(r.ok()) << r.err().text() << "\nin: " << sql;
    if (!r.ok()) return out;
    while (r->Next()) {
      std::string line;
      for (int i = 0; i < r->NumFields(); ++i) {
        if (i) line += "|";
        line += r->IsNull(i) ? "<null>" : std::string(r->Value(i));
      }
      out.push_back(line);
    }
    return out;
  }

  void Migrate(const std::vector<Migration>& list) {
    helpers::Error e = NewMigrator().migrate(list);
    ASSERT_FALSE(e) << e.text();
  }

  std::vector<std::string> Dump() {
    auto d = DumpSchema(*pool_);
    EXPECT_TRUE(d.ok()) << d.err().text();
    return d.ok() ? *d : std::vector<std::string>();
  }

  // Row counts of every table of the schema, one "name count" per line.
  std::vector<std::string> RowCounts() {
    std::vector<std::string> out;
    for (const auto& t : Column("SELECT relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                                "WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY relname"))
      out.push_back(t + " " + Value("SELECT count(*) FROM \"" + t + "\""));
    return out;
  }

  void ExpectSchema(const std::string& golden) {
    auto want = ReadGolden(golden);
    ASSERT_TRUE(want.ok()) << want.err().text();
    const std::string diff = DiffLines(*want, Dump());
    EXPECT_EQ(diff, "") << "schema differs from " << golden << " (- only there, + only here):\n" << diff;
  }

  std::unique_ptr<testsupport::TestDatabase> db_;
  RecordingTracer tracer_;
  std::shared_ptr<dbl::Pool> pool_;
};

}  // namespace tulmar::migrations::testing
