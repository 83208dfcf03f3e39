// The process entry and start-up: exit statuses and messages of the built
// binary, the component id file, and the privilege drop of a root start.

#include "tulmar/startup.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "args/args.h"
#include "file/file.h"
#include "process_fixture.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using testing::ChildrenOf;
using testing::EnvironOf;
using testing::RunningAsRoot;
using testing::ServerProcess;
using testing::TempDir;

// Upper bound for a process that ends by itself. The tests that need a running server wait up to
// 60 seconds instead.
constexpr auto kQuick = std::chrono::seconds(30);

// ---- Exit statuses without services. ----

TEST(EntryTest, PrintAndExitSwitches) {
  {
    ServerProcess p({{"-version"}});
    ASSERT_EQ(p.Wait(kQuick), 0) << p.All();
    // A full match, so a log line before or after the two lines would fail the test too. The
    // revision has to be 40 lower-case hex digits.
    EXPECT_TRUE(RE2::FullMatch(p.Out(), "Version:  7\\.6\\.0\nRevision: [0-9a-f]{40}\n"))
        << p.Out();
  }
  {
    ServerProcess p({{"-generate-config"}});
    ASSERT_EQ(p.Wait(kQuick), 0) << p.All();
    EXPECT_NE(p.Out().find("[tulmar]"), std::string::npos) << p.Out();
  }
}

// generate-config set outside the command line prints nothing and ends
// nothing: the start-up goes on (here up to -quit).
TEST(EntryTest, GenerateConfigFromEnvironmentDoesNotStop) {
  ServerProcess p({{"-quit", "-log", "info"}, {{"QUELLOR_ZARUZIVARA_GENERATE_CONFIG", "true"}}});
  ASSERT_EQ(p.Wait(kQuick), 0) << p.All();
  // The section heading that PrintAndExitSwitches finds in the printed configuration serves as the
  // sign that one was printed.
  EXPECT_EQ(p.Out().find("[tulmar]"), std::string::npos) << p.Out();
  // With (?m) the anchors hold at each line, since the message is one log line among others.
  EXPECT_TRUE(RE2::PartialMatch(p.Out(), "(?m)^INFO .*Requested to quit\\.$")) << p.All();
}

TEST(EntryTest, QuitEndsWithZeroAndNothingConnects) {
  // Neither the bus nor the database exists: -quit never gets there.
  ServerProcess p(
      {{"-quit", "-log", "info", "-nats-server", "nats://127.0.0.1:1", "-db-port", "1"}});
  ASSERT_EQ(p.Wait(kQuick), 0) << p.All();
  EXPECT_EQ(p.CountOut("Requested to quit."), 1u) << p.All();
  // A requested quit is no error: its message goes to the log on standard output and standard
  // error stays empty.
  EXPECT_EQ(p.Err(), "");
}

// A zero or negative interval of a ticker, or heartbeat timeout (every
// component would be Down at once), is refused before anything connects,
// naming the option.
TEST(EntryTest, NonPositiveTickerIntervalsAreRefused) {
  // The names come without the dash, because the same string builds the argument and is then
  // looked for in the error text.
  for (const std::string option : {"tick-rate", "deployment-update",
                                   "monitored-invalidations-interval", "track-latest-interval",
                                   "hb-timeout"}) {
    for (const char* value : {"0s", "-1s"}) {
      ServerProcess p({{"-" + option, value, "-nats-server", "nats://127.0.0.1:1"}});
      ASSERT_EQ(p.Wait(kQuick), 1) << option << "=" << value << "\n" << p.All();
      EXPECT_NE(p.Err().find(option), std::string::npos) << p.Err();
      // The bus address leads nowhere, so a start that got as far as connecting would show up
      // through this message.
      EXPECT_EQ(p.Out().find("unable to connect to NATS"), std::string::npos) << p.Out();
      if (option == "hb-timeout") {
        // For this option the whole text is fixed. With 0s it reads "invalid value 0s for
        // hb-timeout: the interval must be greater than 0s" and a line end.
        EXPECT_EQ(p.Err(), fmt::format("invalid value {} for hb-timeout: the interval must be "
                                       "greater than 0s\n",
                                       value));
      }
    }
  }
}

TEST(EntryTest, StartUpErrorsGoToStandardErrorWithOne) {
  TempDir dir;
  // A directory under the name of the id file makes writing that file fail for every user, root
  // included, which permission bits would not do.
  std::filesystem::create_directory(dir / "tulmar.uid");
  // A regular file cannot hold a directory, so creating "/sub" below it fails whoever runs the
  // test.
  const std::string notADir = dir.Write("file", "x");
  struct Case {
    std::vector<std::string> args;
    // An RE2 pattern, not plain text. Paths put into it go through QuoteMeta, or the dots in them
    // would match any character.
    std::string stderrPattern;
  };
  const Case cases[] = {
      {{"-log", "loud"}, "log"},
      {{"-base-dir", dir.path()},
       "^failed to write component ID file " + RE2::QuoteMeta(dir / "tulmar.uid") + ": "},
      {{"-base-dir", notADir + "/sub"},
       "^create basedir " + RE2::QuoteMeta(notADir + "/sub") + " failed: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-nats-server", "nats://127.0.0.1:1"});
    ServerProcess p({args});
    ASSERT_EQ(p.Wait(kQuick), 1) << c.args[0] << "\n" << p.All();
    // The pattern may match at any line of standard error, because (?m) lets its ^ hold after each
    // line end.
    EXPECT_TRUE(RE2::PartialMatch(p.Err(), "(?m)" + c.stderrPattern)) << p.All();
  }
}

// ---- Management certificate (the server's own process, not root). ----

// A throw-away self-signed certificate and its key, as PEM.
struct KeyPair {
  std::string cert, key;
};

// Each call generates a new P-256 key, so the certificate of one call does not fit the key of
// another. The OpenSSL objects are freed here and the caller gets plain strings.
KeyPair MakeKeyPair() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // The offsets are seconds from now: valid from this moment (0) for one hour (3600).
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  // This pointer belongs to the certificate. Adding an entry changes the subject in place, and the
  // name must not be freed on its own.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject being equal makes the certificate self-signed. It has to be set before
  // X509_sign, since the signature covers every field set so far.
  X509_set_issuer_name(x, name);
  X509_sign(x, pkey, EVP_sha256());
  // Runs one of the PEM writers below on a memory BIO and returns what it wrote.
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    // The data pointer leads into the BIO's own buffer, so the text is copied before BIO_free
    // releases it.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  KeyPair kp;
  kp.cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  kp.key = pem(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
  // The certificate holds its own reference to the key since X509_set_pubkey, so both objects are
  // released, each once.
  X509_free(x);
  EVP_PKEY_free(pkey);
  return kp;
}

TEST(MgmtTLSTest, CertificateAndKeyThatDoNotPairEndWithOne) {
  TempDir dir;
  // Both pairs are well formed. Taking the certificate of one and the key of the other leaves the
  // pairing as the one thing that can fail.
  const KeyPair a = MakeKeyPair(), b = MakeKeyPair();
  const std::string cert = dir.Write("a.crt", a.cert), key = dir.Write("b.key", b.key);
  ServerProcess p({{"-mgmt-tls", "-cert", cert, "-key", key, "-base-dir", dir.path(),
                    "-nats-server", "nats://127.0.0.1:1"}});
  ASSERT_EQ(p.Wait(kQuick), 1) << p.All();
  // Without (?m) the ^ stands for the start of the whole text, so this error must be the first
  // thing on standard error.
  EXPECT_TRUE(RE2::PartialMatch(p.Err(), "^failed to create TLS key pair: .+")) << p.All();
}

// ---- The component id file. ----

class ComponentIDTest : public ::testing::Test {
 protected:
  // Parsed options are shared by the whole process. They are reset before and after each test, so
  // that the base directory of one does not reach the next.
  void SetUp() override {
    args::ResetForTesting();
    // ParseFlags returns an error that is false on success. SetComponentID finds the id file
    // through the base directory parsed here.
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar", "-base-dir", dir_.path()}, {}));
  }
  void TearDown() override { args::ResetForTesting(); }
  std::string path() const { return dir_ / "tulmar.uid"; }
  TempDir dir_;
};

TEST_F(ComponentIDTest, NewIdIsWrittenWithoutLineEndAndReadBack) {
  Tulmar t;
  ASSERT_FALSE(t.SetComponentID());
  EXPECT_TRUE(RE2::FullMatch(t.componentID, "[0-9A-Za-z]{22}")) << t.componentID;
  auto stored = file::Read(path());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, t.componentID);

  // A second object over the same base directory plays the restarted server, which has to come up
  // with the id of the first run.
  Tulmar again;
  ASSERT_FALSE(again.SetComponentID());
  EXPECT_EQ(again.componentID, t.componentID);
}

TEST_F(ComponentIDTest, FileContentIsTakenUntrimmed) {
  dir_.Write("tulmar.uid", "abc\n");
  Tulmar t;
  ASSERT_FALSE(t.SetComponentID());
  // The line end becomes part of the id. A file edited by hand with a closing newline therefore
  // gives "abc\n", an id different from "abc".
  EXPECT_EQ(t.componentID, "abc\n");
}

TEST_F(ComponentIDTest, SetIdIsKept) {
  Tulmar t;
  t.componentID = "given";
  // With an id already set the call succeeds and keeps it, and it leaves no file behind, as the
  // last check shows.
  ASSERT_FALSE(t.SetComponentID());
  EXPECT_EQ(t.componentID, "given");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// ---- Root start: privilege drop. ----

class RootStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from this SetUp alone. A derived SetUp goes on running and has to ask
    // IsSkipped itself.
    if (!RunningAsRoot()) GTEST_SKIP() << "needs root";
  }

  // The server's own process: the root parent's one child.
  static pid_t serverPid(const ServerProcess& p) {
    // The child may not exist yet right after the start, so this looks up to 100 times, 50 ms
    // apart, about 5 seconds in all.
    for (int i = 0; i < 100; ++i) {
      auto children = ChildrenOf(p.pid());
      if (!children.empty()) return children.front();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Callers must check for a positive pid before they use it: kill with pid -1 addresses every
    // process the caller may signal, not one.
    return -1;
  }
};

TEST_F(RootStartTest, VersionAndQuitAsRoot) {
  {
    // The third option is set in the root tests and left out in the others.
    ServerProcess p({{"-version"}, {}, true});
    ASSERT_EQ(p.Wait(kQuick), 0) << p.All();
    EXPECT_TRUE(RE2::PartialMatch(p.Out(), "^Version:  7\\.6\\.0\n")) << p.Out();
  }
  {
    // The child runs as nobody and quits: the parent ends with 0.
    TempDir dir;
    ServerProcess p(
        {{"-quit", "-log", "info", "-user", "nobody", "-group", "nogroup", "-base-dir", dir.path()},
         {},
         true});
    ASSERT_EQ(p.Wait(kQuick), 0) << p.All();
    EXPECT_EQ(p.CountOut("Requested to quit."), 1u) << p.All();
  }
}

TEST_F(RootStartTest, DropFailuresEndWithOne) {
  TempDir dir;
  // A base directory nobody may not create: the child fails.
  const std::string locked = dir / "locked";
  // Owned by root with mode 0700, it lets nobody neither enter it nor create "base" in it. The
  // parent could do both, so the failure shows which user makes the base directory.
  std::filesystem::create_directory(locked);
  ::chown(locked.c_str(), 0, 0);
  ::chmod(locked.c_str(), 0700);
  const KeyPair kp = MakeKeyPair();
  const std::string cert = dir.Write("m.crt", kp.cert, 0600, true);
  struct Case {
    std::vector<std::string> args;
    std::string stderrPattern;
    // Left empty where standard output does not matter; the loop then skips that check.
    std::string stdoutPattern;
  };
  // The first three cases fail over the user or group given. In the fourth the child fails and the
  // parent passes on its exit status 1. In the last the certificate exists but its key does not,
  // and the reason stands in the log on standard output.
  const Case cases[] = {
      {{"-user", "root", "-group", "root"},
       "^failed to drop privileges, cannot use root\\(0\\) as user$",
       ""},
      {{"-user", "no-such-user-x", "-group", "nogroup"},
       "^failed to get uid:guid, .*no-such-user-x",
       ""},
      {{"-user", "nobody", "-group", "no-such-group-x"},
       "^failed to get uid:guid, .*no-such-group-x",
       ""},
      {{"-user", "nobody", "-group", "nogroup", "-base-dir", locked + "/base"},
       "^failed to drop privileges, exit status 1$",
       ""},
      {{"-user", "nobody", "-group", "nogroup", "-mgmt-tls", "-cert", cert, "-key",
        dir / "missing.key"},
       "^failed to drop privileges, ",
       "^ERROR .*Failed to open file: " + RE2::QuoteMeta(dir / "missing.key") + " \\("},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-nats-server", "nats://127.0.0.1:1"});
    ServerProcess p({args, {}, true});
    ASSERT_EQ(p.Wait(kQuick), 1) << c.args[1] << "\n" << p.All();
    EXPECT_TRUE(RE2::PartialMatch(p.Err(), "(?m)" + c.stderrPattern)) << p.All();
    if (!c.stdoutPattern.empty()) {
      EXPECT_TRUE(RE2::PartialMatch(p.Out(), "(?m)" + c.stdoutPattern)) << p.All();
    }
  }
}

// A stop signal sent to the root parent's pid, the one a service manager
// knows, reaches the server; the parent ends as the server did and leaves
// nothing running. A server ended from outside ends its parent the same way.
TEST_F(RootStartTest, ParentPassesSignalsOnAndEndsAsItsChild) {
  struct Case {
    // True sends the signal straight to the server process, false to its root parent.
    bool toServer;
    int signal;
    std::string stderrText;
  };
  // SIGKILL goes to the server itself because a process cannot catch it, so a parent that received
  // it could not pass it on.
  const Case cases[] = {
      {false, SIGTERM, "failed to drop privileges, signal: terminated\n"},
      {false, SIGINT, "failed to drop privileges, signal: interrupt\n"},
      {false, SIGHUP, "failed to drop privileges, signal: hangup\n"},
      {true, SIGKILL, "failed to drop privileges, signal: killed\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The bus never answers: the server keeps trying to reach it.
    ServerProcess p({{"-log", "info", "-user", "nobody", "-group", "nogroup", "-base-dir",
                      dir.path(), "-nats-server", "nats://127.0.0.1:1"},
                     {},
                     true});
    // Waiting for this line makes the signal meet a server that is up, not a parent still
    // preparing the child.
    ASSERT_TRUE(p.WaitForOut("^INFO .*Starting Quellor Zaruzivara Component: tulmar",
                             std::chrono::seconds(60)))
        << c.signal << "\n"
        << p.All();
    // The pid has to be read while the server lives. It is needed again at the end to show that
    // the process is gone.
    const pid_t server = serverPid(p);
    ASSERT_GT(server, 0) << c.signal;
    ASSERT_EQ(::kill(c.toServer ? server : p.pid(), c.signal), 0);
    // The parent reports a signal the way shells do, as 128 plus its number: 143 for SIGTERM (15),
    // 130 for SIGINT (2), 129 for SIGHUP (1) and 137 for SIGKILL (9).
    ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 128 + c.signal) << c.signal << "\n" << p.All();
    EXPECT_EQ(p.Err(), c.stderrText);
    // The parent reaped it before it ended.
    EXPECT_EQ(::kill(server, 0), -1) << c.signal << ": the server still runs";
  }
}

// Certificate and key readable by root only: the child gets them as
// descriptors 3 and 4 with the marker and serves HTTPS. Without the
// certificate file: no marker, an info line, plain HTTP.
class RootMgmtTLSTest : public RootStartTest {
 protected:
  void SetUp() override {
    RootStartTest::SetUp();
    // After a skip in the base SetUp this one still runs. Returning here avoids creating a
    // database for a test that will not start.
    if (IsSkipped()) return;
    auto db = testsupport::SchemaDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.err().text();
    db_ = std::move(*db);
    auto url = testsupport::IsolatedNatsUrl();
    ASSERT_TRUE(url.ok()) << url.err().text();
    nats_ = *url;
  }

  // Starts the server as root with management on `port` and the arguments.
  std::unique_ptr<ServerProcess> start(const TempDir& dir, int port,
                                       std::vector<std::string> extra) {
    std::vector<std::string> args{"-user",     "nobody",       "-group",
                                  "nogroup",   "-enable-mgmt", "-mgmt-host",
                                  "127.0.0.1", "-mgmt-port",   std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    // Database, bus and base directory arrive through the environment, the rest as arguments. The
    // base directory lies below the test's own temporary one.
    return std::make_unique<ServerProcess>(ServerProcess::Options{
        args, testing::ServiceEnv(db_->conninfo(), nats_, dir / "base"), true});
  }

  // Belongs to the fixture, so it outlives the process object, which is a local of the test body.
  std::unique_ptr<testsupport::SchemaDatabase> db_;
  std::string nats_;
};

TEST_F(RootMgmtTLSTest, RootOnlyCertificateArrivesThroughDescriptors) {
  TempDir dir;
  const KeyPair kp = MakeKeyPair();
  const std::string cert = dir.Write("m.crt", kp.cert, 0600, true);
  const std::string key = dir.Write("m.key", kp.key, 0600, true);
  const int port = testing::FreePort();
  auto p = start(dir, port, {"-mgmt-tls", "-cert", cert, "-key", key});
  ASSERT_TRUE(p->WaitForOut(
      "Starting mgmt interface on \\(TLS: true\\): 127\\.0\\.0\\.1:" + std::to_string(port),
      std::chrono::seconds(60)))
      << p->All();
  const pid_t server = serverPid(*p);
  ASSERT_GT(server, 0);
  // Looked up in the environment of the child, because the marker is addressed to it.
  EXPECT_EQ(EnvironOf(server)["QUELLOR_ZARUZIVARA_FD_READ"], "true");

  auto res = testing::HttpGet(port, "/healthy", true);
  ASSERT_TRUE(res) << p->All();
  EXPECT_EQ(res->status, 200);
}

TEST_F(RootMgmtTLSTest, MissingCertificateServesPlainHTTP) {
  TempDir dir;
  const int port = testing::FreePort();
  auto p = start(dir, port, {"-mgmt-tls", "-cert", dir / "none.crt", "-key", dir / "none.key"});
  ASSERT_TRUE(p->WaitForOut("^INFO .*tried to load TLS cert, ", std::chrono::seconds(60)))
      << p->All();
  ASSERT_TRUE(p->WaitForOut("Starting mgmt interface on", std::chrono::seconds(60))) << p->All();
  const pid_t server = serverPid(*p);
  ASSERT_GT(server, 0);
  // Counting the entry tells a missing marker from one with another value: it must not be there at
  // all.
  EXPECT_EQ(EnvironOf(server).count("QUELLOR_ZARUZIVARA_FD_READ"), 0u);

  auto res = testing::HttpGet(port, "/healthy");
  ASSERT_TRUE(res) << p->All();
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(testing::HttpGet(port, "/healthy", true, std::chrono::milliseconds(0)))
      << "no HTTPS without a certificate";
}

}  // namespace
}  // namespace tulmar::tulmar
