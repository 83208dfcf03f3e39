/*
 * Tests the masking of secrets in argument lists and a debug HTTP listener that runs in the
 * background of the test process. Since starting it returns before it is known to serve, the cases
 * poll: GetWhenUp repeats a request, and LogCapture waits for a message. Each listener case
 * creates its LogCapture before calling StartPprof, so that early messages are caught, and the
 * fixture stops the listener afterwards. The expected pages and arguments come from the library's
 * own PprofProfiles and HideArgs, so those comparisons check agreement and not fixed lists.
 */
#include "qdebug/pprof.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "args/args.h"
#include "bus_support.h"

namespace tulmar::qdebug {
namespace {

using qnats::testing::LogCapture;

TEST(HideArgsTest, MasksSecretsInEveryFlagForm) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"tulmar", "-db-pass=s3cret", "-log=debug"}, {"tulmar", "-db-pass=[hidden]", "-log=debug"}},
      {{"tulmar", "--nats-token=tok"}, {"tulmar", "--nats-token=[hidden]"}},
      {{"tulmar", "-db-pass", "s3cret", "-db-user", "u"},
       {"tulmar", "-db-pass", "[hidden]", "-db-user", "u"}},
      {{"tulmar", "--nats-token", "tok"}, {"tulmar", "--nats-token", "[hidden]"}},
      {{"tulmar", "-db-pass="}, {"tulmar", "-db-pass=[hidden]"}},
      // A flag without value at the end has nothing to hide.
      {{"tulmar", "-db-pass"}, {"tulmar", "-db-pass"}},
      {{"tulmar", "-nats-server=nats://u:pw@h:4222,nats://tok@g:4222"},
       {"tulmar", "-nats-server=nats://u:[hidden]@h:4222,nats:[hidden]@g:4222"}},
      {{"tulmar", "-nats-server", "nats://u:pw@h:4222"},
       {"tulmar", "-nats-server", "nats://u:[hidden]@h:4222"}},
      // Names that merely resemble a hidden one stay as they are.
      {{"tulmar", "-db-passx=1", "db-pass=2", "---db-pass=3"},
       {"tulmar", "-db-passx=1", "db-pass=2", "---db-pass=3"}},
  };
  // The second argument labels a failure, because the first is the program name in every row; each
  // row therefore needs at least two.
  for (const Case& c : cases) EXPECT_EQ(HideArgs(c.in), c.want) << c.in[1];
}

int FreePort() { return testsupport::FreePort(); }

class PprofTest : public ::testing::Test {
 protected:
  // The listener outlives the StartPprof call, so without this it would still run during the next
  // case.
  void TearDown() override { StopPprofForTesting(); }
};

// Waits until the listener answers; the result of the last try.
httplib::Result GetWhenUp(httplib::Client& cli, const std::string& path) {
  // A result is false only when no response arrived; an error status such as 404 counts as an
  // answer and ends the loop. The 200 retries wait 25 ms each, five seconds besides the requests
  // themselves.
  httplib::Result r = cli.Get(path);
  for (int i = 0; i < 200 && !r; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    r = cli.Get(path);
  }
  return r;
}

TEST_F(PprofTest, ServesIndexAndCmdlineAndRefusesTheRest) {
  LogCapture logs;
  const int port = FreePort();
  StartPprof(fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(logs.WaitFor(fmt::format("Starting pprof debug on 127.0.0.1:{}", port)));

  httplib::Client cli("127.0.0.1", port);
  auto index = GetWhenUp(cli, "/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("cmdline"), std::string::npos);

  auto cmd = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->status, 200);
  std::string want;
  // The arguments are separated by one zero byte with none at the end: "a" and "b" give three
  // bytes. It is added as a character, since a string literal "\0" would append nothing.
  for (const std::string& a : HideArgs(args::ProcessArgs())) {
    if (!want.empty()) want += '\0';
    want += a;
  }
  EXPECT_EQ(cmd->body, want);

  // The heap profile is the allocator's own report.
  auto heap = cli.Get("/debug/pprof/heap");
  ASSERT_TRUE(heap);
  EXPECT_EQ(heap->status, 200);
  EXPECT_EQ(heap->get_header_value("Content-Type"), "application/xml");
  EXPECT_TRUE(heap->body.starts_with("<malloc version=")) << heap->body.substr(0, 200);

  // Known names without an implementation answer 501, unlike the unrelated path at the end, which
  // gives 404.
  for (const char* path : {"/debug/pprof/profile", "/debug/pprof/goroutine", "/debug/pprof/trace",
                           "/debug/pprof/symbol"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 501) << path;
  }
  // The index links exactly the pages that answer.
  std::vector<std::string> linked;
  // Collects the link targets in page order. The searched text href=" is six characters long,
  // hence the + 6, and the target runs up to the next quote.
  for (size_t at = index->body.find("href=\""); at != std::string::npos; at = index->body.find("href=\"", at + 1)) {
    const size_t start = at + 6;
    linked.push_back(index->body.substr(start, index->body.find('"', start) - start));
  }
  // The comparison covers order as well: cmdline first, then the profiles as PprofProfiles returns
  // them.
  std::vector<std::string> want_links = {"cmdline"};
  for (const std::string& p : PprofProfiles()) want_links.push_back(p);
  EXPECT_EQ(linked, want_links);
  for (const std::string& l : linked) {
    auto r = cli.Get(("/debug/pprof/" + l).c_str());
    ASSERT_TRUE(r) << l;
    EXPECT_EQ(r->status, 200) << l;
  }
  auto other = cli.Get("/elsewhere");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(PprofTest, AddressInUseIsLoggedOnceAndStartReturns) {
  // Hold the port with a listening socket of our own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the initialiser, so the kernel picks a free one at bind; getsockname
  // reads it back in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  LogCapture logs;
  const auto before = std::chrono::steady_clock::now();
  StartPprof(fmt::format("127.0.0.1:{}", port));
  // Serving in the caller would never return; seconds of slack for a loaded
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_TRUE(
      logs.WaitFor("failed to start pprof listener: listen tcp 127.0.0.1:[0-9]+: bind: "
                   "address already in use"));
  // Leaves time for a repeated report to show up; counting right after the first match could miss
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string text = logs.Text();
  size_t n = 0;
  // A listener an earlier case stopped may still report its own close.
  const std::string bindFailure = "failed to start pprof listener: listen tcp";
  for (size_t at = text.find(bindFailure); at != std::string::npos;
       at = text.find(bindFailure, at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << text;
  ::close(fd);
}

TEST_F(PprofTest, BadAddressIsLogged) {
  LogCapture logs;
  StartPprof("localhost");
  EXPECT_TRUE(
      logs.WaitFor("failed to start pprof listener: listen tcp localhost: address localhost: missing "
                   "port in address"));
}

TEST_F(PprofTest, EmptyAddressOpensNothing) {
  LogCapture logs;
  StartPprof("");
  // The absence of a message can't be waited for, so the case allows a fixed time and then looks.
  // The word searched for occurs in both the start and the failure messages.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(logs.Text().find("pprof"), std::string::npos);
}

}  // namespace
}  // namespace tulmar::qdebug
