// Groups, files, domains and deployments: tables and columns, their JSON,
// and the operations they carry.

#include "ds/groups.h"

#include <gtest/gtest.h>

#include "ds/json.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

// JSON of a default FileVersion. Nothing is omitted when empty, so this text appears wherever a
// record's main file is unset.
constexpr std::string_view kZeroFileVersion =
    R"({"fileId":0,"name":"","description":"","label":"","version":0,"source":"","sha":"","dir":"",)"
    R"("gitSHA":"","createdAt":null})";


// Guards the mapping between records and storage: table names, columns in their declared order,
// which fields act as filter keys, and the field kinds that decide the JSON form.
TEST(Groups, TablesAndColumns) {
  const struct {
    const Description& d;
    std::string_view table;
    Cols columns;
  } cases[] = {
      {QTXGroup::Describe(), "qtx_groups",
       {"id", "name", "root", "track_latest", "deployed", "routing_rules_id", "created_at", "updated_at"}},
      {QGState::Describe(), "qg_states",
       {"qtx_group_id", "agent_id", "deployed", "error", "retries", "sha", "rolling_upgrade", "last_failed",
        "last_retry", "deployed_at"}},
      {QGDomains::Describe(), "qtxgroup_domains", {"org_id", "qg_id", "dom_id", "dom_fqdn"}},
      {Include::Describe(), "qtxgroup_includes", {"qtx_group_id", "file_id"}},
      {File::Describe(), "files",
       {"id", "name", "dir", "branch", "label", "git_repo_id", "created_at", "updated_at"}},
      {FileVersion::Describe(), "file_versions",
       {"file_id", "name", "description", "label", "version", "source", "sha", "dir", "git_sha", "created_at"}},
      {GitRepo::Describe(), "git_repos", {"id", "name", "url", "token", "username", "created_at", "updated_at"}},
      {GitConfig::Describe(), "git_configs",
       {"qtx_group_id", "git_repo_id", "dir", "branch", "main_qtx", "exclude", "created_at", "updated_at"}},
      {Domain::Describe(), "domains", {"id", "fqdn", "created_at", "updated_at"}},
      {Tag::Describe(), "tags", {"id", "name", "static", "org_id", "created_at", "updated_at"}},
      {Deploy::Describe(), "deploys",
       {"qtx_group_id", "git_sha", "deploy_method", "detached", "status", "created_at", "expire_at"}},
      {DeployState::Describe(), "deploy_states", {"qtx_group_id", "agent_id", "status", "error", "compile_time"}},
      {DeployLog::Describe(), "deploy_logs", {"id", "qtx_group_id", "created_at"}},
      {DeploymentHistory::Describe(), "deployment_histories", {"agent_id", "qtx_group_id", "deployed_at"}},
      {RollingUpgrade::Describe(), "rolling_upgrades",
       {"qtx_group_id", "git_sha", "interval", "auto_apply", "created_at", "updated_at", "paused_at"}},
      {RollingUpgradeAgent::Describe(), "rolling_upgrade_agents",
       {"qtx_group_id", "agent_id", "position", "status", "error", "started_at", "completed_at"}},
      {UniqID::Describe(), "", {"file_id", "version"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.table(), c.table) << c.d.name();
    EXPECT_EQ(c.d.columns(), c.columns) << c.d.name();
  }
  // The static shortcut has to agree with the table name in the description.
  EXPECT_EQ(Include::Table(), "qtxgroup_includes");
  // Deployment messages are not stored, which an empty table name expresses.
  EXPECT_EQ(QTXDeploy::Describe().table(), "");
  EXPECT_EQ(QTXGroupTrace::Describe().table(), "");

  // Joined fields stay filter keys and are filled from rows; fields that are
  // never stored are neither.
  const struct {
    const Description& d;
    std::string_view field;
    bool filter;
  } keys[] = {
      {QTXGroup::Describe(), "MainQTX", true},         {QTXGroup::Describe(), "TagSets", true},
      {QTXGroup::Describe(), "GitConfig", true},       {QTXGroup::Describe(), "CompileTimeout", false},
      {Deploy::Describe(), "DeployStates", true},      {Deploy::Describe(), "Root", false},
      {Deploy::Describe(), "Agents", false},           {Deploy::Describe(), "FilterTags", false},
      {RollingUpgrade::Describe(), "Agents", true},    {DeployLog::Describe(), "Includes", true},
  };
  for (const auto& k : keys) {
    const Field* f = k.d.FindField(k.field);
    // Stops the test on a misspelt field, since f is dereferenced right after.
    ASSERT_NE(f, nullptr) << k.field;
    EXPECT_EQ(f->IsFilterKey(), k.filter) << k.d.name() << "." << k.field;
    EXPECT_EQ(f->TakesResultColumn(), k.filter) << k.d.name() << "." << k.field;
  }
  // The column qg_id is not what the field name QtxGroupID would suggest, so it has to be marked
  // as exact and used as written.
  const Field* qg = QGDomains::Describe().FindField("QtxGroupID");
  EXPECT_TRUE(qg->ExactColumn());
  EXPECT_EQ(qg->column, "qg_id");

  // Kinds the JSON forms depend on.
  EXPECT_EQ(QTXGroup::Describe().FindField("CompileTimeout")->type->kind, Kind::kNanos);
  EXPECT_EQ(QTXDeploy::Describe().FindField("CompileTimeout")->type->kind, Kind::kNanos);
  EXPECT_EQ(RollingUpgrade::Describe().FindField("Interval")->type->kind, Kind::kNanos);
  // The kinds lead to different JSON: kNanos is an integer count of nanoseconds, kDuration a text
  // such as "1.5s". Changing a field's kind therefore changes the wire format.
  EXPECT_EQ(DeployState::Describe().FindField("CompileTime")->type->kind, Kind::kDuration);
  EXPECT_EQ(QTXGroup::Describe().FindField("TagSets")->type->kind, Kind::kTagSet);
  EXPECT_TRUE(QTXGroup::Describe().FindField("ID")->type->IsPlainInt());
  // An enumeration is written as a number too, but it must not be taken for a plain integer.
  EXPECT_FALSE(QGState::Describe().FindField("RollingUpgrade")->type->IsPlainInt());
  // The effective main fingerprint is the deployment message's own.
  const Field* eff = QTXDeploy::Describe().FindField("effectiveMainSHA");
  ASSERT_NE(eff, nullptr);
  EXPECT_FALSE(eff->exported());
  EXPECT_FALSE(eff->serialised());
}

TEST(Groups, QTXGroupCompileTimeoutOnlyWhenSet) {
  QTXGroup g;
  g.ID = 3;
  g.Name = "site";
  g.TrackLatest = true;
  // Everything up to the closing brace, so that the same text serves with and without the timeout.
  // Unset lists print as null, except tagSets, which prints as [].
  const std::string head =
      R"({"id":3,"name":"site","root":false,"trackLatest":true,"deployed":false,"routingRulesId":0,)"
      R"("createdAt":null,"updatedAt":null,"routingRules":null,"gitConfig":null,"mainQTX":)" +
      Str(kZeroFileVersion) + R"(,"includes":null,"agentStates":null,"routerStates":null,"domains":null,)"
      R"("tagSets":[])";
  EXPECT_EQ(Marshal(g).value(), head + "}");
  // 30 seconds are 30000000000 nanoseconds. At zero the key disappears altogether, as the line
  // above shows.
  g.CompileTimeout = Duration{30 * Duration::kSecond};
  EXPECT_EQ(Marshal(g).value(), head + R"(,"CompileTimeout":30000000000})");
  auto back = Unmarshal<QTXGroup>(head + R"(,"CompileTimeout":30000000000})");
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back->CompileTimeout.ns, 30 * Duration::kSecond);
}

// Fills the nested records, compares the exact document, and then decodes it again to show that
// nothing is lost on the way.
TEST(Groups, FullGroupDocument) {
  QTXGroup g;
  g.ID = 1;
  g.Name = "g";
  g.Root = true;
  g.Deployed = true;
  g.RoutingRulesID = 2;
  // Half a second prints as ".5": trailing zeros of the fraction are cut.
  g.CreatedAt = At(1709647629, 500000000);
  g.GitConfig = GitConfig{1, 9, "conf", "main", "conf/site.qtx", "^tmp/", std::nullopt, std::nullopt};
  g.MainQTX = FileVersion{10, "site.qtx", "main file", "v1", 2, "src", "abc", "/conf", "c0ffee", At(0)};
  // Present but empty, so it prints as [] while the unset routerStates prints as null. The
  // comparison after decoding depends on this difference being kept.
  g.Includes = EmptyList<FileVersion>();
  g.AgentStates = std::vector<QGState>{
      {1, 4, true, "", 0, "s1", QGRollingUpgradeStatus::Ongoing, std::nullopt, std::nullopt, At(60)}};
  // A domain omits its absent timestamps, unlike the group or the main file, which write null. Its
  // certificate is written even when it is all defaults.
  g.Domains = std::vector<Domain>{{5, "a.example", std::nullopt, std::nullopt}};
  // A list of lists: the outer entries are alternatives of tags, hence the double brackets in the
  // document.
  g.TagSets = std::vector<List<Tag>>{std::vector<Tag>{{7, "edge", false, 3, std::nullopt, std::nullopt}}};
  const std::string want =
      R"({"id":1,"name":"g","root":true,"trackLatest":false,"deployed":true,"routingRulesId":2,)"
      R"("createdAt":"2024-03-05T14:07:09.5Z","updatedAt":null,"routingRules":null,)"
      R"("gitConfig":{"qtxGroupID":1,"gitRepoId":9,"dir":"conf","branch":"main","mainQTX":"conf/site.qtx",)"
      R"("exclude":"^tmp/","createdAt":null,"updatedAt":null},)"
      R"("mainQTX":{"fileId":10,"name":"site.qtx","description":"main file","label":"v1","version":2,)"
      R"("source":"src","sha":"abc","dir":"/conf","gitSHA":"c0ffee","createdAt":"1970-01-01T00:00:00Z"},)"
      R"("includes":[],"agentStates":[{"qtxGroupId":1,"agentId":4,"deployed":true,"error":"","retries":0,)"
      R"("sha":"s1","rollingUpgrade":2,"lastFailed":null,"lastRetry":null,"deployedAt":"1970-01-01T00:01:00Z"}],)"
      R"("routerStates":null,"domains":[{"id":5,"fqdn":"a.example","certificate":)" + Str(kZeroCertificate) + R"(}],)"
      R"("tagSets":[[{"id":7,"name":"edge","static":false,"orgId":3,"createdAt":null,"updatedAt":null}]]})";
  EXPECT_EQ(Marshal(g).value(), want);
  auto back = Unmarshal<QTXGroup>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  // Equality covers the nested lists and instants as well, including which of them are absent.
  EXPECT_EQ(*back, g);
  EXPECT_TRUE(back->HasGitRepo());
  EXPECT_EQ(back->GitRepoID(), 9);
}

TEST(Groups, SmallRecordsDocuments) {
  // Shows that an empty fqdn and absent timestamps are dropped from a domain, while id and
  // certificate remain.
  Domain only_id;
  only_id.ID = 5;
  RollingUpgrade ru;
  ru.QTXGroupID = 2;
  // 90 seconds must appear as 90000000000, in contrast to the compile time of a deploy state
  // further down, which appears as "1.5s".
  ru.Interval = Duration{90 * Duration::kSecond};
  ru.AutoApply = true;
  ru.Agents = std::vector<RollingUpgradeAgent>{
      {2, 4, 1, RollingUpgradeStatus::Running, "", At(1), std::nullopt}};
  // The results are stored unopened while the table is built, so a failed encoding is reported
  // under the name of its case in the loop.
  const struct {
    const char* name;
    helpers::Res<std::string> got;
    std::string want;
  } cases[] = {
      {"domain with only an id", Marshal(only_id), R"({"id":5,"certificate":)" + Str(kZeroCertificate) + "}"},
      {"domain", Marshal(Domain{6, "*.a.example", At(1), At(2)}),
       R"({"id":6,"fqdn":"*.a.example","createdAt":"1970-01-01T00:00:01Z","updatedAt":"1970-01-01T00:00:02Z",)"
       R"("certificate":)" + Str(kZeroCertificate) + "}"},
      {"rolling upgrade interval in nanoseconds", Marshal(ru),
       R"({"qtxGroupID":2,"gitSHA":"","mainQTX":)" + Str(kZeroFileVersion) +
           R"(,"includes":null,"agents":[{"qtxGroupID":2,"agentID":4,"position":1,"status":1,"error":"",)"
           R"("startedAt":"1970-01-01T00:00:01Z","completedAt":null}],"interval":90000000000,"autoApply":true,)"
           R"("createdAt":null,"updatedAt":null,"pausedAt":null})"},
      {"deploy state compile time as text",
       Marshal(DeployState{2, 4, DeployStatus::Fail, "boom", Duration{1500 * Duration::kMillisecond}}),
       R"({"qtxGroupID":2,"agentID":4,"status":3,"error":"boom","compileTime":"1.5s"})"},
      {"git repo token is authToken", Marshal(GitRepo{1, "r", "https://git.example/r.git", "t0k", "bot", {}, {}}),
       R"({"id":1,"name":"r","url":"https://git.example/r.git","authToken":"t0k","username":"bot",)"
       R"("createdAt":null,"updatedAt":null})"},
      {"group domains by field name", Marshal(QGDomains{3, 1, 5, "a.example"}),
       R"({"OrgID":3,"QtxGroupID":1,"DomID":5,"DomFQDN":"a.example"})"},
      {"include", Marshal(Include{1, "12"}), R"({"qtxGroupId":1,"fileId":"12"})"},
      {"file", Marshal(File{1, "site.qtx", "conf", "main", "l", 9, At(0), std::nullopt}),
       R"({"id":1,"name":"site.qtx","dir":"conf","branch":"main","label":"l","gitRepoId":9,)"
       R"("createdAt":"1970-01-01T00:00:00Z","updatedAt":null})"},
      {"uniq id", Marshal(UniqID{10, 2}), R"({"FileID":10,"Version":2})"},
      {"deploy log", Marshal(DeployLog{4, 1, {}, std::nullopt, At(0)}),
       R"({"id":4,"qtxGroupID":1,"mainQTX":)" + Str(kZeroFileVersion) +
           R"(,"includes":null,"createdAt":"1970-01-01T00:00:00Z"})"},
      {"deployment history", Marshal(DeploymentHistory{4, 1, std::nullopt}),
       R"({"agentId":4,"qtxGroupId":1,"deployedAt":null})"},
  };
  for (const auto& c : cases) {
    // The result is dereferenced next, so a failure has to end the test here.
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.err().text();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

// Root, Agents and FilterTags are not stored with a deployment, as the filter key table shows, yet
// they belong to the request and have to pass through JSON in both directions.
TEST(Groups, DeployRequestFieldsReachJSON) {
  Deploy d;
  d.QTXGroupID = 1;
  d.DeployMethod = DeployMethod::Tag;
  d.Root = true;
  d.Status = DeployStatus::Running;
  // An empty agents list is written as [], while an empty filterTags list is left out, as checked
  // below.
  d.Agents = EmptyList<Agent>();
  d.FilterTags = std::vector<std::string>{"edge", "eu"};
  const std::string want =
      R"({"qtxGroupID":1,"gitSHA":"","deployMethod":4,"detached":false,"root":true,"status":1,"createdAt":null,)"
      R"("agents":[],"deployStates":null,"mainQTX":)" +
      Str(kZeroFileVersion) + R"(,"includes":null,"expireAt":null,"filterTags":["edge","eu"]})";
  EXPECT_EQ(Marshal(d).value(), want);
  // Present but empty is enough to omit the key; the list does not have to be absent.
  d.FilterTags = EmptyList<std::string>();
  EXPECT_EQ(Marshal(d).value().find("filterTags"), std::string::npos);

  auto in = Unmarshal<Deploy>(R"({"qtxGroupID":1,"root":true,"agents":[{"id":4,"name":"edge1"}],)"
                              R"("filterTags":["eu"],"detached":true})");
  ASSERT_TRUE(in.ok()) << in.err().text();
  EXPECT_TRUE(in->Root);
  EXPECT_TRUE(in->Detached);
  // Both checks guard the element access that follows: the list has to be present and has to hold
  // one agent.
  ASSERT_TRUE(in->Agents.has_value());
  ASSERT_EQ(in->Agents->size(), 1u);
  EXPECT_EQ(in->Agents->at(0).ID, 4);
  EXPECT_EQ(in->Agents->at(0).Name, "edge1");
  EXPECT_EQ(in->FilterTags, (List<std::string>{std::vector<std::string>{"eu"}}));
}

// The message uses its field names as keys, but the records nested in it keep their own lower-case
// keys, so both styles meet in one document.
TEST(Groups, QTXDeployKeysAreFieldNames) {
  QTXDeploy q;
  q.TraceID = "t1";
  q.MainQTX = FileVersion{10, "site.qtx", "", "", 2, "", "abc", "", "", std::nullopt};
  q.Includes = EmptyList<FileVersion>();
  q.Domains = std::vector<Domain>{{5, "a.example", std::nullopt, std::nullopt}};
  q.Reloads = 1;
  q.Root = true;
  q.QTXGroupID = 7;
  q.QTXGroupName = "g";
  // Written as a number of nanoseconds, 30000000000, and always under the name CompileTimeout.
  q.CompileTimeout = Duration{30 * Duration::kSecond};
  q.UID = "u";
  q.SHA = "f00";
  const std::string want =
      R"({"TraceID":"t1","MainQTX":{"fileId":10,"name":"site.qtx","description":"","label":"","version":2,)"
      R"("source":"","sha":"abc","dir":"","gitSHA":"","createdAt":null},"Includes":[],)"
      R"("Domains":[{"id":5,"fqdn":"a.example","certificate":)" + Str(kZeroCertificate) +
      R"(}],"Reloads":1,"Root":true,"Deployed":false,"QTXGroupID":7,)"
      R"("QTXGroupName":"g","Error":"","Status":"","CompileTimeout":30000000000,"UID":"u","Signature":"",)"
      R"("SHA":"f00"})";
  EXPECT_EQ(Marshal(q).value(), want);
  auto back = Unmarshal<QTXDeploy>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  // Holds because no effective main SHA was set; that field is not serialised and would be lost
  // here.
  EXPECT_EQ(*back, q);

  // The trace wraps the whole message unchanged, so the document from above can be reused as its
  // inner part.
  QTXGroupTrace tr{"t2", q};
  EXPECT_EQ(Marshal(tr).value(), R"({"TraceID":"t2","QTXDeploy":)" + want + "}");
}

TEST(Groups, FilePath) {
  // One leading slash is removed before the path is cleaned, and the order matters. "/.." becomes
  // ".." and then "../f.qtx"; cleaning first would swallow the ".." at the root. Cleaning merges
  // slashes and resolves "." and "..", so "conf//sub/./x/../" with f.qtx gives "conf/sub/f.qtx".
  // Two empty parts give an empty path, not ".".
  const struct {
    std::string dir, name, want;
  } cases[] = {
      {"/conf/", "site.qtx", "conf/site.qtx"},
      {"/", "a.qtx", "a.qtx"},
      {"", "a.qtx", "a.qtx"},
      {"", "", ""},
      {"conf", "", "conf"},
      {"conf//sub/./x/../", "f.qtx", "conf/sub/f.qtx"},
      {"//abs", "f.qtx", "/abs/f.qtx"},  // only one leading slash goes
      {"../up", "f.qtx", "../up/f.qtx"},
      {"a", "../../f.qtx", "../f.qtx"},
      {"/..", "f.qtx", "../f.qtx"},
  };
  for (const auto& c : cases) {
    FileVersion f;
    f.Dir = c.dir;
    f.Name = c.name;
    EXPECT_EQ(f.FilePath(), c.want) << "dir " << c.dir << " name " << c.name;
  }
}

// Two sets of files match when the main file and the includes agree in file ID and version. The
// order of the includes, names and other contents play no part.
TEST(Groups, MatchesFiles) {
  auto fv = [](int64_t id, int64_t version, std::string name = "") {
    FileVersion f;
    f.FileID = id;
    f.Version = version;
    f.Name = std::move(name);
    return f;
  };
  DeployLog log;
  log.MainQTX = fv(1, 3, "main");
  log.Includes = std::vector<FileVersion>{fv(2, 1), fv(3, 5)};
  // Its includes are absent, and it must match both an absent and an empty list.
  DeployLog bare;
  bare.MainQTX = fv(1, 3);
  const struct {
    const char* name;
    // Held by reference, so log and bare have to outlive the table.
    const DeployLog& log;
    FileVersion main;
    List<FileVersion> includes;
    bool want;
  } cases[] = {
      {"same in another order", log, fv(1, 3), std::vector<FileVersion>{fv(3, 5), fv(2, 1)}, true},
      {"names and sources not compared", log, fv(1, 3, "other"),
       std::vector<FileVersion>{fv(2, 1, "x"), fv(3, 5, "y")}, true},
      {"an include with another version", log, fv(1, 3), std::vector<FileVersion>{fv(2, 1), fv(3, 6)}, false},
      {"another main version", log, fv(1, 4), std::vector<FileVersion>{fv(2, 1), fv(3, 5)}, false},
      {"another main file", log, fv(9, 3), std::vector<FileVersion>{fv(2, 1), fv(3, 5)}, false},
      {"fewer includes", log, fv(1, 3), std::vector<FileVersion>{fv(2, 1)}, false},
      {"no includes on either side", bare, fv(1, 3), std::nullopt, true},
      {"null against empty", bare, fv(1, 3), EmptyList<FileVersion>(), true},
      {"includes against none", bare, fv(1, 3), std::vector<FileVersion>{fv(2, 1)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.log.MatchesFiles(c.main, c.includes), c.want) << c.name;
}

TEST(Groups, SmallOperations) {
  // A wildcard is "*." followed by at least two labels, with no second star: "*.y.z" passes, while
  // "*.z" and "*.*.z" do not.
  const struct {
    std::string fqdn;
    bool want;
  } wild[] = {
      {"*.y.z", true}, {"*.z", false}, {"y.z", false}, {"*.*.z", false}, {"*.", false}, {"", false},
      {"*.a-b.example", true},
  };
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  for (const auto& c : wild) EXPECT_EQ((Domain{1, c.fqdn, {}, {}}).IsWildcard(), c.want) << c.fqdn;

  QTXGroup g;
  EXPECT_FALSE(g.HasGitRepo());
  EXPECT_EQ(g.GitRepoID(), 0);
  // A configuration that exists but has repository ID 0 counts as having no repository, just like
  // a missing one.
  g.GitConfig = GitConfig{};
  EXPECT_FALSE(g.HasGitRepo());
  EXPECT_EQ(g.GitRepoID(), 0);
  g.GitConfig->GitRepoID = 9;
  EXPECT_TRUE(g.HasGitRepo());
  EXPECT_EQ(g.GitRepoID(), 9);

  // The getters turn an absent instant into the zero time, so callers can compare without checking
  // for presence.
  QGState s;
  EXPECT_TRUE(s.GetLastFailed().IsZero());
  EXPECT_TRUE(s.GetLastRetry().IsZero());
  EXPECT_TRUE(s.GetDeployedAt().IsZero());
  s.LastFailed = At(10);
  s.LastRetry = At(20);
  s.DeployedAt = At(30);
  EXPECT_EQ(s.GetLastFailed(), At(10));
  EXPECT_EQ(s.GetLastRetry(), At(20));
  EXPECT_EQ(s.GetDeployedAt(), At(30));
}

TEST(Groups, BadInputIsRefused) {
  // The messages give the path from the outermost record through the JSON keys, such as
  // Deploy.mainQTX.version, then the expected type. Their wording is compared exactly.
  const struct {
    const char* name;
    helpers::Error err;
    std::string want;
  } cases[] = {
      {"text into an integer", Unmarshal<QTXGroup>(R"({"id":"7"})").err(),
       "json: cannot unmarshal string into QTXGroup.id of type int"},
      {"fraction into an integer", Unmarshal<QGState>(R"({"retries":1.5})").err(),
       "json: cannot unmarshal number with a fraction into QGState.retries of type int"},
      {"object where a list belongs", Unmarshal<QTXGroup>(R"({"includes":{"fileId":1}})").err(),
       "json: cannot unmarshal object into QTXGroup.includes of type list"},
      {"nested", Unmarshal<Deploy>(R"({"mainQTX":{"version":"2"}})").err(),
       "json: cannot unmarshal string into Deploy.mainQTX.version of type int"},
      {"text into nanoseconds", Unmarshal<QTXDeploy>(R"({"CompileTimeout":"30s"})").err(),
       "json: cannot unmarshal string into QTXDeploy.CompileTimeout of type Duration"},
  };
  for (const auto& c : cases) {
    // Decoding has to fail before its error text can be looked at.
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.text(), c.want) << c.name;
  }
  // Unnamed enumeration numbers pass through and print their fallback.
  auto d = Unmarshal<Deploy>(R"({"deployMethod":9,"status":0})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(static_cast<int64_t>(d->DeployMethod), 9);
  // Neither 9 as a method nor 0 as a status has a name, hence the fallback twice.
  EXPECT_EQ(fmt::format("{} {}", d->DeployMethod, d->Status), "unknown unknown");
  auto s = Unmarshal<QGState>(R"({"rollingUpgrade":7})");
  ASSERT_TRUE(s.ok());
  // The number 7 has to survive being written out again, so a state from a peer with more names is
  // not lost.
  EXPECT_EQ(Marshal(*s).value().find(R"("rollingUpgrade":7)") != std::string::npos, true);
  EXPECT_EQ(fmt::format("{}", s->RollingUpgrade), "unknown");
}

}  // namespace
}  // namespace tulmar::ds
