// The directory probe and the DNS-01 record, against servers of the test.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "acme/acme.h"
#include "acme/acme_client.h"
#include "acme/crypto.h"
#include "acme/resolver.h"
#include "curl_transport.h"
#include "dns_server.h"

namespace tulmar::acme::testing {
namespace {

using ::testing::HasSubstr;

// Exercises the client's directory probe, the DNS-01 record lookup and the resolver file reader
// without leaving the machine. The probe test fetches real HTTP from an httplib server that runs
// on its own thread. The record tests point the lookup at a CnameServer through
// SetResolverProvider; its thread answers from a table fixed at construction and counts the
// questions, so a test can check both the name reached and the number of steps. The resolver test
// needs no server and writes its own temporary files.
TEST(AcmeEndpointTest, ValidateAcmeEndpoint) {
  httplib::Server server;
  const std::string dir = R"({"newNonce": "https://ca.tulmar.test/nonce", "newAccount": "https://ca.tulmar.test/acct",
 "newOrder": "https://ca.tulmar.test/order", "meta": {"termsOfService": "https://ca.tulmar.test/tos",
 "website": "https://ca.tulmar.test", "caaIdentities": ["ca.tulmar.test"], "externalAccountRequired": true}})";
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.Get("/html", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>", "text/html"); });
  server.Get("/dir", [&](const httplib::Request&, httplib::Response& res) {
    // The charset parameter is deliberate input: the probe has to accept application/json with
    // parameters after it, not just the bare type.
    res.set_content(dir, "application/json; charset=utf-8");
  });
  server.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"newNonce\": ", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // The socket is bound before the thread starts, so the port is already known here and the base
  // URL needs no waiting.
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Each probe below names its own URL. No route serves /unused, so a probe that fell back to the
  // client's own directory URL would get a 404 instead of passing.
  Client client(base + "/unused", std::make_shared<CurlTransport>());

  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"/missing", "ACME directory URL returned 404 expected 200 OK"},
      {"/html", "ACME directory URL presented wrong content-type. Expected: 'application/json', got: 'text/html'"},
      {"/broken", "unexpected end"},
  };
  for (const Case& c : cases) {
    auto d = client.ValidateAcmeEndpoint(base + c.path);
    ASSERT_FALSE(d.ok()) << c.path;
    if (std::string_view(c.path) == "/broken")
      EXPECT_FALSE(d.err().text().empty());
    else
      EXPECT_EQ(d.err().text(), c.want);
  }
  auto d = client.ValidateAcmeEndpoint(base + "/dir");
  ASSERT_TRUE(d.ok()) << d.err().text();
  EXPECT_EQ(d->NewOrderURL, "https://ca.tulmar.test/order");
  EXPECT_EQ(d->Meta.TermsOfService, "https://ca.tulmar.test/tos");
  EXPECT_EQ(d->Meta.Website, "https://ca.tulmar.test");
  EXPECT_EQ(d->Meta.CaaIdentities, (std::vector<std::string>{"ca.tulmar.test"}));
  EXPECT_TRUE(d->Meta.ExternalAccountRequired);
  // The served directory has no renewalInfo member. It is optional, so its absence leaves the
  // field empty and does not fail the probe.
  EXPECT_TRUE(d->RenewalInfo.empty());

  // Nothing normally listens on port 1, so the connection itself fails. There is no status or
  // content type to judge then, and the probe must still return an error.
  auto down = Client(base, std::make_shared<CurlTransport>()).ValidateAcmeEndpoint("http://127.0.0.1:1/dir");
  EXPECT_FALSE(down.ok());
  // stop() makes listen_after_bind() return, which lets join() finish. Both must happen before
  // server goes out of scope, as the thread uses it by reference.
  server.stop();
  serving.join();
}

// A UDP name server answering CNAME questions from a table; counts them.
class CnameServer {
 public:
  explicit CnameServer(std::map<std::string, std::string> cnames) : cnames_(std::move(cnames)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the kernel picks a free one; getsockname() below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started once the socket is bound, as serve() polls fd_ from its first pass.
    thread_ = std::thread([this] { serve(); });
  }
  ~CnameServer() {
    // Order matters: the flag ends the loop within one 50 ms poll, join() waits for that, and only
    // then is the socket closed. Closing it earlier would leave the thread polling a descriptor
    // number that may already belong to something else.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int queries() const { return queries_.load(); }

 private:
  // Reads length-prefixed labels and moves `at` past the closing zero byte. With 3 "txt" 3 "dns" 0
  // starting at 12, it returns "txt.dns." and leaves `at` at 21. Every label gets a dot, so the
  // result matches table keys only if they end in a dot too. A label that claims more bytes than
  // the packet holds is cut at n.
  static std::string readName(const unsigned char* p, size_t n, size_t& at) {
    std::string name;
    while (at < n && p[at] != 0) {
      const size_t len = p[at++];
      name.append(reinterpret_cast<const char*>(p + at), std::min(len, n - at));
      name += '.';
      at += len;
    }
    ++at;
    return name;
  }
  void serve() {
    unsigned char buf[512];
    while (!stop_) {
      pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
      // The short timeout is what lets the loop notice stop_ when no question arrives.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // A DNS header is 12 bytes; anything shorter is dropped unanswered and uncounted.
      if (n < 12) continue;
      // Counted before the lookup, so questions for names missing from the table count as well.
      ++queries_;
      size_t at = 12;
      const std::string name = readName(buf, static_cast<size_t>(n), at);
      // The question's type and class follow the name, two bytes each. The reply starts as a copy
      // up to here, which echoes the query's ID and question and drops whatever came after them.
      const size_t questionEnd = at + 4;
      std::string reply(reinterpret_cast<char*>(buf), questionEnd);
      // These two bytes turn the copied query into a response with a zero response code. A name
      // missing from the table therefore gets a success with no records, which is how a chain
      // ends.
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(0x80);
      auto it = cnames_.find(name);
      reply[6] = 0;
      reply[7] = it != cnames_.end() ? 1 : 0;
      // The authority and additional counts must be cleared because the copy stopped at the
      // question; a count left over from the query would announce records that are not there.
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      if (it != cnames_.end()) {
        const std::string target = WireName(it->second);
        // The length of 10 is given explicitly because the literal contains zero bytes, where a
        // conversion from a plain C string would stop.
        reply += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c", 10);
        // The length of the record's data, high byte first as DNS requires.
        reply += static_cast<char>(target.size() >> 8);
        reply += static_cast<char>(target.size() & 0xff);
        reply += target;
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  std::map<std::string, std::string> cnames_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

class AcmeRecordTest : public ::testing::Test {
 protected:
  void use(const CnameServer& dns) {
    const int port = dns.port();
    // The port is copied into the lambda, so the provider holds no reference to the server, and a
    // second use() simply replaces the first.
    SetResolverProvider([port]() -> helpers::Res<NameServer> { return NameServer{.Host = "127.0.0.1", .Port = port}; });
  }
  // Runs after the test's local servers are gone; without it a later test would still be sent to a
  // closed port.
  void TearDown() override { SetResolverProvider(nullptr); }
};

TEST_F(AcmeRecordTest, WildcardAndPlainNameGiveOneRecord) {
  // With an empty table no name has an alias, so the record name comes back as it was built.
  CnameServer dns({});
  use(dns);
  const auto wildcard = GetRecord("*.a.example", "tok.thumb");
  const auto plain = GetRecord("a.example", "tok.thumb");
  EXPECT_EQ(wildcard.first, "_acme-challenge.a.example.");
  EXPECT_EQ(wildcard, plain);
  EXPECT_EQ(plain.second, crypto::Base64URL(crypto::Sha256("tok.thumb")));
  // A SHA-256 digest has 256 bits; at 6 bits a character that takes 43 characters, and padding
  // would make it 44.
  EXPECT_EQ(plain.second.size(), 43u);  // unpadded
}

TEST_F(AcmeRecordTest, FollowsCnamesAndStopsALoop) {
  CnameServer chain({{"_acme-challenge.a.example.", "_acme-challenge.dns.tulmar.test."},
                     {"_acme-challenge.dns.tulmar.test.", "txt.dns.tulmar.test."}});
  use(chain);
  EXPECT_EQ(GetRecord("a.example", "k").first, "txt.dns.tulmar.test.");
  // Two questions follow the two aliases; the third asks about the final name and gets no record,
  // which ends the walk.
  EXPECT_EQ(chain.queries(), 3);

  CnameServer loop({{"_acme-challenge.a.example.", "_acme-challenge.b.example."},
                    {"_acme-challenge.b.example.", "_acme-challenge.a.example."}});
  use(loop);
  // 50 steps from a, an even number, end on a again.
  EXPECT_EQ(GetRecord("a.example", "k").first, "_acme-challenge.a.example.");
  // Each step costs one question, so a loop stops exactly at the limit.
  EXPECT_EQ(loop.queries(), kMaxCNAMEFollows);
}

TEST(AcmeResolverTest, ReadsTheFirstNameServer) {
  // mkstemp() writes the final name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/tulmar-resolv.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string text = "# local\nsearch tulmar.test\nnameserver 2001:db8::53\nnameserver 192.0.2.53\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  auto ns = ReadResolverConfig(tmpl);
  ASSERT_TRUE(ns.ok()) << ns.err().text();
  // The comment and search lines are skipped and the second server is ignored. An IPv6 address
  // needs brackets here, or its colons would run into the port.
  EXPECT_EQ(ns->Address(), "[2001:db8::53]:53");
  ::unlink(tmpl);

  char empty[] = "/tmp/tulmar-resolv.XXXXXX";
  ::close(::mkstemp(empty));
  // A readable file without a nameserver line has its own message; the missing file below is a
  // separate failure.
  EXPECT_EQ(ReadResolverConfig(empty).err().text(), "no DNS server configured");
  ::unlink(empty);
  EXPECT_FALSE(ReadResolverConfig("/nonexistent/resolv.conf").ok());
}

}  // namespace
}  // namespace tulmar::acme::testing
