#pragma once
// A DNS server of the test on a free loopback TCP port. It answers every
// query of a connection from its table of zones (name and type to response
// code and records), or through a responder that writes the raw bytes, and
// keeps each query it received.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tulmar::acme::testing {

// One record of an answer; an empty owner stands for the question's name.
struct FakeRR {
  uint16_t type = 0;
  std::string rdata;
  std::string owner;
};

FakeRR CaaRR(std::string tag, std::string value, uint8_t flag = 0);
FakeRR TxtRR(const std::vector<std::string>& strings);
FakeRR CnameRR(const std::string& target, std::string owner = {});
FakeRR ARR(std::string owner = {});
FakeRR RrsigRR(uint16_t covered);

// A name in wire form, uncompressed ("a.example." or "a.example").
std::string WireName(const std::string& name);

struct FakeAnswer {
  int rcode = 0;
  std::vector<FakeRR> records;
};

// The reply to `query` (a whole query message) with `answer`, without the
// TCP length prefix.
std::string BuildReply(std::string_view query, const FakeAnswer& answer);

class FakeDnsServer {
 public:
  // Names are absolute and lower case ("a.example."); an absent name or type
  // answers NOERROR without records.
  using Zones = std::map<std::pair<std::string, uint16_t>, FakeAnswer>;
  // Bytes written back for one query, the length prefix included, after
  // which the server closes the connection; empty writes nothing and keeps
  // it open (the server stays silent).
  using Responder = std::function<std::string(std::string_view query)>;

  // Listens on 127.0.0.1, or ::1 when `ipv6`.
  explicit FakeDnsServer(bool ipv6 = false);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  int port() const { return port_; }
  void SetZones(Zones zones);
  void SetResponder(Responder r);
  // The queries received since the last call, in order.
  std::vector<std::string> TakeQueries();
  // The question names of those queries.
  std::vector<std::string> TakeQuestionNames();

 private:
  void acceptLoop();
  void serve(int fd);
  std::string answer(std::string_view query, bool* raw);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Zones zones_;
  Responder responder_;
  std::vector<std::string> queries_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// Points the resolver provider at the server while it lives.
class UseDnsServer {
 public:
  UseDnsServer(const std::string& host, int port);
  ~UseDnsServer();
};

}  // namespace tulmar::acme::testing
