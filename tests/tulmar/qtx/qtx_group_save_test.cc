// QTX group create and update through the server's own dispatch rows on the
// real bus, PostgreSQL and git, played as the gateway: what a deployed group
// may not undergo, the git source checked against its remote only for a
// deployed group, domains, tag sets and routing rules resolved, placement,
// and what a refusal leaves behind (nothing but its audit row).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "git_world.h"
#include "qnats/subject.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy and the tags: erin (11) of globex with rights on
// groups. Tags 1 "eu" of globex, 3 "us" (global), 4 "eu" of acme.
// Repositories 7 "shop" and 10 "other" of globex on the daemon. Domains of
// globex 5 b.test, 6 c.test and 7 a.test (a Disk certificate); 11 a.test of
// acme. Routing rules 2 of globex, 3 of acme. Groups: 3 "web" of globex,
// deployed, git source repository 7 branch main, domain 5, tag set [30]; 4
// "draft" of globex, undeployed, domain 6; 5 "api" of globex, deployed,
// domain 7, tag set [30]; 20 of acme serving 11 a.test with rule 3. Agent 301
// with tag 30.
constexpr std::string_view kGroupSaveSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{{}}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES
  (1, 'eu', false, 5, NOW(), NOW()), (3, 'us', false, 0, NOW(), NOW()), (4, 'eu', false, 3, NOW(), NOW());
INSERT INTO git_repos (id, name, url, username, token, created_at, updated_at) VALUES
  (7, 'shop', '{daemon}shop.git', '', '', NOW(), NOW()), (10, 'other', '{daemon}shop.git', '', '', NOW(), NOW());
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES
  (5, 'b.test', NOW(), NOW()), (6, 'c.test', NOW(), NOW()), (7, 'a.test', NOW(), NOW()), (11, 'a.test', NOW(), NOW());
INSERT INTO certificates_tls (id, name, sha, location_type, san) VALUES (502, 'a-disk', 'sha-502', 2, '{{}}');
INSERT INTO certificates_location_disk VALUES (502, '/etc/quellor/tls/a.pem', '/etc/quellor/tls/a.key', true);
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (502, 7, 'domain');
INSERT INTO routing_rules (id, health_check_method, health_check_path, health_check_status,
  health_check_window_size, health_check_threshold, health_check_start_healthy, health_check_interval,
  health_check_verify_tls, health_check_timeout, health_check_headers, name, dns, http, retry_after_header,
  debug_headers, debug_header, history_ttl, history_skip_util, headers, lookup_order, dns_record_ttl,
  dns_no_of_replies, ipv4_min_mask, ipv6_min_mask, created_at, updated_at) VALUES
  (2, 'GET', '/health', 200, 5, 3, true, 10000000000, true, 2000000000, '{{}}', 'globex-rule', true, false,
   30000000000, false, '', 60000000000, false, '{{}}', '{{tag}}', 300000000000, 1, 24, 48, NOW(), NOW()),
  (3, 'GET', '/health', 200, 5, 3, true, 10000000000, true, 2000000000, '{{}}', 'acme-rule', true, false,
   30000000000, false, '', 60000000000, false, '{{}}', '{{tag}}', 300000000000, 1, 24, 48, NOW(), NOW());
INSERT INTO qtx_groups (id, name, root, track_latest, deployed, routing_rules_id) VALUES
  (3, 'web', false, false, true, 0), (4, 'draft', false, false, false, 0), (5, 'api', false, false, true, 0),
  (20, 'acme-web', false, false, true, 3);
SELECT setval(pg_get_serial_sequence('qtx_groups', 'id'), 100);
INSERT INTO git_configs (git_repo_id, qtx_group_id, dir, branch, exclude, main_qtx) VALUES
  (7, 3, 'edge', 'main', '', 'main.qtx');
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (3, 5), (4, 6), (5, 7), (20, 11);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (3, '{{30}}'), (5, '{{30}}');
INSERT INTO agents (id, name, private_token_id, state) VALUES (301, 'edge-run', 0, 1);
INSERT INTO files (id, name, dir, branch, label, git_repo_id) VALUES (1, 'main.qtx', '', '', '', 0),
  (2, 'a.inc', '', '', '', 0);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (301, 30);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('gitrepo', 7, 11, 5), ('gitrepo', 10, 11, 5), ('domain', 5, 11, 5), ('domain', 6, 11, 5), ('domain', 7, 11, 5),
  ('domain', 11, 7, 3), ('routingrules', 2, 11, 5), ('routingrules', 3, 7, 3), ('qtxgroup', 3, 11, 5),
  ('qtxgroup', 4, 11, 5), ('qtxgroup', 5, 11, 5), ('qtxgroup', 20, 7, 3), ('tag', 1, 11, 5), ('tag', 4, 7, 3), ('file', 1, 11, 5), ('file', 2, 11, 5);
)sql";

// One handler name is enough for both create and update: the dispatch table binds the two subjects
// to it, as BothDispatchRows checks.
const char* const kSaveRows[] = {"apiHandler.CreateUpdateQTXGroup"};
// Has to cover a save that runs git inside the request, since a deployed group's branch is read
// from the remote before the reply comes.
constexpr Duration kSaveWait{60 * Duration::kSecond};

// The directory is fixed to "edge" and the main file defaults to "main.qtx", both as seeded for
// group 3, so a case that passes only a repository and a branch differs from the stored source in
// nothing else.
nlohmann::json GitSource(int64_t repo, const std::string& branch, const std::string& main = "main.qtx") {
  return {{"gitRepoId", repo}, {"dir", "edge"}, {"branch", branch}, {"mainQTX", main}, {"exclude", ""}};
}

// The body of group "web" as stored, for a case to change one part of.
nlohmann::json WebBody() {
  // The nesting depth matters: "domains" is an array of objects, while "tagSets" is an array of
  // sets that are themselves arrays of objects, hence one more pair of braces. Here it gives
  // [{"id":5}] and [[{"id":30}]].
  return {{"name", "web"},
          {"root", false},
          {"gitConfig", GitSource(7, "main")},
          {"domains", {{{"id", 5}}}},
          {"tagSets", {{{{"id", 30}}}}}};
}

// Keeps the ids in the order given, which the tag set cases rely on. The result serves as a whole
// "domains" value or as one single tag set; for "tagSets" it has to be wrapped in a further array.
// An empty list gives [] and not null.
nlohmann::json GroupRefs(std::initializer_list<int64_t> ids) {
  nlohmann::json out = nlohmann::json::array();
  for (int64_t id : ids) out.push_back({{"id", id}});
  return out;
}

// Fixture for saves sent through the bus. The rows are loaded once for the suite, while the
// trigger watcher and the routing counter start afresh for each test.
class QTXGroupSaveTest : public GitWorldTest {
 protected:
  static void SetUpTestSuite() {
    // The SQL is a template: {daemon} is a placeholder, so literal braces in it are doubled, as in
    // '{{30}}' for the array {30}. A single brace in a new row would be read as a placeholder.
    SetUpWorld(std::string(kGroupSaveSQL), {TypesIn<ds::QTXGroup>(), TypesIn<ds::Domain>(), TypesIn<ds::GitRepo>()},
               {std::begin(kSaveRows), std::end(kSaveRows)});
  }
  void SetUp() override {
    GitWorldTest::SetUp();
    // The tests compare this counter with exact values, 0 after refusals and 1 after a single
    // accepted save, so whatever was counted earlier has to go.
    server_->rh->routingDirty.store(0);
    // Watching has to begin before the first save, or a trigger sent by that save could be missed.
    // The assertion matters because Save dereferences the pointer; a fatal failure in SetUp keeps
    // the test body from running.
    triggers_ = WatchTriggers();
    ASSERT_TRUE(triggers_);
  }
  void TearDown() override { triggers_.reset(); }

  // Plays one save as the gateway would. Create and update reach the same handler, so the method
  // and id tell them apart: POST with id 0, or PUT with the group's id. The trace is the key by
  // which the audit rows are found later, so each save whose audit is read needs its own.
  TriggeredReply Save(std::string_view uid, std::string_view method, int64_t id, const nlohmann::json& body,
                      const std::string& trace) {
    return CallWatching(*triggers_, "apiHandler.CreateUpdateQTXGroup",
                        Envelope(uid, method, id, body.dump(), {}, trace), kSaveWait);
  }

  // What a save could have changed of one group.
  static std::string Stored(int64_t group) {
    // Flattens the group to one string, in the order name|root|track_latest|deployed|rule,
    // ownership rows, tag sets, domains, repository:branch:main file, and count of linked files.
    // Group 3 on branch next reads "web|false|false|true|0/1/{30}/5/7:next:main.qtx/0"; an id with
    // no rows at all reads "none/0////0". The COALESCE calls are needed because joining a NULL
    // with || makes the whole string NULL. Domains are sorted by id, but the tags inside a set
    // appear as stored. The git source's dir and exclude are not part of it.
    return Value(fmt::format(
        "SELECT COALESCE((SELECT name || '|' || root || '|' || track_latest || '|' || deployed || '|' || "
        "routing_rules_id FROM qtx_groups WHERE id = {0}), 'none') || '/' || (SELECT count(*) FROM ownerships "
        "WHERE resource_type = 'qtxgroup' AND resource_id = {0}) || '/' || (SELECT COALESCE(string_agg(tag_id::text, "
        "';' ORDER BY tag_id::text), '') FROM qtx_group_tags WHERE qtx_group_id = {0}) || '/' || (SELECT "
        "COALESCE(string_agg(domain_id::text, ',' ORDER BY domain_id), '') FROM qtxgroup_domains WHERE "
        "qtx_group_id = {0}) || '/' || COALESCE((SELECT git_repo_id || ':' || branch || ':' || main_qtx FROM "
        "git_configs WHERE qtx_group_id = {0}), '') || '/' || (SELECT count(*) FROM qtxgroup_files WHERE "
        "qtx_group_id = {0} AND file_id > 0)",
        group));
  }
  static std::string Everything() {
    // Row counts over whole tables, which show rows added or lost in any group and so also cover a
    // refused create, which has no id to look up. Counts miss changed values and one-for-one
    // swaps; Stored covers those for the group addressed. The audit table is left out, because a
    // refusal does write there.
    return Value(
        "SELECT (SELECT count(*) FROM qtx_groups) || '/' || (SELECT count(*) FROM ownerships) || '/' || (SELECT "
        "count(*) FROM qtxgroup_domains) || '/' || (SELECT count(*) FROM qtx_group_tags) || '/' || (SELECT "
        "count(*) FROM git_configs) || '/' || (SELECT count(*) FROM file_versions) || '/' || (SELECT count(*) FROM "
        "git_repos)");
  }

  // The cases fill this by position, so the field order must stay. The id decides the method and
  // also whether a stored group is compared.
  struct Refusal {
    std::string name, uid;
    int64_t id;  // 0: a create
    nlohmann::json body;
    int code;
    std::string msg;  // empty: not compared
  };
  // Each refusal: its status and text, nothing stored, no trigger, no
  // routing push, one audit row at severity 3.
  void ExpectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.name);
      // Both snapshots have to be taken before the save. A create has no group yet, so only the
      // table counts are compared for it.
      const std::string before = Everything(), group = c.id ? Stored(c.id) : "";
      // The loop variable is a reference into the vector, so the pointer difference is the case's
      // index: the second case on group 3 gets "qs-1-3". The index restarts with each call, so two
      // lists that use the same group id at the same position would share a trace and find each
      // other's audit rows.
      const std::string trace = "qs-" + std::to_string(&c - cases.data()) + "-" + std::to_string(c.id);
      TriggeredReply r = Save(c.uid, c.id ? "PUT" : "POST", c.id, c.body, trace);
      EXPECT_EQ(ReplyCode(r.reply), c.code) << r.raw;
      if (!c.msg.empty()) EXPECT_EQ(Msg(r.reply), c.msg);
      EXPECT_TRUE(r.before.empty());
      EXPECT_EQ(Everything(), before);
      if (c.id) EXPECT_EQ(Stored(c.id), group);
      const std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
      // Fatal because the next line reads rows[0]. It leaves this helper only: the remaining cases
      // are skipped, but the calling test goes on.
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(static_cast<int>(rows[0].Severity), 3);
    }
    // Checked once for the whole list, since nothing in the loop resets the counter. The caller
    // must therefore come in with it at zero.
    EXPECT_EQ(server_->rh->routingDirty.load(), 0u);
  }

  // One watcher serves every Save of a test; it is created in SetUp and let go in TearDown.
  std::shared_ptr<qnats::NatsSubHelper> triggers_;
};

TEST_F(QTXGroupSaveTest, BothDispatchRows) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  // Keyed by subject, so create and update stay two entries although they share a handler.
  std::map<std::string, std::string> rows;
  // The second condition matches on a part of the name, so a newly added row for a GitRepo handler
  // also lands in the map and has to be listed below.
  for (const Binding& row : DispatchTable(gens, "t49"))
    if (row.handler == "apiHandler.CreateUpdateQTXGroup" || row.handler.find("GitRepo") != std::string::npos)
      rows[row.subject] = row.handler;
  const std::map<std::string, std::string> want = {
      {"v1.tulmar.qtxgroup.create", "apiHandler.CreateUpdateQTXGroup"},
      {"v1.tulmar.qtxgroup.update", "apiHandler.CreateUpdateQTXGroup"},
      {"v1.tulmar.gitrepo.all", "apiHandler.AllGitRepos"},
      {"v1.tulmar.gitrepo.read", "apiHandler.ReadGitRepo"},
      {"v1.tulmar.gitrepo.create", "apiHandler.CreateUpdateGitRepo"},
      {"v1.tulmar.gitrepo.update", "apiHandler.CreateUpdateGitRepo"},
      {"v1.tulmar.gitrepo.delete", "apiHandler.DeleteGitRepo"},
  };
  EXPECT_EQ(rows, want);
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  // A dispatch row alone does not answer anything; its handler must be registered too. Only the
  // handlers listed above are held to this, so other rows may be unregistered without failing the
  // test.
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "t49")))
    for (const auto& [subject, handler] : want) EXPECT_NE(m.handler, handler) << subject;
}

TEST_F(QTXGroupSaveTest, ADeployedGroupKeepsWhatItRunsOn) {
  // Changes one key of the stored body, so that a refusal can be put down to that key. A null
  // value removes the key instead of sending JSON null, which is how "no repository" is expressed.
  auto with = [](const char* key, nlohmann::json v) {
    nlohmann::json b = WebBody();
    if (v.is_null())
      b.erase(key);
    else
      b[key] = std::move(v);
    return b;
  };
  // Repositories 7 and 10 are seeded with the same URL, so "another repository" shows that the id
  // is what counts. In the Disk case domain 5 is already the group's own, so the text names only
  // domain 7. The missing branch is compared by status alone.
  ExpectRefusals({
      {"root switched", "s-erin", 3, with("root", true), 400,
       "QTXGroup must be undeployed before switching root deployment."},
      {"no domains", "s-erin", 3, with("domains", nlohmann::json::array()), 400,
       "QTXGroup is deployed, it needs to have at least 1 domain."},
      {"another repository", "s-erin", 3, with("gitConfig", GitSource(10, "main")), 400,
       "QTXGroup must be undeployed before changing git configuration"},
      {"no repository", "s-erin", 3, with("gitConfig", nullptr), 400,
       "QTXGroup must be undeployed before changing git configuration"},
      {"a Disk certificate new to the group", "s-erin", 3, with("domains", GroupRefs({5, 7})), 400,
       "domain: a.test(7) with a connected Disk certificate is not allowed to be added to already deployed "
       "QTXGroups, undeploy first"},
      {"a branch the remote does not have", "s-erin", 3, with("gitConfig", GitSource(7, "gone")), 400, ""},
  });

  // Placement refuses (b.test of "web" on the same agent): 400 with its
  // text, the group as it was.
  ExpectRefusals({{"placement", "s-erin", 5,
                   {{"name", "api-renamed"}, {"domains", GroupRefs({7, 5})}, {"tagSets", {GroupRefs({30})}}}, 400,
                   "agent edge-run collide with another QTXGroups deployed, due to same domain used"}});

  // The Disk domain the group already has passes; so does another branch of
  // the same repository once git has read it.
  TriggeredReply kept = Save("s-erin", "PUT", 5, {{"name", "api"}, {"domains", GroupRefs({7})}, {"tagSets", {GroupRefs({30})}}},
                             "qs-disk-kept");
  // Domain 7 is the one refused for group 3 above. Group 5 already serves it, so its Disk
  // certificate is not new to the group and the save goes through.
  EXPECT_EQ(ReplyCode(kept.reply), 0) << kept.raw;
  EXPECT_EQ(Stored(5), "api|false|false|true|0/1/{30}/7//0");

  // The refusals above added nothing, so the 1 comes from this save. It is set back to zero so
  // that the branch save below can be counted by itself.
  EXPECT_EQ(server_->rh->routingDirty.load(), 1u);
  server_->rh->routingDirty.store(0);
  // Drops the git calls recorded so far, so that the fetch and checkout looked for below belong to
  // the branch save and not to the refused branch before it.
  world_->Forget();
  TriggeredReply branch = Save("s-erin", "PUT", 3, with("gitConfig", GitSource(7, "next")), "qs-branch");
  EXPECT_EQ(ReplyCode(branch.reply), 0) << branch.raw;
  EXPECT_EQ(Stored(3), "web|false|false|true|0/1/{30}/5/7:next:main.qtx/0");
  // Each flag may be set by a different git call; their order is not checked.
  bool fetched = false, checkedOut = false;
  for (const gittest::GitCall& c : world_->Calls()) {
    fetched = fetched || c.argvHas("fetch");
    checkedOut = checkedOut || (c.argvHas("checkout") && c.argvHas("next"));
  }
  EXPECT_TRUE(fetched);
  EXPECT_TRUE(checkedOut);
  // Comparing the whole vector also fails on a second trigger, not just on a missing one.
  EXPECT_EQ(branch.before, std::vector<int>{8});
  EXPECT_EQ(server_->rh->routingDirty.load(), 1u);
}

TEST_F(QTXGroupSaveTest, BodiesAreCheckedInAnyState) {
  // The update replaces top-level keys whole: a case that passes "domains" gets its own list and
  // not that list added to domain 6.
  auto draft = [](nlohmann::json extra) {
    nlohmann::json b = {{"name", "draft"}, {"domains", GroupRefs({6})}};
    b.update(extra);
    return b;
  };
  // The same domain list is sent twice: s-root is told which ids are missing, 8 and 9 but not 6,
  // while s-erin is refused with 403. The sets {3,1} and {1,3} count as one, so order does not
  // make them differ. Tags 1 and 4 are both named "eu", which is ambiguous for s-root. In the last
  // case, a create, the conflict is by FQDN across organisations: group 20 serves domain 11, also
  // a.test, with rule 3.
  ExpectRefusals({
      {"no name", "s-erin", 4, draft({{"name", ""}}), 400, "name cannot be empty"},
      {"missing domains", "s-root", 4, draft({{"domains", GroupRefs({8, 6, 9})}}), 404, "domain(s) 8,9 does not exists"},
      {"domains the organisation does not own", "s-erin", 4, draft({{"domains", GroupRefs({8, 6, 9})}}), 403, ""},
      {"one tag set twice", "s-erin", 4, draft({{"tagSets", {GroupRefs({3, 1}), GroupRefs({1, 3})}}}), 400,
       "Same TagSet specified multiple times for the QTXGroup, not allowed."},
      {"two empty tag sets", "s-erin", 4, draft({{"tagSets", {nlohmann::json::array(), nlohmann::json::array()}}}),
       400, "Same TagSet specified multiple times for the QTXGroup, not allowed."},
      {"a name two organisations hold", "s-root", 4, draft({{"tagSets", {{{{"name", "eu"}}}}}}), 400,
       "multiple tags with same name(\"eu\") found, please specify tags using IDs instead"},
      {"a tag of neither id nor name", "s-erin", 4, draft({{"tagSets", {{{{"static", true}}}}}}), 400,
       "invalid tag object, only id or name are supported"},
      {"an unknown tag id", "s-erin", 4, draft({{"tagSets", {GroupRefs({999})}}}), 400, "tag not found with id 999"},
      {"no branch", "s-erin", 4, draft({{"gitConfig", GitSource(7, "")}}), 400, "Git branch must be specified"},
      {"a branch git would take for an option", "s-erin", 4, draft({{"gitConfig", GitSource(7, "--upload-pack=x")}}),
       400, "Git branch is not a safe git reference"},
      {"no main file", "s-erin", 4, draft({{"gitConfig", GitSource(7, "main", "")}}), 400,
       "MainQTX file for git must be specified"},
      {"a repository of no one", "s-erin", 4, draft({{"gitConfig", GitSource(99, "main")}}), 400,
       "failed to get git repo 99"},
      {"another group serves a.test with another rule", "s-erin", 0,
       {{"name", "web-eu"}, {"domains", GroupRefs({7})}, {"routingRules", {{"id", 2}}}}, 400,
       "Another QTXGroup have a different RoutingRule for the domain a.test, it must be the same RoutingRule."},
  });
  // An undeployed group's git source is checked without the remote.
  EXPECT_TRUE(world_->Calls().empty());

  struct Pass {
    std::string name, uid;
    nlohmann::json body;
    std::string stored;  // Stored(4) afterwards
  };
  // These run in order on the same group 4, and each save replaces the settings of the one before.
  // What a body leaves out is cleared: tag set {1} is gone in the case after it, and rule 2 is
  // back to 0 once "routingRules" is absent. In the second case id 3 wins although the name "eu"
  // belongs to other tags.
  const Pass passes[] = {
      {"a set stored in descending order", "s-erin", draft({{"tagSets", {GroupRefs({1, 3})}}}),
       "draft|false|false|false|0/1/{3,1}/6//0"},
      {"a tag by id and name resolves by id", "s-erin", draft({{"tagSets", {{{{"id", 3}, {"name", "eu"}}}}}}),
       "draft|false|false|false|0/1/{3}/6//0"},
      {"an organisation finds its own tag of a shared name", "s-erin",
       draft({{"tagSets", {{{{"name", "eu"}}}}}}), "draft|false|false|false|0/1/{1}/6//0"},
      {"no rule named checks nothing", "s-erin", draft({{"domains", GroupRefs({7})}}),
       "draft|false|false|false|0/1//7//0"},
      {"a rule no other group's FQDN contradicts", "s-erin", draft({{"routingRules", {{"id", 2}}}}),
       "draft|false|false|false|2/1//6//0"},
      {"an undeployed group's git source is stored unchecked", "s-erin",
       draft({{"gitConfig", GitSource(7, "no-such-branch")}, {"trackLatest", true}}),
       "draft|false|true|false|0/1//6/7:no-such-branch:main.qtx/0"},
      {"no domains empty the undeployed group's", "s-erin", draft({{"domains", nlohmann::json::array()}}),
       "draft|false|false|false|0/1////0"},
  };
  for (const Pass& c : passes) {
    SCOPED_TRACE(c.name);
    TriggeredReply r = Save(c.uid, "PUT", 4, c.body, "qs-pass-" + std::to_string(&c - passes));
    // The raw text is compared, so the exact shape counts: an update answers with an empty
    // RespData, where a create returns the group.
    EXPECT_EQ(r.raw, R"({"Count":null,"Error":null,"Format":"","RespData":""})");
    EXPECT_EQ(Stored(4), c.stored);
  }
  EXPECT_TRUE(world_->Calls().empty());
}

TEST_F(QTXGroupSaveTest, ACreateTakesNothingButTheSettings) {
  // The id, the deployed flag and both file references are there to be ignored; the name, root,
  // domains and tag sets are what the new group should take.
  const nlohmann::json body = {
      {"id", 4},
      {"name", "web-new"},
      {"deployed", true},
      {"root", true},
      {"mainQTX", {{"fileId", 1}, {"version", 1}, {"name", "main.qtx"}}},
      {"includes", {{{"fileId", 2}, {"version", 1}, {"name", "a.inc"}}}},
      {"domains", GroupRefs({6})},
      {"tagSets", {GroupRefs({30})}},
  };
  TriggeredReply r = Save("s-erin", "POST", 0, body, "qs-create");
  // Fatal because the id read from RespData next is used by everything that follows, and a refusal
  // would not carry one.
  ASSERT_EQ(ReplyCode(r.reply), 0) << r.raw;
  const int64_t id = r.reply["RespData"]["id"];
  // The seed sets the sequence to 100 and its own ids end at 20, so a higher id shows that it came
  // from the sequence and not from the 4 in the body.
  EXPECT_GT(id, 100);
  EXPECT_EQ(r.reply["RespData"]["name"], "web-new");
  EXPECT_EQ(r.reply["RespData"]["deployed"], false);
  // Root is true as sent, while deployed is false and the file count is 0 although the body named
  // two files.
  EXPECT_EQ(Stored(id), "web-new|true|false|false|0/1/{30}/6//0");
  // Ownership goes to organisation 5, the one erin's session is in.
  EXPECT_EQ(Value(fmt::format("SELECT org_id::text FROM ownerships WHERE resource_type = 'qtxgroup' AND "
                              "resource_id = {}",
                              id)),
            "5");
  EXPECT_EQ(AuditTexts("qs-create"), std::vector<std::string>{fmt::format("create new qtxgroup web-new({})", id)});
  EXPECT_EQ(r.before, std::vector<int>{8});
  EXPECT_EQ(server_->rh->routingDirty.load(), 1u);
  // Only the name is compared, six characters with the separator, because the other settings of
  // group 4 are changed by the test before this one. A create that had followed the body's id
  // would have renamed it to "web-new".
  EXPECT_EQ(Stored(4).substr(0, 6), "draft|");

  // Leaves out domains and tag sets, which is accepted because the new group is not deployed;
  // group 3 was refused for having no domains.
  TriggeredReply put = Save("s-erin", "PUT", id, {{"name", "web-new"}, {"root", true}}, "qs-update");
  EXPECT_EQ(put.raw, R"({"Count":null,"Error":null,"Format":"","RespData":""})");
  EXPECT_EQ(AuditTexts("qs-update"), std::vector<std::string>{fmt::format("update qtxgroup web-new({})", id)});
  EXPECT_EQ(put.before, std::vector<int>{8});
}

}  // namespace
}  // namespace tulmar::tulmar::testing
