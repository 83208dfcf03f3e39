// The challenge providers and the DNS propagation test against fake agents,
// routers and UI servers on the real bus, with the test CA's DNS server and
// the in-test one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "acme/crypto.h"
#include "acme/dns_wire.h"
#include "acme_peers.h"
#include "args/args.h"
#include "dns_server.h"
#include "pebble_fixture.h"
#include "tulmar/certificates/acme_challenge.h"

namespace tulmar::tulmar::testing {
namespace {

using acme::testing::FakeDnsServer;
using helpers::Duration;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// WaitFor polls and returns as soon as enough messages are in, so a passing run spends only a
// fraction of these five seconds.
constexpr Duration kWait{5 * Duration::kSecond};

// Must give the same "<token id>-<name>" form that the providers derive from a row built with
// UniqueTokenID() and that name. In process 4242, "a1" gives "1004242-a1", and the fake then hears
// v1.agent.1004242-a1.acmesolution.deploy.
std::string challengeKey(const std::string& name) { return fmt::format("{}-{}", UniqueTokenID(), name); }
// Tokens of this process, which the UI-server listener keeps.
std::string challengeToken(const std::string& what) { return fmt::format("tok-{}-{}", UniqueTokenID(), what); }

// ordered_json keeps the keys in insertion order, so the result can be compared byte for byte with
// what came over the bus. Plain nlohmann::json would sort them to content, domain, name.
std::string solutionJSON(const std::string& name, const std::string& domain, const std::string& content) {
  return nlohmann::ordered_json{{"name", name}, {"domain", domain}, {"content", content}}.dump();
}

// A peer replies with a JSON string: the empty one, two quote characters on the wire, reports
// success, and other text is the error that the caller passes on.
FakePeer::Answer challengeAnswer(std::string text) { return {nlohmann::json(text).dump(), false}; }

// The buses, the UI-server listener and a DNS server of the test that the
// resolver provider points at (no CNAMEs unless a test adds them).
class AcmeChallengeTest : public AcmeBusSuite {
 protected:
  static void SetUpTestSuite() {
    // No test CA is started here, so ca_ stays null throughout this suite.
    StartSuite(false);
    dns_ = std::make_unique<FakeDnsServer>();
    // Needs the port of the running fake, so dns_ has to exist first; teardown goes the other way
    // round.
    useDns_ = std::make_unique<acme::testing::UseDnsServer>("127.0.0.1", dns_->port());
  }
  static void TearDownTestSuite() {
    useDns_.reset();
    dns_.reset();
    StopSuite();
  }
  void SetUp() override {
    AcmeBusSuite::SetUp();
    // With an empty suffix the token is just "tok-<id>-", the common prefix of the tokens that
    // challengeToken makes in this process. Solutions broadcast by other test processes on the
    // same bus are dropped by it.
    ui_ = std::make_unique<UIServerListener>(peers_, challengeToken(""));
    ASSERT_TRUE(ui_->Start());
  }

  // A started fake of `service` named `name` that answers `reply`.
  static std::unique_ptr<FakePeer> Peer(const std::string& service, const std::string& name, std::string reply = "") {
    // The reply is captured by value because the handler runs on the delivery thread long after
    // this function has returned.
    auto p = std::make_unique<FakePeer>(peers_, service, challengeKey(name),
                                        [reply](const Received&) { return challengeAnswer(reply); });
    // ASSERT_TRUE would not compile here, as it returns without a value; a failed start is
    // recorded and the test goes on.
    EXPECT_TRUE(p->Start());
    return p;
  }

  static std::unique_ptr<FakeDnsServer> dns_;
  static std::unique_ptr<acme::testing::UseDnsServer> useDns_;
  std::unique_ptr<UIServerListener> ui_;
};

std::unique_ptr<FakeDnsServer> AcmeChallengeTest::dns_;
std::unique_ptr<acme::testing::UseDnsServer> AcmeChallengeTest::useDns_;

// The Down agent a2 has a listening fake too, so its empty inbox shows that nothing was sent to
// it, not that nobody was there to hear.
TEST_F(AcmeChallengeTest, HTTP01GoesToRunningAgentsThenToTheUIServers) {
  auto a1 = Peer("agent", "a1");
  auto a2 = Peer("agent", "a2");
  acmeHTTPChallenge http(bus_, {FakeAgentRow("a1", UniqueTokenID()),
                                FakeAgentRow("a2", UniqueTokenID(), ds::NodeState::Down)});
  const std::string token = challengeToken("http");
  const struct {
    bool deploy;
    // An HTTP-01 removal carries empty content, although CleanUp is handed the same key
    // authorisation as Present.
    std::string task, content;
  } cases[] = {{true, "deploy", "tok.key-auth"}, {false, "undeploy", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    // WaitFor hands out a copy and keeps the list, so without this the second case would still see
    // the deploy message of the first.
    ui_->Clear();
    const helpers::Error err = c.deploy ? http.Present("web.tulmar.test", token, "tok.key-auth")
                                        : http.CleanUp("web.tulmar.test", token, "tok.key-auth");
    ASSERT_FALSE(err) << err.text();
    const std::string want = solutionJSON(token, "web.tulmar.test", c.content);
    // No waiting is needed: the fake records a message before it replies, and the provider returns
    // only after the reply. The broadcast to the UI servers has no reply, hence the WaitFor
    // further down.
    const std::vector<Received> got = a1->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subject, fmt::format("v1.agent.{}.acmesolution.{}", challengeKey("a1"), c.task));
    EXPECT_EQ(got[0].data, want);
    // The last 22 characters differ from request to request, so only the shape is checked.
    EXPECT_THAT(got[0].reply, ::testing::MatchesRegex(R"(_INBOX\.zaruzivara\.[0-9A-Za-z]{22})"));
    EXPECT_TRUE(a2->Take().empty());
    const std::vector<Received> ui = ui_->WaitFor(1, kWait);
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_EQ(ui[0].subject, "v1.acmesolution." + c.task);
    EXPECT_EQ(ui[0].data, want);
  }
}

// A refusing agent does not hold back the broadcast: those cases still want one message at the UI
// servers, and the agent's error is returned all the same. With no running agent the broadcast
// alone counts as success.
TEST_F(AcmeChallengeTest, HTTP01Failures) {
  auto a1 = Peer("agent", "a1");
  const ds::Agent running = FakeAgentRow("a1", UniqueTokenID());
  // Shares a1's name and token id, so a message wrongly sent to the Down row would turn up in a1's
  // inbox, where zero is expected.
  const ds::Agent down = FakeAgentRow("a1", UniqueTokenID(), ds::NodeState::Down);
  const struct {
    const char* name;
    std::vector<ds::Agent> agents;
    std::optional<std::string> answer;  // raw reply bytes of a1
    bool refusePublish, cleanUp;
    std::string want;  // a text ending in "…" is a prefix; empty: success
    size_t wantUI;
  } cases[] = {
      {"no running agent", {down}, std::nullopt, false, false, "", 1},
      {"empty reply body", {running}, std::string(), false, false, "", 1},
      {"agent refuses", {running}, R"("boom")", false, false,
       "could not deploy ACME HTTP-01 solution :: error while deploying ACME challenge solution to agent 'a1' :: "
       "boom",
       1},
      {"agent refuses the removal", {running}, R"("boom")", false, true,
       "could not undeploy ACME HTTP-01 solution :: error while undeploying ACME challenge solution to agent 'a1' "
       ":: boom",
       1},
      {"reply not a JSON string", {running}, R"({"x":1})", false, false,
       "could not deploy ACME HTTP-01 solution :: could not send ACME challenge solution to agent 'a1' :: …", 1},
      {"reply not JSON", {running}, "<<", false, true,
       "could not undeploy ACME HTTP-01 solution :: could not send ACME challenge solution removal to agent 'a1' "
       ":: …",
       1},
      {"broadcast refused", {running}, R"("")", true, false,
       "could not deploy ACME HTTP-01 solution :: failed to distribute challenge to the UI servers", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui_->Clear();
    // No answer in the table means a well-formed empty JSON string, while an empty std::string is
    // sent as a reply of zero bytes. Both count as success.
    a1->SetHandler([&](const Received&) { return FakePeer::Answer{c.answer.value_or("\"\"")}; });
    std::shared_ptr<qnats::NatsHelper> bus = bus_;
    // Wraps the same connection, so requests to the agent still get through and only the plain
    // Publish used for the broadcast fails.
    if (c.refusePublish) bus = std::make_shared<RefusingPublishBus>(bus_);
    acmeHTTPChallenge http(bus, c.agents);
    const std::string token = challengeToken(c.name);
    const helpers::Error err =
        c.cleanUp ? http.CleanUp("web.tulmar.test", token, "k") : http.Present("web.tulmar.test", token, "k");
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else if (c.want.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is taken from a string instead of
      // cutting off one character.
      EXPECT_THAT(err.text(), StartsWith(c.want.substr(0, c.want.size() - std::string("…").size())));
    } else {
      EXPECT_EQ(err.text(), c.want);
    }
    // Every running agent was asked whatever failed.
    EXPECT_EQ(a1->Take().size(), c.agents.front().State == ds::NodeState::Running ? 1u : 0u);
    EXPECT_EQ(ui_->WaitFor(c.wantUI, c.wantUI ? kWait : Duration{300 * Duration::kMillisecond}).size(), c.wantUI);
  }
}

// One refusal among the fifty must neither cut the collection of replies short nor get lost in it.
TEST_F(AcmeChallengeTest, PresentReturnsAfterAllFiftyAgentsAnswered) {
  // Incremented from the delivery threads of the fakes, hence atomic. It is declared before them
  // so that they are destroyed, and unsubscribed, while it still exists.
  std::atomic<int> answered{0};
  std::vector<std::unique_ptr<FakePeer>> fakes;
  std::vector<ds::Agent> rows;
  for (int i = 0; i < 50; ++i) {
    const std::string name = fmt::format("p{}", i);
    // The loop index is captured by value, as the handler runs after the loop has moved on; the
    // counter must be shared, so it goes by reference.
    auto p = std::make_unique<FakePeer>(peers_, "agent", challengeKey(name), [&answered, i](const Received&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ++answered;
      return challengeAnswer(i == 17 ? "boom" : "");
    });
    ASSERT_TRUE(p->Start());
    fakes.push_back(std::move(p));
    rows.push_back(FakeAgentRow(name, UniqueTokenID()));
  }
  acmeHTTPChallenge http(bus_, rows);
  const helpers::Error err = http.Present("fifty.tulmar.test", challengeToken("fifty"), "k");
  // Read without waiting. Each handler counts before its reply is published, so a Present that
  // returned early would show fewer than 50 here.
  EXPECT_EQ(answered.load(), 50);
  // With p17 as the only refusing agent, the whole text can be compared whatever order the replies
  // arrive in.
  EXPECT_EQ(err.text(),
            "could not deploy ACME HTTP-01 solution :: error while deploying ACME challenge solution to agent 'p17' "
            ":: boom");
}

// Of the four listening routers, r2 has no DNS routing and r3 is Down, so both must stay silent.
// r4 refuses everything: each case therefore wants an error, and r1 must have been served
// regardless.
TEST_F(AcmeChallengeTest, DNS01GoesToRunningDNSRouters) {
  auto r1 = Peer("router", "r1");
  auto r2 = Peer("router", "r2");
  auto r3 = Peer("router", "r3");
  auto r4 = Peer("router", "r4", "zone refused");
  const int64_t tok = UniqueTokenID();
  acmeDNSChallenge dns(bus_, {FakeRouterRow("r1", tok, true), FakeRouterRow("r2", tok, false),
                              FakeRouterRow("r3", tok, true, ds::NodeState::Down), FakeRouterRow("r4", tok, true)});
  const std::string token = challengeToken("dns");
  // A DNS-01 record holds the base64url form of the SHA-256 digest of the key authorisation, not
  // the key authorisation itself.
  const std::string value = acme::crypto::Base64URL(acme::crypto::Sha256("tok.key-auth"));
  // For a plain name the record is derived: "*.dns.tulmar.test" loses its wildcard label and
  // becomes "_acme-challenge.dns.tulmar.test." with the digest as content. A domain that already
  // begins with "_acme-challenge." is passed on untouched, without a final dot and with the raw
  // key authorisation. Unlike HTTP-01, a removal carries the value as well.
  const struct {
    const char* name;
    bool deploy;
    std::string domain, task, wantDomain, wantContent, wantError;
  } cases[] = {
      {"derived record", true, "dns.tulmar.test", "deploy", "_acme-challenge.dns.tulmar.test.", value,
       "could not deploy ACME DNS-01 solution to routers :: error while deploying ACME challenge solution to "
       "router 'r4' :: zone refused"},
      {"derived record removed with its value", false, "*.dns.tulmar.test", "undeploy",
       "_acme-challenge.dns.tulmar.test.", value,
       "could not undeploy ACME DNS-01 solution from routers :: error while undeploying ACME challenge solution "
       "to router 'r4' :: zone refused"},
      {"ready record", true, "_acme-challenge.ready.tulmar.test", "deploy", "_acme-challenge.ready.tulmar.test",
       "tok.key-auth",
       "could not deploy ACME DNS-01 solution to routers :: error while deploying ACME challenge solution to "
       "router 'r4' :: zone refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const helpers::Error err =
        c.deploy ? dns.Present(c.domain, token, "tok.key-auth") : dns.CleanUp(c.domain, token, "tok.key-auth");
    EXPECT_EQ(err.text(), c.wantError);
    const std::vector<Received> got = r1->Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subject, fmt::format("v1.router.{}.acmesolution.{}", challengeKey("r1"), c.task));
    EXPECT_EQ(got[0].data, solutionJSON(token, c.wantDomain, c.wantContent));
    // Taking the message also empties r4's inbox for the next case.
    EXPECT_EQ(r4->Take().size(), 1u);
    EXPECT_TRUE(r2->Take().empty());
    EXPECT_TRUE(r3->Take().empty());
  }
}

// ---- The DNS propagation test ----

// The test CA's DNS server (challtestsrv, answering over UDP and TCP) and
// the buses; each test points the resolver provider where it needs.
class AcmeVerifyDNSTest : public AcmeBusSuite {
 protected:
  // The CA is needed for its DNS server. The resolver is not redirected here, because the tests
  // below point it at different servers.
  static void SetUpTestSuite() { StartSuite(true); }
  static void TearDownTestSuite() { StopSuite(); }

  // A router that places what it gets in challtestsrv.
  static FakePeer::Answer PlaceInChalltestsrv(const Received& m) {
    const auto j = nlohmann::json::parse(m.data);
    const std::string host = j.value("domain", "");
    // The last part of the subject decides between placing and clearing; clearing needs only the
    // host, not the value.
    helpers::Error err =
        m.subject.ends_with(".deploy")
            ? ca_->Chall("/set-txt", nlohmann::json{{"host", host}, {"value", j.value("content", "")}}.dump())
            : ca_->Chall("/clear-txt", nlohmann::json{{"host", host}}.dump());
    // A failure of the DNS server's control call goes back as the router's refusal, so it shows up
    // in the error of acmeVerifyDNS and not only as a record that never appears.
    return challengeAnswer(err.text());
  }

};

// The key authorisation is a constant, so the placed value is the same in each run and can stand
// both in the expected messages and in the answers of the fake DNS server.
const std::string kTestValue = acme::crypto::Base64URL(acme::crypto::Sha256(std::string(kDNSPlacementTestKeyAuth)));

TEST_F(AcmeVerifyDNSTest, TestRecordPlacedReadBackAndWithdrawn) {
  const acme::testing::UseDnsServer useCA("127.0.0.1", ca_->DNSPort());
  // An Error is true when something failed, hence ASSERT_FALSE. The alias must be in place before
  // the delegated case looks the name up.
  ASSERT_FALSE(ca_->Chall("/set-cname", R"({"host":"_acme-challenge.deleg.tulmar.test.","target":"x.dele.tulmar.test."})"));
  FakePeer v1(peers_, "router", challengeKey("v1"), &PlaceInChalltestsrv);
  FakePeer v2(peers_, "router", challengeKey("v2"), &PlaceInChalltestsrv);
  ASSERT_TRUE(v1.Start());
  ASSERT_TRUE(v2.Start());
  const int64_t tok = UniqueTokenID();
  const std::vector<ds::Router> routers{FakeRouterRow("v1", tok, true), FakeRouterRow("v2", tok, false)};
  const struct {
    const char* name;
    // Only the first name is tested: with a.tulmar.test and b.tulmar.test given, a single deploy
    // and a single undeploy arrive, both for a's record.
    std::vector<std::string> fqdns;
    std::string record;
  } cases[] = {
      {"first name only", {"a.tulmar.test", "b.tulmar.test"}, "_acme-challenge.a.tulmar.test."},
      // Followed through its CNAME, the record is placed under the target.
      {"delegated name", {"deleg.tulmar.test"}, "x.dele.tulmar.test."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const helpers::Error err = acmeVerifyDNS(bus_, routers, c.fqdns);
    EXPECT_FALSE(err) << err.text();
    const std::vector<Received> got = v1.Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_THAT(got[0].subject, ::testing::EndsWith(".acmesolution.deploy"));
    EXPECT_THAT(got[1].subject, ::testing::EndsWith(".acmesolution.undeploy"));
    // There is no CA token in this test, so the record name fills the "name" field as well as
    // "domain". The withdrawal repeats the value.
    for (const Received& m : got) EXPECT_EQ(m.data, solutionJSON(c.record, c.record, kTestValue));
    EXPECT_TRUE(v2.Take().empty());
  }
}

// The router accepts the record but places nothing. What the resolver sees is scripted in the fake
// DNS server alone, which isolates how the answers are judged.
TEST_F(AcmeVerifyDNSTest, AnswersOfTheNameServer) {
  FakeDnsServer dns;
  const acme::testing::UseDnsServer useFake("127.0.0.1", dns.port());
  FakePeer v1(peers_, "router", challengeKey("v1"), [](const Received&) { return challengeAnswer(""); });
  ASSERT_TRUE(v1.Start());
  const std::vector<ds::Router> routers{FakeRouterRow("v1", UniqueTokenID(), true)};
  const std::string name = "_acme-challenge.a.example.";
  // The first case cuts the value after 10 and after 17 characters; the strings of one TXT record
  // must be joined before comparing. In the answers, 0 is NOERROR and 3 is NXDOMAIN, and both run
  // through all 50 tries when the value is absent.
  const struct {
    const char* name;
    acme::testing::FakeAnswer answer;
    std::string wantError;
    size_t wantQueries;
  } cases[] = {
      {"TXT in several strings",
       {0, {acme::testing::TxtRR({kTestValue.substr(0, 10), kTestValue.substr(10, 7), kTestValue.substr(17)})}},
       "",
       1},
      {"NXDOMAIN on every try",
       {3, {}},
       "DNS propagation test failed for: TXT _acme-challenge.a.example. :: no expected TXT records found (DNS "
       "status: NXDOMAIN)",
       50},
      {"another value", {0, {acme::testing::TxtRR({"other"})}}, "…no expected TXT records found (DNS status: NOERROR)",
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns.SetZones({{{name, acme::dns::kTypeTXT}, c.answer}});
    (void)dns.TakeQueries();
    const auto start = std::chrono::steady_clock::now();
    const helpers::Error err = acmeVerifyDNS(bus_, routers, {"a.example"});
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else if (c.wantError.starts_with("…")) {
      EXPECT_THAT(err.text(), ::testing::EndsWith(c.wantError.substr(std::string("…").size())));
    } else {
      EXPECT_EQ(err.text(), c.wantError);
    }
    // Guards against a loop that spends its 50 tries without pausing: a second in all comes to
    // roughly 20 ms per try.
    if (c.wantQueries == 50) EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    size_t txtQueries = 0;
    // The comparison adds 0 or 1, so questions for other names do not disturb the count.
    for (const std::string& q : dns.TakeQuestionNames()) txtQueries += q == name;
    EXPECT_EQ(txtQueries, c.wantQueries);
    // Withdrawn on every way out once placed.
    const std::vector<Received> got = v1.Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_THAT(got[1].subject, ::testing::EndsWith(".acmesolution.undeploy"));
  }
}

TEST_F(AcmeVerifyDNSTest, NothingToTestOrNowhereToPlace) {
  FakeDnsServer dns;
  const acme::testing::UseDnsServer useFake("127.0.0.1", dns.port());
  FakePeer v1(peers_, "router", challengeKey("v1"), [](const Received&) { return challengeAnswer("no zone here"); });
  ASSERT_TRUE(v1.Start());
  const int64_t tok = UniqueTokenID();
  // In the first case a usable router is at hand, so the error can only come from the missing
  // names. The two unusable rows of the second share v1's key, so a stray message would be
  // recorded. In the third, a withdrawal would raise the count from 1 to 2.
  const struct {
    const char* name;
    std::vector<ds::Router> routers;
    std::vector<std::string> fqdns;
    std::string want;
    size_t wantSent;
  } cases[] = {
      {"no names", {FakeRouterRow("v1", tok, true)}, {}, "no fqdns to verify", 0},
      {"no DNS router",
       {FakeRouterRow("v1", tok, false), FakeRouterRow("v1", tok, true, ds::NodeState::Down)},
       {"a.example"},
       "no active DNS routers found",
       0},
      // A record that could not be placed is not withdrawn.
      {"placing refused",
       {FakeRouterRow("v1", tok, true)},
       {"a.example"},
       "could not deploy ACME DNS-01 solution to routers :: error while deploying ACME challenge solution to "
       "router 'v1' :: no zone here",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const helpers::Error err = acmeVerifyDNS(bus_, c.routers, c.fqdns);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(v1.Take().size(), c.wantSent);
  }
}

// Needs no bus, hence a plain TEST.
TEST(AcmeDnsTxtTest, NameServerAddress) {
  FakeDnsServer v6(true);
  v6.SetZones({{{"t.example.", acme::dns::kTypeTXT}, {0, {acme::testing::TxtRR({"v"})}}}});
  auto query = acme::dns::NewQuery("t.example", acme::dns::kTypeTXT);
  ASSERT_TRUE(query.ok());
  // The address is given bare and the port separately. Joined with a simple colon, an IPv6 literal
  // such as ::1 could not be told apart from its port.
  const helpers::Error err = checkDnsTxt(acme::DNSClient{}, "::1", v6.port(), *query, "v");
  EXPECT_FALSE(err) << err.text();
}

}  // namespace
}  // namespace tulmar::tulmar::testing
