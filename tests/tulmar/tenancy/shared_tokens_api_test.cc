// The shared-token API through the server's own dispatch rows on the real
// bus and PostgreSQL: create and update with the root placement guard, use,
// who sees what in lists and reads, delete by the owner and by an attached
// organisation, the refusals with nothing written; and the agents' access
// levels per caller.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "dbl/shared_tokens.h"
#include "ds/json.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tokens/tokens.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/calls/loader.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy: initech (6) and umbrella (8); acme (3) owns
// private tokens 7, 8 and 9; dave (in globex), erin (in initech) and frank
// (in umbrella) get write rights on shared tokens from the suite. Every INSERT statement on sharedtoken_orgs
// counts one in sharedtoken_orgs_inserts.
constexpr std::string_view kSharedTokenAPISQL = R"sql(
INSERT INTO orgs (id, name) VALUES (6, 'initech'), (8, 'umbrella');
UPDATE orgs SET created_at = NOW(), updated_at = NOW() WHERE id = 3;
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (11, 'erin', 2, '', '', '{}'), (12, 'frank', 2, '', '', '{}');
INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES
  (7, 'edge', 'PRIVATE-seven', NOW(), NOW()), (8, 'edge-2', 'PRIVATE-eight', NOW(), NOW()),
  (9, 'doomed', 'PRIVATE-nine', NOW(), NOW());
SELECT setval(pg_get_serial_sequence('private_tokens', 'id'), 100);
SELECT setval(pg_get_serial_sequence('shared_tokens', 'id'), 100);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 7, 7, 3), ('privatetoken', 8, 7, 3), ('privatetoken', 9, 7, 3);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (140, 's-dave-globex', 9, 5, 1, false, 0, '', '', NOW() + interval '1 day'),
  (141, 's-erin-initech', 11, 6, 1, false, 0, '', '', NOW() + interval '1 day'),
  (142, 's-frank-umbrella', 12, 8, 1, false, 0, '', '', NOW() + interval '1 day');
CREATE TABLE sharedtoken_orgs_inserts (n integer);
INSERT INTO sharedtoken_orgs_inserts VALUES (0);
CREATE FUNCTION count_sharedtoken_orgs_inserts() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN UPDATE sharedtoken_orgs_inserts SET n = n + 1; RETURN NULL; END $$;
CREATE TRIGGER sharedtoken_orgs_inserts AFTER INSERT ON sharedtoken_orgs
  FOR EACH STATEMENT EXECUTE FUNCTION count_sharedtoken_orgs_inserts();
)sql";

// Rows served on the bus for the whole suite. DeletePrivateToken is among them because the delete
// test also checks what removing a private token does to the shared tokens made on it.
const char* const kSharedTokenHandlers[] = {"apiHandler.AllSharedTokens", "apiHandler.ReadSharedToken",
                                            "apiHandler.CreateUpdateSharedToken", "apiHandler.DeleteSharedToken",
                                            "apiHandler.UseSharedToken", "apiHandler.DeletePrivateToken"};

// The deployment triggers seen on the bus, by trace id.
class triggerWatch {
 public:
  // Subscribes on a connection of its own, separate from the calls under test. Flush returns an
  // error value that is false on success, hence the negation. It makes sure the server has
  // processed the subscription before a test publishes anything, since a plain NATS subscription
  // does not receive earlier messages.
  bool Start() {
    bus_ = ConnectBus();
    if (bus_ == nullptr) return false;
    auto sub = bus_->SubscribeSync("v1.tulmar.deployment.change");
    if (!sub.ok()) return false;
    sub_ = std::move(*sub);
    return !bus_->Flush();
  }
  // The triggers of `trace` that arrive within `wait`, or until the first.
  std::vector<int> Of(const std::string& trace, Duration wait, bool untilFirst) {
    // A wait of zero puts the deadline at the present moment, so the loop body does not run and
    // the call only reports what earlier calls have already filed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait.ns);
    while (!(untilFirst && !seen_[trace].empty()) && std::chrono::steady_clock::now() < until) {
      // Polls in steps of 200 ms, so a call can overrun its deadline by about one step. A timeout
      // and a receive error are treated alike: the loop goes round until the deadline.
      auto m = sub_->NextMsg(Duration{200 * Duration::kMillisecond});
      if (!m.ok()) continue;
      // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
      // and is skipped below.
      const nlohmann::json req = nlohmann::json::parse(m->Data, nullptr, false);
      // Filed under the message's own trace, not the one being waited for. Triggers of other calls
      // read meanwhile are therefore kept for a later Of.
      if (req.is_object()) seen_[req.value("traceId", "")].push_back(req.value("trigger", 0));
    }
    // A copy; the entries stay in the map, so asking twice for a trace returns its earlier
    // triggers again.
    return seen_[trace];
  }

 private:
  // Declared before the subscription so that it is destroyed after it.
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::shared_ptr<qnats::NatsSubHelper> sub_;
  std::map<std::string, std::vector<int>> seen_;
};

// The server, the seed and the database rows are shared by all tests of the suite, while the
// trigger watch is made anew for each test. Tokens created by one test stay visible to the next,
// which is why the tests compare counts with a value read beforehand or look for particular ids
// instead of expecting fixed totals.
class SharedTokenAPITest : public APIBusTest {
 protected:
  // Runs once for the suite. A seeding error is stored in error_ and ends the setup early, leaving
  // the rows unserved; SetUp then fails every test with that text.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kSharedTokenAPISQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    // One statement per resource type, each adding three rows. The account and organisation pairs
    // 9/5, 11/6 and 12/8 have to match the sessions seeded for dave, erin and frank, or their
    // calls would run without these rights.
    for (const std::string& type : TypesIn<ds::SharedToken>()) {
      auto done = testsupport::QueryValue(
          Conninfo(), fmt::format("INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES "
                                  "('{0}', 9, 5, true, true), ('{0}', 11, 6, true, true), ('{0}', 12, 8, true, true)",
                                  type));
      if (!done.ok()) {
        error_ = done.err().text();
        return;
      }
    }
    for (const char* name : kSharedTokenHandlers) ServeRow(name);
  }
  // Runs before each test, after the base class's own setup. Bob's permissions are set again here,
  // so a test does not depend on what an earlier one left, and the watch subscribes before the
  // test body makes its first call.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    SetBobPerms(Rights({}, TypesIn<ds::SharedToken>()));
    ASSERT_TRUE(triggers_.Start());
  }

  // Serves both forms of the call: the defaults, POST with id 0, create a token, while PUT with a
  // row id updates it. The body is passed on as raw text so that tests can include fields the
  // handler is expected to ignore.
  static nlohmann::json Create(std::string_view uid, const std::string& body, std::string_view trace,
                               std::string_view method = "POST", int64_t id = 0) {
    return Call("apiHandler.CreateUpdateSharedToken", Envelope(uid, method, id, body, {}, trace));
  }
  // The token is identified by its text in the body alone, so the envelope's id stays 0.
  static nlohmann::json Use(std::string_view uid, const std::string& text, std::string_view trace) {
    return Call("apiHandler.UseSharedToken",
                Envelope(uid, "POST", 0, nlohmann::json{{"token", text}}.dump(), {}, trace));
  }
  // A token of acme on private token 7 attached to `orgs`: its id and text.
  static std::pair<int64_t, std::string> Seeded(const std::string& name, const std::vector<int64_t>& orgs) {
    // Goes straight to the store instead of through the API call. Account 7 and organisation 3 are
    // the pair that a create by s-bob records as owner, so s-bob counts as the owner of seeded
    // tokens.
    ds::SharedToken t{.Name = name, .PrivateTokenID = 7};
    auto made = db().SharedTokens.Insert(7, 3, t);
    EXPECT_TRUE(made.ok()) << made.err().text();
    // AttachOrg returns an error value, false on success. Each attachment also moves the insert
    // counter, so a test using that counter must read it after seeding.
    for (int64_t org : orgs) EXPECT_FALSE(db().SharedTokens.AttachOrg(org, made->ID));
    return {made->ID, made->Token};
  }
  // Sorted, so comparisons do not depend on the order in which the server lists the organisations.
  static std::vector<int64_t> OrgIDs(const nlohmann::json& orgs) {
    std::vector<int64_t> out;
    for (const nlohmann::json& o : orgs) out.push_back(o["id"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the attached organisation ids in numeric order, such as "5,6". string_agg over no rows
  // is NULL, which COALESCE turns into the empty string, so "" means that nothing is attached.
  static std::string Attached(int64_t id) {
    return Value(fmt::format(
        "SELECT COALESCE(string_agg(org_id::text, ',' ORDER BY org_id), '') FROM sharedtoken_orgs WHERE "
        "shared_token_id = {}",
        id));
  }

  // Static because the suite-wide setup writes it before any fixture object exists. Empty means
  // that seeding succeeded.
  static std::string error_;
  triggerWatch triggers_;
};

std::string SharedTokenAPITest::error_;

// Looks at the dispatch table itself and makes no calls. The first half pins subject and handler
// of each shared-token row, the second checks that API registration provides a handler for each of
// them.
TEST_F(SharedTokenAPITest, SixDispatchRows) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  // A vector and not a set, because the create subject is expected twice with the same handler and
  // a set would merge the two rows.
  std::vector<std::string> rows;
  for (const Binding& row : DispatchTable(gens, "h35"))
    if (row.subject.starts_with("v1.tulmar.sharedtoken.")) rows.push_back(row.subject + " " + row.handler);
  // Sorting makes the comparison independent of the order of rows in the table.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "v1.tulmar.sharedtoken.all apiHandler.AllSharedTokens",
                      "v1.tulmar.sharedtoken.create apiHandler.CreateUpdateSharedToken",
                      "v1.tulmar.sharedtoken.create apiHandler.CreateUpdateSharedToken",
                      "v1.tulmar.sharedtoken.delete apiHandler.DeleteSharedToken",
                      "v1.tulmar.sharedtoken.read apiHandler.ReadSharedToken",
                      "v1.tulmar.sharedtoken.use apiHandler.UseSharedToken",
                  }));
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  std::set<std::string> missing;
  // Only the API handlers are registered here, so rows of other components may well be reported as
  // unregistered. The filter on the name keeps those out.
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "h35")))
    if (m.handler.find("SharedToken") != std::string::npos) missing.insert(m.handler);
  // The streamed part is evaluated only when the expectation fails, that is when the set has an
  // element, so begin() is not dereferenced on an empty set.
  EXPECT_TRUE(missing.empty()) << *missing.begin();
}

// Creates a token and then updates the same row, so the second half depends on the id and text
// returned by the first.
TEST_F(SharedTokenAPITest, CreateThenUpdate) {
  nlohmann::json got = Create("s-bob", R"({"name":"s","privateToken":{"id":7}})", "trace-st-create");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  const nlohmann::json& t = got["RespData"];
  const int64_t id = t["id"];
  const std::string text = t["token"];
  ASSERT_TRUE(text.starts_with("SHARE-")) << text;
  // The text carries the row's id and the token type; decoding it must give back the id of the
  // reply.
  auto uid = tokens::DecodeUID(text);
  ASSERT_TRUE(uid.ok()) << uid.err().text();
  EXPECT_EQ(static_cast<int64_t>(uid->ID), id);
  EXPECT_EQ(uid->Type, ds::TokenType::Shared);
  EXPECT_EQ(t["privateTokenId"], 7);
  EXPECT_EQ(t["ownerOrgId"], 3);
  EXPECT_EQ(t["privateToken"]["id"], 7);
  // The reply nests the private token but blanks its text, so the creator of a shared token does
  // not get the private one through this call.
  EXPECT_EQ(t["privateToken"]["token"], "");
  EXPECT_EQ(t["ownerOrg"]["id"], 3);
  EXPECT_EQ(t["ownerOrg"]["name"], "acme");
  // Compared with an empty array, so a null would fail.
  EXPECT_EQ(t["sharedOrgs"], nlohmann::json::array());
  // The owner is the caller's account 7 in organisation 3, taken from the session since the body
  // names neither.
  EXPECT_EQ(Value(fmt::format("SELECT format('%s/%s/%s', resource_type, account_id, org_id) FROM ownerships "
                              "WHERE resource_type = 'sharedtoken' AND resource_id = {}",
                              id)),
            "sharedtoken/7/3");
  EXPECT_EQ(AuditTexts("trace-st-create"), std::vector<std::string>{fmt::format("create new SharedToken {}", id)});

  // An update takes the name and the nested private token, nothing else.
  got = Create("s-bob", R"({"name":"s2","token":"SHARE-x","privateTokenId":9,"privateToken":{"id":8}})",
               "trace-st-update", "PUT", id);
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // Unlike a create, an update answers with an empty string and not with the token.
  EXPECT_EQ(got["RespData"], "");
  // The body offered 9 as privateTokenId and 8 as the nested id: the nested one is stored. The
  // text is still the one from the create, not SHARE-x.
  EXPECT_EQ(Value(fmt::format("SELECT format('%s/%s/%s', name, private_token_id, token) FROM shared_tokens "
                              "WHERE id = {}",
                              id)),
            "s2/8/" + text);
  EXPECT_EQ(AuditTexts("trace-st-update"), std::vector<std::string>{fmt::format("update SharedToken {}", id)});

  // Neither publishes a deployment trigger.
  EXPECT_TRUE(triggers_.Of("trace-st-create", Duration{2 * Duration::kSecond}, false).empty());
  // No further wait is needed: the two seconds spent on the create's trace also collected whatever
  // arrived for this one.
  EXPECT_TRUE(triggers_.Of("trace-st-update", Duration{}, false).empty());

  // The loader's option reads every token.
  auto l = NewLoader(db(), {SharedTokens()});
  ASSERT_TRUE(l.ok()) << l.err().text();
  // Checked by containment because other tests add tokens too. Token 50 belongs to globex, so
  // finding it next to acme's new one shows that the loader is not limited to one organisation.
  std::set<int64_t> loaded;
  for (const ds::SharedToken& s : *(*l)->GetSharedTokens()) loaded.insert(s.ID);
  EXPECT_TRUE(loaded.contains(id) && loaded.contains(50)) << loaded.size();
}

// Each case rebuilds group 80 and agent 70 and then tries to create a token on private token 7.
// The create is refused when a root group has a tag set whose tags are all carried by a tagged
// agent of that private token. One such set is enough, and an untagged agent is not matched even
// by an empty set.
TEST_F(SharedTokenAPITest, RootGroupsGuardTheAgentsOfThePrivateToken) {
  // Tags: a 31, b 32, c 30. Agent 70 of private token 7 with the tags given.
  struct Case {
    std::string name;
    bool root;
    // Each string becomes one row, that is one tag set. An empty vector means a group without any
    // set, which matches nothing, whereas "{}" is a set without tags, which matches a tagged
    // agent.
    std::vector<std::string> sets;  // the tag id arrays of group 80
    std::vector<int> agentTags;     // empty: untagged; {-1}: no agent at all
    bool refused;
  };
  // For example, tags 31, 32, 30 include all of {31,32}, so the first case is refused; tag 31
  // alone lacks 32 and passes. In the third case {30} does not fit an agent with 31 and 32, but
  // {31,32} does. A set holding only NULL behaves like an empty one.
  const Case cases[] = {
      {"[[a, b]] and an agent tagged a, b, c", true, {"{31,32}"}, {31, 32, 30}, true},
      {"[[a, b]] and an agent tagged a", true, {"{31,32}"}, {31}, false},
      {"[[c], [a, b]] and an agent tagged a, b", true, {"{30}", "{31,32}"}, {31, 32}, true},
      {"[[]] and a tagged agent", true, {"{}"}, {30}, true},
      {"a migrated empty set and a tagged agent", true, {"{NULL}"}, {30}, true},
      {"[[]] and an untagged agent", true, {"{}"}, {}, false},
      {"a group that is not root", false, {"{31}"}, {31}, false},
      {"a root group without tag sets", true, {}, {31}, false},
      {"a token without agents", true, {"{}"}, {-1}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes every group and every agent's tags, not just those of the last case, so that group
    // 80 alone decides the outcome. Tag rows go before the agents and groups they refer to.
    std::string seed =
        "DELETE FROM agent_tags; DELETE FROM agents WHERE id = 70; DELETE FROM qtx_group_tags; "
        "DELETE FROM qtx_groups; ";
    // fmt writes the bool as true or false, which PostgreSQL takes as a literal.
    seed += fmt::format("INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) VALUES (80, 'g', {}, true, 0); ", c.root);
    for (const std::string& s : c.sets)
      seed += fmt::format("INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (80, '{}'); ", s);
    // An empty list still inserts the agent, only without tags; the single value -1 leaves the
    // agent out altogether.
    if (c.agentTags != std::vector<int>{-1}) {
      seed += "INSERT INTO agents (id, name, private_token_id) VALUES (70, 'edge-70', 7); ";
      for (int tag : c.agentTags)
        seed += fmt::format("INSERT INTO agent_tags (agent_id, tag_id) VALUES (70, {}); ", tag);
    }
    Value(seed);
    // Read anew for each case, since every permitted create leaves a token behind.
    const std::string before = Value("SELECT count(*) FROM shared_tokens");
    const std::string trace = fmt::format("trace-st-root-{}", n++);
    const nlohmann::json got = Create("s-bob", R"({"name":"guarded","privateToken":{"id":7}})", trace);
    if (c.refused) {
      EXPECT_EQ(got["Error"]["errorCode"], 400) << got.dump();
      // The message names the group, the agent and the private token, so this also proves that the
      // refusal came from the seeded pair.
      EXPECT_EQ(Msg(got),
                "QTXGroup 80 is root deployed and matches agent edge-70(70), cannot create a Shared Token for "
                "Private Token 7");
      EXPECT_EQ(Value("SELECT count(*) FROM shared_tokens"), before);
    } else {
      EXPECT_TRUE(got["Error"].is_null()) << got.dump();
      EXPECT_EQ(Value("SELECT count(*) FROM shared_tokens"), std::to_string(std::stoi(before) + 1));
    }
  }
  // Other tests create tokens on private token 7 as well, and a root group left here could make
  // those creates fail.
  Value("DELETE FROM agent_tags; DELETE FROM agents WHERE id = 70; DELETE FROM qtx_group_tags; DELETE FROM qtx_groups");
}

// Uses the same token twice from the same organisation: the first use attaches it and publishes a
// trigger, the second succeeds without touching the attachment table.
TEST_F(SharedTokenAPITest, UseAttachesOnce) {
  const auto [id, text] = Seeded("for-globex", {});
  // The baseline is taken after seeding. The database trigger counts statements and not rows, so
  // even an INSERT that adds nothing because of a conflict would be noticed.
  const std::string inserts = Value("SELECT n FROM sharedtoken_orgs_inserts");
  nlohmann::json got = Use("s-dave-globex", text, "trace-st-use-1");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // The organisation comes from dave's session, which is in globex (5).
  EXPECT_EQ(Attached(id), "5");
  EXPECT_EQ(AuditTexts("trace-st-use-1"), std::vector<std::string>{fmt::format("use SharedToken {}", id)});
  // Returns as soon as the first trigger arrives; the ten seconds are only an upper limit.
  EXPECT_EQ(triggers_.Of("trace-st-use-1", Duration{10 * Duration::kSecond}, true), std::vector<int>{22});
  EXPECT_EQ(Value("SELECT n FROM sharedtoken_orgs_inserts"), std::to_string(std::stoi(inserts) + 1));

  // Already attached: success without an INSERT.
  got = Use("s-dave-globex", text, "trace-st-use-2");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Attached(id), "5");
  // Still one more than the baseline, which was read before the first use.
  EXPECT_EQ(Value("SELECT n FROM sharedtoken_orgs_inserts"), std::to_string(std::stoi(inserts) + 1));
  // The repeated use is audited with the same text as the first, although it changed nothing.
  EXPECT_EQ(AuditTexts("trace-st-use-2"), std::vector<std::string>{fmt::format("use SharedToken {}", id)});
}

// One token of acme, attached to globex and initech, is looked at by its owner, an attached
// organisation, the administrator and an outsider, first through the list and then through single
// reads.
TEST_F(SharedTokenAPITest, WhoSeesWhat) {
  const auto [id, text] = Seeded("visible", {5, 6});
  using Ids = std::vector<int64_t>;
  // Returns the seeded token as this caller's list shows it, or null when it is not listed. The
  // list may hold tokens of other tests, so the entry is searched for by id.
  auto listed = [&](std::string_view uid) -> nlohmann::json {
    const nlohmann::json got = Call("apiHandler.AllSharedTokens", Envelope(uid, "GET"));
    EXPECT_TRUE(got["Error"].is_null()) << got.dump();
    EXPECT_EQ(got["Count"], got["RespData"].size());
    for (const nlohmann::json& t : got["RespData"])
      if (t["id"] == id) return t;
    return nullptr;
  };
  struct ListCase {
    std::string name, uid;
    bool listed;
    Ids sharedOrgs;
  };
  // The owner and the administrator see which organisations are attached. An attached organisation
  // finds the token but gets an empty list, without even its own id 5 in it.
  const ListCase lists[] = {
      {"the owner", "s-bob", true, {5, 6}},
      {"an attached organisation", "s-dave-globex", true, {}},
      {"the administrator", "s-root", true, {5, 6}},
      {"an unrelated organisation", "s-frank-umbrella", false, {}},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.name);
    const nlohmann::json t = listed(c.uid);
    ASSERT_EQ(!t.is_null(), c.listed);
    if (c.listed) {
      // Iterating a JSON null yields no elements, so without this check a null would pass as an
      // empty list.
      ASSERT_TRUE(t["sharedOrgs"].is_array()) << t.dump();
      EXPECT_EQ(OrgIDs(t["sharedOrgs"]), c.sharedOrgs);
    }
  }
  // The administrator lists every token: the fixture's 50 of globex too.
  nlohmann::json all = Call("apiHandler.AllSharedTokens", Envelope("s-root", "GET"));
  // Compared with the row count in the table because the total depends on which tests ran before.
  EXPECT_EQ(all["Count"], std::stoll(Value("SELECT count(*) FROM shared_tokens")));

  nlohmann::json got = Call("apiHandler.ReadSharedToken", Envelope("s-bob", "GET", id));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(OrgIDs(got["RespData"]["sharedOrgs"]), (Ids{5, 6}));
  // The owner gets the full organisation. The seed sets acme's created_at so that there is a value
  // to show.
  EXPECT_TRUE(got["RespData"]["ownerOrg"].contains("createdAt")) << got.dump();

  got = Call("apiHandler.ReadSharedToken", Envelope("s-dave-globex", "GET", id));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"]["sharedOrgs"], nlohmann::json::array());
  std::string bare;
  // The expected object is produced by the same JSON writer from an organisation with only id and
  // name set. Equality therefore means that an attached organisation learns no other detail of the
  // owner.
  const ds::Org idAndName{.ID = 3, .Name = "acme"};
  ASSERT_FALSE(ds::AppendJSON(bare, *ds::TypeOf<ds::Org>(), &idAndName));
  EXPECT_EQ(got["RespData"]["ownerOrg"], nlohmann::json::parse(bare));
  // An attached organisation may still read the token's text.
  EXPECT_EQ(got["RespData"]["token"], text);

  got = Call("apiHandler.ReadSharedToken", Envelope("s-frank-umbrella", "GET", id, std::nullopt, {}, "trace-st-deny"));
  // An outsider gets a 403 naming its own account and organisation, with no data of the token
  // beyond the id it asked for.
  EXPECT_EQ(got["Error"]["errorCode"], 403) << got.dump();
  EXPECT_EQ(Msg(got), fmt::format("access denied to type sharedtoken with id {} for account frank(12) on org "
                                  "umbrella(8)",
                                  id));
}

// The steps share one token and depend on their order: the outsider leaves "5,6" attached,
// globex's delete reduces that to "6", and the owner's delete removes everything.
TEST_F(SharedTokenAPITest, DeleteByOwnerAttachedAndUnrelated) {
  const auto [id, text] = Seeded("to-go", {5, 6});
  const std::string ownership = fmt::format(
      "SELECT count(*) FROM ownerships WHERE resource_type = 'sharedtoken' AND resource_id = {}", id);

  // An organisation neither owning nor attached is refused and changes
  // nothing.
  nlohmann::json got = Call("apiHandler.DeleteSharedToken",
                            Envelope("s-frank-umbrella", "DELETE", id, std::nullopt, {}, "trace-st-del-none"));
  EXPECT_EQ(got["Error"]["errorCode"], 403) << got.dump();
  EXPECT_EQ(Msg(got), fmt::format("access denied to type sharedtoken with id {} for account frank(12) on org "
                                  "umbrella(8)",
                                  id));
  EXPECT_EQ(Attached(id), "5,6");

  // An attached organisation removes only its own attachment.
  got = Call("apiHandler.DeleteSharedToken", Envelope("s-dave-globex", "DELETE", id, std::nullopt, {},
                                                      "trace-st-del-attached"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Attached(id), "6");
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM shared_tokens WHERE id = {}", id)), "1");
  // Detaching is audited with the same text as a real delete, so the entry alone does not tell the
  // two apart.
  EXPECT_EQ(AuditTexts("trace-st-del-attached"), std::vector<std::string>{fmt::format("delete SharedToken {}", id)});
  EXPECT_EQ(triggers_.Of("trace-st-del-attached", Duration{10 * Duration::kSecond}, true), std::vector<int>{21});

  // The owner removes the row, its attachments and its ownership.
  got = Call("apiHandler.DeleteSharedToken", Envelope("s-bob", "DELETE", id, std::nullopt, {}, "trace-st-del-owner"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM shared_tokens WHERE id = {}", id)), "0");
  // Initech was still attached at this point, so the empty result shows that the owner's delete
  // removes other organisations' attachments too.
  EXPECT_EQ(Attached(id), "");
  EXPECT_EQ(Value(ownership), "0");
  EXPECT_EQ(AuditTexts("trace-st-del-owner"), std::vector<std::string>{fmt::format("delete SharedToken {}", id)});
  EXPECT_EQ(triggers_.Of("trace-st-del-owner", Duration{10 * Duration::kSecond}, true), std::vector<int>{21});

  // The refusal left no trigger and no success entry.
  EXPECT_TRUE(triggers_.Of("trace-st-del-none", Duration{}, false).empty());
  for (const ds::LogEntry& e : AuditRows("trace-st-del-none", 1))
    EXPECT_NE(e.Msg, fmt::format("delete SharedToken {}", id));

  // Deleting the private token takes its shared tokens along.
  got = Create("s-bob", R"({"name":"on-nine","privateToken":{"id":9}})", "trace-st-nine");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  const int64_t nine = got["RespData"]["id"];
  // Attached so that there is a row in sharedtoken_orgs whose removal can be observed.
  ASSERT_FALSE(db().SharedTokens.AttachOrg(5, nine));
  // Private token 9 is the one to sacrifice here: 7 and 8 are needed by other tests of the suite.
  got = Call("apiHandler.DeletePrivateToken", Envelope("s-bob", "DELETE", 9));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(Value(fmt::format("SELECT format('%s/%s/%s', (SELECT count(*) FROM shared_tokens WHERE id = {0}), "
                              "(SELECT count(*) FROM sharedtoken_orgs WHERE shared_token_id = {0}), "
                              "(SELECT count(*) FROM ownerships WHERE resource_type = 'sharedtoken' AND "
                              "resource_id = {0}))",
                              nine)),
            "0/0/0");
}

// Runs each refused call under a trace of its own and then checks once, for all of them together,
// that tables and bus are unchanged.
TEST_F(SharedTokenAPITest, RefusalsWriteNothing) {
  const auto [id, text] = Seeded("guarded-text", {});
  struct Case {
    std::string name, handler, uid, method;
    int64_t id;
    std::string body;
    int code;
    // Only the beginning of the expected message, as the access refusal goes on with account
    // details.
    std::string msg;
  };
  // A top-level privateTokenId is not read, so the first case counts as private token 0. The
  // impersonating administrator acts inside acme, which owns the token, yet gets the
  // administrator's message: that check comes before the one for the owner.
  const Case cases[] = {
      {"no nested private token", "apiHandler.CreateUpdateSharedToken", "s-bob", "POST", 0,
       R"({"name":"s","privateTokenId":7})", 400, "private token 0 does not exists"},
      {"an unknown private token", "apiHandler.CreateUpdateSharedToken", "s-root", "POST", 0,
       R"({"name":"s","privateToken":{"id":999}})", 404, "private token with id 999 not found"},
      {"another organisation's private token", "apiHandler.CreateUpdateSharedToken", "s-bob", "POST", 0,
       R"({"name":"s","privateToken":{"id":41}})", 403, "access denied to type privatetoken with id 41 for account"},
      {"an unknown text", "apiHandler.UseSharedToken", "s-dave-globex", "POST", 0,
       R"({"token":"SHARE-not-a-known-one"})", 400, "not a valid token, no rows in result set"},
      {"the administrator", "apiHandler.UseSharedToken", "s-root", "POST", 0,
       nlohmann::json{{"token", text}}.dump(), 400, "system admin cannot use a shared token"},
      {"the impersonating administrator", "apiHandler.UseSharedToken", "s-root-imp", "POST", 0,
       nlohmann::json{{"token", text}}.dump(), 400, "system admin cannot use a shared token"},
      {"the owner", "apiHandler.UseSharedToken", "s-bob", "POST", 0, nlohmann::json{{"token", text}}.dump(), 400,
       "cannot use a shared token that is created by the current organization"},
      {"a read of an unknown id", "apiHandler.ReadSharedToken", "s-bob", "GET", 999, "", 500,
       "db error while fetching SharedToken 999, no rows in result set"},
  };
  // The statement counter is included, so an attempted INSERT that added no row would show as
  // well.
  const std::string counts = "SELECT format('%s/%s/%s/%s', (SELECT count(*) FROM shared_tokens), (SELECT count(*) "
                             "FROM sharedtoken_orgs), (SELECT count(*) FROM ownerships), (SELECT n FROM "
                             "sharedtoken_orgs_inserts))";
  const std::string before = Value(counts);
  int n = 0;
  std::vector<std::string> traces;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    traces.push_back(fmt::format("trace-st-refused-{}", n++));
    // An empty body in the table means that the request carries none, as for the read.
    const nlohmann::json got =
        Call(c.handler, Envelope(c.uid, c.method, c.id, c.body.empty() ? std::nullopt : std::optional(c.body), {},
                                 traces.back()));
    EXPECT_EQ(got["Error"]["errorCode"], c.code) << got.dump();
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
    // The rejected token text must not be repeated in the error.
    EXPECT_EQ(Msg(got).find("SHARE-not-a-known-one"), std::string::npos);
    for (const ds::LogEntry& e : AuditRows(traces.back(), 1)) EXPECT_EQ(e.Severity, ds::SeverityLevel::Error) << e.Msg;
  }
  EXPECT_EQ(Value(counts), before);
  // The wait on the first trace collects the messages of all traces, so the loop after it needs no
  // time of its own.
  EXPECT_TRUE(triggers_.Of(traces.front(), Duration{2 * Duration::kSecond}, false).empty());
  for (const std::string& t : traces) EXPECT_TRUE(triggers_.Of(t, Duration{}, false).empty()) << t;
}

// Calls the method directly, without the bus, on a handler with its own database pool, so that the
// statements it issues can be counted.
TEST_F(SharedTokenAPITest, AccessLevelsPerCaller) {
  // Agents of the system token, of acme's token 7, of globex's token 40
  // (shared with acme) and of token 45, which has no ownership row.
  std::vector<ds::Agent> agents(4);
  // Matched to the agents by position, as are the expected levels of each case.
  const int64_t tokens[] = {0, 7, 40, 45};
  for (size_t i = 0; i < agents.size(); ++i) agents[i].PrivateTokenID = tokens[i];
  struct Case {
    std::string name, uid;
    std::vector<ds::TokenType> want;
  };
  using T = ds::TokenType;
  // Ownership decides between private and shared: token 7 is private to acme and shared to globex,
  // token 40 the other way round. The administrator as itself sees both as private, but inside
  // acme gets the same levels as acme. Token 45 has no owner and is shared for everyone.
  const Case cases[] = {
      {"acme", "s-bob", {T::System, T::Private, T::Shared, T::Shared}},
      {"globex", "s-dave-globex", {T::System, T::Shared, T::Private, T::Shared}},
      {"the administrator as itself", "s-root", {T::System, T::Private, T::Private, T::Shared}},
      {"the administrator inside acme", "s-root-imp", {T::System, T::Private, T::Shared, T::Shared}},
  };
  // Declared before the pool, which is given its address, so that it outlives the pool.
  dbl::testing::StatementCounter counted;
  auto pool = std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 2, &counted));
  dbl::DBL handle;
  ASSERT_FALSE(handle.InitFromDB(pool, "test", false));
  auto bus = ConnectBus();
  ASSERT_NE(bus, nullptr);
  apiHandler h(handle, *bus);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ds::Session s = Session(c.uid);
    // A fresh copy for each case, because the levels are written into the agents passed in.
    std::vector<ds::Agent> got = agents;
    const int before = counted.statements.load();
    ASSERT_FALSE(h.AddAgentAccessLevels(got, s));
    // One statement covers all four agents.
    EXPECT_EQ(counted.statements.load(), before + 1);
    std::vector<T> levels;
    for (const ds::Agent& a : got) levels.push_back(a.AccessLevel);
    EXPECT_EQ(levels, c.want);
  }
  // Statements per call: none for no agents, one for many.
  std::vector<ds::Agent> none;
  int before = counted.statements.load();
  ASSERT_FALSE(h.AddAgentAccessLevels(none, Session("s-bob")));
  EXPECT_EQ(counted.statements.load(), before);
  // Five hundred agents cycle through the four tokens, so a query per agent or per token would
  // show in the count.
  std::vector<ds::Agent> many(500);
  for (size_t i = 0; i < many.size(); ++i) many[i].PrivateTokenID = tokens[i % 4];
  before = counted.statements.load();
  ASSERT_FALSE(h.AddAgentAccessLevels(many, Session("s-bob")));
  EXPECT_EQ(counted.statements.load(), before + 1);
  // 401 % 4 is 1, which selects token 7, acme's own.
  EXPECT_EQ(many[401].AccessLevel, T::Private);
  // Closed only after the last call, since the handler was constructed from both the bus and the
  // database handle.
  bus->Close();
  handle.Close();
}

}  // namespace
}  // namespace tulmar::tulmar::testing
