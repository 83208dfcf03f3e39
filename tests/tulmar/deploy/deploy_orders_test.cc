// The deploy and undeploy orders and the resends of failed and lost deploys,
// against the real database and bus, the test playing the agents on their
// deploy and undeploy subjects and decoding the orders as an agent would;
// the process clock is a fake one the test moves.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/qg_states.h"
#include "dbl/qtx_groups.h"
#include "ds/certificate.h"
#include "ds/groups.h"
#include "ds/json.h"
#include "helpers/time.h"
#include "log/log.h"
#include "order_agents_fixture.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/agents/handler.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Time;
using ojson = nlohmann::ordered_json;

// Token 12: agents 40 "edge1" and 41 "edge2" Running, 42 "edge3" Down.
// Group 50 "web-eu": main file 1 v1, includes 2 v1 then 3 v1 (in "inc"),
// domain 20 with a database certificate, 23 without one. Group 51 "bare":
// main file 4 v1 with an empty source, no includes, root.
constexpr std::string_view kDeploySeed = R"sql(
TRUNCATE agents, qtx_groups, qtxgroup_files, file_versions, qtxgroup_domains, domains, certificates_tls,
         certificates_resources, certificates_location_db, qg_states, ownerships RESTART IDENTITY CASCADE;
INSERT INTO agents (id, name, private_token_id, state) VALUES (40, 'edge1', 12, 1), (41, 'edge2', 12, 1),
  (42, 'edge3', 12, 3);
INSERT INTO file_versions (file_id, version, name, description, label, source, sha, dir, git_sha, created_at) VALUES
  (1, 1, 'main.qtx', 'entry', 'prod', 'bWFpbi1zb3VyY2U=', 's11', '', 'g1', NOW()),
  (2, 1, 'b.qtx', '', '', 'Yi1zb3VyY2U=', 's21', '', '', NOW()),
  (3, 1, 'c.qtx', '', '', 'Yy1zb3VyY2U=', 's31', 'inc', '', NOW()),
  (4, 1, 'bare.qtx', '', '', '', 's41', '', '', NOW());
INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) VALUES (50, 'web-eu', false, true, 0),
  (51, 'bare', true, true, 0);
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES
  (50, 1, 1, true), (50, 2, 1, false), (50, 3, 1, false), (51, 4, 1, true);
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES (20, 'shop.quellor.example', NOW(), NOW()),
  (23, 'img.quellor.example', NOW(), NOW());
INSERT INTO certificates_tls (id, name, sha, location_type, san) VALUES (2, 'db', 'sha-db', 1, NULL);
INSERT INTO certificates_location_db VALUES (2, 'db-pem-text', 'db-key-secret-text', true);
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (2, 20, 'domain');
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (50, 20), (50, 23);
)sql";

// The fake clock's start: every stored time is relative to it.
constexpr Time kDeployNow = Time::FromUnix(1772366400);  // 2026-03-01T12:00:00Z

// Turns base64 text back into bytes. EVP_DecodeBlock turns each four characters into three bytes
// and counts padding as zero bytes, so the '=' signs at the end are counted here and cut off: 16
// characters with one '=' decode to 12 bytes, of which 11 are kept.
std::string DeployBase64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Faults come back as marker text, here and in DeployGunzip, so that the comparison in the
  // calling test fails and shows what went wrong.
  if (n < 0) return "<bad base64>";
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Inflates the whole input in 4096-byte pieces. The loop goes on while inflate reports Z_OK and
// leaves on the stream's end or on an error. Input that is cut short ends it too: a call that can
// make no progress returns Z_BUF_ERROR, which becomes "<bad gzip>".
std::string DeployGunzip(const std::string& bytes) {
  z_stream zs{};
  // 31 is 15, the largest window, plus 16, which makes zlib accept a gzip header and trailer only.
  // A bare zlib stream would be an error.
  if (inflateInit2(&zs, 31) != Z_OK) return "<no inflate>";
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what this call wrote. The last
    // call, which returns Z_STREAM_END, can also write bytes, so the append comes before the
    // loop's test.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

// What an agent gets from a packed source.
std::string Unpack(const ojson& source) { return DeployGunzip(DeployBase64Decode(source.get<std::string>())); }

// A log line pattern: the level, the optional time stamp, then `text` as is.
std::string Line(std::string_view level, std::string_view text) {
  // QuoteMeta keeps the text literal. Without it the parentheses in "edge1(ID: 40)" would form a
  // regex group and the line would not match.
  return std::string(level) + R"( (\[[^\]]*\] )?)" + RE2::QuoteMeta(text);
}

// Every key of an order, in order.
const std::vector<std::string> kOrderKeys = {"TraceID", "MainQTX",        "Includes",   "Domains",      "Reloads",
                                             "Root",    "Deployed",       "QTXGroupID", "QTXGroupName", "Error",
                                             "Status",  "CompileTimeout", "UID",        "Signature",    "SHA"};

// Works for order checks only because ojson keeps the keys as they stand in the document; plain
// nlohmann::json would sort them.
std::vector<std::string> Keys(const ojson& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Fixture that gives each test the seeded tables, a fake clock and a wired server. Tests call the
// handler through ah() directly, then read the orders the agents received with agents_->Mark() and
// the stored outcome with Rows().
class DeployOrdersTest : public testing::OrderSuite {
 protected:
  static void SetUpTestSuite() { OpenSuite(false); }
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    ResetTest();
    // A failed ASSERT inside ResetTest returns only from ResetTest, so SetUp has to check for it
    // and stop before it seeds the tables.
    if (HasFatalFailure()) return;
    ASSERT_EQ(SQL(std::string(kDeploySeed)), "");
    // The clock is installed before the server is wired, so the server starts on fake time.
    helpers::SetClockForTesting(&clock_);
    WireServer("uid-7f3a");
  }
  void TearDown() override {
    agents_.reset();
    // The installed pointer refers to the member clock_, so it has to be taken out before the
    // fixture is destroyed.
    helpers::SetClockForTesting(nullptr);
    args::ResetForTesting();
  }

  // A stored time `ago` before the fake now, as SQL.
  static std::string Ago(int64_t ago) { return "'" + kDeployNow.Add(-ago).RFC3339() + "'"; }

  // On a failed read the test is marked as failed but goes on with an empty agent, so the error
  // result is never dereferenced.
  ds::Agent AgentRow(int64_t id) {
    auto a = db_->Agents.GetByIDSecure(0, id);
    EXPECT_TRUE(a.ok()) << a.err().text();
    return a.ok() ? *a : ds::Agent{};
  }
  // Reads the group with file sources and certificates, the form Deploy is given. The result holds
  // an optional list, so both layers are checked; anything but exactly one group fails the test,
  // and no group at all yields an empty one.
  ds::QTXGroup FullGroup(int64_t id) {
    auto g = db_->QTXGroups.GetByIDsWithSourceCertificate(0, {id});
    EXPECT_TRUE(g.ok() && g->has_value() && (*g)->size() == 1) << (g.ok() ? "" : g.err().text());
    return g.ok() && g->has_value() && !(*g)->empty() ? (**g)[0] : ds::QTXGroup{};
  }
  AgentHandler::AgentsByID AllAgents() {
    AgentHandler::AgentsByID out;
    auto all = db_->Agents.GetAll();
    EXPECT_TRUE(all.ok()) << all.err().text();
    if (all.ok())
      for (ds::Agent& a : *all) out.emplace(a.ID, a);
    return out;
  }
  // "group:agent:retries:last_retry" of every row, last_retry as "now"
  // (the fake now), "-" for NULL or the stored text.
  std::string Rows() {
    // Sorted by group and then agent, so the result does not depend on insert order. "51:41:1:now"
    // is group 51 on agent 41, resent once, at the fake start time. "now" is tied to kDeployNow
    // and not to clock_, so after a clock advance a newer retry shows as its stored text.
    return SQL(
        "SELECT string_agg(format('%s:%s:%s:%s', qtx_group_id, agent_id, retries, CASE WHEN last_retry IS NULL "
        "THEN '-' WHEN last_retry = " +
        Ago(0) + " THEN 'now' ELSE last_retry::text END), ' ' ORDER BY qtx_group_id, agent_id) FROM qg_states");
  }
  // The stored rows' pairs as the last full pass's desired ones: the
  // retry-only pass sends to no other pair.
  void DesireRows() {
    auto rows = db_->QGStates.GetAll();
    ASSERT_TRUE(rows.ok()) << rows.err().text();
    // Cleared first because a test may call this once for each case. A pair holds the agent first
    // and the group second, the reverse of what Rows() prints.
    ah().desiredPairs.clear();
    if (rows->has_value())
      for (const ds::QGState& r : **rows) ah().desiredPairs.push_back({r.AgentID, r.QTXGroupID});
    std::sort(ah().desiredPairs.begin(), ah().desiredPairs.end());
  }
  // The trace ID ends up both in the order and in the log lines, so a distinct one for each call
  // lets a test tell which call wrote what.
  static ds::Request Req(std::string trace) {
    ds::Request r;
    r.TraceID = std::move(trace);
    return r;
  }
  // Starts at the instant Ago() counts from, so stored ages are exact to the millisecond until a
  // test advances the clock.
  helpers::FakeClock clock_{kDeployNow};
};

TEST_F(DeployOrdersTest, DeployOrderAsTheAgentReadsIt) {
  const ds::QTXGroup group = FullGroup(50);
  // The capture starts before Deploy so that the line Deploy logs falls within it.
  testing::LogCapture log;
  ah().Deploy(AgentRow(40), group, "pair-sha-1", Req("trace-d1"));
  auto got = agents_->Mark();
  // ASSERT and not EXPECT, since the lines below index into the list.
  ASSERT_EQ(got.size(), 1u);
  // The subject joins the agent's token ID and name: token 12 and "edge1" give "12-edge1".
  EXPECT_EQ(got[0].Subject, "v1.agent.12-edge1.agent.deploy");
  const ojson msg = ojson::parse(got[0].Data);
  EXPECT_EQ(Keys(msg), kOrderKeys);
  EXPECT_EQ(msg["TraceID"], "trace-d1");
  EXPECT_EQ(msg["Reloads"], 0);
  EXPECT_EQ(msg["Root"], false);
  // The group's row has deployed = true, yet the order says false: the column is not copied into
  // the order.
  EXPECT_EQ(msg["Deployed"], false);
  EXPECT_EQ(msg["QTXGroupID"], 50);
  EXPECT_EQ(msg["QTXGroupName"], "web-eu");
  EXPECT_EQ(msg["Error"], "");
  EXPECT_EQ(msg["Status"], "");
  EXPECT_EQ(msg["Signature"], "");
  EXPECT_EQ(msg["UID"], "uid-7f3a");
  EXPECT_EQ(msg["SHA"], "pair-sha-1");
  // Searched in the raw text because a parsed comparison would also accept a float such as 6e10,
  // as nlohmann compares numbers by value.
  EXPECT_NE(got[0].Data.find(R"("CompileTimeout":60000000000,)"), std::string::npos) << "a plain integer";

  const std::vector<std::string> fvKeys = {"fileId", "name", "description", "label",  "version",
                                           "source", "sha",  "dir",         "gitSHA", "createdAt"};
  struct Want {
    int64_t fileID;
    std::string name, dir, sha, source;
  };
  // Main file first, then the includes in their expected order, so entry i > 0 is checked against
  // Includes[i - 1].
  const std::vector<Want> files = {{1, "main.qtx", "", "s11", "bWFpbi1zb3VyY2U="},
                                   {2, "b.qtx", "", "s21", "Yi1zb3VyY2U="},
                                   {3, "c.qtx", "inc", "s31", "Yy1zb3VyY2U="}};
  ASSERT_EQ(msg["Includes"].size(), 2u);
  for (size_t i = 0; i < files.size(); ++i) {
    const ojson& fv = i == 0 ? msg["MainQTX"] : msg["Includes"][i - 1];
    EXPECT_EQ(Keys(fv), fvKeys) << i;
    EXPECT_EQ(fv["fileId"], files[i].fileID) << i;
    EXPECT_EQ(fv["name"], files[i].name) << i;
    EXPECT_EQ(fv["dir"], files[i].dir) << i;
    EXPECT_EQ(fv["sha"], files[i].sha) << i;
    EXPECT_EQ(fv["version"], 1) << i;
    // The stored row has a creation time, but the order carries null in its place.
    EXPECT_TRUE(fv["createdAt"].is_null()) << i;
    // The stored source is already base64 text. The order packs that text as it is, with gzip and
    // a second base64 layer, so unpacking gives back the stored text and not the file's plain
    // content.
    EXPECT_EQ(Unpack(fv["source"]), files[i].source) << i;
  }
  EXPECT_EQ(msg["MainQTX"]["description"], "entry");
  EXPECT_EQ(msg["MainQTX"]["label"], "prod");
  EXPECT_EQ(msg["MainQTX"]["gitSHA"], "g1");

  // The domains as the full group read returns them, certificates and all.
  auto domains = ds::Marshal(group.Domains);
  ASSERT_TRUE(domains.ok());
  // ojson compares objects with their key order, so this checks the order of the domain fields as
  // well as their values.
  EXPECT_EQ(msg["Domains"], ojson::parse(*domains));
  ASSERT_EQ(msg["Domains"].size(), 2u);
  // Domain 23 has no certificate. The order then carries a certificate object with default values,
  // not null and not a missing key.
  auto empty = ds::Marshal(ds::CertificateTLS{});
  ASSERT_TRUE(empty.ok());
  for (const ojson& d : msg["Domains"]) {
    // The expectation is picked by ID, so the loop holds whichever domain comes first. Domain 20
    // has to bring its private key along, as it is part of the certificate the agent gets.
    if (d["id"] == 20)
      EXPECT_NE(d["certificate"].dump().find("db-key-secret-text"), std::string::npos) << d.dump();
    else
      EXPECT_EQ(d["certificate"], ojson::parse(*empty)) << d.dump();
  }

  // Wait for the deploy line before the two checks below. Log lines go through a queue, so looking
  // for absent text too early could pass on a log that is still empty. The key and the source
  // belong in the order but must not appear in the log.
  ASSERT_TRUE(log.WaitFor(Line("INFO", "Agent edge1(ID: 40) trace-d1 deploy QG 50 on agent 40 edge1")));
  EXPECT_EQ(log.Text().find("db-key-secret-text"), std::string::npos);
  EXPECT_EQ(log.Text().find("bWFpbi1zb3VyY2U="), std::string::npos);
}

TEST_F(DeployOrdersTest, GroupWithoutIncludesAndEmptySource) {
  ah().Deploy(AgentRow(41), FullGroup(51), "pair-sha-2", Req("trace-d2"));
  auto got = agents_->Mark();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Subject, "v1.agent.12-edge2.agent.deploy");
  const ojson msg = ojson::parse(got[0].Data);
  // A deploy without includes sends an empty array, while an undeploy sends null in the same
  // place, so the type is checked apart from the emptiness.
  EXPECT_TRUE(msg["Includes"].is_array());
  EXPECT_TRUE(msg["Includes"].empty());
  EXPECT_EQ(msg["Root"], true);
  // An empty result here means a complete gzip stream with no content. An empty source text would
  // unpack to "<bad gzip>" instead.
  EXPECT_EQ(Unpack(msg["MainQTX"]["source"]), "");
  EXPECT_NE(msg["MainQTX"]["source"], "") << "an empty gzip stream, not an empty text";
}

TEST_F(DeployOrdersTest, UndeployOrder) {
  testing::LogCapture log;
  ah().Undeploy(AgentRow(40), FullGroup(50), Req("trace-u1"));
  auto got = agents_->Mark();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Subject, "v1.agent.12-edge1.agent.undeploy");
  const ojson msg = ojson::parse(got[0].Data);
  // An undeploy has the same fifteen keys as a deploy, with most values left at their defaults, so
  // an agent can decode both orders the same way.
  EXPECT_EQ(Keys(msg), kOrderKeys);
  auto zero = ds::Marshal(ds::FileVersion{});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(msg["MainQTX"], ojson::parse(*zero));
  EXPECT_TRUE(msg["Includes"].is_null());
  EXPECT_TRUE(msg["Domains"].is_null());
  // The group passed in has the name "web-eu" and its files, but the order names it by ID alone.
  EXPECT_EQ(msg["QTXGroupName"], "");
  EXPECT_EQ(msg["CompileTimeout"], 0);
  EXPECT_EQ(msg["SHA"], "");
  EXPECT_EQ(msg["UID"], "uid-7f3a");
  EXPECT_EQ(msg["QTXGroupID"], 50);
  EXPECT_EQ(msg["TraceID"], "trace-u1");
  EXPECT_EQ(msg["Root"], false);
  EXPECT_TRUE(log.WaitFor(Line("INFO", "Agent edge1(ID: 40) trace-u1 undeploy QG 50 from agent 40 edge1")));
}

TEST_F(DeployOrdersTest, PublishFailureIsLoggedAndTheOrderLost) {
  auto closed = testing::ConnectBus();
  ASSERT_NE(closed, nullptr);
  closed->Close();
  // With a closed connection as the server's bus, both publishes fail. Neither call reports that
  // to its caller, so the log is the one place where the failure shows.
  server_.nc = closed;
  testing::LogCapture log;
  ah().Deploy(AgentRow(40), FullGroup(50), "pair-sha-1", Req("trace-p1"));
  ah().Undeploy(AgentRow(40), FullGroup(50), Req("trace-p2"));
  EXPECT_TRUE(log.WaitFor(Line("ERROR", "Agent edge1(ID: 40) trace-p1 failed to publish deploy message to agent ")));
  EXPECT_TRUE(log.WaitFor(Line("ERROR", "Agent edge1(ID: 40) trace-p2 failed to publish undeploy message to agent ")));
  EXPECT_EQ(log.Text().find("db-key-secret-text"), std::string::npos);
  // The live bus is put back before the agents are checked. That nothing arrives even then shows
  // that a failed order is dropped and not kept for later sending.
  server_.nc = serverBus_;
  EXPECT_TRUE(agents_->Mark().empty());
}

// ---- Resends. ----

TEST_F(DeployOrdersTest, RetryRuleWithTheDefaults) {
  // The cases fix two strict limits for a failed row: the failure must be more than 10 s old, and
  // the last resend must be longer ago than a back-off that grows with the retries, 20 s after 2
  // of them and at most 5 min. Exactly 10 s is refused and 10 s plus 1 ms is accepted.
  constexpr int64_t s = Duration::kSecond, ms = Duration::kMillisecond, min = Duration::kMinute;
  struct Case {
    std::string name;
    int64_t agent;
    int64_t retries;
    std::string lastFailed, lastRetry;  // SQL values
    bool resent;
  };
  const std::vector<Case> cases = {
      {"failed once, exactly 10 s ago", 40, 0, Ago(10 * s), "NULL", false},
      {"failed once, just over 10 s ago", 40, 0, Ago(10 * s + ms), "NULL", true},
      {"after 2 resends, 20 s since the last", 40, 2, Ago(min), Ago(20 * s), false},
      {"after 2 resends, over 20 s since the last", 40, 2, Ago(min), Ago(20 * s + ms), true},
      {"back-off passed, failure too recent", 40, 2, Ago(10 * s), Ago(min), false},
      {"after 40 resends, the cap: exactly 5 min", 40, 40, Ago(10 * min), Ago(5 * min), false},
      {"after 40 resends, over 5 min", 40, 40, Ago(10 * min), Ago(5 * min + ms), true},
      {"zero last retry counts as long ago", 40, 3, Ago(11 * s), "'0001-01-01Z'", true},
      {"zero last failure counts as long ago", 40, 0, "'0001-01-01Z'", "NULL", true},
      {"agent Down", 42, 0, Ago(10 * min), "NULL", false},
      {"agent unknown", 77, 0, Ago(10 * min), "NULL", false},
  };
  for (const Case& c : cases) {
    // Truncating first leaves one row per case, so the count of orders and the text from Rows()
    // depend on that case alone.
    SQL("TRUNCATE qg_states; INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, retries, sha, "
        "last_failed, last_retry) VALUES (50, " +
        std::to_string(c.agent) + ", false, 'compile failed', " + std::to_string(c.retries) + ", 'row-sha', " +
        c.lastFailed + ", " + c.lastRetry + ")");
    const std::string before = Rows();
    // The counter runs on through all cases, so each case is checked against its value from before
    // the pass.
    const uint64_t calls = server_.rh->deployAllCalls.load();
    // Has to follow the insert. If the row were not a desired pair, the pass would hold it back
    // for that reason, and the cases expecting no resend would prove nothing about the retry rule.
    DesireRows();
    EXPECT_EQ(ah().doRetryOnly(Req("trace-r")), c.resent) << c.name;
    auto got = agents_->Mark();
    EXPECT_EQ(got.size(), c.resent ? 1u : 0u) << c.name;
    EXPECT_EQ(server_.rh->deployAllCalls.load(), calls + (c.resent ? 1 : 0)) << c.name;
    if (c.resent) {
      // A resend adds one to the retries and stores the current time as the last retry. With 2
      // retries before, the row reads "50:40:3:now". Agent 40 can be fixed here because the cases
      // that resend all use it.
      EXPECT_EQ(Rows(), "50:40:" + std::to_string(c.retries + 1) + ":now") << c.name;
      // The SHA is the one stored in the row, passed on as it is.
      EXPECT_EQ(ojson::parse(got[0].Data)["SHA"], "row-sha") << c.name;
    } else {
      EXPECT_EQ(Rows(), before) << c.name;
    }
  }
}

TEST_F(DeployOrdersTest, FullPassSelectionAndSkipLines) {
  constexpr int64_t s = Duration::kSecond, ms = Duration::kMillisecond;
  SQL("TRUNCATE qg_states");
  // The rows exist in memory only, as selectResends is handed its candidates. Groups 5 to 15 are
  // not in the seed; the selection looks at the row and its agent.
  auto row = [](int64_t group, int64_t agent, std::string error, int64_t retries, std::optional<Time> lastFailed,
                std::optional<Time> lastRetry, std::optional<Time> deployedAt = std::nullopt) {
    return ds::QGState{.QTXGroupID = group,
                       .AgentID = agent,
                       .Error = std::move(error),
                       .Retries = retries,
                       .LastFailed = lastFailed,
                       .LastRetry = lastRetry,
                       .DeployedAt = deployedAt};
  };
  // A row with an error is a failed one and goes by the two time limits. A row without an error
  // that was never deployed is lost and is picked at any age if its agent is Running, such as
  // group 12, retried 1 s ago. Group 5 failed 12.5 s ago, which is enough, but with 0 retries the
  // back-off is 0 and 0 s since the last retry is not more than that.
  const std::vector<ds::QGState> candidates = {
      row(5, 40, "e", 0, kDeployNow.Add(-12 * s - 500 * ms), kDeployNow),  // test 3 fails: 0 > 0
      row(6, 40, "e", 2, kDeployNow.Add(-5 * s), std::nullopt),
      row(7, 40, "e", 30, kDeployNow.Add(-5 * s), std::nullopt),
      row(8, 40, "e", 2, std::nullopt, kDeployNow),
      row(9, 40, "e", 2, Time(), kDeployNow),
      row(10, 42, "e", 0, kDeployNow.Add(-60 * s), std::nullopt),               // Down, back-off passed
      row(11, 41, "e", 1, kDeployNow.Add(-60 * s), kDeployNow.Add(-60 * s)),    // due
      row(12, 41, "", 4, std::nullopt, kDeployNow.Add(-1 * s)),                 // lost
      row(13, 41, "", 0, std::nullopt, std::nullopt, kDeployNow.Add(-60 * s)),  // deployed once: neither
      row(14, 42, "", 0, std::nullopt, std::nullopt),                           // Down: not lost
      row(15, 40, "", 0, std::nullopt, std::nullopt),                           // lost
  };
  testing::LogCapture log;
  auto picked = ah().selectResends(Req("trace-f"), candidates, AllAgents());
  std::vector<int64_t> retries, lost;
  for (auto& r : picked.retries) retries.push_back(r.QTXGroupID);
  for (auto& r : picked.lost) lost.push_back(r.QTXGroupID);
  // Group 10 is as old as group 11 but its agent is Down, so it is left out.
  EXPECT_EQ(retries, (std::vector<int64_t>{11}));
  EXPECT_EQ(lost, (std::vector<int64_t>{12, 15}));

  // Groups 8 and 9 show that a missing failure time and a zero one are both logged as "none". What
  // holds these two back is the last retry, which is right now.
  for (const std::string want : {
           "trace-f qg 5 failed previously, skipping (last failed: 12.5s Next attempt: 1m0s)",
           "trace-f qg 6 failed previously, skipping (last failed: 5s Next attempt: 10s)",
           "trace-f qg 7 failed previously, skipping (last failed: 5s Next attempt: 5m0s)",
           "trace-f qg 8 failed previously, skipping (last failed: none Next attempt: 10s)",
           "trace-f qg 9 failed previously, skipping (last failed: none Next attempt: 10s)",
       })
    EXPECT_TRUE(log.WaitFor(Line("DEBUG", want))) << want << "\n" << log.Text();
  // Written after the pass's lines in the same queue: none can follow.
  log::Debug("skip lines written");
  ASSERT_TRUE(log.WaitFor(Line("DEBUG", "skip lines written")));
  const std::string text = log.Text();
  // Groups 5 to 9 account for the five lines. The candidate on the Down agent, group 10, is
  // dropped without one.
  EXPECT_EQ(log.Count("failed previously, skipping"), 5u) << text;
}

TEST_F(DeployOrdersTest, RetryOnlyPassSendsLostDeploysFirst) {
  constexpr int64_t min = Duration::kMinute;
  // Agent 40's failed row loads first; agent 41's lost one goes out first.
  SQL("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, retries, sha, last_failed, last_retry, "
      "deployed_at) VALUES (50, 40, false, 'compile failed', 0, 'sha-retry', " +
      Ago(min) +
      ", NULL, NULL), (51, 41, false, '', 0, 'sha-lost', NULL, NULL, NULL), "
      "(51, 40, false, '', 0, 'sha-done', NULL, NULL, " +
      Ago(min) + "), (50, 41, true, '', 0, 'sha-ok', NULL, NULL, " + Ago(min) + ")");
  testing::LogCapture log;
  // All four rows become desired, so the two that are not sent are held back by their own state:
  // (51, 40) has a deploy time and (50, 41) is deployed.
  DesireRows();
  EXPECT_TRUE(ah().doRetryOnly(Req("trace-o")));
  auto got = agents_->Mark();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Subject, "v1.agent.12-edge2.agent.deploy");
  EXPECT_EQ(ojson::parse(got[0].Data)["SHA"], "sha-lost");
  EXPECT_EQ(ojson::parse(got[0].Data)["QTXGroupName"], "bare");
  EXPECT_EQ(got[1].Subject, "v1.agent.12-edge1.agent.deploy");
  EXPECT_EQ(ojson::parse(got[1].Data)["SHA"], "sha-retry");
  // The SHA comes from the stored row, but the files come from a fresh read of the group.
  EXPECT_EQ(Unpack(ojson::parse(got[1].Data)["MainQTX"]["source"]), "bWFpbi1zb3VyY2U=") << "the current files";
  // One call for the whole pass, although two orders went out.
  EXPECT_EQ(server_.rh->deployAllCalls.load(), 1u);
  EXPECT_EQ(server_.rh->deployAllGeneration.load(), 0);
  // The two rows that were sent count one retry each, the lost one as well; the other two are
  // unchanged.
  EXPECT_EQ(Rows(), "50:40:1:now 50:41:0:- 51:40:0:- 51:41:1:now");
  EXPECT_TRUE(log.WaitFor(Line("DEBUG", "trace-o doRetryOnly: qg 51 lost deploy message, retrying on agent 41 ")));
  // The attempt number is the count after this resend, so a row with 0 retries logs attempt 1. The
  // trailing spaces belong to the logged text.
  EXPECT_TRUE(log.WaitFor(Line("DEBUG", "trace-o doRetryOnly: qg 50 failed previously, attempt 1 on agent 40  ")));

  // The next pass: the lost deploy again (no minimum age), the retry not yet.
  clock_.Advance(Duration::kSecond);
  // Group 50 now has 1 retry made 1 s ago, so its back-off has not passed, although its failure is
  // over a minute old.
  EXPECT_TRUE(ah().doRetryOnly(Req("trace-o2")));
  got = agents_->Mark();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(ojson::parse(got[0].Data)["SHA"], "sha-lost");
  EXPECT_TRUE(log.WaitFor(Line("DEBUG", "trace-o2 doRetryOnly: qg 51 lost deploy message, retrying on agent 41 ")));
}

TEST_F(DeployOrdersTest, RetryOnlyPassSendsOnlyToTheDesiredPairs) {
  // Both rows are lost deploys; only (51, edge2) was desired by the last
  // full pass.
  SQL("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha) VALUES (51, 41, false, '', 'sha-lost'), "
      "(51, 40, false, '', 'sha-stray')");
  // Agent 41, group 51. The stray row for agent 40 is missing from the list.
  ah().desiredPairs = {{41, 51}};
  // Both are set to something non-empty so that the checks at the end can show that the pass
  // cleared them.
  ah().configSHA = "stored";
  ah().configReports = "3";
  testing::LogCapture log;
  EXPECT_TRUE(ah().doRetryOnly(Req("trace-d")));
  auto got = agents_->Mark();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Subject, "v1.agent.12-edge2.agent.deploy");
  // The stray row is neither sent nor counted nor deleted by this pass.
  EXPECT_EQ(Rows(), "51:40:0:- 51:41:1:now");
  EXPECT_TRUE(log.WaitFor(Line("DEBUG", "trace-d doRetryOnly: qg 51 on agent 40 is not a desired pair, left to a full pass")));
  EXPECT_TRUE(ah().configSHA.empty()) << "the next pass runs in full and removes the row";
  EXPECT_TRUE(ah().configReports.empty());
}

TEST_F(DeployOrdersTest, RetryOnlyPassNothingDue) {
  SQL("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, retries, sha, last_failed) VALUES "
      "(50, 40, false, 'compile failed', 0, 'x', " +
      Ago(Duration::kSecond) + "), (51, 41, false, '', 0, 'y', " + Ago(Duration::kSecond) + ")");
  // A deploy time keeps the row of agent 41 from counting as lost. The other row failed 1 s ago,
  // well within the 10 s limit, so nothing is due.
  SQL("UPDATE qg_states SET deployed_at = " + Ago(Duration::kMinute) + " WHERE agent_id = 41");
  const std::string before = Rows();
  DesireRows();
  // False means nothing was sent. The pass then makes no deployAll call and writes no row.
  EXPECT_FALSE(ah().doRetryOnly(Req("trace-n")));
  EXPECT_TRUE(agents_->Mark().empty());
  EXPECT_EQ(server_.rh->deployAllCalls.load(), 0u);
  EXPECT_EQ(Rows(), before);
}

TEST_F(DeployOrdersTest, RetryOnlyPassMissingGroupAndFailedUpdate) {
  // Three rows that are due: group 99 does not exist, group 51 is a lost deploy and group 50 a
  // failed one.
  SQL("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha) VALUES (99, 40, false, '', 'gone'), "
      "(51, 41, false, '', 'sha-lost'), (50, 40, false, 'boom', 'sha-retry')");
  // Only the row with an error gets a failure time, old enough to pass the 10 s limit. The lost
  // rows need none.
  SQL("UPDATE qg_states SET last_failed = " + Ago(Duration::kMinute) + " WHERE error <> ''");
  DesireRows();
  // The hook sees the text of each statement. An empty Error lets it run, any other makes it fail,
  // so here the reads work and only the updates of qg_states do not.
  pool_->hook.fail = [](std::string_view sql) {
    return sql.find("UPDATE qg_states") != std::string_view::npos ? helpers::Error::New("forced update failure")
                                                                  : helpers::Error();
  };
  testing::LogCapture log;
  EXPECT_TRUE(ah().doRetryOnly(Req("trace-m")));
  pool_->hook = {};
  auto got = agents_->Mark();
  ASSERT_EQ(got.size(), 2u) << "the other rows still go, the failed updates too";
  EXPECT_EQ(ojson::parse(got[0].Data)["SHA"], "sha-lost");
  EXPECT_EQ(ojson::parse(got[1].Data)["SHA"], "sha-retry");
  EXPECT_TRUE(log.WaitFor(
      Line("ERROR", "trace-m doRetryOnly: QTXGroup 99 not found in full QG data, skipping lost deploy retry")));
  EXPECT_TRUE(log.WaitFor(
      Line("ERROR", "trace-m doRetryOnly: failed to update LastRetry for lost deploy QGState forced update failure")));
  EXPECT_TRUE(
      log.WaitFor(Line("ERROR", "trace-m doRetryOnly: failed to update LastRetry for QGState forced update failure")));
  // The orders went out but the counts did not move, so Retries can lag behind the number of
  // orders sent, and a row whose update failed is still due on the next pass.
  EXPECT_EQ(Rows(), "50:40:0:- 51:41:0:- 99:40:0:-") << "nothing written";
}

TEST_F(DeployOrdersTest, RetryOnlyPassReadFailures) {
  SQL("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha) VALUES (51, 41, false, '', 'sha-lost')");
  struct Case {
    std::string statement;  // a statement of the read that fails
    std::string line;
  };
  // One case for each table the pass reads. The last one fails after the rows and agents have
  // loaded, and since nothing may be written then either, the updates have to come after all the
  // reads.
  const std::vector<Case> cases = {
      {"FROM qg_states", "doRetryOnly: failed to load QGStates: forced read failure"},
      {"FROM agents", "doRetryOnly: failed to load Agents: forced read failure"},
      {"FROM qtx_groups", "doRetryOnly: failed to load full QTXGroup data: forced read failure"},
  };
  // Called before any hook is set, because it reads qg_states itself and would run into the forced
  // failure.
  DesireRows();
  for (const Case& c : cases) {
    // The lambda refers to this round's case, so the hook is cleared before the round ends. That
    // also lets Rows() read the table again.
    pool_->hook.fail = [&](std::string_view sql) {
      return sql.find(c.statement) != std::string_view::npos ? helpers::Error::New("forced read failure")
                                                             : helpers::Error();
    };
    // A new capture for each case, so a line from an earlier round cannot satisfy the wait.
    testing::LogCapture log;
    EXPECT_FALSE(ah().doRetryOnly(Req("trace-x"))) << c.statement;
    pool_->hook = {};
    EXPECT_TRUE(log.WaitFor(Line("ERROR", "trace-x " + c.line))) << c.statement;
    EXPECT_TRUE(agents_->Mark().empty()) << c.statement;
    EXPECT_EQ(server_.rh->deployAllCalls.load(), 0u) << c.statement;
    EXPECT_EQ(Rows(), "51:41:0:-") << c.statement;
  }
}

}  // namespace
}  // namespace tulmar::tulmar
