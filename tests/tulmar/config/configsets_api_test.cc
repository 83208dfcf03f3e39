// The config set API through the server's own dispatch rows on the real bus
// and PostgreSQL: the test plays the gateway, and the agents and routers by
// answering their configure subjects, so that the fan-out after a write can
// be counted.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "configure_watch.h"
#include "ds/config.h"
#include "ds/tenancy.h"
#include "log/log.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar::testing {
namespace {

using nlohmann::json;

// On top of the tenancy: gina (account 6) of globex with session "s-gina";
// acme's private token 70 and organisation 0's token 71. Agents on 70:
// 10 edge-a (tags ca, cb), 14 edge-c (ca; cb only static), 15 edge-n (none),
// 18 edge-x (cz); 12 edge-g on globex's 41 (ca, cg); 16 edge-s on no token
// and 17 edge-z on 71 (cz). Routers 61 r-acme (ca) and 63 r-plain on 70.
// Tags ca 81 and cb 82 of acme, cg 83 of globex, cz 84 of organisation 0.
constexpr std::string_view kConfigSetsSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (6, 'gina', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 6, 0);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (120, 's-gina', 6, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-t70', 'pt-secret-70'), (71, 'system-t71', 'pt-secret-71');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 70, 7, 3), ('privatetoken', 71, 1, 0);
INSERT INTO agents (id, name, private_token_id, state, config_sha) VALUES
  (10, 'edge-a', 70, 1, ''), (14, 'edge-c', 70, 1, ''), (15, 'edge-n', 70, 1, ''), (18, 'edge-x', 70, 1, ''),
  (12, 'edge-g', 41, 1, ''), (16, 'edge-s', 0, 1, ''), (17, 'edge-z', 71, 1, '');
INSERT INTO routers (id, name, private_token_id, state) VALUES (61, 'r-acme', 70, 1), (63, 'r-plain', 70, 1);
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES
  (81, 'ca', false, 3, NOW(), NOW()), (82, 'cb', false, 3, NOW(), NOW()), (83, 'cg', false, 5, NOW(), NOW()),
  (84, 'cz', false, 0, NOW(), NOW());
INSERT INTO agent_tags (agent_id, tag_id) VALUES
  (10, 81), (10, 82), (14, 81), (18, 84), (12, 81), (12, 83), (16, 84), (17, 84);
INSERT INTO agent_static_tags (agent_id, tag_id) VALUES (14, 82);
INSERT INTO router_tags (router_id, tag_id) VALUES (61, 81);
INSERT INTO configs (id, type, name, flag, has_override, override, value, set_from, created_at, updated_at) VALUES
  (61, 'router', 'r-acme', 'hb-rate', false, '', '4s', 'configset', NOW(), NOW());
)sql";

// The sets, put back before every test: 501 acme-agents (agent, 10; ca, cb),
// 502 acme-routers (router, 10; ca), 503 acme-untagged (agent, 20) of acme,
// 504 globex-agents (agent, 10; cg) of globex, 505 system-agents (agent, 5;
// cz) of organisation 0. New sets are numbered from 600.
constexpr std::string_view kConfigSetRowsSQL = R"sql(
TRUNCATE config_sets, config_values, config_set_tags;
DELETE FROM ownerships WHERE resource_type = 'configset';
INSERT INTO config_sets (id, name, type, weight, created_at, updated_at) VALUES
  (501, 'acme-agents', 'agent', 10, NOW(), NOW()), (502, 'acme-routers', 'router', 10, NOW(), NOW()),
  (503, 'acme-untagged', 'agent', 20, NOW(), NOW()), (504, 'globex-agents', 'agent', 10, NOW(), NOW()),
  (505, 'system-agents', 'agent', 5, NOW(), NOW());
INSERT INTO config_values (config_set_id, flag, value) VALUES
  (501, 'max-backups', '25'), (501, 'retired-or-unknown', 'x'), (502, 'hb-rate', '4s');
INSERT INTO config_set_tags (config_set_id, tag_id) VALUES (501, 81), (501, 82), (502, 81), (504, 83), (505, 84);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('configset', 501, 7, 3), ('configset', 502, 7, 3), ('configset', 503, 7, 3), ('configset', 504, 6, 5),
  ('configset', 505, 1, 0);
SELECT setval('config_sets_id_seq', 600, false);
SELECT 'ok';
)sql";

// Create and update share one handler, so these five names stand for the six subjects expected in
// DispatchRows. The same list tells the suite set-up which handlers the tests call.
const std::vector<std::string> kConfigSetHandlers = {"apiHandler.AllConfigSets", "apiHandler.ReadConfigSet",
                                                     "apiHandler.CreateUpdateConfigSet", "apiHandler.DeleteConfigSet",
                                                     "apiHandler.ConfigSetDefaults"};

// Seeding is split by lifetime. Accounts, agents, routers and tags go in once for the suite and
// the tests leave them alone. The sets, their values, tags and owners are written again before
// each test, so a test may create, rename or delete sets freely and still count on ids 501 to 505
// at its start.
class ConfigSetsAPITest : public ConfigurationSuite {
 protected:
  static void SetUpTestSuite() {
    // Account 6 gets read and write on each type a set touches, within organisation 5. Refusals to
    // gina in the tests therefore come from the organisation boundary and not from a right she
    // lacks.
    std::string sql(kConfigSetsSQL);
    for (const std::string& type : Types())
      sql += fmt::format(
          "INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES ('{}', 6, 5, true, true);", type);
    SetUpConfigurationSuite(sql, kConfigSetHandlers);
  }
  // The base set-up runs first because the statements below need its database. A fatal assertion
  // there only returns from that function, hence the explicit check before going on.
  void SetUp() override {
    ConfigurationSuite::SetUp();
    if (HasFatalFailure()) return;
    // The script ends by selecting 'ok', the value expected here. Its setval call passes false, so
    // the next set created gets id 600 itself and not 601; the tests below rely on that number.
    ASSERT_EQ(Value(std::string(kConfigSetRowsSQL)), "ok");
    // Some tests narrow bob's rights halfway through, so the full rights are granted again each
    // time.
    SetBobPerms(Rights({}, Types()));
  }

  // The types a set, an agent and a router refer to.
  static std::vector<std::string> Types() {
    // Rights on sets alone are not enough: the member list and the pushes concern agents and
    // routers, so their types are added. The lists are simply appended, and a type found in more
    // than one of them appears more than once.
    std::vector<std::string> all = TypesIn<ds::ConfigSet>();
    for (const auto& list : {TypesIn<ds::Agent>(), TypesIn<ds::Router>()})
      all.insert(all.end(), list.begin(), list.end());
    return all;
  }

  // The id here is the request id of the envelope, with 0 standing for none. An id inside the body
  // is a separate input that the handler treats differently, and tests set the two independently.
  // The trace is the key by which a test later finds the audit rows of this one call.
  static json Write(std::string_view uid, std::string_view method, int64_t id, const std::string& body,
                    std::string_view trace) {
    return Call("apiHandler.CreateUpdateConfigSet", Envelope(uid, method, id, body, {}, trace));
  }
  static json Read(std::string_view uid, int64_t id) {
    return Call("apiHandler.ReadConfigSet", Envelope(uid, "GET", id, std::nullopt, {}, "trace-cs-read"));
  }
  // The type of the set is not passed: a delete carries only the id, so the handler has to learn
  // type and members from the stored set.
  static json Remove(std::string_view uid, int64_t id, std::string_view trace) {
    return Call("apiHandler.DeleteConfigSet", Envelope(uid, "DELETE", id, std::nullopt, {}, trace));
  }
  // Every stored set with its values, tags and owner, one line each.
  static std::string Stored() {
    // Both inner lists are ordered, so equal content gives equal text and a before and after
    // comparison is meaningful. Set 501 reads
    // "501:acme-agents:agent:10:3[max-backups=25,retired-or-unknown=x|81,82]". The COALESCE calls
    // matter because joining NULL to a text yields NULL: without them a set with no values or tags
    // would drop out, whereas 503 now ends in "[|]".
    return Value(R"sql(
SELECT string_agg(s.id || ':' || s.name || ':' || s.type || ':' || s.weight || ':' || o.org_id || '['
         || COALESCE((SELECT string_agg(flag || '=' || value, ',' ORDER BY flag) FROM config_values v
                      WHERE v.config_set_id = s.id), '') || '|'
         || COALESCE((SELECT string_agg(tag_id::text, ',' ORDER BY tag_id) FROM config_set_tags t
                      WHERE t.config_set_id = s.id), '') || ']', ' ' ORDER BY s.id)
FROM config_sets s LEFT JOIN ownerships o ON o.resource_type = 'configset' AND o.resource_id = s.id)sql");
  }
  // "id:accessLevel" of a set's members, by id.
  static std::string Members(const json& set) {
    // A null list gives "null" while an empty array would give an empty text, so the two stay
    // distinguishable. The key itself must be present, since operator[] on a const json object
    // does not add a missing one.
    if (set["components"].is_null()) return "null";
    std::vector<std::string> out;
    for (const json& c : set["components"])
      out.push_back(fmt::format("{}:{}", c["id"].get<int64_t>(), c["accessLevel"].get<int>()));
    // This sorts text, not numbers. It equals the order by id only while the ids have the same
    // number of digits, as the two-digit ids seeded here do; "9:3" would sort after "10:3".
    std::sort(out.begin(), out.end());
    return fmt::format("{}", fmt::join(out, ","));
  }
};

// These subjects are the keys under which watch_ counts configure requests. They combine the
// private token id with the name, so edge-g sits under globex's token 41 and the others under
// acme's 70.
const std::string kEdgeA = agentSubject(70, "edge-a"), kEdgeC = agentSubject(70, "edge-c"),
                  kEdgeG = agentSubject(41, "edge-g"), kRouterAcme = routerSubject(70, "r-acme");

TEST_F(ConfigSetsAPITest, DispatchRows) {
  // Whole maps are compared, so an extra subject for one of these handlers fails the test just as
  // a lost one does.
  EXPECT_EQ(RegisteredRows(kConfigSetHandlers), (std::map<std::string, std::string>{
                                                    {"v1.tulmar.configset.all", "apiHandler.AllConfigSets"},
                                                    {"v1.tulmar.configset.read", "apiHandler.ReadConfigSet"},
                                                    {"v1.tulmar.configset.create", "apiHandler.CreateUpdateConfigSet"},
                                                    {"v1.tulmar.configset.update", "apiHandler.CreateUpdateConfigSet"},
                                                    {"v1.tulmar.configset.delete", "apiHandler.DeleteConfigSet"},
                                                    {"v1.tulmar.configset.default", "apiHandler.ConfigSetDefaults"},
                                                }));
}

// The three writes build on each other: the first creates set 600, the second strips it of values
// and tags, and the third takes the next id, 601. Moving or adding a write changes the ids
// expected further down.
TEST_F(ConfigSetsAPITest, CreateAndUpdateStoreAuditAndPushTheMembers) {
  // The body names agent 15 as a component although edge-n carries no tag. The reply's null
  // components and the push counts below show that membership follows from the tags and not from
  // what a client sends.
  json got = Write("s-bob", "POST", 0,
                   R"({"name":"edge-tuning","type":"agent","weight":30,"components":[{"id":15}],
                       "configs":[{"flag":"max-backups","value":"40"},{"flag":"hb-rate","value":"5s"}],
                       "tags":[{"id":81}]})",
                   "trace-cs-create");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  const json& set = got["RespData"];
  EXPECT_EQ(set["id"], 600);
  EXPECT_EQ(set["name"], "edge-tuning");
  EXPECT_EQ(set["weight"], 30);
  EXPECT_TRUE(set.contains("components") && set["components"].is_null()) << set.dump();
  ASSERT_EQ(set["tags"].size(), 1u);
  EXPECT_EQ(set["tags"][0]["name"], "ca");
  std::map<std::string, json> values;
  // Indexed by flag so that the checks do not depend on the order in which the reply lists the
  // values.
  for (const json& v : set["configs"]) values[v["flag"].get<std::string>()] = v;
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values["max-backups"]["dataType"], "int");
  EXPECT_EQ(values["max-backups"]["description"], args::GetArgForName("max-backups", "agent")->shortDescr);
  EXPECT_EQ(values["hb-rate"]["dataType"], "time.duration");
  EXPECT_EQ(values["hb-rate"]["configSetID"], 600);
  // A value stored in a set has no "overridable" key; that property appears in the defaults reply,
  // which the last test reads.
  EXPECT_FALSE(values["hb-rate"].contains("overridable"));
  // Values are listed by flag, so hb-rate comes before max-backups although the body sent them the
  // other way round.
  EXPECT_NE(Stored().find("600:edge-tuning:agent:30:3[hb-rate=5s,max-backups=40|81]"), std::string::npos) << Stored();
  EXPECT_EQ(AuditTexts("trace-cs-create"), std::vector<std::string>{"create new configSet (600)edge-tuning"});
  // The members of tag ca in acme: not globex's edge-g, which carries it too.
  ASSERT_TRUE(WaitDirty());
  // The exact map also excludes r-acme, which carries tag 81 but is a router while the set is for
  // agents. Each member is asked once per write.
  EXPECT_EQ(watch_.Counts(), (std::map<std::string, int>{{kEdgeA, 1}, {kEdgeC, 1}}));

  // An update keeping its type and weight, without "configs" and "tags":
  // the set loses them; the fan-out still reaches the old set's members.
  watch_.Reset();
  // The flag is still raised from the create. Without clearing it the next WaitDirty could return
  // at once, and the counts would be read before the update's pushes are through.
  server_->rh->routingDirty.store(0);
  got = Write("s-bob", "PUT", 600, R"({"name":"edge-tuning-2","type":"agent","weight":30})", "trace-cs-update");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  // PUT answers with an empty text, where POST returned the stored set.
  EXPECT_EQ(got["RespData"], "");
  EXPECT_NE(Stored().find("600:edge-tuning-2:agent:30:3[|]"), std::string::npos) << Stored();
  EXPECT_EQ(AuditTexts("trace-cs-update"), std::vector<std::string>{"update configSet (600)edge-tuning-2"});
  ASSERT_TRUE(WaitDirty());
  // After this update the set has no tags and so no members of its own. Both agents are still
  // pushed, which works only if the members of the set as it was before the write are taken into
  // account; they must drop the values they had from it.
  EXPECT_EQ(watch_.Counts(), (std::map<std::string, int>{{kEdgeA, 1}, {kEdgeC, 1}}));

  // An update without request id stores a new set.
  watch_.Reset();
  // Weight 30 is already used by set 600, but that one is for agents, and the conflict check
  // compares sets of the same type only.
  got = Write("s-bob", "PUT", 0, R"({"name":"routers-fast","type":"router","weight":30,"tags":[{"id":81}],
                                     "configs":[{"flag":"hb-rate","value":"2s"}]})",
              "trace-cs-update-new");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_NE(Stored().find("601:routers-fast:router:30:3[hb-rate=2s|81]"), std::string::npos) << Stored();
  // The method decides the wording and the empty reply, not the outcome: the audit text says
  // "update" although a new row, 601, was stored.
  EXPECT_EQ(AuditTexts("trace-cs-update-new"), std::vector<std::string>{"update configSet (601)routers-fast"});
  EXPECT_EQ(watch_.WaitFor(kRouterAcme, 1), 1);
}

// The table also pins the order of the checks by sending bodies with two errors and expecting the
// message of the first. The second half shows what must still pass: agent sets without write on
// routers, and a set updated at its own weight.
TEST_F(ConfigSetsAPITest, ChecksRefuseAndStoreNothing) {
  struct Case {
    std::string name;
    int64_t id;  // request id
    std::string body;
    int status;
    std::string message;
    json details;  // null: not checked
  };
  // Weight 40 is free among acme's agent sets, which use 10 and 20, so a case built here cannot
  // fail on the weight conflict instead of the error it is about.
  const auto agentSet = [](const std::string& rest) {
    return R"({"name":"checked","type":"agent","weight":40,)" + rest + "}";
  };
  // Tags are checked before values: the body with tag 99 and a private token reports the tag.
  // Values are checked in body order up to the first error, so "no-such" wins over the later
  // private-token. Weight conflicts are looked up within the organisation; globex's set 504 is
  // also an agent set of weight 10, yet the message names 501.
  const std::vector<Case> cases = {
      {"ui-server type", 0, R"({"name":"ui","type":"ui-server","weight":1})", 400,
       "\"ui-server\" is not a valid component type", nullptr},
      {"unknown tag", 0, agentSet(R"("tags":[{"id":81},{"id":99}])"), 400, "tag 99 does not exists", nullptr},
      {"another organisation's tag", 0, agentSet(R"("tags":[{"id":83}])"), 400, "tag 83 does not exists", nullptr},
      {"unknown tag and a bad value", 0,
       agentSet(R"("tags":[{"id":99}],"configs":[{"flag":"private-token","value":"x"}])"), 400,
       "tag 99 does not exists", nullptr},
      {"private token", 0, agentSet(R"("configs":[{"flag":"private-token","value":"x"}])"), 400,
       "private token cannot be changed, use transfer as system admin instead", nullptr},
      {"unknown option after a good one",
       0,
       agentSet(R"("configs":[{"flag":"max-backups","value":"3"},{"flag":"no-such","value":"1"},
                              {"flag":"private-token","value":"x"}])"),
       400,
       "\"no-such\" is not a valid flag for type agent",
       {{"flag", "no-such"}}},
      {"refused by the option's check",
       0,
       agentSet(R"("configs":[{"flag":"hb-rate","value":"0s"}])"),
       400,
       "heartbeat rate must be larger than 0s",
       {{"flag", "hb-rate"}}},
      {"not overridable", 0, agentSet(R"("configs":[{"flag":"quellor-admin-port","value":"7083"}])"), 400,
       "quellor-admin-port is not possible to override.", nullptr},
      {"not of the option's type",
       0,
       agentSet(R"("configs":[{"flag":"max-backups","value":"many"}])"),
       400,
       "value must be an integer (e.g. 10) for max-backups",
       {{"flag", "max-backups"}}},
      {"type and weight of another set", 0, R"({"name":"twin","type":"agent","weight":10})", 400,
       "conflicting configset for same type(agent) and weight(10): (501)acme-agents", nullptr},
      {"router type and weight of another set", 0, R"({"name":"twin","type":"router","weight":10})", 400,
       "conflicting configset for same type(router) and weight(10): (502)acme-routers", nullptr},
      {"update onto another set's weight", 503, R"({"name":"acme-untagged","type":"agent","weight":10})", 400,
       "conflicting configset for same type(agent) and weight(10): (501)acme-agents", nullptr},
  };
  // One snapshot serves all the refusals, including the one for missing rights, so anything stored
  // by an earlier case would show in the later ones as well.
  const std::string before = Stored();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A trace of its own for each case keeps the audit counts below from mixing.
    const std::string trace = fmt::format("trace-cs-check-{}", n++);
    json got = Write("s-bob", c.id == 0 ? "POST" : "PUT", c.id, c.body, trace);
    EXPECT_EQ(ReplyCode(got), c.status) << got.dump();
    EXPECT_EQ(Msg(got), c.message);
    if (!c.details.is_null()) EXPECT_EQ(got["Error"]["details"], c.details) << got.dump();
    EXPECT_EQ(Stored(), before);
    // A refused write is audited too: it leaves exactly one row, and none that records a success.
    EXPECT_EQ(AuditRows(trace, 1).size(), 1u);
    EXPECT_EQ(SuccessAudits(trace), 0);
  }

  // Without the write right on routers: the permission check's refusal for
  // a router set, while agent sets still pass.
  SetBobPerms(Rights({"router"}, Without(Types(), "router")));
  ds::Request req;
  // The expected text is taken from the permission check itself, called directly for the same
  // session and type, so the test follows its wording instead of repeating it.
  const CallStatus denied = ValidatePerms(db(), req, Session("s-bob"), PermObject(ds::Router{}), PermLevel::kWrite);
  ASSERT_EQ(denied.status, 403);
  json got = Write("s-bob", "POST", 0, R"({"name":"r","type":"router","weight":41})", "trace-cs-noright");
  EXPECT_EQ(ReplyCode(got), 403) << got.dump();
  EXPECT_EQ(Msg(got), denied.err.text());
  EXPECT_EQ(Stored(), before);

  // An update of a set keeping its own type and weight passes, whether or
  // not the body repeats the id.
  for (const char* body :
       {R"({"name":"acme-agents","type":"agent","weight":10,"tags":[{"id":81},{"id":82}]})",
        R"({"id":501,"name":"acme-agents","type":"agent","weight":10,"tags":[{"id":81},{"id":82}]})"}) {
    SCOPED_TRACE(body);
    // The conflict check has to leave out the set being updated. Otherwise 501, an agent set of
    // weight 10, would collide with its own row on both rounds.
    got = Write("s-bob", "PUT", 501, body, "trace-cs-keep");
    EXPECT_EQ(ReplyCode(got), 0) << got.dump();
  }
  // Nothing pushed for the refusals; each update's fan-out reaches edge-a.
  ASSERT_TRUE(WaitDirty());
  // Set 501 wants tags 81 and 82, and edge-a has both assigned. Two successful updates therefore
  // make two requests.
  EXPECT_EQ(watch_.WaitFor(kEdgeA, 2), 2);
  EXPECT_EQ(watch_.Counts().count(kRouterAcme), 0u);
}

// Which id is foreign decides the answer: an id of another organisation in the body gives 403,
// while the same id as request id gives 404, as if the set did not exist. Gina holds all the
// rights concerned, so only ownership is at play.
TEST_F(ConfigSetsAPITest, OrganisationsSeeOnlyTheirOwnSets) {
  const std::string before = Stored();
  // A body id of acme's set: refused by the parse, before any read.
  json got = Write("s-gina", "POST", 0, R"({"id":501,"name":"taken","type":"agent","weight":60})", "trace-cs-foreign");
  EXPECT_EQ(ReplyCode(got), 403) << got.dump();
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // the prefix. The rest of the message is left open here.
  EXPECT_EQ(Msg(got).rfind("access denied to type configset with id 501 for account", 0), 0u) << Msg(got);
  // By request id acme's set is not there for globex.
  EXPECT_EQ(Msg(Read("s-gina", 501)), "id 501 not found");
  EXPECT_EQ(Msg(Write("s-gina", "PUT", 501, R"({"name":"taken","type":"agent","weight":60})", "trace-cs-foreign-u")),
            "id 501 not found");
  got = Remove("s-gina", 501, "trace-cs-foreign-d");
  EXPECT_EQ(ReplyCode(got), 404);
  EXPECT_EQ(Msg(got), "id 501 not found");
  // Covers the four calls above together: none of them may have changed acme's set or added one.
  EXPECT_EQ(Stored(), before);

  // A body id of its own set rewrites that set and replies with it.
  got = Write("s-gina", "POST", 0, R"({"id":504,"name":"globex-renamed","type":"agent","weight":10,
                                        "tags":[{"id":83}]})",
              "trace-cs-own");
  // A POST whose body carries an id the caller owns is an update in effect, but it keeps the shape
  // of a create: the set comes back in the reply and the audit text says "create new".
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"]["id"], 504);
  EXPECT_EQ(got["RespData"]["name"], "globex-renamed");
  EXPECT_NE(Stored().find("504:globex-renamed:agent:10:5[|83]"), std::string::npos) << Stored();
  // Still the five seeded sets, so the row was rewritten and no second one inserted.
  EXPECT_EQ(Value("SELECT count(*) FROM config_sets"), "5");
  EXPECT_EQ(AuditTexts("trace-cs-own"), std::vector<std::string>{"create new configSet (504)globex-renamed"});
  EXPECT_EQ(watch_.WaitFor(kEdgeG, 1), 1);
}

// Covers a delete that succeeds, one without an id, and one that fails inside the database. Only
// the first may change anything or reach a member.
TEST_F(ConfigSetsAPITest, DeleteRemovesTheSetAndPushesItsMembers) {
  json got = Remove("s-bob", 502, "trace-cs-delete");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Stored().find("502:"), std::string::npos) << Stored();
  EXPECT_EQ(Value("SELECT count(*) FROM config_values WHERE config_set_id = 502"), "0");
  EXPECT_EQ(AuditTexts("trace-cs-delete"), std::vector<std::string>{"delete configSet (502)acme-routers"});
  // Once the set is deleted its tags can no longer tell who belonged to it, so the members have to
  // be worked out from the set as it was before. r-acme is then asked to configure itself without
  // it.
  EXPECT_EQ(watch_.WaitFor(kRouterAcme, 1), 1);
  // The members' configuration rows stay.
  EXPECT_EQ(Value("SELECT value || '|' || set_from FROM configs WHERE id = 61 AND type = 'router'"), "4s|configset");

  // Taken after the successful delete, so it describes the state without 502 that both refused
  // deletes must leave.
  const std::string before = Stored();
  got = Remove("s-bob", 0, "trace-cs-delete-0");
  // Id 0 is not answered as "not found". It fails earlier, on the component type, which is empty
  // because no stored set supplies one.
  EXPECT_EQ(ReplyCode(got), 400) << got.dump();
  EXPECT_EQ(Msg(got), "\"\" is not a valid component type.");

  // A failed delete rolls back, and its fan-out never starts.
  watch_.Reset();
  // The statement containing the given fragment is made to fail. It clears the tag links of set
  // 501, one part of the delete, so the comparison with the snapshot below shows whether the other
  // parts were undone with it.
  got = CallFailing("apiHandler.DeleteConfigSet", Envelope("s-bob", "DELETE", 501, std::nullopt, {}, "trace-cs-dfail"),
                    "DELETE FROM config_set_tags", server_.get(), true);
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_EQ(Msg(got).rfind("db error while deleting configSet (501)acme-agents, failed to delete id 501: ", 0), 0u)
      << Msg(got);
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(SuccessAudits("trace-cs-dfail"), 0);
  // The absence of a push cannot be waited for, so a stray one is given half a second to arrive. A
  // shorter pause would make the empty check weaker, not stricter.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(watch_.Counts().empty());
}

// Membership needs all tags of the set, assigned and not static, on a component of the set's type.
// The member's access level and the caller's rights then decide what is shown.
TEST_F(ConfigSetsAPITest, ReadsListTheMembersCarryingEveryTag) {
  struct Case {
    std::string name;
    std::string uid;
    int64_t id;
    std::string members;  // "id:accessLevel" by id; "null" for none
  };
  // A set without tags lists nobody rather than everybody. For system set 505, edge-s has no token
  // and comes with level 1, edge-z on organisation 0's own token with level 3. edge-x carries the
  // same tag but sits on acme's token 70 and is left out.
  const std::vector<Case> cases = {
      // edge-c carries cb only as a static tag.
      {"every tag, assigned", "s-bob", 501, "10:3"},
      {"no tags", "s-bob", 503, "null"},
      {"router set", "s-bob", 502, "61:3"},
      {"organisation 0: no token or its own", "s-root", 505, "16:1,17:3"},
      {"another organisation's set by the administrator", "s-root", 504, "12:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json got = Read(c.uid, c.id);
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(Members(got["RespData"]), c.members);
  }

  // Type descriptions: none for an option the type does not have.
  json got = Read("s-bob", 501);
  std::map<std::string, json> values;
  for (const json& v : got["RespData"]["configs"]) values[v["flag"].get<std::string>()] = v;
  EXPECT_EQ(values["max-backups"]["dataType"], "int");
  // This value was seeded straight into the table, since a write through the API refuses a flag
  // the type does not have. Reading must still return it, only without type and description.
  EXPECT_FALSE(values["retired-or-unknown"].contains("dataType"));
  EXPECT_FALSE(values["retired-or-unknown"].contains("description"));

  // The list: the organisation's sets, counted, the owners read once.
  counter().Reset();
  // Sorting by id makes the order fixed, which the exact comparison of the listed sets needs.
  got = Call("apiHandler.AllConfigSets", Envelope("s-bob", "GET", 0, std::nullopt, {{"sort", "id"}}, "trace-cs-list"));
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["Count"], 3);
  std::vector<std::string> listed;
  for (const json& s : got["RespData"]) listed.push_back(fmt::format("{}={}", s["id"].get<int64_t>(), Members(s)));
  EXPECT_EQ(listed, (std::vector<std::string>{"501=10:3", "502=61:3", "503=null"}));
  int ownerReads = 0;
  // Each statement text with this condition counts as one. Three sets are listed, so reading the
  // owners set by set would give 3; one statement with an array of ids gives 1.
  for (const std::string& text : counter().Texts())
    ownerReads += text.find("ownerships.resource_id = ANY") != std::string::npos;
  EXPECT_EQ(ownerReads, 1);

  // Without the read right on routers a router set lists no members, in
  // the list and in a read; likewise agent sets without the one on agents.
  for (const auto& [type, id] : std::vector<std::pair<std::string, int64_t>>{{"router", 502}, {"agent", 501}}) {
    SCOPED_TRACE(type);
    // The type is taken out of the full rights and passed in the third list instead, leaving it
    // without read.
    SetBobPerms(Rights({}, Without(Types(), type), {type}));
    got = Call("apiHandler.AllConfigSets",
               Envelope("s-bob", "GET", 0, std::nullopt, {{"sort", "id"}}, "trace-cs-list-" + type));
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    // The set itself is still listed, because the rights on sets are unchanged; only its members
    // are withheld.
    ASSERT_EQ(got["RespData"].size(), 3u);
    for (const json& s : got["RespData"])
      if (s["id"] == id) EXPECT_EQ(Members(s), "null");
    EXPECT_EQ(Members(Read("s-bob", id)["RespData"]), "null");
  }

  // A malformed paging value is the caller's error and gives 400, unlike a failing list query,
  // which the next test expects as 500.
  got = Call("apiHandler.AllConfigSets", Envelope("s-bob", "GET", 0, std::nullopt, {{"take", "x"}}, "trace-cs-bad"));
  EXPECT_EQ(ReplyCode(got), 400);
  EXPECT_EQ(Msg(got), "query failed: invalid take input: x");
}

// Each case breaks one statement, picked by a fragment of its SQL, and expects a 500 whose text
// names the stage that failed. The member read at the end is the exception: it only costs the
// reply its members.
TEST_F(ConfigSetsAPITest, DatabaseFailures) {
  struct Case {
    std::string name;
    std::string handler;
    int64_t id;
    std::optional<std::string> body;
    std::string fragment;
    int status;
    std::string message;  // the reply's text starts with it
  };
  // Weight 70 is free in acme, so the same body passes the checks both as a new set and as an
  // update of 501, and the broken statement is what stops it.
  const std::string body = R"({"name":"failing","type":"agent","weight":70,"tags":[{"id":81}]})";
  // Failures before the write say "verifying", later ones "updating". The number in brackets is
  // the request id, so a create shows (0). The insert case breaks the linking of tags, which
  // checks that the set row and its values do not survive on their own.
  const std::vector<Case> cases = {
      {"list read", "apiHandler.AllConfigSets", 0, std::nullopt, "FROM config_sets", 500,
       "query failed, wrong query parameters?"},
      {"owners of the list", "apiHandler.AllConfigSets", 0, std::nullopt, "ownerships.resource_id = ANY", 500,
       "failed to retrieve owners for config-sets"},
      {"owners of a read", "apiHandler.ReadConfigSet", 501, std::nullopt, "ownerships.resource_id = ANY", 500,
       "failed to retrieve owners for config-sets"},
      {"tag read", "apiHandler.CreateUpdateConfigSet", 0, body, "FROM tags", 500,
       "db error while verifying configset (0)failing, "},
      {"sets of the organisation", "apiHandler.CreateUpdateConfigSet", 0, body,
       "ownerships.resource_id = config_sets.id", 500, "db error while verifying configset (0)failing, "},
      {"insert", "apiHandler.CreateUpdateConfigSet", 0, body, "INSERT INTO config_set_tags", 500,
       "db error while updating configSet (0)failing, "},
      {"update", "apiHandler.CreateUpdateConfigSet", 501, body, "UPDATE config_sets", 500,
       "db error while updating configSet (501)failing, "},
  };
  const std::string before = Stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No body means a read; with a body, id 0 makes it a create and another id an update.
    const std::string method = !c.body ? "GET" : c.id == 0 ? "POST" : "PUT";
    json got = CallFailing(c.handler, Envelope("s-bob", method, c.id, c.body, {}, "trace-cs-db"), c.fragment,
                           server_.get(), true);
    EXPECT_EQ(ReplyCode(got), c.status) << got.dump();
    EXPECT_EQ(Msg(got).rfind(c.message, 0), 0u) << Msg(got);
    EXPECT_EQ(Stored(), before);
  }

  // A failed member read is a warning; the call succeeds without members.
  json got = CallFailing("apiHandler.ReadConfigSet", Envelope("s-bob", "GET", 501, std::nullopt, {}, "trace-cs-m"),
                         "FROM agents", server_.get(), true);
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  // Without the failure this read lists "10:3", so null here comes from the broken agents query.
  // The log line is then the only sign of the cause.
  EXPECT_EQ(Members(got["RespData"]), "null");
  EXPECT_TRUE(Logged("failed to get agents for org (3)acme"));
}

// The filters are checked against numbers derived from the unfiltered reply, so the test does not
// need changing when options are added to the registry.
TEST_F(ConfigSetsAPITest, DefaultsFilterTypesAndValues) {
  // Turns the reply into a map from component type to its list of values, after checking that the
  // call succeeded and reports no count.
  const auto defaults = [](std::map<std::string, std::string> query) {
    json got = Call("apiHandler.ConfigSetDefaults", Envelope("s-bob", "GET", 0, std::nullopt, std::move(query), "t"));
    EXPECT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_TRUE(!got.contains("Count") || got["Count"].is_null()) << got.dump();
    std::map<std::string, json> byType;
    for (const json& s : got["RespData"]) byType[s["type"].get<std::string>()] = s["configs"];
    return byType;
  };
  std::set<std::string> types;
  // The type filter matches part of the name: "r" occurs in "router" and "ui-server" but not in
  // "agent". ui-server has defaults to show here although a set of that type is refused.
  for (const auto& [type, values] : defaults({{"type", "r"}})) types.insert(type);
  EXPECT_EQ(types, (std::set<std::string>{"router", "ui-server"}));

  // Every value, with its registry data, when no value filter is given.
  auto all = defaults({{"type", "agent"}});
  ASSERT_EQ(all.size(), 1u);
  size_t overridable = 0;
  for (const json& v : all["agent"]) {
    // A value without the key counts as not overridable, the same reading the case predicates use.
    overridable += v.value("overridable", false);
    EXPECT_EQ(v.value("dataType", ""), args::GetTypeForName(v["flag"].get<std::string>(), "agent"));
  }
  // Both groups must have entries. If one were empty, a filter that returns everything or nothing
  // could pass the cases below.
  ASSERT_GT(overridable, 0u);
  ASSERT_LT(overridable, all["agent"].size());

  struct Case {
    std::string name;
    std::map<std::string, std::string> query;
    size_t want;  // values listed
    // A plain function pointer, so the lambdas in the table cannot capture; a predicate may depend
    // only on the value passed to it.
    bool (*listed)(const json& v);
  };
  const size_t total = all["agent"].size();
  // Only the text "true" selects overridable values; "no" acts like "false". Several filters widen
  // the result: quellor-admin-port is not overridable, so asking for overridable values or that
  // flag gives one more than the overridable ones. If filters narrowed each other, that case would
  // give 0.
  const std::vector<Case> cases = {
      {"not overridable",
       {{"overridable", "false"}},
       total - overridable,
       [](const json& v) { return !v.value("overridable", false); }},
      {"any text but true",
       {{"overridable", "no"}},
       total - overridable,
       [](const json& v) { return !v.value("overridable", false); }},
      {"overridable",
       {{"overridable", "true"}},
       overridable,
       [](const json& v) { return v.value("overridable", false); }},
      {"overridable or a flag",
       {{"overridable", "true"}, {"flag", "quellor-admin-port"}},
       overridable + 1,
       [](const json& v) { return v.value("overridable", false) || v["flag"] == "quellor-admin-port"; }},
      {"nothing matches",
       {{"flag", "no-option-has-this"}, {"default", "no-default-has-this"}},
       0,
       [](const json&) { return false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto query = c.query;
    query["type"] = "agent";
    auto got = defaults(query);
    ASSERT_EQ(got.size(), 1u);  // a set left without values is still listed
    // The count and the predicate work together: the count catches values wrongly left out, the
    // predicate values wrongly let in.
    EXPECT_EQ(got["agent"].size(), c.want);
    for (const json& v : got["agent"]) EXPECT_TRUE(c.listed(v)) << v.dump();
  }
  // The default filter: a substring of the default text, case-sensitive.
  auto twenty = defaults({{"type", "agent"}, {"default", "20"}});
  // Without this check the loop would pass on an empty list and prove nothing about the filter.
  ASSERT_FALSE(twenty["agent"].empty());
  for (const json& v : twenty["agent"])
    EXPECT_NE(v["value"].get<std::string>().find("20"), std::string::npos) << v.dump();
}

}  // namespace
}  // namespace tulmar::tulmar::testing
