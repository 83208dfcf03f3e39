/*
 * Gives the bus tests their client settings and connections, a way to read back log output, and a
 * private nats-server process. A log capture is just a start offset into one in-memory file shared
 * by the whole process; reading back means reading from that offset to the end. The private server
 * writes its config once, then can be started and stopped repeatedly on the same port, so a client
 * can lose it and find it again.
 */
#include "bus_support.h"

#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "log/log.h"
#include "test_support.h"

extern char** environ;

namespace tulmar::qnats::testing {

using helpers::Duration;
using helpers::Error;

namespace {

// The logger needs its writers running, or queued lines block their callers
// once a level's queue is full.
// At the end, the client's own threads are waited for: their last event
// callbacks log, and must not run while the process tears down its statics.
class LoggerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { log::InitNewLogger(STDOUT_FILENO, log::kInfo); }
  void TearDown() override { nats_CloseAndWait(5000); }
};
// Registered during static initialisation, before the tests run; googletest owns the object and
// deletes it.
const auto* const kLoggerEnv = ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

// One file for every capture of the process; never closed, so a writer can
// never hit a reused descriptor.
int CaptureFd() {
  static const int fd = ::memfd_create("qnats-log", 0);
  return fd;
}

std::string ReadFrom(long offset) {
  std::string out;
  char buf[8192];
  for (;;) {
    // pread takes its own offset and leaves the file position alone, so reading cannot disturb
    // where the logger writes next. With offset 1000 and a first read of 8192 bytes, the second
    // read starts at 9192.
    ssize_t n = ::pread(CaptureFd(), buf, sizeof buf, offset + static_cast<long>(out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int FreePort() { return testsupport::FreePort(); }

}  // namespace

ClientOptions TestOpts(Duration reconnect_wait) {
  // The two fixed values are the connect time-out and the ping interval, 2 s each; the wait
  // between reconnects is the caller's choice.
  auto opts = ClientOpts(Duration{2 * Duration::kSecond}, reconnect_wait,
                         Duration{2 * Duration::kSecond}, "", "", "", "", "tulmar", false, 2);
  EXPECT_TRUE(opts.ok()) << opts.err().text();
  return std::move(*opts);
}

std::shared_ptr<NatsWrapper> MustConnect(const std::string& url) {
  auto nc = Connect(url, TestOpts());
  EXPECT_TRUE(nc.ok()) << nc.err().text();
  // EXPECT does not stop the caller, so a failed connect comes back as null, which the caller has
  // to check before going on.
  return nc.ok() ? *nc : nullptr;
}

std::string UniqueSubject(std::string_view what) {
  static std::atomic<int> n{0};
  static const unsigned salt = std::random_device{}();
  // The process id and a random salt keep parallel runs on a shared bus apart, the counter keeps
  // calls within one run apart. For "fit" in process 77 with salt 0xabc, the first subject is
  // test.qnats.fit.77.abc.0.
  return fmt::format("test.qnats.{}.{}.{:x}.{}", what, ::getpid(), salt, n++);
}

LogCapture::LogCapture() {
  struct stat st {};
  ::fstat(CaptureFd(), &st);
  // The size is taken before the logger is switched over, so the first line logged afterwards
  // already lies behind the offset.
  start_ = static_cast<long>(st.st_size);
  log::InitNewLogger(CaptureFd(), log::kDebug);
}

LogCapture::~LogCapture() { log::InitNewLogger(STDOUT_FILENO, log::kInfo); }

std::string LogCapture::Text() const { return ReadFrom(start_); }

bool LogCapture::WaitFor(const std::string& pattern) const {
  const RE2 re(pattern, RE2::Quiet);
  EXPECT_TRUE(re.ok()) << pattern;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = Text();
    re2::StringPiece in(text);
    // With (?m) a ^ in the pattern matches at the start of every line, not just at the start of
    // the captured text.
    if (RE2::PartialMatch(in, "(?m)" + pattern)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

LocalNatsServer::LocalNatsServer(std::string token) : token_(std::move(token)) {
  char tmpl[] = "/tmp/qnats-server.XXXXXX";
  // mkdtemp writes the final name into its argument, so tmpl has to be a writable array.
  dir_ = ::mkdtemp(tmpl);
  port_ = FreePort();
  std::ofstream conf(dir_ + "/nats.conf");
  conf << "listen: 127.0.0.1:" << port_ << "\n"
       << "authorization { token: \"" << token_ << "\" }\n";
}

LocalNatsServer::~LocalNatsServer() {
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Error LocalNatsServer::Start() {
  if (pid_ > 0) return {};
  const std::string conf = dir_ + "/nats.conf", logfile = dir_ + "/nats.log";
  const char* argv[] = {"nats-server", "-c", conf.c_str(), "-l", logfile.c_str(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "nats-server", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return Error::New("cannot start nats-server");
  // Stored before the port is polled, so that Stop can end the child if the port does not open.
  pid_ = pid;
  // 200 tries 25 ms apart give the server about 5 s.
  for (int i = 0; i < 200; ++i) {
    if (PortOpen(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  Stop();
  return Error::New("nats-server did not open its port");
}

void LocalNatsServer::Stop() {
  // Makes a second Stop harmless, and keeps -1 away from kill, where it would address every
  // process the caller may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Reached after waitpid has returned, so the old server is gone and its port can be taken by the
  // next Start.
  pid_ = -1;
}

std::string LocalNatsServer::Url(const std::string& token) const {
  return fmt::format("nats://{}@127.0.0.1:{}", token, port_);
}

void QnatsBusTest::SetUp() {
  testsupport::BusTest::SetUp();
  // A fatal failure in the base SetUp ends just that function; without this check the connect
  // below would still run.
  if (HasFatalFailure()) return;
  nc_ = MustConnect(Url());
  ASSERT_NE(nc_, nullptr);
}

void QnatsBusTest::TearDown() {
  if (nc_) nc_->Close();
  nc_.reset();
}

}  // namespace tulmar::qnats::testing
