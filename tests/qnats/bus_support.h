#pragma once
// What the bus tests share: a connection to the test bus, a catcher for log
// lines and a private nats-server that a test may stop and start.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "helpers/duration.h"
#include "helpers/res.h"
#include "qnats/nats_wrapper.h"
#include "qnats/subject.h"
#include "test_support.h"

namespace tulmar::qnats::testing {

// Settings for tests: short waits, no TLS.
ClientOptions TestOpts(helpers::Duration reconnect_wait = {100 * helpers::Duration::kMillisecond});

// Connects or fails the test.
std::shared_ptr<NatsWrapper> MustConnect(const std::string& url);

// A unique subject below "test.qnats.".
std::string UniqueSubject(std::string_view what);

// Points the logger at a file for its lifetime and reads back what arrived
// since it was made. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Everything logged since construction.
  std::string Text() const;
  // Waits up to 10 s for a line matching the RE2 pattern; true when found.
  bool WaitFor(const std::string& pattern) const;

 private:
  long start_;
};

// A nats-server of its own on a free loopback port with a token.
class LocalNatsServer {
 public:
  explicit LocalNatsServer(std::string token);
  ~LocalNatsServer();
  helpers::Error Start();
  void Stop();
  // nats://<token>@127.0.0.1:<port>
  std::string Url(const std::string& token) const;

 private:
  std::string token_, dir_;
  int port_ = 0;
  int pid_ = -1;
};

// Fails every test when TULMAR_TEST_NATS is missing; gives a connection.
class QnatsBusTest : public testsupport::BusTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::shared_ptr<NatsWrapper> nc_;
};

inline constexpr helpers::Duration kSecond{helpers::Duration::kSecond};

// A fresh reply subject of this server's own kind.
inline std::string Reply() { return ReplyAddress{"tulmar", ""}.Generate(); }

}  // namespace tulmar::qnats::testing
