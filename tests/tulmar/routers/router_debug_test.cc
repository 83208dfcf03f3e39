// The calls that ask routers, through the server's own dispatch rows on the
// real bus and PostgreSQL, with in-process routers that answer on their own
// subjects, answer only after another one has, or stay silent: debug, host
// figures, addresses and routing traces.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/routers.h"
#include "ds/debug.h"
#include "ds/json.h"
#include "fake_components.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/routers/api.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy: acme's private token 70. Routers 701 rd-late
// (answers a trace only once rd-own has answered it), 702 rd-own, 705
// rd-quiet (silent) and 706 rd-down (Down) on 70; 703 rd-sh on 40 (globex,
// shared with acme); 704 rd-sys on the system token; 707 rd-g on 41
// (globex only).
constexpr std::string_view kRouterDiagSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-rd', 'pt-secret-70');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 70, 1, 3),
  ('router', 701, 1, 3), ('router', 702, 1, 3), ('router', 705, 1, 3), ('router', 706, 1, 3), ('router', 707, 1, 5);
INSERT INTO routers (id, name, private_token_id, state) VALUES
  (701, 'rd-late', 70, 1), (702, 'rd-own', 70, 1), (703, 'rd-sh', 40, 1), (704, 'rd-sys', 0, 1),
  (705, 'rd-quiet', 70, 1), (706, 'rd-down', 70, 3), (707, 'rd-g', 41, 1);
INSERT INTO configs (id, type, flag, value) VALUES (702, 'router', 'ipv4', '192.0.2.12'),
  (702, 'router', 'ipv6', '2001:db8::12'), (704, 'router', 'ipv4', '192.0.2.14'),
  (707, 'router', 'ipv4', '192.0.2.17');
)sql";

// Serves two purposes: the suite's set-up serves a dispatch row for each name, and SixDispatchRows
// looks up the same names. A handler added here therefore also needs its subject in that test's
// expected map.
const char* const kRouterDiagHandlers[] = {"apiHandler.RouterDebug", "apiHandler.RouterCPU",
                                           "apiHandler.RouterMem",   "apiHandler.RouterNet",
                                           "apiHandler.RouterAddresses", "apiHandler.RouterTrace"};

// The routers of the fixture on their own subjects.
class diagRouters {
 public:
  // Keys are "<private token id>-<router name>", with 0 for the system token. All seven fixture
  // routers listen, even the Down one and globex's own, so a request that should not have been
  // sent shows up in Received().
  bool Start() {
    return fake_.Start("router",
                       {"70-rd-late", "70-rd-own", "40-rd-sh", "0-rd-sys", "70-rd-quiet", "70-rd-down", "41-rd-g"},
                       [this](const std::string& key, const qnats::Msg& m) { answer(key, m); });
  }
  std::map<std::string, std::string> Received() { return fake_.Received(); }
  void Clear() { fake_.Clear(); }

 private:
  // Runs on the fake's threads. The routers must be able to answer at the same time: rd-late
  // blocks in here until rd-own's call has finished its part.
  void answer(const std::string& key, const qnats::Msg& m) {
    // Silence means no reply at all. The request is still recorded by the fake, so tests can see
    // that rd-quiet was asked.
    if (key == "70-rd-quiet") return;
    // The task is the last token of the subject: "v1.router.70-rd-own.router.debug" gives "debug".
    const std::string task = m.Subject.substr(m.Subject.rfind('.') + 1);
    std::string out;
    if (task == "debug") {
      ds::RouterDebug report;
      report.Name = key;
      // A decoy address stored nowhere in the fixture. The Debug test searches the whole reply for
      // it, to prove that the reported config is replaced by the stored one.
      report.Config.IPv4 = "203.0.113.99";
      (void)ds::AppendJSON(out, *ds::TypeOf<ds::RouterDebug>(), &report);
    } else if (task == "trace") {
      const nlohmann::json asked = nlohmann::json::parse(m.Data, nullptr, false);
      const std::string trace = asked.is_object() ? asked.value("traceID", "") : "";
      if (key == "70-rd-late") {
        std::unique_lock lock(mu_);
        // Waits for rd-own's answer to this very trace, so an answer to an earlier trace does not
        // release it. If rd-own has already answered, the predicate holds and there is no wait.
        // The 60 s cap is far beyond the server's 3 s limit and only keeps the thread from hanging
        // for good.
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ownAnswered_.contains(trace); });
      }
      // routerName carries the whole key, such as "70-rd-own", not the bare name, and that is what
      // the trace tests compare with.
      out = nlohmann::json{{"routerName", key}, {"clientIP", asked.value("clientIP", "")}, {"routeType", "geoip"}}
                .dump();
      (void)fake_.Bus().Publish(m.Reply, out);
      // The flush has to come before the trace is marked as answered. It makes sure rd-own's reply
      // has reached the bus before rd-late is let go, which fixes the order of arrival that a test
      // relies on.
      if (key == "70-rd-own") {
        (void)fake_.Bus().Flush();
        std::lock_guard lock(mu_);
        ownAnswered_.insert(trace);
        cv_.notify_all();
      }
      return;
    } else {
      // Echoes the task and the router, so a test can tell that the right router got the right
      // question.
      out = nlohmann::json{{"task", task}, {"router", key}}.dump();
    }
    (void)fake_.Bus().Publish(m.Reply, out);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Trace IDs that rd-own has answered, guarded by mu_. Clear() does not empty it, so each trace
  // test needs a trace ID of its own: with a reused one rd-late would no longer wait.
  std::set<std::string> ownAnswered_;
  fakeComponents fake_;  // last: its threads stop first
};

// Builds the subject a router is asked on, which is also the key into Received(): "40-rd-sh" and
// "cpu" give "v1.router.40-rd-sh.router.cpu".
std::string routerDiagSubject(const std::string& key, const std::string& task) {
  return fmt::format("v1.router.{}.router.{}", key, task);
}

// The routers' time limit, and what a caller waits for a reply that may
// wait it out.
constexpr std::string_view kRouterDiagTimeout = "3s";
constexpr Duration kRouterDiagWait{60 * Duration::kSecond};

// Seeds the database, serves the rows and starts the fake routers once for the suite. Tests change
// router states and fill the record of requests, so SetUp puts both back before each one.
class RouterDiagnosticsTest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    error_ = SeedWithNatsTimeout(std::string(kRouterDiagSQL), std::string(kRouterDiagTimeout));
    // A failure is kept in error_ and reported by each test's SetUp. On this path routers_ stays
    // null.
    if (!error_.empty()) return;
    for (const char* name : kRouterDiagHandlers) ServeRow(name);
    routers_ = std::make_unique<diagRouters>();
    if (!routers_->Start()) error_ = "fake routers did not start";
  }
  static void TearDownTestSuite() {
    // The fake routers stop before the base fixture is taken down, and the options are reset so
    // that the 3 s limit does not carry over into other suites.
    routers_.reset();
    args::ResetForTesting();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    // Must stay ahead of the Clear() below, since routers_ is null when the seeding failed.
    ASSERT_TRUE(error_.empty()) << error_;
    // Undoes the state changes of the test before: 706 is Down (3) again and all others Running
    // (1). The trailing SELECT gives Value a result, so "ok" shows that the update went through.
    ASSERT_EQ(Value("UPDATE routers SET state = CASE WHEN id = 706 THEN 3 ELSE 1 END; SELECT 'ok'"), "ok");
    routers_->Clear();
  }

  static nlohmann::json Ask(const std::string& handler, std::string_view uid, int64_t id, std::string_view trace,
                            std::map<std::string, std::string> query = {}) {
    return Call(handler, Envelope(uid, "GET", id, std::nullopt, std::move(query), trace), kRouterDiagWait);
  }
  // A trace names no router, hence ID 0: the server picks the routers from what the caller may
  // see.
  static nlohmann::json Trace(std::string_view uid, const nlohmann::json& body, std::string_view trace) {
    return Call("apiHandler.RouterTrace", Envelope(uid, "POST", 0, body.dump(), {}, trace), kRouterDiagWait);
  }
  // A debug reply, unpacked when it came compressed; `packed` tells which.
  static nlohmann::json Debug(std::string_view uid, int64_t id, std::string_view trace, bool* packed = nullptr) {
    // Takes the raw reply rather than parsed JSON, because a compressed one has to be unpacked
    // first.
    return Unpacked(
        CallRaw("apiHandler.RouterDebug", Envelope(uid, "GET", id, std::nullopt, {}, trace), kRouterDiagWait), packed);
  }
  // Keeps the order of the reply, which for traces is the order in which answers arrived.
  static std::vector<std::string> RouterNames(const nlohmann::json& traces) {
    std::vector<std::string> out;
    for (const nlohmann::json& t : traces) out.push_back(t["routerName"]);
    return out;
  }
  // The subjects of one task that were asked since SetUp cleared the record. It is a set, so it
  // tells who was asked but not how often.
  static std::set<std::string> Asked(const std::string& task) {
    std::set<std::string> out;
    for (const auto& [subject, data] : routers_->Received())
      if (subject.ends_with("." + task)) out.insert(subject);
    return out;
  }

  static inline std::string error_;
  static inline std::unique_ptr<diagRouters> routers_;
};

TEST_F(RouterDiagnosticsTest, SixDispatchRows) {
  EXPECT_EQ(RegisteredRows({std::begin(kRouterDiagHandlers), std::end(kRouterDiagHandlers)}),
            (std::map<std::string, std::string>{{"v1.tulmar.router.debug", "apiHandler.RouterDebug"},
                                                {"v1.tulmar.router.cpu", "apiHandler.RouterCPU"},
                                                {"v1.tulmar.router.mem", "apiHandler.RouterMem"},
                                                {"v1.tulmar.router.net", "apiHandler.RouterNet"},
                                                {"v1.tulmar.router.ips", "apiHandler.RouterAddresses"},
                                                {"v1.tulmar.router.trace", "apiHandler.RouterTrace"}}));
}

TEST_F(RouterDiagnosticsTest, Debug) {
  // acme may debug only the routers of its own token.
  for (int64_t id : {703, 704}) {
    SCOPED_TRACE(id);
    // acme can see both routers, 703 as a shared one and 704 on the system token, but neither is
    // on a token of its own. So the refusal is a 500 with its reason, not the 404 that an
    // invisible router gets below.
    nlohmann::json denied = Debug("s-root-imp", id, "trace-rd-denied");
    EXPECT_EQ(ReplyCode(denied), 500) << denied.dump();
    EXPECT_EQ(Msg(denied), "access denied, can only debug private routers.");
  }
  // The refusal has to come before any router is contacted.
  EXPECT_TRUE(Asked("debug").empty());

  // Its own router's report comes compressed, with the stored config.
  bool packed = false;
  const nlohmann::json report = Debug("s-root-imp", 702, "trace-rd-own", &packed);
  EXPECT_TRUE(packed);
  ASSERT_EQ(ReplyCode(report), 0) << report.dump();
  EXPECT_EQ(report["RespData"]["name"], "70-rd-own");
  // The expected config is built from the stored row with the same JSON writer, so the whole
  // object is compared and not only the address.
  auto stored = db().Routers.GetByIDSecure(0, 702);
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  std::string config;
  ASSERT_FALSE(ds::AppendJSON(config, *ds::TypeOf<ds::RouterConfig>(), &stored->Config));
  EXPECT_EQ(report["RespData"]["config"], nlohmann::json::parse(config));
  EXPECT_EQ(report["RespData"]["config"]["ipv4"], "192.0.2.12");
  EXPECT_EQ(report.dump().find("203.0.113.99"), std::string::npos);
  // A debug request's payload is the bare trace ID; a trace request sends a JSON object instead.
  EXPECT_EQ(routers_->Received()[routerDiagSubject("70-rd-own", "debug")], "trace-rd-own");

  // The administrator may debug any router; a silent one fails the call.
  nlohmann::json admin = Debug("s-root", 703, "trace-rd-admin", &packed);
  EXPECT_TRUE(packed);
  ASSERT_EQ(ReplyCode(admin), 0) << admin.dump();
  EXPECT_EQ(admin["RespData"]["name"], "40-rd-sh");
  // Takes the full 3 s limit, as nothing answers. Only the start of the message is checked,
  // because the underlying error follows it.
  nlohmann::json quiet = Debug("s-root", 705, "trace-rd-quiet");
  EXPECT_EQ(ReplyCode(quiet), 500) << quiet.dump();
  EXPECT_TRUE(Msg(quiet).starts_with("error fetching debug for router rd-quiet(705), ")) << Msg(quiet);
  // Router 707 is on a globex token that acme has no share in, so it is reported as not found
  // rather than as refused.
  nlohmann::json hidden = Debug("s-root-imp", 707, "trace-rd-hidden");
  EXPECT_EQ(ReplyCode(hidden), 404) << hidden.dump();
}

TEST_F(RouterDiagnosticsTest, Figures) {
  struct Case {
    std::string handler, task;
  };
  const std::vector<Case> cases = {
      {"apiHandler.RouterCPU", "cpu"}, {"apiHandler.RouterMem", "mem"}, {"apiHandler.RouterNet", "net"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    // Router 703 is only shared with acme. That is enough for the figures, although Debug refuses
    // the same router to the same caller.
    nlohmann::json got = Ask(c.handler, "s-root-imp", 703, "trace-rd-fig");
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(got["RespData"]["name"], "rd-sh");
    // "data" is the router's own answer, passed on as it came, so it holds the key "40-rd-sh"
    // while "name" above is the stored name.
    EXPECT_EQ(got["RespData"]["data"], (nlohmann::json{{"task", c.task}, {"router", "40-rd-sh"}}));
    // This is the zero time, which would mean that createdAt was never set.
    EXPECT_NE(got["RespData"]["createdAt"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(routers_->Received()[routerDiagSubject("40-rd-sh", c.task)], "trace-rd-fig");
    // A Down router and one acme does not see: success without data.
    for (int64_t id : {706, 707}) {
      nlohmann::json none = Ask(c.handler, "s-root-imp", id, "trace-rd-fig-none");
      ASSERT_EQ(ReplyCode(none), 0) << none.dump();
      EXPECT_TRUE(none["RespData"].is_null()) << none.dump();
    }
  }
  // The fakes for 706 and 707 are listening, so their absence here means they were not asked. This
  // must run before the rd-quiet call below, which adds a cpu subject.
  EXPECT_EQ(Asked("cpu"), (std::set<std::string>{routerDiagSubject("40-rd-sh", "cpu")}));

  // A silent router: one Stat without data.
  nlohmann::json quiet = Ask("apiHandler.RouterCPU", "s-root", 705, "trace-rd-fig-quiet");
  // Silence is not an error for figures: the code is 0 and the entry names the router, where Debug
  // answers 500.
  ASSERT_EQ(ReplyCode(quiet), 0) << quiet.dump();
  EXPECT_EQ(quiet["RespData"]["name"], "rd-quiet");
  EXPECT_TRUE(quiet["RespData"]["data"].is_null()) << quiet.dump();

  // Only the three figure subjects ask routers.
  ds::Request req;
  req.ID = 703;
  req.TraceID = "trace-rd-fig-subject";
  ds::Session admin;
  // Calls the function directly, because the dispatch rows for figures cannot deliver a debug
  // subject to it.
  auto wrong = fetchRouterStats(api(), "v1.tulmar.router.debug", req, admin);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.err().text(), "not a correct subject for statistics: v1.tulmar.router.debug");
  // Router 703 is Running and would have answered debug, so a zero count shows that the subject
  // was rejected before anything was sent.
  EXPECT_EQ(routers_->Received().count(routerDiagSubject("40-rd-sh", "debug")), 0u);
}

TEST_F(RouterDiagnosticsTest, RouterReadFailures) {
  struct Case {
    std::string handler, body, msg;
  };
  // The three figure handlers and the address list answer with a text of their own, while the
  // trace lets the database error itself through.
  const std::vector<Case> cases = {
      {"apiHandler.RouterCPU", "", "failed to retrieve cpu info"},
      {"apiHandler.RouterMem", "", "failed to retrieve memory info"},
      {"apiHandler.RouterNet", "", "failed to retrieve network info"},
      {"apiHandler.RouterAddresses", "", "query failed, wrong query parameters?"},
      {"apiHandler.RouterTrace", R"({"clientIP":"198.51.100.1","domainName":"www.acme.example"})",
       "statement refused for the test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    std::optional<std::string> body;
    if (!c.body.empty()) body = c.body;
    // Makes statements that contain "FROM routers" fail, so each handler breaks at its read of the
    // routers.
    nlohmann::json got = CallFailing(
        c.handler, Envelope("s-root", c.body.empty() ? "GET" : "POST", 703, body, {}, "trace-rd-dbfail"), "FROM routers");
    EXPECT_EQ(ReplyCode(got), 500) << got.dump();
    EXPECT_TRUE(Msg(got).find(c.msg) != std::string::npos) << Msg(got);
  }
  // Holds for all five cases together: without the router rows, nobody is asked.
  EXPECT_TRUE(routers_->Received().empty());
}

TEST_F(RouterDiagnosticsTest, Addresses) {
  nlohmann::json all = Ask("apiHandler.RouterAddresses", "s-root", 0, "trace-rd-ips", {{"take", "5"}});
  ASSERT_EQ(ReplyCode(all), 0) << all.dump();
  // Count is the total before paging, so it is 7 although "take" limits the page to 5.
  EXPECT_EQ(all["Count"], 7);
  const nlohmann::json blank = {{"IPv4", ""}, {"IPv6", ""}};
  // The first five by ID: 701 has no addresses, 702 has both, 703 none, 704 only IPv4, 705 none. A
  // router without config rows still takes its place, with empty strings.
  EXPECT_EQ(all["RespData"], (nlohmann::json{blank,
                                             {{"IPv4", "192.0.2.12"}, {"IPv6", "2001:db8::12"}},
                                             blank,
                                             {{"IPv4", "192.0.2.14"}, {"IPv6", ""}},
                                             blank}));
  // acme's view, in the order asked.
  nlohmann::json acme =
      Ask("apiHandler.RouterAddresses", "s-root-imp", 0, "trace-rd-ips-acme", {{"sort", "name:desc"}});
  ASSERT_EQ(ReplyCode(acme), 0) << acme.dump();
  EXPECT_EQ(acme["Count"], 6);
  ASSERT_EQ(acme["RespData"].size(), 6u);
  // Names descending are rd-sys, rd-sh, rd-quiet, rd-own, rd-late, rd-down, so index 0 is 704 and
  // index 3 below is 702.
  EXPECT_EQ(acme["RespData"][0], (nlohmann::json{{"IPv4", "192.0.2.14"}, {"IPv6", ""}}));
  EXPECT_EQ(acme["RespData"][3], (nlohmann::json{{"IPv4", "192.0.2.12"}, {"IPv6", "2001:db8::12"}}));
  // The address of 707, the one router that acme may not see.
  EXPECT_EQ(acme.dump().find("192.0.2.17"), std::string::npos);

  // An unknown column is the caller's mistake and gives 400, unlike the 500 of a failed read.
  nlohmann::json bad = Ask("apiHandler.RouterAddresses", "s-root", 0, "trace-rd-ips-bad", {{"nosuchcolumn", "1"}});
  EXPECT_EQ(ReplyCode(bad), 400) << bad.dump();
  EXPECT_TRUE(Msg(bad).starts_with("query failed: ")) << Msg(bad);
}

TEST_F(RouterDiagnosticsTest, TraceRefusalsAndAudit) {
  nlohmann::json missing = Trace("s-root", {{"clientIP", "198.51.100.7"}, {"path", "/x"}}, "trace-rd-tr-missing");
  EXPECT_EQ(ReplyCode(missing), 400) << missing.dump();
  EXPECT_EQ(Msg(missing), "ClientIP and Domain must be specified.");
  // A refused trace is audited too, as a single entry of severity Error.
  std::vector<ds::LogEntry> rows = AuditRows("trace-rd-tr-missing", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Error);
  EXPECT_TRUE(Asked("trace").empty());

  // No router runs: the entry is written, the answer is [].
  ASSERT_EQ(Value("UPDATE routers SET state = 3; SELECT 'ok'"), "ok");
  nlohmann::json none =
      Trace("s-root", {{"clientIP", "198.51.100.7"}, {"domainName", "www.acme.example"}}, "trace-rd-tr-none");
  ASSERT_EQ(ReplyCode(none), 0) << none.dump();
  // An empty array, not null: the comparison tells the two apart.
  EXPECT_EQ(none["RespData"], nlohmann::json::array());
  EXPECT_EQ(AuditTexts("trace-rd-tr-none"),
            (std::vector<std::string>{"router trace for ClientIP 198.51.100.7 towards domain www.acme.example"}));
  EXPECT_TRUE(Asked("trace").empty());
}

TEST_F(RouterDiagnosticsTest, TraceOfAnOrganisation) {
  nlohmann::json got = Trace("s-root-imp", {{"clientIP", "198.51.100.8"}, {"domainName", "cdn.acme.example"}},
                             "trace-rd-tr-acme");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  std::vector<std::string> names = RouterNames(got["RespData"]);
  // A multiset ignores the order of arrival but would still show a router that was listed twice.
  EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
            (std::multiset<std::string>{"70-rd-late", "70-rd-own", "40-rd-sh", "0-rd-sys"}));
  for (const nlohmann::json& t : got["RespData"]) EXPECT_EQ(t["clientIP"], "198.51.100.8");
  // rd-quiet was asked but is missing from the answers above. 706 is Down and 707 is not visible
  // to acme, so neither was asked.
  EXPECT_EQ(Asked("trace"), (std::set<std::string>{routerDiagSubject("70-rd-late", "trace"),
                                                   routerDiagSubject("70-rd-own", "trace"),
                                                   routerDiagSubject("40-rd-sh", "trace"),
                                                   routerDiagSubject("0-rd-sys", "trace"),
                                                   routerDiagSubject("70-rd-quiet", "trace")}));
  // The trace ID travels inside the body, and the fake rd-late depends on it to know which answer
  // of rd-own to wait for.
  const nlohmann::json sent = nlohmann::json::parse(routers_->Received()[routerDiagSubject("0-rd-sys", "trace")]);
  EXPECT_EQ(sent["traceID"], "trace-rd-tr-acme");
  EXPECT_EQ(sent["domainName"], "cdn.acme.example");
  EXPECT_EQ(AuditTexts("trace-rd-tr-acme"),
            (std::vector<std::string>{
                "[impersonating] router trace for ClientIP 198.51.100.8 towards domain cdn.acme.example"}));
}

TEST_F(RouterDiagnosticsTest, TraceWaitsOneTimeoutAndFreesTheSubscription) {
  // Three Running routers: rd-late answers after rd-own, rd-quiet never.
  ASSERT_EQ(Value("UPDATE routers SET state = 3 WHERE id NOT IN (701, 702, 705); SELECT 'ok'"), "ok");
  // One wildcard subscription collects both replies. The last token of the subject, "slow" or
  // "next", tells which call was answered.
  auto replies = Bus().SubscribeSync("rd-trace-replies.*");
  ASSERT_TRUE(replies.ok()) << replies.err().text();
  const std::string subject = SubjectOf("apiHandler.RouterTrace");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(Bus().PublishRequest(
      subject, "rd-trace-replies.slow",
      Envelope("s-root", "POST", 0, nlohmann::json{{"clientIP", "198.51.100.9"}, {"domainName", "www.acme.example"}}.dump(),
               {}, "trace-rd-tr-slow")));
  // Without domainName this call is refused before any router is asked, so it can be answered at
  // once unless the first trace holds up the handler.
  ASSERT_FALSE(Bus().PublishRequest(subject, "rd-trace-replies.next",
                                    Envelope("s-root", "POST", 0, nlohmann::json{{"clientIP", "198.51.100.9"}}.dump(),
                                             {}, "trace-rd-tr-next")));
  // The second call is answered while the first still waits for rd-quiet.
  auto first = (*replies)->NextMsg(kRouterDiagWait);
  ASSERT_TRUE(first.ok()) << first.err().text();
  EXPECT_EQ(first->Subject, "rd-trace-replies.next");
  auto second = (*replies)->NextMsg(kRouterDiagWait);
  ASSERT_TRUE(second.ok()) << second.err().text();
  EXPECT_EQ(second->Subject, "rd-trace-replies.slow");
  // rd-quiet makes the first trace wait out the 3 s limit. The bound is half a second lower to
  // leave room for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  const nlohmann::json slow = nlohmann::json::parse(second->Data, nullptr, false);
  ASSERT_EQ(ReplyCode(slow), 0) << slow.dump();
  // In the order the answers came, not the order asked.
  EXPECT_EQ(RouterNames(slow["RespData"]), (std::vector<std::string>{"70-rd-own", "70-rd-late"}));
  EXPECT_EQ(Msg(nlohmann::json::parse(first->Data, nullptr, false)), "ClientIP and Domain must be specified.");
}

// Traces run on a bounded pool: with every one waiting out rd-quiet, a
// burst larger than the pool's threads and queue has the surplus refused at
// once (503), and every caller gets an answer.
TEST_F(RouterDiagnosticsTest, TracesRunOnABoundedPool) {
  // With rd-quiet as the only Running router, each accepted trace keeps its thread for the whole 3
  // s.
  ASSERT_EQ(Value("UPDATE routers SET state = 3 WHERE id <> 705; SELECT 'ok'"), "ok");
  auto replies = Bus().SubscribeSync("rd-pool-replies.*");
  ASSERT_TRUE(replies.ok()) << replies.err().text();
  const std::string subject = SubjectOf("apiHandler.RouterTrace");
  // Twice what the pool holds: four threads and sixteen queued make 20, so a burst of 40 that
  // arrives within one time limit leaves about 20 to refuse.
  constexpr int kBurst = 40;
  const std::string body = nlohmann::json{{"clientIP", "198.51.100.9"}, {"domainName", "www.acme.example"}}.dump();
  for (int i = 0; i < kBurst; ++i)
    ASSERT_FALSE(Bus().PublishRequest(subject, fmt::format("rd-pool-replies.{}", i),
                                      Envelope("s-root", "POST", 0, body, {}, fmt::format("trace-rd-pool-{}", i))));
  ASSERT_FALSE(Bus().Flush());
  int traced = 0, refused = 0;
  for (int i = 0; i < kBurst; ++i) {
    // Twenty accepted traces on four threads take five rounds of 3 s, about 15 s, so 120 s leaves
    // a wide margin for a slow machine.
    auto m = (*replies)->NextMsg(Duration{120 * Duration::kSecond});
    ASSERT_TRUE(m.ok()) << i << " " << m.err().text();
    const nlohmann::json reply = nlohmann::json::parse(m->Data, nullptr, false);
    if (ReplyCode(reply) == 0) {
      ++traced;
      // An accepted trace still succeeds with an empty list, since its only router never answers.
      EXPECT_TRUE(reply["RespData"].empty()) << reply.dump();
    } else {
      ++refused;
      EXPECT_EQ(ReplyCode(reply), 503) << reply.dump();
      EXPECT_EQ(Msg(reply), "too many router traces in progress, try again later");
    }
  }
  // The pool's four threads and sixteen queued at a time: the queue alone
  // takes sixteen before the threads take any.
  EXPECT_GE(traced, 16);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(traced + refused, kBurst);
}

}  // namespace
}  // namespace tulmar::tulmar::testing
