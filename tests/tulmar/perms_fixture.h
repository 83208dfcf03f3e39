#pragma once
// The tenancy the permission tests share, on a clone of the migrated
// schema: organisations 3 "acme" and 5 "globex"; accounts 1 root (system
// administrator), 7 bob, 8 carol (role 20 in acme), 9 dave; roles 20 and 23
// of acme, 21 of globex and the system role 22; agent 10 of acme and agent
// 12 of globex; globex's private token 40, shared with acme through shared
// token 50, and its private token 41, shared with nobody; and one session
// per way of holding rights. A handle over a pool that counts statements.
// The bodies are in perms_fixture.cc.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/sessions.h"
#include "dbl/trace.h"
#include "ds/perms.h"
#include "ds/tenancy.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::tulmar::testing {

// Counts the statements every connection of a pool sends.
class StatementCounter final : public dbl::TraceLogger {
 public:
  void Log(const dbl::Context&, dbl::TraceLevel, std::string_view msg, const dbl::TraceData&) override;
  int64_t Count() const { return n_.load(); }
  void Reset() {
    n_.store(0);
    std::lock_guard lock(mu_);
    texts_.clear();
  }
  // The texts of the statements counted since the last Reset (the first
  // 10000).
  std::vector<std::string> Texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::atomic<int64_t> n_{0};
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// Suite fixture: the tenancy above in a fresh clone and a counted handle.
class TenancyTest : public testsupport::SchemaDatabaseTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static dbl::DBL& db() { return *db_; }
  static StatementCounter& counter() { return counter_; }

  // A session of the fixture, read as every API call reads it.
  static ds::Session Session(const std::string& uid);

  // Replaces bob's explicit rows in acme.
  static void SetBobPerms(const std::vector<ds::AccessRight>& rights);

 private:
  static std::unique_ptr<dbl::DBL> db_;
  static StatementCounter counter_;
  static std::string setupError_;
};

// Every resource type a record of type T can refer to (its own included).
template <class T>
std::vector<std::string> TypesIn() {
  ds::PermRelations rel;
  ds::PermGetRelationObjects(*ds::TypeOf<T>(), nullptr, rel);
  std::vector<std::string> out;
  for (const auto& [type, ids] : rel) out.push_back(type);
  return out;
}

// Read on `read`, read and write on `write`, neither on `none`.
std::vector<ds::AccessRight> Rights(const std::vector<std::string>& read,
                                    const std::vector<std::string>& write = {},
                                    const std::vector<std::string>& none = {});

std::vector<std::string> Without(std::vector<std::string> types, std::string_view drop);

// The seed rows of the tenancy suites: organisations, accounts, sessions.
extern const std::string_view kTenancySQL;

}  // namespace tulmar::tulmar::testing
