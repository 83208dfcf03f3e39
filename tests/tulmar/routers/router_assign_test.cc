// The router tag and certificate calls through the server's own dispatch
// rows on the real bus and PostgreSQL, with the test playing the routers:
// the tag lists each kind of caller leaves, the configuration push before
// the reply and the audit entry after it, a silent router, and the
// certificate checks, each refusal leaving the links as they were.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "args/args.h"
#include "component_player.h"
#include "ds/router.h"
#include "route_suite.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

// On top of the tenancy and the tags: acme owns private token 70 and tag 33
// "acme-a"; token 71 has no owner. Routers 701-706 (706 never answers) and
// 711 and 714 are acme's on token 70, 712 is a system router, 713 sits
// on token 71 and 715 is globex's on token 40, which globex shares with acme. 701, 702, 704 and 705 carry tags 31 (acme), 32 (global) and
// 77 (globex). Certificates 520 (acme, held by 711), 521 (acme, ACME not
// obtained) and 522 (globex, held by 715).
constexpr std::string_view kRouterAssignSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-rt', 'pt-secret-70'), (71, 'nobodys-rt', 'pt-secret-71');
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES (33, 'acme-a', false, 3, NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 70, 1, 3), ('tag', 33, 7, 3), ('router', 701, 1, 3), ('router', 702, 1, 3), ('router', 703, 1, 3),
  ('router', 704, 1, 3), ('router', 705, 1, 3), ('router', 706, 1, 3), ('router', 711, 1, 3), ('router', 714, 1, 3),
  ('router', 715, 1, 5),
  ('certificatetls', 520, 1, 3), ('certificatetls', 521, 1, 3), ('certificatetls', 522, 1, 5);
INSERT INTO routers (id, name, private_token_id, state) VALUES
  (701, 'rt-tag1', 70, 1), (702, 'rt-tag2', 70, 1), (703, 'rt-tag3', 70, 1), (704, 'rt-tag4', 70, 1),
  (705, 'rt-tag5', 70, 1), (706, 'rt-silent6', 70, 1), (711, 'rt-cert1', 70, 1), (712, 'rt-cert2', 0, 1),
  (713, 'rt-cert3', 71, 1), (714, 'rt-cert4', 70, 1), (715, 'rt-cert5', 40, 1);
INSERT INTO router_tags (router_id, tag_id) VALUES
  (701, 31), (701, 32), (701, 77), (702, 31), (702, 32), (702, 77), (704, 31), (704, 32), (704, 77),
  (705, 31), (705, 32), (705, 77);
INSERT INTO certificates_tls (id, name, sha, location_type) VALUES
  (520, 'rt-upload', 'sha-520', 1), (521, 'rt-pending', 'sha-521', 3), (522, 'globex-rt', 'sha-522', 1);
INSERT INTO certificates_location_db VALUES (520, 'pem-520', 'key-520', true), (522, 'pem-522', 'key-522', true);
INSERT INTO certificates_location_db_acme (certificate_id, valid, state) VALUES (521, false, 1);
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (520, 711, 'router'), (522, 715, 'router');
)sql";

// The handlers this suite serves on the bus. A test that calls another one has to add it here
// first; RouterTransfer is only looked up in the dispatch rows and never called.
const char* const kAssignHandlers[] = {"apiHandler.RouterCreateTag", "apiHandler.RouterAssignCertificate"};

// The rows are seeded once for the suite, so the tests keep out of each other's way by router:
// 701, 702, 703 and 705 for tag lists, 704 for tag refusals, 706 for the silent router. The two
// certificate tests share theirs, but the second ends with the links it started from, so their
// order does not matter. player_ belongs to the single test and starts with no recorded pushes.
class RouterAssignTest : public RouteSuite {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // A seeding error is only stored here; RouteSuite::SetUp asserts on it, before it touches
    // server_, which stays null in that case.
    error_ = SeedWithNatsTimeout(std::string(kRouterAssignSQL), "5s");
    if (!error_.empty()) return;
    server_ = SuiteServer();
    UseServer(server_.get());
    for (const char* name : kAssignHandlers) ServeRow(name);
  }
  // The flags are reset last, after the base has closed the server that was running with them.
  static void TearDownTestSuite() {
    RouteSuite::TearDownTestSuite();
    args::ResetForTesting();
  }
  void SetUp() override {
    RouteSuite::SetUp();
    // Set up before the player starts, so the first push already finds its hook and its answer.
    SetBobPerms(Rights({}, TypesIn<ds::Router>()));
    // The audit rows of the call's trace when its router is asked.
    player_.onConfigure = [](const std::string&) {
      // The count is kept with the push as its noted value. Only TagListsByCaller uses traces
      // beginning with trace-rtag; the others begin with trace-rt-tag or trace-rt-cert, which this
      // pattern does not match, so they cannot shift the number.
      return Value("SELECT COUNT(*) FROM log_entries WHERE trace_id LIKE 'trace-rtag%'");
    };
    player_.answer = componentPlayer::Answer::kAccept;
    ASSERT_TRUE(player_.Start());
  }

  // Sends only ids, as in {"Tags":[{"id":33}]}. The reply comes after the push to the router, so a
  // silent router delays it by the whole push timeout; 30 seconds leaves room for that.
  static nlohmann::json Tags(std::string_view uid, int64_t router, const std::vector<int64_t>& ids,
                             std::string_view trace) {
    // An explicit array, so that an empty list goes out as [] and not as null, which is what a
    // default json value would give.
    nlohmann::json tags = nlohmann::json::array();
    for (int64_t id : ids) tags.push_back({{"id", id}});
    return Call("apiHandler.RouterCreateTag",
                Envelope(uid, "POST", router, nlohmann::json{{"Tags", tags}}.dump(), {}, trace),
                helpers::Duration{30 * helpers::Duration::kSecond});
  }
  // The body is {"id":520} for an assignment; an id of 0 or -1 asks for the certificate to be
  // removed. Call's default wait is enough, since no router is asked.
  static nlohmann::json Certificate(std::string_view uid, int64_t router, int64_t cert, std::string_view trace) {
    return Call("apiHandler.RouterAssignCertificate",
                Envelope(uid, "POST", router, nlohmann::json{{"id", cert}}.dump(), {}, trace));
  }
  // The router's assigned tags by id.
  static std::string StoredTags(int64_t router) {
    // string_agg gives NULL when the router has no tags; COALESCE turns that into an empty string.
    return Value(fmt::format("SELECT COALESCE(string_agg(tag_id::text, ',' ORDER BY tag_id), '') FROM router_tags "
                             "WHERE router_id = {}",
                             router));
  }
  // Pairs of certificate and router, such as 520:711, in router order. The query takes in every
  // router, so a change to the wrong one shows up too.
  static std::string CertificateLinks() {
    return Value("SELECT COALESCE(string_agg(certificate_id || ':' || resource_id, ',' ORDER BY resource_id), '') "
                 "FROM certificates_resources WHERE resource_type = 'router'");
  }

  componentPlayer player_{"router"};
};

TEST_F(RouterAssignTest, DispatchRows) {
  // The whole map is compared, so a handler without its row or under a different subject fails
  // here.
  EXPECT_EQ(RegisteredRows({"apiHandler.RouterCreateTag", "apiHandler.RouterAssignCertificate",
                            "apiHandler.RouterTransfer"}),
            (std::map<std::string, std::string>{{"v1.tulmar.router.create", "apiHandler.RouterCreateTag"},
                                                {"v1.tulmar.router.certificate", "apiHandler.RouterAssignCertificate"},
                                                {"v1.tulmar.router.transfer", "apiHandler.RouterTransfer"}}));
}

TEST_F(RouterAssignTest, TagListsByCaller) {
  struct Case {
    std::string name;
    std::string uid;
    int64_t router;
    std::vector<int64_t> body;
    std::string stored;
    std::string audit;
  };
  // Tags by id: 31 acme-tag, 32 global-tag, 33 acme-a, 77 globex-77.
  const std::vector<Case> cases = {
      {"organisation keeps others' tags", "s-bob", 701, {33}, "32,33,77",
       "add tags acme-a,global-tag,globex-77 to router rt-tag1(701)"},
      {"administrator replaces all", "s-root", 702, {33}, "33", "add tags acme-a to router rt-tag2(702)"},
      {"a tag named twice", "s-root", 703, {33, 33}, "33", "add tags acme-a to router rt-tag3(703)"},
      {"organisation empties its own", "s-bob", 705, {}, "32,77", "add tags global-tag,globex-77 to router rt-tag5(705)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A trace of its own for each case keeps its audit entry apart from those of the other cases.
    const std::string trace = fmt::format("trace-rtag-{}", i);
    // The player lives for the whole test and its list of pushes grows from case to case, so the
    // check is for exactly one more.
    const size_t pushedBefore = player_.Configures().size();
    nlohmann::json got = Tags(c.uid, c.router, c.body, trace);
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(got.dump(), kRouteTextReply);
    EXPECT_EQ(StoredTags(c.router), c.stored);
    // The push came before the reply, and no entry was written by then.
    const auto pushes = player_.Configures();
    ASSERT_EQ(pushes.size(), pushedBefore + 1);
    EXPECT_EQ(pushes.back().subject, componentSubject("router", 70, fmt::format("rt-tag{}", c.router - 700), false));
    // Each earlier case left one audit entry, so the third case (i = 2) must find 2 at the time of
    // its push. A 3 would mean that its own entry was written before the router was asked.
    EXPECT_EQ(pushes.back().noted, std::to_string(i));
    EXPECT_EQ(AuditTexts(trace), (std::vector<std::string>{c.audit}));
    // The mark is set after the reply, so it is awaited before being cleared; a late one would
    // otherwise pass for the mark of the next case.
    EXPECT_TRUE(MarkedDirty());
    server_->rh->routingDirty.store(0);
  }
}

TEST_F(RouterAssignTest, TagRefusalsWriteNothing) {
  struct Case {
    std::vector<int64_t> body;
    int code;
    std::string msg;
  };
  // Acme may see the global tag 32 but not assign it, hence 403. In {33, 77} the first tag is
  // acme's own, yet the second fails the whole list and 33 is not stored either. Tag 77 exists but
  // gets the same 404 as the unknown 999.
  const std::vector<Case> cases = {
      {{32}, 403, "access denied to tag 32"},
      // Another organisation's tag is not there for this one.
      {{33, 77}, 404, "tag 77 does not exist"},
      {{999}, 404, "tag 999 does not exist"},
  };
  for (const Case& c : cases) {
    nlohmann::json got = Tags("s-bob", 704, c.body, "trace-rt-tag-no");
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(StoredTags(704), "31,32,77");
  }
  // The refusals come before any push, and this player has seen nothing but this test.
  EXPECT_TRUE(player_.Configures().empty());
  // The three calls share one trace, and each refusal leaves its own entry, filed under the router
  // it was meant for.
  const std::vector<ds::LogEntry> audit = AuditRows("trace-rt-tag-no", cases.size());
  ASSERT_EQ(audit.size(), cases.size());
  for (const ds::LogEntry& e : audit) {
    EXPECT_EQ(e.KeyType, "router");
    EXPECT_EQ(e.KeyID, 704);
  }
}

TEST_F(RouterAssignTest, SilentRouterStillGetsItsTags) {
  // The player is already running, so this applies to the pushes from here on.
  player_.answer = componentPlayer::Answer::kSilent;
  LogCapture logs;
  nlohmann::json got = Tags("s-root", 706, {33}, "trace-rt-tag-silent");
  // The push is best effort: when it fails, the call still succeeds, the tags are stored and the
  // audit entry is written. The failure appears only in the log.
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(StoredTags(706), "33");
  EXPECT_TRUE(logs.WaitFor("rt-silent6.* failed to sync configuration for router during tag change: "))
      << logs.Text();
  EXPECT_EQ(AuditTexts("trace-rt-tag-silent"),
            (std::vector<std::string>{"add tags acme-a to router rt-silent6(706)"}));
}

TEST_F(RouterAssignTest, CertificateRefusalsKeepTheLinks) {
  struct Case {
    std::string uid;
    int64_t router;
    int64_t cert;
    int code;
    std::string msg;
  };
  // Routers are refused by whose they are: 712 is a system router, 713 sits on a token without an
  // owner, and 715 is globex's, where neither removal (0) nor acme's own certificate 520 gets
  // through. On acme's own 711 the certificate decides: 521 is not obtained yet, and globex's 522
  // gets the same 404 as the unknown 999.
  const std::vector<Case> cases = {
      {"s-bob", 712, 520, 403, "certificate handling on non-private routers is not allowed for organizations"},
      {"s-root", 713, 520, 403, "System admin cannot assign certificate to others private routers."},
      {"s-bob", 711, 521, 400, "cannot assign ACME certificate that is not obtained yet"},
      {"s-bob", 711, 999, 404, "could not find certificate with ID: 999"},
      // A token shared with acme lets acme see globex's router, not set or
      // remove its certificate.
      {"s-bob", 715, 0, 403, "certificate handling on non-owned private routers is not allowed for organizations"},
      {"s-bob", 715, 520, 403, "certificate handling on non-owned private routers is not allowed for organizations"},
      {"s-bob", 711, 522, 404, "could not find certificate with ID: 522"},
  };
  for (const Case& c : cases) {
    nlohmann::json got = Certificate(c.uid, c.router, c.cert, "trace-rt-cert-no");
    EXPECT_EQ(ReplyCode(got), c.code) << c.router << " " << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    // These are the seeded links, checked after every call so that a failure points at the case
    // that changed them.
    EXPECT_EQ(CertificateLinks(), "520:711,522:715");
  }
  const std::vector<ds::LogEntry> audit = AuditRows("trace-rt-cert-no", cases.size());
  ASSERT_EQ(audit.size(), cases.size());
  // The entries are matched to the cases by position, so they must come back in the order of the
  // calls.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(audit[i].KeyID, cases[i].router);
}

TEST_F(RouterAssignTest, CertificateAddAndRemove) {
  struct Case {
    std::string uid;
    int64_t router;
    int64_t cert;
    std::string links;
    std::string audit;
  };
  // Each row's links build on the row before. Certificate 520 goes to 714 and stays on 711, so one
  // certificate can serve several routers, and an administrator may put globex's 522 on a system
  // router. Removal with 0 or -1 takes away only the named router's link, which brings the seeded
  // state back at the end.
  const std::vector<Case> cases = {
      {"s-bob", 714, 520, "520:711,520:714,522:715", "certificate: rt-upload(520) has been added"},
      {"s-root", 712, 522, "520:711,522:712,520:714,522:715", "certificate: globex-rt(522) has been added"},
      {"s-bob", 714, 0, "520:711,522:712,522:715", "certificate has been removed"},
      {"s-root", 712, -1, "520:711,522:715", "certificate has been removed"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string trace = fmt::format("trace-rt-cert-{}", i);
    nlohmann::json got = Certificate(c.uid, c.router, c.cert, trace);
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(got.dump(), kRouteTextReply);
    EXPECT_EQ(CertificateLinks(), c.links);
    EXPECT_EQ(AuditTexts(trace), (std::vector<std::string>{c.audit}));
    // Awaited and cleared in each round, so that removals are shown to set the mark as well as
    // additions.
    EXPECT_TRUE(MarkedDirty());
    server_->rh->routingDirty.store(0);
  }
  // No configuration push follows a certificate change.
  EXPECT_TRUE(player_.Configures().empty());
}

}  // namespace
}  // namespace tulmar::tulmar::testing
