#pragma once
// What integration tests need of the real servers that scripts/test starts:
// a fresh PostgreSQL database per suite (TULMAR_TEST_PG: conninfo of a role
// with CREATEDB) and the bus URL (TULMAR_TEST_NATS). A test that cannot reach
// them fails and names the variable; it never skips.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "helpers/res.h"

namespace tulmar::testsupport {

// The value of an environment variable, or an error naming it when unset.
helpers::Res<std::string> RequireEnv(const char* name);

// Conninfo of the administrative role (TULMAR_TEST_PG).
helpers::Res<std::string> AdminConninfo();
// URL of the test bus, token included (TULMAR_TEST_NATS).
helpers::Res<std::string> NatsUrl();

// A database made for one suite and dropped when this goes away.
class TestDatabase {
 public:
  static helpers::Res<std::unique_ptr<TestDatabase>> Create();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Conninfo that reaches this database.
  const std::string& conninfo() const { return conninfo_; }

 private:
  TestDatabase(std::string admin, std::string name, std::string conninfo)
      : admin_(std::move(admin)), name_(std::move(name)), conninfo_(std::move(conninfo)) {}
  std::string admin_, name_, conninfo_;
};

// Runs SQL on a conninfo and returns the first cell of the first row (empty
// when there is none). For test set-up and checks only.
helpers::Res<std::string> QueryValue(const std::string& conninfo, const std::string& sql);

// Publishes `payload` on a fresh subject and returns what a subscriber on the
// same connection received.
helpers::Res<std::string> NatsRoundTrip(const std::string& url, const std::string& payload);
// Tries to connect; an error when the server refuses or cannot be reached.
helpers::Error NatsTryConnect(const std::string& url);

// Fixture: one fresh database for the whole suite.
class DatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  static const std::string& Conninfo();

 private:
  static std::unique_ptr<TestDatabase> db_;
  static std::string error_;
};

// Fixture: fails every test when the bus variable is missing.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const std::string& Url() const { return url_; }

 private:
  std::string url_;
};

// A nats-server of the caller's alone, on a free loopback port with a
// random token and the given maximum payload (nats-server's own size text:
// "8MB", "64KB", "1MB" is its default), stopped with the object or when the
// test process ends.
class PrivateNats {
 public:
  explicit PrivateNats(std::string maxPayload = "8MB") : maxPayload_(std::move(maxPayload)) {}
  ~PrivateNats();
  PrivateNats(const PrivateNats&) = delete;
  PrivateNats& operator=(const PrivateNats&) = delete;
  // Starts it and gives its URL with the token.
  helpers::Res<std::string> Start();

 private:
  std::string maxPayload_;
  pid_t pid_ = -1;
  std::string dir_;
};

// URL of a nats-server of this test process alone, started on first use and
// stopped when the process ends. For suites that serve subjects in the
// server's queue group: on the shared bus another test process serving the
// same group could take their requests. Needs the nats-server binary
// (TULMAR_NATS_SERVER, else nats-server on PATH or in /usr/sbin).
helpers::Res<std::string> IsolatedNatsUrl();

// A loopback TCP port that was free a moment ago.
int FreePort();

// The nats-server binary: TULMAR_NATS_SERVER, else nats-server on PATH or in
// /usr/sbin; "" when there is none.
std::string NatsServerBinary();

// Something accepts connections on the loopback `port`.
bool PortAccepts(int port);

}  // namespace tulmar::testsupport
