#pragma once
// Databases that hold the current schema, for suites that need the schema
// but not the migrations themselves. The first request of a test binary
// migrates one template database (shared by every process of the same build
// of that binary, so parallel test processes migrate once) and every request
// clones it with CREATE DATABASE ... TEMPLATE, which is much faster than
// migrating.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbl/dbl.h"
#include "helpers/res.h"

namespace tulmar::testsupport {

// The db-* settings that reach the database of `conninfo`; the last value
// of a repeated keyword wins, as in libpq.
helpers::Res<dbl::DBConfig> DBConfigOf(const std::string& conninfo);

// A fresh clone of the migrated template, dropped when this goes away.
class SchemaDatabase {
 public:
  static helpers::Res<std::unique_ptr<SchemaDatabase>> Create();
  ~SchemaDatabase();
  SchemaDatabase(const SchemaDatabase&) = delete;
  SchemaDatabase& operator=(const SchemaDatabase&) = delete;

  const std::string& name() const { return name_; }
  const std::string& conninfo() const { return conninfo_; }

 private:
  SchemaDatabase(std::string admin, std::string name, std::string conninfo)
      : admin_(std::move(admin)), name_(std::move(name)), conninfo_(std::move(conninfo)) {}
  std::string admin_, name_, conninfo_;
};

// The name of the migrated template of this binary, made on first use.
helpers::Res<std::string> SchemaTemplateName();

// Fixture: one fresh clone for the whole suite.
class SchemaDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static const std::string& Conninfo();

 private:
  static std::unique_ptr<SchemaDatabase> db_;
  static std::string error_;
};

}  // namespace tulmar::testsupport
