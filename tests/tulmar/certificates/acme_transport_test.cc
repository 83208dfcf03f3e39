// CA traffic carried by an agent over the real bus: the request record on
// the wire, a whole order against the test CA through a fake agent, the
// agent's failures and replies of any shape, and the proxy agent's choice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "acme/acme_account.h"
#include "acme/acme_client.h"
#include "acme_peers.h"
#include "args/args.h"
#include "pebble_fixture.h"
#include "perms_fixture.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tulmar/certificates/acme_challenge.h"
#include "tulmar/certificates/acme_transport.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr Duration kSec{Duration::kSecond};

// Matches the key of a row made by FakeAgentRow(name, UniqueTokenID()), so the same name leads to
// the same fake.
std::string transportKey(const std::string& name) { return fmt::format("{}-{}", UniqueTokenID(), name); }

class AcmeAgentTrafficTest : public AcmeBusSuite {
 protected:
  static void SetUpTestSuite() { StartSuite(true); }
  static void TearDownTestSuite() { StopSuite(); }

  // A transporter to the fake agent of `name`.
  static AgentHTTPTransporter Transporter(const std::string& name, Duration timeout = Duration{10 * kSec.ns}) {
    // The subject generator is bound to one agent key, so each fake needs a transporter of its
    // own.
    auto gen = qnats::New("agent", transportKey(name));
    EXPECT_TRUE(gen.ok());
    // The timeout limits the wait for the reply on the bus; the HTTP limit inside the request
    // record is a separate value. The final label comes back in brackets in error and log texts,
    // as in "NATS HTTP (cert ID 9) error".
    return AgentHTTPTransporter(*gen, bus_, timeout, qnats::ReplyAddress{"agent", ""}, "cert ID 9");
  }

};

FakePeer::Answer transportReply(std::string bytes, bool gzip = false) { return {std::move(bytes), gzip}; }

// The records are compared as whole strings, so key order, null against empty, and number format
// all count. The timeout is in nanoseconds: 5000000000 is 5 seconds, although the transporter
// itself waits 10.
TEST_F(AcmeAgentTrafficTest, RequestRecordOnTheWire) {
  FakePeer agent(peers_, "agent", transportKey("wire"),
                 [](const Received&) { return transportReply(ResponseJSON(200, {}, "{}")); });
  ASSERT_TRUE(agent.Start());
  AgentHTTPTransporter t = Transporter("wire");
  // The POST body holds the byte 0xff, which is not valid UTF-8 and could not travel as plain JSON
  // text. Its 16 bytes become 24 base64 characters in the standard alphabet, with "/" and "=="
  // padding. An absent body is sent as null, and an empty one as "".
  const struct {
    const char* name;
    acme::HttpRequest req;
    std::string want;
  } cases[] = {
      {"GET without body",
       {"GET", "https://ca.tulmar.test/dir", {{"Accept", {"application/json"}}}, std::nullopt},
       R"({"method":"GET","url":"https://ca.tulmar.test/dir","header":{"Accept":["application/json"]},)"
       R"("body":null,"timeout":5000000000})"},
      {"POST of a JWS",
       {"POST", "https://ca.tulmar.test/new-order",
        {{"Content-Type", {"application/jose+json"}}, {"X-Two", {"1", "2"}}}, std::string("{\"payload\":\"\xff\"}!")},
       R"({"method":"POST","url":"https://ca.tulmar.test/new-order",)"
       R"("header":{"Content-Type":["application/jose+json"],"X-Two":["1","2"]},)"
       R"("body":"eyJwYXlsb2FkIjoi/yJ9IQ==","timeout":5000000000})"},
      {"HEAD without header", {"HEAD", "https://ca.tulmar.test/nonce", {}, std::nullopt},
       R"({"method":"HEAD","url":"https://ca.tulmar.test/nonce","header":{},"body":null,"timeout":5000000000})"},
      {"empty body is a body", {"POST", "https://ca.tulmar.test/x", {}, std::string()},
       R"({"method":"POST","url":"https://ca.tulmar.test/x","header":{},"body":"","timeout":5000000000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = t.RoundTrip(c.req);
    ASSERT_TRUE(resp.ok()) << resp.err().text();
    // Take empties the inbox, so each case sees just its own request.
    const std::vector<Received> got = agent.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, c.want);
    EXPECT_EQ(got[0].subject, fmt::format("v1.agent.{}.http.request", transportKey("wire")));
    EXPECT_THAT(got[0].reply, ::testing::MatchesRegex(R"(_INBOX\.zaruzivara\.[0-9A-Za-z]{22})"));
  }
}

// One fake plays both roles of an agent: it carries the HTTP exchanges with the CA and it receives
// the challenge solutions, told apart by the end of the subject.
TEST_F(AcmeAgentTrafficTest, WholeOrderThroughTheAgent) {
  // The handler appends on the delivery thread while the test reads at the end. Both objects are
  // declared before the agent that refers to them, so they outlive its subscription.
  std::mutex mu;
  std::vector<std::string> urls;
  const std::string caFile = ca_->CAFile();
  FakePeer agent(peers_, "agent", transportKey("ca1"), [&](const Received& m) -> FakePeer::Answer {
    const auto j = nlohmann::json::parse(m.data, nullptr, false);
    if (m.subject.ends_with(".http.request")) {
      {
        std::lock_guard lock(mu);
        urls.push_back(j.value("url", ""));
      }
      return transportReply(PerformHTTPRequest(m.data, caFile));
    }
    // The solution's name is the HTTP-01 token. Handing it to the challenge server of the test CA
    // makes the key authorisation available for the CA's validation.
    const std::string token = j.value("name", "");
    helpers::Error err =
        m.subject.ends_with(".acmesolution.deploy")
            ? ca_->Chall("/add-http01", nlohmann::json{{"token", token}, {"content", j.value("content", "")}}.dump())
            : ca_->Chall("/del-http01", nlohmann::json{{"token", token}}.dump());
    // The empty text of a successful call becomes the empty JSON string that the provider takes as
    // success; a failure would surface as the agent's refusal.
    return transportReply(nlohmann::json(err.text()).dump());
  });
  ASSERT_TRUE(agent.Start());
  // Name and token id must give the fake's key, because both the client and the challenge provider
  // address the agent through this row.
  const ds::Agent row = FakeAgentRow("ca1", UniqueTokenID());

  auto client = acmeNatsClient(bus_, ca_->DirectoryURL(), row, "cert ID {}", 9);
  ASSERT_TRUE(client.ok()) << client.err().text();
  auto key = acme::GetKeyPairPEM();
  ASSERT_TRUE(key.ok());
  auto user = acme::BuildNewAcmeUser("ops@tulmar.test", *key);
  ASSERT_TRUE(user.ok()) << user.err().text();
  auto reg = (*client)->Register(*user, false, "", "");
  ASSERT_TRUE(reg.ok()) << reg.err().text();
  // Register returns the registration without changing the user. It has to be stored before the
  // order, since ACME requests after account creation are signed in the account's name.
  user->registration = *reg;
  acmeHTTPChallenge http(bus_, {row});
  auto cert = (*client)->ObtainCertificate(*user, {"carried.tulmar.test"}, &http, nullptr);
  ASSERT_TRUE(cert.ok()) << cert.err().text() << "\n" << ca_->Logs();
  EXPECT_EQ(acme::testing::VerifyChain(*ca_, cert->Certificate), "");

  // Every exchange went to the CA through the agent: the directory, nonces,
  // the account, the order, its authorisation and challenge, finalisation
  // and the certificate.
  std::lock_guard lock(mu);
  const std::string base = ca_->DirectoryURL().substr(0, ca_->DirectoryURL().size() - 4);  // without "/dir"
  std::set<std::string> kinds;
  for (const std::string& u : urls) {
    EXPECT_THAT(u, StartsWith(base));
    kinds.insert(u.substr(base.size(), u.find_first_of("/?", base.size() + 1) - base.size()));
  }
  // Eight different kinds of address are expected below, so fewer requests could not have covered
  // them.
  EXPECT_GE(urls.size(), 8u);
  for (const char* k : {"/dir", "/nonce-plz", "/sign-me-up", "/order-plz", "/authZ", "/chalZ", "/finalize-order",
                        "/certZ"})
    EXPECT_TRUE(kinds.count(k)) << k;
}

// An agent's own error wins over whatever status came with it, even 200. A reply of zero bytes is
// no error but a response with status 0 and no body, which callers have to expect.
TEST_F(AcmeAgentTrafficTest, AgentRepliesOfEveryShape) {
  // 600 KiB grow to 800 KiB in base64, which still fits the bus server's default message limit of
  // 1 MiB.
  const std::string huge(600 * 1024, 'h');
  const struct {
    const char* name;
    FakePeer::Answer answer;
    // A "?" asks for some error without fixing its wording, used where the reply cannot be
    // decoded.
    std::string wantErrorPrefix;  // empty: a response
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"agent error on 200", transportReply(ResponseJSON(200, {}, "ok", "x")),
       "NATS HTTP (cert ID 9) error: x, took ", 0, ""},
      {"agent error on 503", transportReply(ResponseJSON(503, {}, "", "x")),
       "NATS HTTP (cert ID 9) error: x, took ", 0, ""},
      {"gzip reply", transportReply(ResponseJSON(201, {{"Location", {"https://ca/o/1"}}}, "made"), true), "", 201,
       "made"},
      {"empty reply", transportReply(""), "", 0, ""},
      {"huge body", transportReply(ResponseJSON(200, {}, huge)), "", 200, huge},
      {"not JSON", transportReply("<html>busy</html>"), "?", 0, ""},
      {"wrong types", transportReply(R"({"StatusCode":"200","Body":7})"), "?", 0, ""},
      {"a JSON string", transportReply(R"("fine")"), "?", 0, ""},
      {"body not base64", transportReply(R"({"StatusCode":200,"Body":"%%%"})"), "?", 0, ""},
  };
  // Starts without a handler; the loop installs one before each request.
  FakePeer agent(peers_, "agent", transportKey("shapes"), nullptr);
  ASSERT_TRUE(agent.Start());
  AgentHTTPTransporter t = Transporter("shapes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the loop's case by reference. That holds because the request is answered within the
    // same pass and the next one installs a new handler.
    agent.SetHandler([&](const Received&) { return c.answer; });
    auto resp = t.RoundTrip({"GET", "https://ca.tulmar.test/dir", {}, std::nullopt});
    if (c.wantErrorPrefix.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.err().text();
      EXPECT_EQ(resp->status, c.wantStatus);
      EXPECT_EQ(resp->body, c.wantBody);
    } else {
      ASSERT_FALSE(resp.ok());
      if (c.wantErrorPrefix != "?") EXPECT_THAT(resp.err().text(), StartsWith(c.wantErrorPrefix));
      // The content of an undecodable reply must not be repeated in the error; the
      // "<html>busy</html>" case would give it away.
      EXPECT_THAT(resp.err().text(), ::testing::Not(HasSubstr("busy")));
    }
  }
  agent.SetHandler([](const Received&) { return transportReply(ResponseJSON(201, {{"Location", {"https://ca/o/1"}}}, "made"), true); });
  auto gz = t.RoundTrip({"GET", "https://ca.tulmar.test/dir", {}, std::nullopt});
  ASSERT_TRUE(gz.ok());
  // The agent sent "Location" and the lookup asks for "location", so header names must match
  // regardless of case.
  EXPECT_EQ(acme::HeaderValue(gz->header, "location"), "https://ca/o/1");
}

TEST_F(AcmeAgentTrafficTest, SilentAgentTimesOutAfterTheBusWait) {
  // An Answer without bytes makes the fake record the request but publish nothing, so the caller
  // hears no reply at all.
  FakePeer agent(peers_, "agent", transportKey("silent"), [](const Received&) { return FakePeer::Answer{}; });
  ASSERT_TRUE(agent.Start());
  // Two seconds limit only the wait on the bus. The request record keeps its own value of
  // 5000000000, as the last check shows.
  AgentHTTPTransporter t = Transporter("silent", Duration{2 * kSec.ns});
  const auto start = std::chrono::steady_clock::now();
  auto resp = t.RoundTrip({"GET", "https://ca.tulmar.test/dir", {}, std::nullopt});
  ASSERT_FALSE(resp.ok());
  // The bus library times its wait on its own millisecond clock, which may end a
  // fraction of a millisecond before ours says two seconds have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_THAT(resp.err().text(), StartsWith("timeout waiting for reply on subject _INBOX.zaruzivara."));
  const std::vector<Received> got = agent.Take();
  ASSERT_EQ(got.size(), 1u);
  // The agent itself is told the shorter HTTP limit.
  EXPECT_THAT(got[0].data, HasSubstr(R"("timeout":5000000000)"));
}

TEST_F(AcmeAgentTrafficTest, RefusedResponseIsLoggedAndReturnedWhole) {
  // The tail begins right after the 1024 bytes that get logged. It must be in the returned body
  // but not in the log.
  const std::string body = std::string(1024, 'b') + "TAIL-NOT-LOGGED";
  FakePeer agent(peers_, "agent", transportKey("busy"), [&](const Received&) {
    return transportReply(
        ResponseJSON(429, {{"Retry-After", {"120"}}, {"Via", {"1.1 edge-a", "1.1 edge-b"}}}, body));
  });
  ASSERT_TRUE(agent.Start());
  AgentHTTPTransporter t = Transporter("busy");
  // Has to exist before the round trip, or the lines written during it would be missed.
  LogCapture logs;
  auto resp = t.RoundTrip({"POST", "https://ca.tulmar.test/new-order", {}, std::string("jws")});
  ASSERT_TRUE(resp.ok()) << resp.err().text();
  EXPECT_EQ(resp->status, 429);
  EXPECT_EQ(resp->body, body);
  EXPECT_EQ(resp->header.at("Via"), (std::vector<std::string>{"1.1 edge-a", "1.1 edge-b"}));
  // Logging is waited for before anything is counted, otherwise a missing line might just be a
  // late one.
  ASSERT_TRUE(logs.WaitFor("HTTP Response body: b"));
  // The " [" straight after the 1024 letters shows that nothing more of the body follows on that
  // line.
  EXPECT_EQ(logs.Count("HTTP Response body: " + std::string(1024, 'b') + " ["), 1u);
  EXPECT_TRUE(logs.WaitFor(R"(HTTP client error \(cert ID 9\) NATS subject v1\.agent\.[0-9]+-busy\.http\.request, )"
                           R"(URL https://ca\.tulmar\.test/new-order, response code 429, took [^ ]+  \[)"));
  EXPECT_EQ(logs.Count("HTTP response header Retry-After: 120"), 1u);
  // A header with two values is logged once per value; the text common to both counts them
  // together.
  EXPECT_EQ(logs.Count("HTTP response 'Via' header: 1.1 edge-"), 2u);
  EXPECT_EQ(logs.Count("TAIL-NOT-LOGGED"), 0u);
}

// The threads share one transporter, so its calls must not share reply subjects or other state
// that would mix up their answers.
TEST_F(AcmeAgentTrafficTest, EightCallsAtOnceEachOnItsOwnReplySubject) {
  FakePeer agent(peers_, "agent", transportKey("many"), [](const Received& m) {
    const auto j = nlohmann::json::parse(m.data);
    // Echoes the requested URL as the body, so a reply delivered to the wrong caller does not
    // match.
    return transportReply(ResponseJSON(200, {}, j.value("url", "")));
  });
  ASSERT_TRUE(agent.Start());
  AgentHTTPTransporter t = Transporter("many");
  std::atomic<int> right{0};
  {
    // The jthreads join when this block ends, so the counter and the inbox are read only after all
    // eight calls have returned.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&, i] {
        const std::string url = fmt::format("https://ca.tulmar.test/{}", i);
        auto resp = t.RoundTrip({"GET", url, {}, std::nullopt});
        if (resp.ok() && resp->body == url) ++right;
      });
  }
  EXPECT_EQ(right.load(), 8);
  std::set<std::string> replies;
  // The set drops repeated subjects, so 8 entries mean that no two calls shared one.
  for (const Received& m : agent.Take()) replies.insert(m.reply);
  EXPECT_EQ(replies.size(), 8u);
}

// ---- The proxy agent ----

// On top of the tenancy: acme's private token 70 with Running agents 501 to
// 503 and Down agent 504; globex's agent 12 (Down) on its own token 41.
constexpr std::string_view kProxySQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-t70', 'pt-secret-70');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 70, 7, 3);
INSERT INTO agents (id, name, private_token_id, state) VALUES
  (501, 'px-1', 70, 1), (502, 'px-2', 70, 1), (503, 'px-3', 70, 1), (504, 'px-down', 70, 3), (12, 'gx-1', 41, 3);
)sql";

class AcmeProxyAgentTest : public TenancyTest {
 protected:
  static void SetUpTestSuite() {
    // The tenancy data comes first, because the added rows refer to its token 41, account 7 and
    // organisation 3.
    TenancyTest::SetUpTestSuite();
    auto done = testsupport::QueryValue(Conninfo(), std::string(kProxySQL));
    // The error is kept as text and checked in SetUp, so a failed seed shows up with its reason in
    // the tests that depend on it.
    if (!done.ok()) seedError_ = done.err().text();
  }
  void SetUp() override {
    TenancyTest::SetUp();
    ASSERT_EQ(seedError_, "");
  }
  static std::string seedError_;
};

std::string AcmeProxyAgentTest::seedError_;

TEST_F(AcmeProxyAgentTest, NamedAgentOrARandomRunningOne) {
  // Agent 0 asks for a random running one. Agent 12 belongs to the other tenant: organisation 5
  // gets it by name even though it is Down, while organisation 3 is told the same "not found" as
  // for the unknown 999. As 12 is Down, a random choice for organisation 5 finds nobody.
  const struct {
    int64_t org, agent;
    int64_t wantID;  // 0: an error
    std::string wantError;
  } cases[] = {
      {3, 504, 504, ""},  // named: its state is not looked at
      {3, 12, 0, "agent with ID: 12 not found"},
      {5, 12, 12, ""},
      {5, 0, 0, "no agents found to proxy ACME request"},
      {3, 999, 0, "agent with ID: 999 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("org {} agent {}", c.org, c.agent));
    auto got = acmeGetProxyAgent(db(), c.org, c.agent);
    if (c.wantID == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().text(), c.wantError);
    } else {
      ASSERT_TRUE(got.ok()) << got.err().text();
      EXPECT_EQ(got->ID, c.wantID);
    }
  }
  std::map<int64_t, int> picked;
  // With an even choice among three agents, the chance that 300 draws miss one of them is about 3
  // * (2/3)^300, below 1 in 10^50, so this does not fail by bad luck.
  for (int i = 0; i < 300; ++i) {
    auto got = acmeGetProxyAgent(db(), 3, 0);
    ASSERT_TRUE(got.ok()) << got.err().text();
    ++picked[got->ID];
  }
  EXPECT_EQ(picked.size(), 3u);
  // Together with the count of three this fixes the set as exactly 501, 502 and 503; the Down
  // agent 504 is chosen only when named.
  for (const auto& [id, n] : picked) EXPECT_TRUE(id >= 501 && id <= 503) << id;
}

}  // namespace
}  // namespace tulmar::tulmar::testing
