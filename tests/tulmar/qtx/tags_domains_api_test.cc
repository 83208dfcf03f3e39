// The tags and domains API through the server's own dispatch rows on the
// real bus and PostgreSQL, played as the gateway: visibility, the write
// checks in their order, the deletes' refusals, what a refusal leaves
// behind, and the deployment triggers with their order against the reply.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbl/domains.h"
#include "dbl/tags.h"
#include "qnats/nats_wrapper.h"
#include "tags_fixture.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy and the tags: initech (6); erin (11) of globex and
// frank (12) of initech, each with rights on tags, domains and what they
// refer to; global tags 7 and 64, globex's static tag
// 62 and its tags 65 (in group 70's tag set and on agent 3) and 66 (only a
// static tag of agent 3); initech's tags 60 and 63; agent 3 edge-a carries
// tag 7. Certificates of globex: 500 in the database for *.shop.test, 501
// ACME not obtained, 502 on disk; 503 of initech. Groups 80 shop-live and
// 82 other-live are deployed, 81 shop-draft is not.
constexpr std::string_view kTagsDomainsSQL = R"sql(
INSERT INTO orgs (id, name) VALUES (6, 'initech');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (11, 'erin', 2, '', '', '{}'), (12, 'frank', 2, '', '', '{}');
INSERT INTO roles (id, name, org_id) VALUES (24, 'initech-ops', 6);
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21), (6, 12, 24);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (120, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day'),
  (121, 's-frank', 12, 6, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES
  (7, 'seven', false, 0, NOW(), NOW()), (60, 'initech-only', false, 6, NOW(), NOW()),
  (62, 'globex-static', true, 5, NOW(), NOW()), (63, 'initech-rename', false, 6, NOW(), NOW()),
  (64, 'global-rename', false, 0, NOW(), NOW()), (65, 'grouped', false, 5, NOW(), NOW()),
  (66, 'static-only', true, 5, NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('tag', 66, 11, 5), ('certificatetls', 500, 1, 5), ('certificatetls', 501, 1, 5),
  ('certificatetls', 502, 1, 5), ('certificatetls', 503, 1, 6);
INSERT INTO agents (id, name, private_token_id, state) VALUES (3, 'edge-a', 0, 1);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (3, 7), (3, 65);
INSERT INTO agent_static_tags (agent_id, tag_id) VALUES (3, 66);
INSERT INTO qtx_groups (id, name, deployed) VALUES (70, 'shop-eu', false), (80, 'shop-live', true),
  (81, 'shop-draft', false), (82, 'other-live', true);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (70, '{65}');
INSERT INTO certificates_tls (id, name, sha, location_type, san) VALUES
  (500, 'shop-db', 'sha-500', 1, '{"*.shop.test"}'), (501, 'shop-acme', 'sha-501', 3, '{"*.shop.test"}'),
  (502, 'shop-disk', 'sha-502', 2, '{}'), (503, 'initech-db', 'sha-503', 1, '{"*.shop.test"}');
INSERT INTO certificates_location_db VALUES (500, 'pem-500', 'key-500', true), (503, 'pem-503', 'key-503', true);
INSERT INTO certificates_location_disk VALUES (502, '/etc/quellor/tls/shop.pem', '/etc/quellor/tls/shop.key', true);
INSERT INTO certificates_location_db_acme (certificate_id, acme_id, valid, state) VALUES (501, 90, false, 1);
SELECT setval('domains_id_seq', 900);
)sql";

// Eight handlers for ten subjects: create and update share one handler, for tags as well as for
// domains. Suite setup serves these names and TenDispatchRows filters by them.
const char* const kTagsDomainsHandlers[] = {"apiHandler.AllTags",         "apiHandler.ReadTag",
                                            "apiHandler.CreateUpdateTag", "apiHandler.DeleteTag",
                                            "apiHandler.AllDomains",      "apiHandler.ReadDomain",
                                            "apiHandler.CreateUpdateDomain", "apiHandler.DeleteDomain"};

// Longer than the 50 seconds HoldUntilBlocked may keep its lock, so in a failing race the holder
// gives up first and its own explanation is reported.
constexpr Duration kLongWait{60 * Duration::kSecond};
// The raw reply of a tag delete, with RespData null. A domain delete answers with an empty string
// there instead.
constexpr std::string_view kEmptyReply = R"({"Count":null,"Error":null,"Format":"","RespData":null})";

// The database is seeded once and shared by the tests of the suite. Expected lists and totals are
// therefore queried at run time where other tests add rows, and tests that write mostly use names
// and ids of their own.
class TagsDomainsAPITest : public APIBusTest {
 protected:
  // A failed step stores its text and leaves the handlers unserved; SetUp then stops each test
  // with that text. Roles 21 and 24 are those of erin and frank, so both get the same rights in
  // different organisations.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kTagsDomainsSQL)); !done.ok()) {
      seedError_ = done.err().text();
      return;
    }
    // The permission walk asks for a right on every type a record can
    // refer to.
    if (auto err = GrantRights({21, 24}, {TypesIn<ds::Domain>(), TypesIn<ds::Tag>()})) {
      seedError_ = err.text();
      return;
    }
    for (const char* name : kTagsDomainsHandlers) ServeRow(name);
  }
  // The watcher is created anew for each test, after the check that the seeding worked.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(seedError_.empty()) << seedError_;
    triggers_ = WatchTriggers();
    ASSERT_TRUE(triggers_);
  }
  void TearDown() override { triggers_.reset(); }

  // One call as the gateway makes it, with the deployment triggers queued
  // by the time the reply came.
  TriggeredReply Send(const std::string& name, const std::string& payload) {
    return CallWatching(*triggers_, name, payload, kLongWait);
  }
  // The triggers that arrive within `wait` (the first; then 300 ms each).
  std::vector<int> Triggers(Duration wait) { return TriggersOn(*triggers_, wait); }
  static std::string Body(const nlohmann::json& j) { return j.dump(); }

  // Runs `hold` in a transaction of its own that commits once a statement
  // of another backend waits on a lock (`waitEvent`, e.g. "transactionid"
  // or "advisory"), so that a handler's save meets an uncommitted one.
  static std::future<std::string> HoldUntilBlocked(std::function<helpers::Error(dbl::DBL& tx)> hold,
                                                   std::string waitEvent) {
    // The call under test is sent only once the holder has its write, so the
    // handler's save is the one that waits, however late this thread starts.
    auto held = std::make_shared<std::promise<void>>();
    // The future is taken before the promise is shared with the thread, so the wait at the end has
    // something to wait on from the start.
    std::future<void> holding = held->get_future();
    // The launch policy matters: a deferred task would not run before get(), and holding.wait()
    // below would block for good.
    std::future<std::string> done =
        std::async(std::launch::async, [hold = std::move(hold), waitEvent, held]() -> std::string {
          bool signalled = false;
          // A promise may be set once, and a second set_value throws. The flag lets both places
          // below signal without knowing which came first.
          auto signal = [&] {
            if (!signalled) held->set_value();
            signalled = true;
          };
          std::string failure;
          const dbl::Outcome o = db().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
            helpers::Error e = hold(tx);
            // Signals even when hold failed, since the caller is blocked in holding.wait() until
            // then.
            signal();
            if (e) return {500, nullptr, e};
            // Shorter than kLongWait, so the lock is released while the call under test is still
            // waiting for its reply.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
            for (;;) {
              // Asked through Value and not through tx: PostgreSQL keeps its view of
              // pg_stat_activity for the length of a transaction, so polling inside tx could keep
              // returning the first answer.
              const std::string waiting = Value(fmt::format(
                  "SELECT COUNT(*)::text FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND wait_event = '{}'",
                  waitEvent));
              // Returning without an error ends the transaction with a commit, which wakes the
              // waiting save and lets it meet the finished row.
              if (waiting != "0") return {};
              if (std::chrono::steady_clock::now() > until) {
                // Still commits, so the blocked side is not left hanging, but reports that the
                // race did not take place. Without this the test could pass with the two saves
                // simply running one after the other.
                failure = "no save waited on the lock";
                return {};
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          });
          // Covers a transaction that fails before its body runs; the caller would otherwise wait
          // without end.
          signal();
          if (o.err) return o.err.text();
          return failure;
        });
    // Returns once the holder has made its write, or has failed to. The caller must keep the
    // future and call get() after its own request, because the destructor of a future from
    // std::async blocks until the thread is done.
    holding.wait();
    return done;
  }

  // The audit rows of a refusal: only the failure's, at severity 3.
  static void ExpectOnlyFailureAudit(std::string_view trace) {
    std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
    // One row means that no success entry was written beside the failure. The ASSERT ends this
    // helper alone, and it guards rows[0] below.
    ASSERT_EQ(rows.size(), 1u) << trace;
    EXPECT_EQ(static_cast<int>(rows[0].Severity), 3) << trace;
  }

  static inline std::string seedError_;
  std::shared_ptr<qnats::NatsSubHelper> triggers_;
};

// Sorted, because the tag list is requested without a sort and is compared as a set with ids the
// database returns in order.
std::vector<int64_t> TagsDomainsIDs(const nlohmann::json& items) {
  std::vector<int64_t> out;
  for (const nlohmann::json& i : items) out.push_back(i["id"]);
  std::sort(out.begin(), out.end());
  return out;
}

// Turns "7,60,62" into {7, 60, 62} and an empty text into an empty list. The last piece has no
// comma after it, so end becomes the size and start moves one past it, which ends the loop. A
// piece that is not a number makes stoll throw.
std::vector<int64_t> TagsDomainsSplit(const std::string& csv) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (start < csv.size()) {
    size_t end = csv.find(',', start);
    if (end == std::string::npos) end = csv.size();
    out.push_back(std::stoll(csv.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

TEST_F(TagsDomainsAPITest, TenDispatchRows) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  std::map<std::string, std::string> rows;
  // Collected by subject and compared as a whole, so a missing row fails and so does an extra
  // subject for one of these handlers. The two shared handlers each appear twice among the values.
  for (const Binding& row : DispatchTable(gens, "h45"))
    for (const char* name : kTagsDomainsHandlers)
      if (row.handler == name) rows[row.subject] = name;
  const std::map<std::string, std::string> want = {
      {"v1.tulmar.tag.all", "apiHandler.AllTags"},
      {"v1.tulmar.tag.read", "apiHandler.ReadTag"},
      {"v1.tulmar.tag.create", "apiHandler.CreateUpdateTag"},
      {"v1.tulmar.tag.update", "apiHandler.CreateUpdateTag"},
      {"v1.tulmar.tag.delete", "apiHandler.DeleteTag"},
      {"v1.tulmar.domain.all", "apiHandler.AllDomains"},
      {"v1.tulmar.domain.read", "apiHandler.ReadDomain"},
      {"v1.tulmar.domain.create", "apiHandler.CreateUpdateDomain"},
      {"v1.tulmar.domain.update", "apiHandler.CreateUpdateDomain"},
      {"v1.tulmar.domain.delete", "apiHandler.DeleteDomain"},
  };
  EXPECT_EQ(rows, want);
  // Checks the other half: a row names its handler, and the registry must have a function for that
  // name. Rows of other handlers are left out of account.
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "h45")))
    for (const char* name : kTagsDomainsHandlers) EXPECT_NE(m.handler, name);
}

// ---- Tags ----

TEST_F(TagsDomainsAPITest, TagListsShowGlobalTagsAndTheOrganisationsOwn) {
  // Here where is the SQL condition for the tags the user should see, applied straight to the
  // table as the reference for the API's list.
  struct Case {
    std::string uid, where;
  };
  // Organisation 0 marks a global tag, which each organisation sees beside its own. The
  // administrator sees every row.
  const Case cases[] = {{"s-erin", "org_id IN (0, 5)"}, {"s-frank", "org_id IN (0, 6)"}, {"s-root", "true"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    TriggeredReply r = Send("apiHandler.AllTags", Envelope(c.uid, "GET", 0, std::nullopt, {}, "trace-tag-list"));
    ASSERT_EQ(ReplyCode(r.reply), 0) << r.raw;
    // Read from the table for each user, since other tests create, rename and delete tags.
    const std::vector<int64_t> want = TagsDomainsSplit(
        Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM tags WHERE " + c.where));
    EXPECT_EQ(TagsDomainsIDs(r.reply["RespData"]), want);
    EXPECT_EQ(r.reply["Count"], want.size());
  }
  TriggeredReply page =
      Send("apiHandler.AllTags", Envelope("s-erin", "GET", 0, std::nullopt, {{"take", "1"}}, "trace-tag-page"));
  EXPECT_EQ(page.reply["RespData"].size(), 1u);
  // One row on the page, but the total still counts all tags erin can see.
  EXPECT_EQ(page.reply["Count"], std::stoi(Value("SELECT COUNT(*)::text FROM tags WHERE org_id IN (0, 5)")));
  TriggeredReply bad =
      Send("apiHandler.AllTags", Envelope("s-erin", "GET", 0, std::nullopt, {{"take", "abc"}}, "trace-tag-bad"));
  EXPECT_EQ(ReplyCode(bad.reply), 400);
  EXPECT_EQ(Msg(bad.reply), "query failed: invalid take input: abc");
  // Another organisation's tag is not found; a global one is.
  EXPECT_EQ(ReplyCode(Send("apiHandler.ReadTag", Envelope("s-erin", "GET", 60)).reply), 404);
  // Tag 7 has organisation 0, so erin may read it although she may not change it, as the refusal
  // table further down shows.
  EXPECT_EQ(Send("apiHandler.ReadTag", Envelope("s-erin", "GET", 7)).reply["RespData"]["name"], "seven");
  EXPECT_TRUE(Triggers(Duration{Duration::kMillisecond}).empty());
}

TEST_F(TagsDomainsAPITest, TagCreateTakesOnlyTheNameAndTriggersBeforeTheReply) {
  TriggeredReply r = Send("apiHandler.CreateUpdateTag",
                          Envelope("s-erin", "POST", 0, Body({{"name", "eu"}, {"static", true}, {"orgId", 9}}), {},
                                   "trace-tag-create"));
  ASSERT_EQ(ReplyCode(r.reply), 0) << r.raw;
  const nlohmann::json& tag = r.reply["RespData"];
  // Kept for the update below, which sends the same name under this id.
  const int64_t id = tag["id"];
  EXPECT_EQ(tag["name"], "eu");
  // The default covers a reply that leaves the field out when it is false.
  EXPECT_EQ(tag.value("static", false), false);
  EXPECT_EQ(tag["orgId"], 5);
  EXPECT_EQ(r.before, std::vector<int>{2});
  // The body asked for static and organisation 9; the row holds false and 5, the organisation of
  // erin's session. The ownership below likewise names erin's account, 11.
  EXPECT_EQ(Value(fmt::format("SELECT static::text || ':' || org_id FROM tags WHERE id = {}", id)), "false:5");
  EXPECT_EQ(Value(fmt::format("SELECT account_id || ':' || org_id FROM ownerships WHERE resource_type = 'tag' AND "
                              "resource_id = {}",
                              id)),
            "11:5");
  EXPECT_EQ(AuditTexts("trace-tag-create"), std::vector<std::string>{fmt::format("create new tag eu({})", id)});

  // An update under its own name passes and replies empty text.
  TriggeredReply same = Send("apiHandler.CreateUpdateTag",
                             Envelope("s-erin", "PUT", id, Body({{"name", "eu"}}), {}, "trace-tag-same"));
  EXPECT_EQ(ReplyCode(same.reply), 0) << same.raw;
  // A create answers with the record, an update with an empty string. Both publish trigger 2
  // before the reply.
  EXPECT_EQ(same.reply["RespData"], "");
  EXPECT_EQ(same.before, std::vector<int>{2});
  EXPECT_EQ(AuditTexts("trace-tag-same"), std::vector<std::string>{fmt::format("update tag eu({})", id)});
  // A name used only by another organisation is free.
  TriggeredReply free = Send("apiHandler.CreateUpdateTag",
                             Envelope("s-erin", "POST", 0, Body({{"name", "initech-only"}}), {}, "trace-tag-free"));
  EXPECT_EQ(ReplyCode(free.reply), 0) << free.raw;
  // Tag 60 of initech has this name already. Names are checked against the caller's own
  // organisation and the global tags, so globex gets a second row with it.
  EXPECT_EQ(free.reply["RespData"]["orgId"], 5);
  EXPECT_EQ(free.before, std::vector<int>{2});
}

TEST_F(TagsDomainsAPITest, TagWriteRefusalsLeaveNothingButTheirAudit) {
  struct Case {
    std::string uid, method;
    int64_t id;
    std::string name;
    int code;
    std::string msg;
  };
  // The rows also fix which check answers first. Tag 62 sent under its own name is refused as
  // static and not as a duplicate. Tag 7 is visible to erin, so changing it is a 403, while
  // initech's tag 60 is hidden from her and is a 404.
  const Case cases[] = {
      {"s-erin", "POST", 0, "globex-tag", 400, "tag globex-tag already exists"},
      {"s-root", "POST", 0, "seven", 400, "tag seven already exists"},  // a global name, also for root
      {"s-root", "PUT", 7, "seven", 400, "tag seven already exists"},
      {"s-erin", "PUT", 62, "globex-static", 400, "cannot modify static tags"},
      {"s-erin", "PUT", 7, "mine-now", 403, "access denied, not owner of tag with ID 7"},
      {"s-erin", "PUT", 60, "mine-now", 404, "id 60 not found"},
      {"s-erin", "POST", 0, "", 400, "name cannot be empty"},
  };
  // Covers every tag with the columns a write could touch, and the ownership count catches a link
  // left without its tag. Both are compared after all the cases, so the cases must not change
  // anything between them.
  const std::string before = Value("SELECT string_agg(id || name || org_id || static, ',' ORDER BY id) FROM tags");
  const std::string owners = Value("SELECT COUNT(*)::text FROM ownerships");
  int n = 0;
  for (const Case& c : cases) {
    // A trace of its own for each case, so that the audit check counts the rows of that one
    // refusal.
    const std::string trace = fmt::format("trace-tag-refused-{}", n++);
    SCOPED_TRACE(trace);
    TriggeredReply r = Send("apiHandler.CreateUpdateTag",
                            Envelope(c.uid, c.method, c.id, Body({{"name", c.name}}), {}, trace));
    EXPECT_EQ(ReplyCode(r.reply), c.code) << r.raw;
    EXPECT_EQ(Msg(r.reply), c.msg);
    ExpectOnlyFailureAudit(trace);
  }
  EXPECT_EQ(Value("SELECT string_agg(id || name || org_id || static, ',' ORDER BY id) FROM tags"), before);
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM ownerships"), owners);
  // The wait gives a late trigger time to arrive; a refused write must publish none, not even
  // after its reply.
  EXPECT_TRUE(Triggers(Duration{300 * Duration::kMillisecond}).empty());
}

TEST_F(TagsDomainsAPITest, AnAdministratorsRenameKeepsTheTagsOrganisation) {
  // Tag 63 belongs to initech and 64 is global. A save that used the organisation of the
  // administrator's session, as a create does, would move them.
  for (int64_t id : {63, 64}) {
    SCOPED_TRACE(id);
    // Read before the rename, so the test compares with what was stored and not with a fixed
    // number.
    const std::string org = Value(fmt::format("SELECT org_id::text FROM tags WHERE id = {}", id));
    TriggeredReply r = Send("apiHandler.CreateUpdateTag",
                            Envelope("s-root", "PUT", id, Body({{"name", fmt::format("renamed-{}", id)}}), {},
                                     "trace-tag-rename"));
    ASSERT_EQ(ReplyCode(r.reply), 0) << r.raw;
    EXPECT_EQ(Value(fmt::format("SELECT name || ':' || org_id FROM tags WHERE id = {}", id)),
              fmt::format("renamed-{}:{}", id, org));
  }
}

TEST_F(TagsDomainsAPITest, TwoCreatesOfOneTagNameLeaveOneRow) {
  // The uncommitted row is invisible to the handler's name check, so the handler goes on to its
  // insert. That insert waits on the holder's transaction because of the unique index, and fails
  // once the holder commits. This is why the answer is a 500 from the save and not the 400 a
  // visible duplicate gets.
  std::future<std::string> held = HoldUntilBlocked(
      [](dbl::DBL& tx) {
        ds::Tag t;
        t.Name = "race";
        return tx.Tags.Upsert(t, 11, 5).err();
      },
      "transactionid");
  TriggeredReply r = Send("apiHandler.CreateUpdateTag",
                          Envelope("s-erin", "POST", 0, Body({{"name", "race"}}), {}, "trace-tag-race"));
  // An empty text shows that the holder committed after seeing a save wait, so the two really
  // overlapped.
  EXPECT_EQ(held.get(), "");
  EXPECT_EQ(ReplyCode(r.reply), 500) << r.raw;
  // Finding the text at position 0 is a test for a prefix; the driver's wording after it is left
  // open.
  EXPECT_EQ(Msg(r.reply).rfind("db error while saving tag, ", 0), 0u) << r.raw;
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM tags WHERE name = 'race'"), "1");
  // The trigger belongs to a successful save, so the losing create must not publish one.
  EXPECT_TRUE(r.before.empty());
}

TEST_F(TagsDomainsAPITest, TagDeletes) {
  struct Case {
    std::string uid;
    int64_t id;
    int code;
    std::string msg;  // a prefix for 500
  };
  // Tag 65 is on agent 3 and in group 70's tag set; the message names the group. With id 0 erin is
  // stopped by the ownership check, while the administrator passes it and is stopped by the delete
  // itself, which refuses to run without a primary key.
  const Case cases[] = {
      {"s-root", 7, 500, "could not delete tag, failed to delete id 7: in use by agent: (3)edge-a"},
      {"s-erin", 65, 500, "could not delete tag, failed to delete id 65: in use by qtxgroup: (70)shop-eu"},
      {"s-erin", 7, 403, "access denied, not owner of tag with iD 7"},
      {"s-erin", 0, 403, "access denied, not owner of tag with iD 0"},
      {"s-root", 0, 500, "could not delete tag, failed to delete id 0: cannot delete without primary key, {"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string trace = fmt::format("trace-tag-delete-{}", n++);
    SCOPED_TRACE(trace);
    TriggeredReply r = Send("apiHandler.DeleteTag", Envelope(c.uid, "DELETE", c.id, std::nullopt, {}, trace));
    EXPECT_EQ(ReplyCode(r.reply), c.code) << r.raw;
    // Cut to the length of the expected text, so that the last case can end where the dump of the
    // record begins.
    EXPECT_EQ(Msg(r.reply).substr(0, c.msg.size()), c.msg);
    ExpectOnlyFailureAudit(trace);
  }
  // Both tags in use survive the four attempts that could have removed them.
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM tags WHERE id IN (7, 65)"), "2");

  // Only an agent's static tag: deleted with its ownership, the link stays.
  TriggeredReply ok = Send("apiHandler.DeleteTag", Envelope("s-erin", "DELETE", 66, std::nullopt, {}, "trace-tag-del"));
  EXPECT_EQ(ok.raw, kEmptyReply);
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM tags WHERE id = 66"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM ownerships WHERE resource_type = 'tag' AND resource_id = 66"), "0");
  // The use check looks at an agent's ordinary tags and at tag sets, so a static link does not
  // hold the tag back.
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM agent_static_tags WHERE tag_id = 66"), "1");
  EXPECT_EQ(AuditTexts("trace-tag-del"), std::vector<std::string>{"delete tag static-only(66)"});
  // A tag delete publishes nothing, unlike a create or an update.
  EXPECT_TRUE(Triggers(Duration{300 * Duration::kMillisecond}).empty());
}

// ---- Domains ----

TEST_F(TagsDomainsAPITest, DomainFQDNsAreLowerCasedAndOnce) {
  // Sent in mixed case and stored in lower case. The reply, the audit text and the later read all
  // show the stored form.
  TriggeredReply r = Send("apiHandler.CreateUpdateDomain",
                          Envelope("s-erin", "POST", 0, Body({{"fqdn", "A.Shop.TEST"}}), {}, "trace-dom-create"));
  ASSERT_EQ(ReplyCode(r.reply), 0) << r.raw;
  const int64_t id = r.reply["RespData"]["id"];
  EXPECT_EQ(r.reply["RespData"]["fqdn"], "a.shop.test");
  EXPECT_TRUE(r.reply["RespData"].contains("createdAt"));
  EXPECT_EQ(AuditTexts("trace-dom-create"),
            std::vector<std::string>{fmt::format("create new domain ({})a.shop.test", id)});
  // Read back through the API, so that the lower-casing is shown to be in the row and not just in
  // the create's reply.
  EXPECT_EQ(Send("apiHandler.ReadDomain", Envelope("s-erin", "GET", id)).reply["RespData"]["fqdn"], "a.shop.test");

  struct Case {
    std::string uid, method;
    int64_t id;
    std::string fqdn;
    int code;
    std::string msg;
  };
  // An FQDN is unique over all organisations, unlike a tag name, so frank is refused for a domain
  // he cannot see. His update of the same domain by id is a 404, as it is for any record of
  // another organisation.
  const Case refused[] = {
      {"s-frank", "POST", 0, "a.shop.test", 400, "fqdn already exists"},  // any organisation
      {"s-erin", "POST", 0, "A.SHOP.test", 400, "fqdn already exists"},
      {"s-erin", "POST", 0, "", 400, "fqdn cannot be empty"},
      {"s-frank", "PUT", id, "b.shop.test", 404, fmt::format("id {} not found", id)},
  };
  int n = 0;
  for (const Case& c : refused) {
    const std::string trace = fmt::format("trace-dom-refused-{}", n++);
    SCOPED_TRACE(trace);
    TriggeredReply f = Send("apiHandler.CreateUpdateDomain",
                            Envelope(c.uid, c.method, c.id, Body({{"fqdn", c.fqdn}}), {}, trace));
    EXPECT_EQ(ReplyCode(f.reply), c.code) << f.raw;
    EXPECT_EQ(Msg(f.reply), c.msg);
    ExpectOnlyFailureAudit(trace);
  }
  // ILIKE ignores case, so a second row that differed only in capitals would be counted too.
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM domains WHERE fqdn ILIKE 'a.shop.test'"), "1");
  // A create publishes nothing.
  EXPECT_TRUE(Triggers(Duration{300 * Duration::kMillisecond}).empty());

  // An update keeping the FQDN passes, replies "" and then triggers.
  TriggeredReply up = Send("apiHandler.CreateUpdateDomain",
                           Envelope("s-erin", "PUT", id, Body({{"fqdn", "a.shop.test"}}), {}, "trace-dom-update"));
  EXPECT_EQ(ReplyCode(up.reply), 0) << up.raw;
  EXPECT_EQ(up.reply["RespData"], "");
  // This trigger follows the reply, so it may or may not be queued by then. Both places are joined
  // and the total must be exactly one trigger 4. Checking before alone would depend on timing.
  std::vector<int> all = up.before;
  for (int t : Triggers(Duration{10 * Duration::kSecond})) all.push_back(t);
  EXPECT_EQ(all, std::vector<int>{4});
  EXPECT_EQ(AuditTexts("trace-dom-update"), std::vector<std::string>{fmt::format("update domain ({})a.shop.test", id)});

  // Lists are the organisation's.
  TriggeredReply mine = Send("apiHandler.AllDomains", Envelope("s-erin", "GET", 0, std::nullopt, {}, "trace-dom-l"));
  // The quotes are part of the search, so a longer name that ends in a.shop.test does not count as
  // a match.
  EXPECT_NE(mine.raw.find("\"a.shop.test\""), std::string::npos) << mine.raw;
  TriggeredReply theirs = Send("apiHandler.AllDomains", Envelope("s-frank", "GET", 0, std::nullopt, {}, "trace-dom-l"));
  // The same search in frank's list must find nothing.
  EXPECT_EQ(theirs.raw.find("\"a.shop.test\""), std::string::npos) << theirs.raw;
  TriggeredReply bad =
      Send("apiHandler.AllDomains", Envelope("s-erin", "GET", 0, std::nullopt, {{"take", "abc"}}, "trace-dom-bad"));
  EXPECT_EQ(ReplyCode(bad.reply), 400);
  EXPECT_EQ(Msg(bad.reply), "query failed: invalid take input: abc");
}

TEST_F(TagsDomainsAPITest, TwoCreatesOfOneFQDNLeaveOneRow) {
  // The holder takes the advisory lock for the name and then inserts. The handler has to wait for
  // that lock before it looks for duplicates, so it sees the committed row and gives the ordinary
  // 400. The tag race, without such a lock, ends in a 500 from the index.
  std::future<std::string> held = HoldUntilBlocked(
      [](dbl::DBL& tx) -> helpers::Error {
        // The lock must come before the insert, otherwise the handler could pass its check in
        // between.
        if (helpers::Error e = tx.Domains.LockFQDN("race.shop.test")) return e;
        ds::Domain d;
        d.FQDN = "race.shop.test";
        return tx.Domains.Upsert(d, 11, 5).err();
      },
      "advisory");
  // Another organisation and another spelling on purpose: the name must be lower-cased before it
  // is locked, or the two would take different locks and not meet.
  TriggeredReply r = Send("apiHandler.CreateUpdateDomain",
                          Envelope("s-frank", "POST", 0, Body({{"fqdn", "Race.Shop.Test"}}), {}, "trace-dom-race"));
  EXPECT_EQ(held.get(), "");
  EXPECT_EQ(ReplyCode(r.reply), 400) << r.raw;
  EXPECT_EQ(Msg(r.reply), "fqdn already exists");
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM domains WHERE fqdn = 'race.shop.test'"), "1");
}

TEST_F(TagsDomainsAPITest, DomainCertificateChecks) {
  struct Case {
    std::string fqdn;
    int64_t certificate;
    int code;
    std::string msg;
  };
  // A wildcard stands for exactly one label. *.shop.test covers c.shop.test, but not shop.test,
  // which has none, nor b.a.shop.test, which has two; the wildcard name itself matches as an
  // entry. Certificates 501 and 503 list the same SAN, so they are refused for their state and
  // their organisation and not for the name.
  const Case cases[] = {
      {"c.shop.test", 500, 0, ""},
      {"*.shop.test", 500, 0, ""},
      {"shop.test", 500, 400, "FQDN: shop.test does not exist in the SAN list of the connected certificate"},
      {"b.a.shop.test", 500, 400, "FQDN: b.a.shop.test does not exist in the SAN list of the connected certificate"},
      {"d.shop.test", 501, 400, "cannot assign ACME certificate that is not obtained yet"},
      {"e.shop.test", 503, 500, "no rows in result set"},  // initech's
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string trace = fmt::format("trace-dom-cert-{}", n++);
    SCOPED_TRACE(trace);
    TriggeredReply r = Send("apiHandler.CreateUpdateDomain",
                            Envelope("s-erin", "POST", 0,
                                     Body({{"fqdn", c.fqdn}, {"certificate", {{"id", c.certificate}}}}), {}, trace));
    EXPECT_EQ(ReplyCode(r.reply), c.code) << r.raw;
    EXPECT_EQ(Msg(r.reply), c.msg);
    // Joins the link to the domain, so a success needs both the domain row and its certificate.
    const std::string stored = Value(fmt::format(
        "SELECT COUNT(*)::text FROM domains JOIN certificates_resources cr ON cr.resource_id = domains.id AND "
        "cr.resource_type = 'domain' AND cr.certificate_id = {} WHERE fqdn = '{}'",
        c.certificate, c.fqdn));
    EXPECT_EQ(stored, c.code == 0 ? "1" : "0");
    if (c.code == 0) {
      EXPECT_EQ(r.reply["RespData"]["certificate"]["id"], c.certificate);
      EXPECT_EQ(r.reply["RespData"]["certificate"]["name"], "shop-db");
    } else {
      ExpectOnlyFailureAudit(trace);
      // The join above would also give 0 for a domain saved without its link, so the domain row is
      // checked by itself.
      EXPECT_EQ(Value(fmt::format("SELECT COUNT(*)::text FROM domains WHERE fqdn = '{}'", c.fqdn)), "0");
    }
  }
  // The list shows domains together with their certificates; the PEM, the key and the hash must
  // not be part of it.
  TriggeredReply list = Send("apiHandler.AllDomains", Envelope("s-erin", "GET", 0, std::nullopt, {}, "trace-dom-ls"));
  for (const char* secret : {"pem-500", "key-500", "sha-500"})
    EXPECT_EQ(list.raw.find(secret), std::string::npos) << list.raw;

  // A Disk certificate: while only an undeployed group holds the domain,
  // then refused once a deployed one does; no certificate id unlinks.
  TriggeredReply made = Send("apiHandler.CreateUpdateDomain",
                             Envelope("s-erin", "POST", 0, Body({{"fqdn", "disk.shop.test"}}), {}, "trace-dom-disk"));
  ASSERT_EQ(ReplyCode(made.reply), 0) << made.raw;
  const int64_t id = made.reply["RespData"]["id"];
  // One body for both updates below. Only the groups holding the domain change between them, so
  // they alone explain the different answers. Certificate 502 has an empty SAN list and is still
  // accepted.
  const std::string disk = Body({{"fqdn", "disk.shop.test"}, {"certificate", {{"id", 502}}}});
  // The link is written directly into the table. The trailing SELECT gives Value a row to return,
  // so the ASSERT can tell that the insert ran.
  ASSERT_EQ(Value(fmt::format("INSERT INTO qtxgroup_domains VALUES (81, {}); SELECT 'ok'", id)), "ok");
  TriggeredReply linked = Send("apiHandler.CreateUpdateDomain", Envelope("s-erin", "PUT", id, disk, {}, "trace-dom-d1"));
  EXPECT_EQ(ReplyCode(linked.reply), 0) << linked.raw;
  EXPECT_EQ(Value(fmt::format("SELECT certificate_id::text FROM certificates_resources WHERE resource_id = {}", id)),
            "502");
  // Group 80 is deployed. The same update is now refused even though the domain already has this
  // certificate.
  ASSERT_EQ(Value(fmt::format("INSERT INTO qtxgroup_domains VALUES (80, {}); SELECT 'ok'", id)), "ok");
  TriggeredReply refused =
      Send("apiHandler.CreateUpdateDomain", Envelope("s-erin", "PUT", id, disk, {}, "trace-dom-d2"));
  EXPECT_EQ(ReplyCode(refused.reply), 400) << refused.raw;
  EXPECT_EQ(Msg(refused.reply),
            "cannot update domain with certificate type: Disk due to domain being connected to a deployed QTXGroup "
            "(80)shop-live");
  // Leaving the certificate out of the body removes the link, and this passes although group 80
  // still holds the domain.
  TriggeredReply unlinked = Send("apiHandler.CreateUpdateDomain",
                                 Envelope("s-erin", "PUT", id, Body({{"fqdn", "disk.shop.test"}}), {}, "trace-dom-d3"));
  EXPECT_EQ(ReplyCode(unlinked.reply), 0) << unlinked.raw;
  // The seed moves the domain sequence to 900, so ids of new domains stay clear of the small
  // seeded ids and resource_id alone is enough here.
  EXPECT_EQ(Value(fmt::format("SELECT COUNT(*)::text FROM certificates_resources WHERE resource_id = {}", id)), "0");
}

TEST_F(TagsDomainsAPITest, DomainDeletes) {
  // Each domain gets certificate 500, so that the delete has a certificate link to remove. Both
  // names lie one label below shop.test, as the wildcard requires.
  auto make = [&](const std::string& fqdn) -> int64_t {
    TriggeredReply r = Send("apiHandler.CreateUpdateDomain",
                            Envelope("s-erin", "POST", 0, Body({{"fqdn", fqdn}, {"certificate", {{"id", 500}}}}), {},
                                     "trace-dom-make"));
    EXPECT_EQ(ReplyCode(r.reply), 0) << r.raw;
    return r.reply["RespData"].value("id", int64_t{0});
  };
  // held goes into two deployed groups and must stay; loose goes into the undeployed group 81 and
  // can be deleted.
  const int64_t held = make("held.shop.test"), loose = make("loose.shop.test");
  // Group 82 is inserted before 80, so the refusal, which names 80 first, cannot simply follow the
  // insert order. For loose, a routing rule exclusion and a statistics row are added, so that each
  // table checked at the end has something to clear.
  ASSERT_EQ(Value(fmt::format("INSERT INTO qtxgroup_domains VALUES (82, {0}), (80, {0}), (81, {1});"
                              "INSERT INTO routing_rule_exclude_domain VALUES (30, {1});"
                              "INSERT INTO quellor_stat (name, domain_id) VALUES ('CORE.cache_hit', {1}); SELECT 'ok'",
                              held, loose)),
            "ok");
  (void)Triggers(Duration{300 * Duration::kMillisecond});

  TriggeredReply busy = Send("apiHandler.DeleteDomain", Envelope("s-erin", "DELETE", held, std::nullopt, {}, "trace-dd1"));
  // One message names both deployed groups, so the user learns at once where the domain has to be
  // removed.
  EXPECT_EQ(ReplyCode(busy.reply), 400) << busy.raw;
  EXPECT_EQ(Msg(busy.reply),
            "domain in use by QTXGroup(s) (80)shop-live, (82)other-live, remove the domain from those QTXGroup(s) first");
  ExpectOnlyFailureAudit("trace-dd1");
  EXPECT_EQ(Value(fmt::format("SELECT COUNT(*)::text FROM domains WHERE id = {}", held)), "1");

  TriggeredReply ok = Send("apiHandler.DeleteDomain", Envelope("s-erin", "DELETE", loose, std::nullopt, {}, "trace-dd2"));
  EXPECT_EQ(ReplyCode(ok.reply), 0) << ok.raw;
  EXPECT_EQ(ok.reply["RespData"], "");
  // The delete's trigger is already queued when the reply comes, whereas a domain update publishes
  // after its reply.
  EXPECT_EQ(ok.before, std::vector<int>{3});
  EXPECT_EQ(AuditTexts("trace-dd2"), std::vector<std::string>{fmt::format("delete domain ({})loose.shop.test", loose)});
  // A membership in an undeployed group does not block the delete and goes with the domain, as do
  // the exclusion, the certificate link, the ownership and the statistics. The queries are picked
  // at run time, so they have to pass through fmt::runtime.
  for (const char* left : {"SELECT COUNT(*)::text FROM domains WHERE id = {}",
                           "SELECT COUNT(*)::text FROM qtxgroup_domains WHERE domain_id = {}",
                           "SELECT COUNT(*)::text FROM routing_rule_exclude_domain WHERE domain_id = {}",
                           "SELECT COUNT(*)::text FROM certificates_resources WHERE resource_id = {}",
                           "SELECT COUNT(*)::text FROM ownerships WHERE resource_type = 'domain' AND resource_id = {}",
                           "SELECT COUNT(*)::text FROM quellor_stat WHERE domain_id = {}"})
    EXPECT_EQ(Value(fmt::format(fmt::runtime(left), loose)), "0") << left;
}

}  // namespace
}  // namespace tulmar::tulmar::testing
