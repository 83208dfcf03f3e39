// The DNS client, the CAA check and the canonical-name look-up against a DNS
// server of the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "acme/caa.h"
#include "acme/cname.h"
#include "acme/dns_client.h"
#include "acme/dns_wire.h"
#include "dns_server.h"
#include "test_support.h"
#include "log/log.h"

namespace tulmar::acme::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Big-endian, as DNS writes its numbers: 257 becomes the octets 01 01 and 1232 becomes 04 d0. The
// braces build the string from two chars, so a zero octet, as in 16 (00 10), stays in it instead
// of ending it.
std::string U16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A reply to a query for a.example. CAA with the given records.
std::string ReplyWith(const FakeAnswer& answer) {
  // The query gives the reply its id and question, so the records with an empty owner belong to
  // a.example. The check is EXPECT and not ASSERT because ASSERT returns without a value and
  // compiles only in void functions.
  auto q = dns::NewQuery("a.example", dns::kTypeCAA);
  EXPECT_TRUE(q.ok());
  return BuildReply(q->Wire, answer);
}

// Sends a real query and compares the octets the server received with a message built by hand. The
// server has no zones, so it answers NOERROR without records, which is enough for the exchange to
// succeed.
TEST(DnsWireTest, TheQueryHasOneQuestionRecursionAndTheOPTRecord) {
  FakeDnsServer server;
  auto q = dns::NewQuery("A.Example", dns::kTypeCAA);
  ASSERT_TRUE(q.ok()) << q.err().text();
  // The name becomes absolute but keeps its letter case; the zones of the test server are lower
  // case, so only lower-case queries find an entry there.
  EXPECT_EQ(q->Name, "A.Example.");
  auto reply = DNSClient().Exchange(*q, "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(reply.ok()) << reply.err().text();
  const std::vector<std::string> sent = server.TakeQueries();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& w = sent[0];
  // The server keeps a query without its TCP length prefix, so it can be compared with Wire
  // directly.
  EXPECT_EQ(w, q->Wire);
  // After the id come the flags 0x0100 (recursion desired), then the counts: one question, no
  // answers, no authority records and one additional record, the OPT. The literals carry explicit
  // lengths because they hold zero octets, at which a plain C string would end.
  const std::string want = U16(q->Id) + std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x01", 10) +
                           WireName("A.Example.") + U16(257) + U16(1) +
                           // OPT: root, type 41, payload 1232, extended code 0, version 0, DO, no data
                           std::string("\x00", 1) + U16(41) + U16(1232) + std::string("\x00\x00\x80\x00\x00\x00", 6);
  EXPECT_EQ(w, want);

  // One trailing dot marks an absolute name and the lone dot is the root, so both pass. A second
  // dot at the end leaves an empty label just as one in the middle does.
  struct Case {
    const char* name;
    const char* error;  // empty: accepted
  } cases[] = {
      {"a.example.", ""},
      {".", ""},
      {"a..example", "empty label"},
      {".a.example", "empty label"},
      {"a.example..", "empty label"},
  };
  for (const Case& c : cases) {
    auto got = dns::NewQuery(c.name, dns::kTypeTXT);
    if (*c.error == '\0') {
      EXPECT_TRUE(got.ok()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_THAT(got.err().text(), HasSubstr(c.error)) << c.name;
    }
  }
  // 63 octets is the longest label, since the upper two bits of the length octet are taken for the
  // label type. The pair of checks sits on both sides of that limit.
  EXPECT_THAT(dns::NewQuery(std::string(64, 'a') + ".example", 16).err().text(), HasSubstr("longer than 63"));
  EXPECT_TRUE(dns::NewQuery(std::string(63, 'a') + ".example", 16).ok());
  std::string longName;
  // Each "abc." takes four octets on the wire, a length and three letters, so 64 of them fill 256
  // before the root is added.
  for (int i = 0; i < 64; ++i) longName += "abc.";  // 256 octets with the root
  EXPECT_THAT(dns::NewQuery(longName, 16).err().text(), HasSubstr("longer than 255"));
  // Without the first label 63 remain: 252 octets and the root make 253, which fits the limit of
  // 255.
  EXPECT_TRUE(dns::NewQuery(longName.substr(4), 16).ok());
}

// One reply carries a record of each kind, and each must come back at its own index with its own
// alternative of the Data variant; std::get throws when the decoder picked another one.
TEST(DnsWireTest, AnswersDecodeIntoTypedRecords) {
  const std::string wire = ReplyWith({.records = {TxtRR({"v=one", "", "two"}), CaaRR("issue", "ca.example; x=y", 128),
                                                  CnameRR("b.example."), RrsigRR(257), ARR("b.example.")}});
  auto m = dns::ParseMessage(wire);
  ASSERT_TRUE(m.ok()) << m.err().text();
  EXPECT_TRUE(m->Response);
  EXPECT_EQ(m->Rcode, 0);
  ASSERT_EQ(m->Answer.size(), 5u);
  // The first record was built without an owner, so it takes the name of the question.
  EXPECT_EQ(m->Answer[0].Name, "a.example.");
  EXPECT_EQ(m->Answer[0].TTL, 60u);
  // The strings of a TXT record stay apart and an empty one in the middle is kept; joining them is
  // left to the caller.
  EXPECT_EQ(std::get<dns::TXT>(m->Answer[0].Data).Txt, (std::vector<std::string>{"v=one", "", "two"}));
  const auto& caa = std::get<dns::CAA>(m->Answer[1].Data);
  EXPECT_EQ(caa.Flag, 128);
  EXPECT_EQ(caa.Tag, "issue");
  EXPECT_EQ(caa.Value, "ca.example; x=y");
  EXPECT_EQ(std::get<dns::CNAME>(m->Answer[2].Data).Target, "b.example.");
  const auto& sig = std::get<dns::RRSIG>(m->Answer[3].Data);
  EXPECT_EQ(sig.TypeCovered, 257);
  EXPECT_EQ(sig.Algorithm, 13);
  EXPECT_EQ(sig.KeyTag, 0x1234);
  EXPECT_EQ(sig.SignerName, "example.");
  EXPECT_EQ(sig.Signature, "signature");
  // This record names its own owner, which must not be replaced by the question's name.
  EXPECT_EQ(m->Answer[4].Name, "b.example.");
  EXPECT_EQ(m->Answer[4].Type, dns::kTypeA);
  // An A record has no decoded form here and arrives as its raw data. The explicit length keeps
  // the two zero octets of 127.0.0.1.
  EXPECT_EQ(std::get<dns::Raw>(m->Answer[4].Data).Data, std::string("\x7f\x00\x00\x01", 4));
}

// A response code has its lower four bits in the header and its upper eight in the OPT record, so
// the full code is extended * 16 + rcode. With 0xf0 and 15 that is 240 * 16 + 15 = 3855; with 1
// and 0 it is 16. Codes without a mnemonic, such as 12, print as digits.
TEST(DnsWireTest, ResponseCodesPrintAsTheirMnemonics) {
  struct Case {
    int rcode;
    uint8_t extended;  // the OPT record's upper bits; 0xff: no OPT record
    int want;
    const char* text;
  } cases[] = {
      {0, 0xff, 0, "NOERROR"},   {2, 0xff, 2, "SERVFAIL"}, {3, 0xff, 3, "NXDOMAIN"},
      {5, 0xff, 5, "REFUSED"},   {12, 0xff, 12, "12"},     {0, 1, 16, "BADVERS"},
      {7, 0, 7, "YXRRSET"},      {15, 0xf0, 3855, "3855"},
  };
  for (const Case& c : cases) {
    std::string wire = ReplyWith({.rcode = c.rcode});
    if (c.extended != 0xff) {
      // Octets 10 and 11 of the header count the additional records. Without this the appended OPT
      // record would be rejected as bytes after the last record.
      wire[11] = 1;
      // An OPT record puts its fields where others have class and TTL: the payload size 1232, then
      // the extended code, version 0 and the flags 0x8000, followed by an empty data length.
      wire += std::string("\x00", 1) + U16(41) + U16(1232) + static_cast<char>(c.extended) +
              std::string("\x00\x80\x00\x00\x00", 5);
    }
    auto m = dns::ParseMessage(wire);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.err().text();
    EXPECT_EQ(m->Rcode, c.want) << c.text;
    EXPECT_EQ(dns::RcodeText(m->Rcode), c.text);
  }
}

// Each case breaks a sound reply in one place and expects the error for that place. The answer is
// the last thing in the message, so it can be cut off and replaced without touching the header,
// whose count still announces one record.
TEST(DnsWireTest, BrokenMessagesAreRejected) {
  const std::string good = ReplyWith({.records = {TxtRR({"x"})}});
  // The data of the one TXT record is a length octet and "x", so the record takes 2 + 10 + 2 = 14
  // octets. The header (12), the name a.example. (11), type and class (4) come before it, which
  // puts it at offset 27.
  const size_t answerAt = good.size() - 14;  // pointer, 10 octets, "\x01x"
  auto withAnswer = [&](const std::string& rr) {
    std::string w = good.substr(0, answerAt);
    return w + rr;
  };
  // The start of a record up to its TTL: a pointer to offset 12, where the question's name begins,
  // type TXT, class IN and 60 seconds. A case adds the data length and data itself; to change the
  // type it keeps the first two octets and those from the fourth on.
  const std::string rrHead = std::string("\xc0\x0c", 2) + U16(16) + U16(1) + std::string("\x00\x00\x00\x3c", 4);
  // Labels reached through pointers, each back to the one before, longer
  // than 255 octets in all: held in the data of a first record, named by the
  // owner of a second.
  std::string labels = std::string("\x3f") + std::string(63, 'a') + std::string("\x00", 1);
  // The name data starts behind the header (12), the root owner (1) and type, class, TTL and data
  // length (10), so the first label sits at offset 23 of the message.
  size_t prevLabel = 23;  // header, root owner, ten octets
  // The first name fills 65 octets and each later one 66, a label and a pointer, so they start at
  // 88, 154, 220 and 286. Each pointer leads backwards and is sound by itself. Five labels of 64
  // octets and the root add up to 321, so the length limit alone can reject the name.
  for (int i = 0; i < 4; ++i) {
    const size_t at = 23 + labels.size();
    labels += std::string("\x3f") + std::string(63, 'b') + static_cast<char>(0xc0 | (prevLabel >> 8)) +
              static_cast<char>(prevLabel & 0xff);
    prevLabel = at;
  }
  // Id and flags come from the good reply, with no question and two answers. The owner of the
  // second is a pointer to offset 286, or 0x11e, which needs the upper bits too: the octets are c1
  // 1e.
  const std::string longChain = good.substr(0, 4) + U16(0) + U16(2) + U16(0) + U16(0) + std::string("\x00", 1) +
                                U16(99) + U16(1) + std::string("\x00\x00\x00\x3c", 4) +
                                U16(static_cast<uint16_t>(labels.size())) + labels +
                                static_cast<char>(0xc0 | (prevLabel >> 8)) + static_cast<char>(prevLabel & 0xff) +
                                U16(1) + U16(1) + std::string("\x00\x00\x00\x3c", 4) + U16(0);

  // "truncated" stands for a message that ends before what it announces, "does not fill" for a
  // record whose fields disagree with its own data length. In the CNAME case the name b. takes
  // three of the four octets and leaves "z" over. Its literal is split after \x01 because the hex
  // escape would otherwise take in the "b" as a digit.
  struct Case {
    const char* what;
    std::string wire;
    const char* error;
  } cases[] = {
      {"short header", good.substr(0, 11), "truncated"},
      {"cut in the question", good.substr(0, 16), "truncated"},
      {"cut in a record", good.substr(0, good.size() - 1), "truncated"},
      {"more answers than sent", good.substr(0, 6) + U16(0xffff) + good.substr(8), "truncated"},
      {"data past the end", withAnswer(rrHead + U16(40) + "\x01x"), "truncated"},
      {"pointer to itself", withAnswer(std::string("\xc0", 1) + static_cast<char>(answerAt) + good.substr(answerAt + 2)),
       "compression pointer"},
      {"pointer forward", withAnswer(std::string("\xc0\xff", 2) + good.substr(answerAt + 2)), "compression pointer"},
      {"reserved label type", withAnswer(std::string("\x40", 1) + good.substr(answerAt + 1)), "label type"},
      {"name over 255 octets", longChain, "longer than 255"},
      {"TXT string past its data", withAnswer(rrHead + U16(2) + "\x05x"), "does not fill"},
      {"CAA tag past its data", withAnswer(rrHead.substr(0, 2) + U16(257) + rrHead.substr(4) + U16(3) + std::string("\x00\x09i", 3)),
       "does not fill"},
      {"CAA without tag", withAnswer(rrHead.substr(0, 2) + U16(257) + rrHead.substr(4) + U16(2) + std::string("\x00\x00", 2)),
       "does not fill"},
      {"CNAME shorter than its data",
       withAnswer(rrHead.substr(0, 2) + U16(5) + rrHead.substr(4) + U16(4) + std::string("\x01" "b\x00z", 4)),
       "does not fill"},
      {"RRSIG under its fixed part", withAnswer(rrHead.substr(0, 2) + U16(46) + rrHead.substr(4) + U16(3) + "abc"),
       "does not fill"},
      {"bytes after the last record", good + "x", "after the last record"},
  };
  for (const Case& c : cases) {
    auto m = dns::ParseMessage(c.wire);
    ASSERT_FALSE(m.ok()) << c.what;
    EXPECT_THAT(m.err().text(), HasSubstr(c.error)) << c.what;
  }
}

// Random and mutated messages: the sanitizers catch any read outside.
TEST(DnsWireTest, MutatedMessagesAreReadSafely) {
  const std::vector<std::string> seeds = {
      ReplyWith({.records = {TxtRR({"v=one", "two"}), CaaRR("issue", "ca.example"), CnameRR("b.example."),
                             RrsigRR(257), ARR("b.example.")}}),
      ReplyWith({.rcode = 3}),
  };
  // A fixed seed gives the same sequence on each run, so a failing message can be produced again.
  std::mt19937 rng(8659);
  int parsed = 0;
  for (int i = 0; i < 30000; ++i) {
    // The seeds take turns: even rounds change the reply with records, odd rounds the NXDOMAIN
    // one. Each round starts from a fresh copy, so edits do not pile up over rounds.
    std::string w = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: w[rng() % w.size()] = static_cast<char>(rng()); break;
        case 1: w.resize(rng() % (w.size() + 1)); break;
        // An octet with its two top bits set reads as the start of a compression pointer, so these
        // edits lead the name reader to odd offsets and shift what follows.
        case 2: w.insert(rng() % (w.size() + 1), 1, static_cast<char>(0xc0 | (rng() & 0x3f))); break;
        default: w += static_cast<char>(rng());
      }
      // Cutting may leave nothing, and the next edit would then take a remainder by zero when it
      // picks a position.
      if (w.empty()) w = "x";
    }
    // Every tenth message is replaced by random octets, 0 to 299 of them. No edit follows, so an
    // empty message may reach the parser here.
    if (i % 10 == 0) {
      w.resize(rng() % 300);
      for (char& ch : w) ch = static_cast<char>(rng());
    }
    if (dns::ParseMessage(w).ok()) ++parsed;
  }
  EXPECT_GT(parsed, 0);  // some mutations stay sound messages
}

// Runs the client over IPv4 and IPv6 against zones with records and with a failure code.
TEST(DnsClientTest, ExchangesOverTCP) {
  FakeDnsServer server;
  server.SetZones({{{"_acme-challenge.a.example.", dns::kTypeTXT}, {.records = {TxtRR({"abc", "def", "ghi"})}}},
                   {{"gone.example.", dns::kTypeTXT}, {.rcode = 3}}});
  const std::string address = NameServer{.Host = "127.0.0.1", .Port = server.port()}.Address();
  const DNSClient client;
  auto txt = client.Exchange(*dns::NewQuery("_acme-challenge.a.example", dns::kTypeTXT), address);
  ASSERT_TRUE(txt.ok()) << txt.err().text();
  ASSERT_EQ(txt->Answer.size(), 1u);
  EXPECT_EQ(std::get<dns::TXT>(txt->Answer[0].Data).Txt, (std::vector<std::string>{"abc", "def", "ghi"}));
  // A response code other than NOERROR is still a successful exchange: the caller gets the message
  // and must look at Rcode itself.
  auto gone = client.Exchange(*dns::NewQuery("gone.example", dns::kTypeTXT), address);
  ASSERT_TRUE(gone.ok()) << gone.err().text();
  EXPECT_EQ(dns::RcodeText(gone->Rcode), "NXDOMAIN");

  FakeDnsServer v6(true);
  v6.SetZones({{{"a.example.", dns::kTypeCAA}, {.records = {CaaRR("issue", "ca.example")}}}});
  const NameServer ns6{.Host = "::1", .Port = v6.port()};
  // An IPv6 host needs brackets, otherwise its colons could not be told from the one before the
  // port.
  EXPECT_EQ(ns6.Address(), "[::1]:" + std::to_string(v6.port()));
  auto caa = client.Exchange(*dns::NewQuery("a.example", dns::kTypeCAA), ns6.Address());
  ASSERT_TRUE(caa.ok()) << caa.err().text();
  EXPECT_EQ(std::get<dns::CAA>(caa->Answer.at(0).Data).Value, "ca.example");
  EXPECT_EQ(v6.TakeQuestionNames(), std::vector<std::string>{"a.example."});
}

// Drives the client with responders that write raw bytes. Each reply is broken in its own way, and
// the error must name both the cause and the server's address.
TEST(DnsClientTest, BadRepliesAndSilentServersAreErrors) {
  FakeDnsServer server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  // Over TCP a message follows its length in two octets. The responders write that prefix
  // themselves, which lets a case announce a wrong one.
  auto prefixed = [](const std::string& m) { return U16(static_cast<uint16_t>(m.size())) + m; };
  struct Case {
    const char* what;
    FakeDnsServer::Responder responder;
    const char* error;
  } cases[] = {
      {"another id",
       [&](std::string_view q) {
         std::string r = BuildReply(q, {});
         // XOR with a value other than zero changes the octet whatever it was, so the id differs
         // from the query's for sure.
         r[0] = static_cast<char>(r[0] ^ 0x55);
         return prefixed(r);
       },
       "does not answer the query"},
      {"the query echoed back", [&](std::string_view q) { return prefixed(std::string(q)); }, "does not answer"},
      {"shorter than its length", [&](std::string_view q) { return U16(400) + BuildReply(q, {}); }, "truncated"},
      {"a broken message", [&](std::string_view q) { return prefixed(BuildReply(q, {}).substr(0, 20)); }, "truncated"},
      {"an empty message", [&](std::string_view) { return U16(0); }, "truncated"},
  };
  const DNSClient client;
  for (const Case& c : cases) {
    // The server closes the connection after a responder's bytes, so a reply that announces 400
    // octets and sends fewer ends the read instead of waiting for the limit. The echoed query has
    // the right id but is not marked as a response.
    server.SetResponder(c.responder);
    auto got = client.Exchange(*dns::NewQuery("a.example", dns::kTypeTXT), address);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_THAT(got.err().text(), HasSubstr(c.error)) << c.what;
    EXPECT_THAT(got.err().text(), HasSubstr(address)) << c.what;
  }

  // Accepts and never answers: the exchange limit ends it.
  server.SetResponder([](std::string_view) { return std::string(); });
  const auto start = Clock::now();
  auto silent = client.Exchange(*dns::NewQuery("a.example", dns::kTypeTXT), address);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(silent.ok());
  EXPECT_THAT(silent.err().text(), HasSubstr("timed out"));
  // The lower bound shows that the client waited for an answer and did not fail at once; the upper
  // bound leaves room for a slow machine but still catches an exchange without a limit.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(20));

  const int closed = testsupport::FreePort();
  auto refused = client.Exchange(*dns::NewQuery("a.example", dns::kTypeTXT), "127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.err().text(), HasSubstr("connect"));
  // The client takes only numeric addresses; a host name is refused and not looked up.
  EXPECT_THAT(client.Exchange(*dns::NewQuery("a.example", 16), "ns.example:53").err().text(),
              HasSubstr("not a numeric address"));
}

// Passed to the checks as our own account URI. The cases build matching records from it and one
// that differs only in the letter case of the host.
constexpr const char* kAccount = "https://ca.example/acme/acct/7";

// Gives each test its own server with the resolver provider pointed at it, and a fresh log whose
// history keeps debug lines, so that a test can count them.
class CaaCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    log::SetLogTimestamp(false);
    log::SetLogLevel(log::kDebug);
    // debugLines() reads from this history, so it has to keep lines down to the debug level.
    log::SetHistoryBuffer(64, 400, log::kDebug);
  }
  void TearDown() override { log::ResetForTesting(); }

  // Counts the kept debug lines that contain the text; a history without debug lines counts as
  // none.
  int debugLines(std::string_view text) const {
    int n = 0;
    for (const log::Msg& m : log::GetHistory().Debugs.value_or(std::vector<log::Msg>{}))
      if (m.Msg.find(text) != std::string::npos) ++n;
    return n;
  }

  // The order of these two members matters: use_ reads the port of server_ when it is built, and
  // as the later member it is destroyed first, while the server still runs.
  FakeDnsServer server_;
  UseDnsServer use_{"127.0.0.1", server_.port()};
};

// A zone with CAA records for one name and the code NOERROR. Names not in it answer empty, which
// lets the check climb to the parent.
FakeDnsServer::Zones CaaZone(const std::string& name, std::vector<FakeRR> records) {
  return {{{name, dns::kTypeCAA}, {.records = std::move(records)}}};
}

TEST_F(CaaCheckTest, ZonesDecideTheAllowedMethods) {
  // The default value is what a check yields when no record limits the methods.
  const ACMEValidationMethods all{};
  const ACMEValidationMethods dnsOnly{.HTTP01 = false, .DNS01 = true, .ALPN01 = false};
  const ACMEValidationMethods httpOnly{.HTTP01 = true, .DNS01 = false, .ALPN01 = false};
  const ACMEValidationMethods httpDns{.HTTP01 = true, .DNS01 = true, .ALPN01 = false};
  const std::string otherCA = "CAA required different CA to issue certificate";
  // With `error` set only the text is compared, so the {} given as `want` in those cases has no
  // effect. An empty `asked` skips the comparison of the queried names.
  struct Case {
    const char* what;
    FakeDnsServer::Zones zones;
    std::string fqdn;
    ACMEValidationMethods want;
    std::string error;  // set: the check fails with it
    std::vector<std::string> asked = {};  // checked when set
  } cases[] = {
      {"no CAA up to the top label", {}, "www.a.example", all, "", {"www.a.example.", "a.example.", "example."}},
      {"the parent names the CA", CaaZone("a.example.", {CaaRR("issue", "ca.example")}), "www.a.example", all, ""},
      {"the parent names only others",
       CaaZone("a.example.", {CaaRR("issue", "other.example"), CaaRR("issue", "third.example")}), "www.a.example",
       {}, otherCA},
      {"an iodef-only parent does not stop the climb",
       [] {
         // The iodef record does not count as a decision, so the check goes on to example. and
         // takes dns-01 from there. merge() adds the entry of the second map, whose key differs
         // from the first.
         auto z = CaaZone("a.example.", {CaaRR("iodef", "mailto:caa@a.example")});
         z.merge(CaaZone("example.", {CaaRR("issue", "ca.example; validationmethods=dns-01")}));
         return z;
       }(),
       "www.a.example", dnsOnly, "", {"www.a.example.", "a.example.", "example."}},
      {"wildcard: issuewild counts over issue",
       CaaZone("a.example.", {CaaRR("issue", "ca.example"), CaaRR("issuewild", "other.example")}), "*.a.example", {},
       otherCA, {"a.example."}},
      {"wildcard: issuewild naming the CA after an issue naming others",
       CaaZone("a.example.", {CaaRR("issue", "other.example"), CaaRR("issuewild", "ca.example")}), "*.a.example", all,
       ""},
      {"wildcard: issue alone counts", CaaZone("a.example.", {CaaRR("issue", "other.example")}), "*.a.example", {},
       otherCA},
      {"no wildcard: issuewild ignored",
       CaaZone("a.example.", {CaaRR("issuewild", "other.example")}), "a.example", all, "", {"a.example.", "example."}},
      {"no wildcard: issue counts beside issuewild",
       CaaZone("a.example.", {CaaRR("issue", "ca.example; validationmethods=http-01"), CaaRR("issuewild", "other.example")}),
       "a.example", httpOnly, ""},
      {"validationmethods=dns-01", CaaZone("a.example.", {CaaRR("issue", "ca.example; validationmethods=dns-01")}),
       "a.example", dnsOnly, ""},
      {"a second record adds http-01",
       CaaZone("a.example.", {CaaRR("issue", "ca.example; validationmethods=dns-01"),
                              CaaRR("issue", "ca.example; validationmethods=http-01")}),
       "a.example", httpDns, ""},
      {"a record without parameters keeps dns-01 alone",
       CaaZone("a.example.", {CaaRR("issue", "ca.example; validationmethods=dns-01"), CaaRR("issue", "ca.example")}),
       "a.example", dnsOnly, ""},
      {"unknown methods and parameters are ignored",
       CaaZone("a.example.", {CaaRR("issue", "ca.example; policy=ev; validationmethods=tls-01,dns-01,alpn-01")}),
       "a.example", {.HTTP01 = false, .DNS01 = true, .ALPN01 = true}, ""},
      {"the critical flag is not examined",
       CaaZone("a.example.", {CaaRR("issue", "ca.example; validationmethods=http-01", 128)}), "a.example", httpOnly,
       ""},
      {"two account URIs for one issuer, even equal",
       CaaZone("a.example.", {CaaRR("issue", std::string("ca.example; accounturi=") + kAccount),
                              CaaRR("issue", std::string("ca.example; accounturi=") + kAccount)}),
       "a.example", {}, "account URI set multiple times in CAA record, certificates must not be granted"},
      {"an empty account URI", CaaZone("a.example.", {CaaRR("issue", "ca.example; accounturi=")}), "a.example", {},
       "empty account URI in CAA record, certificates must not be granted"},
      {"the account URI matches",
       CaaZone("a.example.", {CaaRR("issue", std::string("ca.example; accounturi=") + kAccount +
                                                 "; validationmethods=dns-01")}),
       "a.example", dnsOnly, ""},
      {"an account URI differing in case",
       CaaZone("a.example.", {CaaRR("issue", "ca.example; accounturi=https://CA.example/acme/acct/7")}), "a.example",
       {},
       std::string("CAA requires different account URI, we have '") + kAccount +
           "', CAA wants 'https://CA.example/acme/acct/7'"},
      {"a blank after the last value",
       CaaZone("a.example.", {CaaRR("issue", "ca.example; validationmethods=dns-01 ")}), "a.example", {},
       "syntax error in CAA record, certificates must not be granted"},
      {"parameters ending in a semicolon",
       CaaZone("a.example.", {CaaRR("issue", "ca.example; validationmethods=dns-01;")}), "a.example", {},
       "syntax error in CAA record, certificates must not be granted"},
      {"one bad record fails the check",
       CaaZone("a.example.", {CaaRR("issue", "ca.example"), CaaRR("issue", "ca example")}), "a.example", {},
       "syntax error in CAA record, certificates must not be granted"},
      {"an issuer with a lone semicolon", CaaZone("a.example.", {CaaRR("issue", "ca.example;")}), "a.example", all, ""},
      {"a lone semicolon", CaaZone("a.example.", {CaaRR("issue", ";")}), "a.example", {},
       "no CA name set in CAA record, certificates must not be granted"},
      {"SERVFAIL", {{{"a.example.", dns::kTypeCAA}, {.rcode = dns::kRcodeServFail}}}, "www.a.example", {},
       "ACME CAA check: invalid answer after CAA query for 'a.example', error code: SERVFAIL"},
      {"REFUSED",
       {{{"a.example.", dns::kTypeCAA}, {.rcode = 5}}}, "a.example", {},
       "ACME CAA check: invalid answer after CAA query for 'a.example', error code: REFUSED"},
      {"NXDOMAIN climbs",
       [] {
         // The name itself does not exist, but its parent still decides: the check climbs past
         // NXDOMAIN and fails on the other CA at a.example. SERVFAIL and REFUSED end it instead.
         auto z = CaaZone("a.example.", {CaaRR("issue", "other.example")});
         z[{"www.a.example.", dns::kTypeCAA}] = {.rcode = dns::kRcodeNXDomain};
         return z;
       }(),
       "www.a.example", {}, otherCA, {"www.a.example.", "a.example."}},
      {"trailing dots are removed",
       CaaZone("a.example.", {CaaRR("issue", "ca.example; validationmethods=http-01")}), "a.example...", httpOnly, "",
       {"a.example."}},
      {"the last CA identity found counts",
       CaaZone("a.example.", {CaaRR("issue", "ca.example; validationmethods=dns-01"),
                              CaaRR("issue", "ca2.example; validationmethods=http-01")}),
       "a.example", httpOnly, ""},
  };
  for (const Case& c : cases) {
    server_.SetZones(c.zones);
    // Empties the list of queries, as cases without `asked` leave theirs behind and they would
    // show up in the next comparison.
    server_.TakeQueries();
    // Two identities are passed, so a record for either one allows the CA. In the last case the
    // result is http-01 from ca2.example alone, not the sum of both records.
    auto got = CAAcheck({"ca.example", "ca2.example"}, kAccount, c.fqdn);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.err().text();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.err().text(), c.error) << c.what;
    }
    if (!c.asked.empty()) {
      EXPECT_EQ(server_.TakeQuestionNames(), c.asked) << c.what;
    }
  }
}

// A CAA answer may hold other types beside the CAA record. They must not fail the check or hide
// the record that limits the methods to dns-01.
TEST_F(CaaCheckTest, OtherRecordsAreSkippedWithADebugLine) {
  server_.SetZones(CaaZone("a.example.", {CnameRR("caa.example."), RrsigRR(257),
                                          CaaRR("issue", "ca.example; validationmethods=dns-01")}));
  auto got = CAAcheck({"ca.example"}, kAccount, "a.example");
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_FALSE(got->HTTP01);
  EXPECT_TRUE(got->DNS01);
  // The CNAME logs, the signature does not.
  EXPECT_EQ(debugLines("unexpected type mismatch when casting CAA record for domain a.example"), 1);
}

TEST_F(CaaCheckTest, ResolverAndExchangeFailuresFailTheCheck) {
  // A provider that fails ends the check before any query, and its error comes through unchanged.
  SetResolverProvider([]() -> helpers::Res<NameServer> { return helpers::Error::New("no DNS server configured"); });
  EXPECT_EQ(CAAcheck({"ca.example"}, kAccount, "a.example").err().text(), "no DNS server configured");
  // Points back at the server for the second half. The port is captured by value, so the provider
  // does not refer to the fixture.
  SetResolverProvider(
      [port = server_.port()]() -> helpers::Res<NameServer> { return NameServer{.Host = "127.0.0.1", .Port = port}; });
  // Sends the 12 octets of the header alone with a matching length. The frame is complete, but the
  // header still announces a question that does not follow, so the parser reports the truncation
  // and the exchange adds the address.
  server_.SetResponder([](std::string_view q) { return U16(12) + BuildReply(q, {}).substr(0, 12); });
  EXPECT_THAT(CAAcheck({"ca.example"}, kAccount, "a.example").err().text(),
              HasSubstr("dns exchange with 127.0.0.1:" + std::to_string(server_.port()) + ": dns: truncated message"));
}

// Runs 64 checks at once with two different outcomes, so that a result mixed up between threads
// would show: even numbers must get dns-01 alone, odd ones the error about a different CA.
TEST_F(CaaCheckTest, ConcurrentChecksShareOnlyThePatterns) {
  auto zones = CaaZone("a.example.", {CaaRR("issue", "ca.example; validationmethods=dns-01")});
  zones.merge(CaaZone("b.example.", {CaaRR("issue", "other.example")}));
  server_.SetZones(zones);
  constexpr int kChecks = 64;
  // Sized before the threads start, so each thread writes its own element and the vector does not
  // move. The preset error makes an element that was not written fail its check.
  std::vector<helpers::Res<ACMEValidationMethods>> results(kChecks, helpers::Error::New("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kChecks; ++i)
    threads.emplace_back([&results, i] {
      const std::string fqdn = "h" + std::to_string(i) + (i % 2 == 0 ? ".a.example" : ".b.example");
      results[i] = CAAcheck({"ca.example"}, kAccount, fqdn);
    });
  // All threads have to end before the results are read; joining also makes their writes visible
  // here.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kChecks; ++i) {
    if (i % 2 == 0) {
      ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].err().text();
      EXPECT_EQ(*results[i], (ACMEValidationMethods{.HTTP01 = false, .DNS01 = true, .ALPN01 = false})) << i;
    } else {
      EXPECT_EQ(results[i].err().text(), "CAA required different CA to issue certificate") << i;
    }
  }
  // Each check asks twice, first for its own name, which has no records, and then for the parent
  // that decides, which makes 128 queries. Nothing is shared or cached between checks for the same
  // parent.
  EXPECT_EQ(server_.TakeQueries().size(), 2u * kChecks);
}

// Covers an alias with an address, a name without an alias, an alias whose target has no address,
// a name that does not exist and a server that stays silent.
TEST(LookupCNAMETest, GivesTheCanonicalName) {
  FakeDnsServer server;
  const UseDnsServer use("127.0.0.1", server.port());
  const std::string alias = "_acme-challenge.a.example.";
  // c.example. has no AAAA entry, so that query gets an empty NOERROR answer, which must not spoil
  // the look-up. The aliases carry the CNAME under both address types, as a resolver would return
  // it for either query.
  server.SetZones({
      {{alias, dns::kTypeA}, {.records = {CnameRR("b.example."), ARR("b.example.")}}},
      {{alias, dns::kTypeAAAA}, {.records = {CnameRR("b.example.")}}},
      {{"c.example.", dns::kTypeA}, {.records = {ARR()}}},
      // Delegated challenge names usually point at a name with TXT records
      // alone.
      {{"_acme-challenge.e.example.", dns::kTypeA}, {.records = {CnameRR("txt.dns.tulmar.test.")}}},
      {{"_acme-challenge.e.example.", dns::kTypeAAAA}, {.records = {CnameRR("txt.dns.tulmar.test.")}}},
      {{"d.example.", dns::kTypeA}, {.rcode = dns::kRcodeNXDomain}},
      {{"d.example.", dns::kTypeAAAA}, {.rcode = dns::kRcodeNXDomain}},
  });
  const DNSResolver resolver;
  auto cname = resolver.LookupCNAME("_acme-challenge.a.example", Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(cname.ok()) << cname.err().text();
  EXPECT_EQ(*cname, "b.example.");
  auto self = resolver.LookupCNAME("c.example", Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(self.ok()) << self.err().text();
  // Without a CNAME the canonical name is the name itself, given in absolute form.
  EXPECT_EQ(*self, "c.example.");
  auto delegated = resolver.LookupCNAME("_acme-challenge.e.example", Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(delegated.ok()) << delegated.err().text();
  // The CNAME is enough: a target without any address record is a result and not an error.
  EXPECT_EQ(*delegated, "txt.dns.tulmar.test.");
  auto missing = resolver.LookupCNAME("d.example", Clock::now() + std::chrono::seconds(30));
  ASSERT_FALSE(missing.ok());
  // A name that does not exist must not look like a timeout, so that a caller can tell the two
  // apart with Is().
  EXPECT_FALSE(missing.err().Is(ErrDNSTimeout)) << missing.err().text();

  server.SetResponder([](std::string_view) { return std::string(); });
  const auto start = Clock::now();
  // The deadline of 1.5 seconds is shorter than the wait the client showed against a silent
  // server, at least 1.9 seconds, so here it is the caller's deadline that must end the look-up.
  auto silent = resolver.LookupCNAME("_acme-challenge.a.example", start + std::chrono::milliseconds(1500));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.err().Is(ErrDNSTimeout)) << silent.err().text();
  // Allows three seconds over the deadline for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(1500 + 3000));
}

}  // namespace
}  // namespace tulmar::acme::testing
