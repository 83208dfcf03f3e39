// The file API and the deploy-log and deploy-status API through the
// server's own dispatch rows on the real bus and PostgreSQL, played as the
// gateway: what a create or upload stores, when an upload reuses the newest
// version, the deletes' refusals in their order and what a refusal leaves
// behind, and the deploy history of a group.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "dbl/rolling_upgrades.h"
#include "ds/groups.h"
#include "qnats/nats_wrapper.h"
#include "tags_fixture.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy: erin (11) of globex with rights on files and
// groups. Groups of globex: 4 edge-main, 5 shop, 7 upgrading, 9 edge-b, 13
// single, 25 rollback-shop deployed; 6 draft and 26 retired not. Files of
// globex: 40 a.qtx (in groups 4 and 9), 41 b.qtx (deploy log 12 of group
// 9), 42 c.qtx (the running deploy of group 4), 43 d.qtx (in group 9, deploy
// log 12 and group 4's deploy), 44 e.qtx (only in undeployed group 6), 45
// the git file, 47 up.qtx (version 2 in group 7's rolling upgrade), 49
// shop.qtx and 50 inc.qtx (in group 5's deploy logs 10, 20, 30), 52 and 53
// free; 46 is acme's. Deploy logs: 10, 20, 30 of group 5; 12 of group 9;
// 40 of group 13; 110, 120, 130 of group 25; 50, 60 of group 26.
constexpr std::string_view kFilesSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (120, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO qtx_groups (id, name, deployed) VALUES (4, 'edge-main', true), (5, 'shop', true), (6, 'draft', false),
  (7, 'upgrading', true), (9, 'edge-b', true), (13, 'single', true), (25, 'rollback-shop', true),
  (26, 'retired', false);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id)
  SELECT 'qtxgroup', id, 11, 5 FROM qtx_groups;
INSERT INTO files (id, name, label, git_repo_id, branch, dir, created_at, updated_at) VALUES
  (40, 'a.qtx', '', 0, '', '', NOW(), NOW()), (41, 'b.qtx', '', 0, '', '', NOW(), NOW()),
  (42, 'c.qtx', '', 0, '', '', NOW(), NOW()), (43, 'd.qtx', '', 0, '', '', NOW(), NOW()),
  (44, 'e.qtx', '', 0, '', '', NOW(), NOW()), (45, 'git.qtx', '', 3, 'main', '/conf', NOW(), NOW()),
  (46, 'acme.qtx', '', 0, '', '', NOW(), NOW()), (47, 'up.qtx', '', 0, '', '', NOW(), NOW()),
  (49, 'shop.qtx', '', 0, '', '', NOW(), NOW()), (50, 'inc.qtx', '', 0, '', '', NOW(), NOW()),
  (52, 'a.qtx', 'l', 0, '', '', NOW(), NOW()), (53, 'v.qtx', '', 0, '', '', NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id)
  SELECT 'file', id, CASE WHEN id = 46 THEN 7 ELSE 11 END, CASE WHEN id = 46 THEN 3 ELSE 5 END FROM files;
INSERT INTO file_versions (version, file_id, name, label, description, source, sha, dir, git_sha, created_at)
  SELECT v, f, name, '', '', 'YQ==', 'ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb', '', '', NOW()
  FROM (VALUES (1, 40), (1, 41), (1, 42), (1, 43), (1, 44), (2, 44), (1, 45), (1, 47), (2, 47), (1, 49), (2, 49),
               (3, 49), (1, 50), (1, 53), (2, 53), (3, 53)) AS v(v, f)
  JOIN files ON files.id = f;
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES
  (4, 40, 1, true), (9, 40, 1, true), (9, 43, 1, false), (6, 44, 1, true);
INSERT INTO deploys (qtx_group_id, deploy_method, detached, status, git_sha, created_at, expire_at) VALUES
  (4, 1, false, 1, '', NOW(), NOW() + interval '1 hour');
INSERT INTO deploy_files (qtx_group_id, file_id, file_version, is_main) VALUES (4, 42, 1, true), (4, 43, 1, false);
INSERT INTO deploy_states (qtx_group_id, agent_id, status, compile_time, error) VALUES (4, 12, 1, 0, '');
INSERT INTO deploy_states (qtx_group_id, agent_id, status, compile_time, error) VALUES (4, 10, 1, 0, '');
INSERT INTO rolling_upgrades (qtx_group_id, git_sha, interval, auto_apply) VALUES (7, '', 0, true);
INSERT INTO rolling_upgrade_files (qtx_group_id, file_id, file_version, is_main) VALUES (7, 47, 2, true);
INSERT INTO deploy_logs (id, qtx_group_id, created_at) VALUES (10, 5, NOW()), (20, 5, NOW()), (30, 5, NOW()),
  (12, 9, NOW()), (40, 13, NOW()), (110, 25, NOW()), (120, 25, NOW()), (130, 25, NOW()), (50, 26, NOW()),
  (60, 26, NOW());
INSERT INTO deploy_log_files (deploy_log_id, file_id, file_version, is_main) VALUES
  (10, 49, 1, true), (20, 49, 2, true), (20, 50, 1, false), (30, 49, 3, true), (12, 41, 1, true),
  (12, 43, 1, false);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id)
  SELECT 'deploylog', id, 11, 5 FROM deploy_logs;
SELECT setval('files_id_seq', 900);
SELECT setval('deploy_logs_id_seq', 900);
)sql";

// Used twice: to serve these handlers in the suite setup and to pick their rows out of the full
// dispatch table. There are ten names for eleven subjects, because create and update share one
// handler.
const char* const kFilesHandlers[] = {
    "apiHandler.AllFiles",          "apiHandler.ReadFile",          "apiHandler.CreateUpdateFile",
    "apiHandler.DeleteFile",        "apiHandler.NewFileVersion",    "apiHandler.FileVersions",
    "apiHandler.DeleteFileVersion", "apiHandler.DeployLogQTXGroup", "apiHandler.DeleteDeployLogQTXGroup",
    "apiHandler.DeployStatusQTXGroup"};

constexpr Duration kFilesWait{60 * Duration::kSecond};
// The SHA-256 of no bytes at all, expected when an upload has an empty source.
constexpr std::string_view kNoBytesSHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The source goes in as given, without a check or an encoding step, so a test can send malformed
// base64 as easily as valid text.
std::string Upload(std::string_view source, std::string_view description, std::string_view dir = "") {
  return nlohmann::json{{"source", source}, {"description", description}, {"dir", dir}}.dump();
}

// Keeps the order of the reply, so comparisons check sorting too. The key is "id" unless the items
// carry their number under another name, such as "version" or "fileId".
std::vector<int64_t> FilesIDs(const nlohmann::json& items, std::string_view key = "id") {
  std::vector<int64_t> out;
  for (const nlohmann::json& i : items) out.push_back(i[std::string(key)]);
  return out;
}

class FilesAPITest : public APIBusTest {
 protected:
  // The order matters: the base suite brings up the database, the seed fills it, role 21 gets its
  // rights, and only then are the handlers served. The first failure stops the rest and is kept
  // for SetUp to report.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kFilesSQL)); !done.ok()) {
      seedError_ = done.err().text();
      return;
    }
    // A version body is checked under its own type, which the walk does not
    // name.
    if (auto err = GrantRights({21}, {TypesIn<ds::File>(), {"fileversion"}, TypesIn<ds::QTXGroup>(),
                                      TypesIn<ds::DeployLog>()})) {
      seedError_ = err.text();
      return;
    }
    for (const char* name : kFilesHandlers) ServeRow(name);
  }
  // Watches triggers anew for each test, after the seed is known to be good, so a test counts only
  // what was published since its own start.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(seedError_.empty()) << seedError_;
    triggers_ = WatchTriggers();
    ASSERT_TRUE(triggers_);
  }
  void TearDown() override { triggers_.reset(); }

  // A call as the gateway makes it: "id" the file or group, "id2" the
  // version or deploy log.
  static std::string FilesEnvelope(std::string_view method, int64_t id, int64_t id2, std::optional<std::string> body,
                                     std::string_view trace, std::map<std::string, std::string> query = {}) {
    // Every call runs in erin's session, so account 11 and organisation 5 are what ownership rows
    // must show. Note that id2 moves to the end of the argument list here.
    return APIBusTest::Envelope("s-erin", method, id, std::move(body), std::move(query), trace, id2);
  }


  // The reply, on the handlers' own connection: a trigger published before
  // it is already queued when it arrives.
  nlohmann::json Send(const std::string& name, const std::string& payload) {
    qnats::Msg m;
    helpers::Error err = Bus().Request(SubjectOf(name), payload, &m, Bus().NewRespInbox(), kFilesWait);
    EXPECT_FALSE(err) << name << ": " << err.text();
    if (err) return nullptr;
    return nlohmann::json::parse(m.Data, nullptr, false);
  }
  // The triggers queued by now.
  std::vector<int> Triggers() {
    std::vector<int> out;
    for (;;) {
      auto m = triggers_->NextMsg(Duration{Duration::kMillisecond});
      if (!m.ok()) return out;
      out.push_back(nlohmann::json::parse(m->Data, nullptr, false).value("trigger", -1));
    }
  }

  // Files, versions, ownerships, deploy logs and their files as text.
  static std::string Stored() {
    return Value("SELECT (SELECT string_agg(id || name || label, ',' ORDER BY id) FROM files) || '/' || "
                 "(SELECT string_agg(file_id || ':' || version || sha, ',' ORDER BY file_id, version) FROM "
                 "file_versions) || '/' || (SELECT COUNT(*) FROM ownerships) || '/' || "
                 "(SELECT string_agg(deploy_log_id || ':' || file_id, ',' ORDER BY deploy_log_id, file_id) FROM "
                 "deploy_log_files) || '/' || (SELECT COUNT(*) FROM deploy_logs)");
  }
  // The audit rows of a refusal: only the failure's, at severity 3.
  static void ExpectOnlyFailureAudit(std::string_view trace) {
    std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
    ASSERT_EQ(rows.size(), 1u) << trace;
    EXPECT_EQ(static_cast<int>(rows[0].Severity), 3) << trace;
  }

  static inline std::string seedError_;
  std::shared_ptr<qnats::NatsSubHelper> triggers_;
};

TEST_F(FilesAPITest, ElevenDispatchRows) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  // Keyed by subject, since create and update lead to the same handler and a map keyed by handler
  // would lose one of them.
  std::map<std::string, std::string> rows;
  for (const Binding& row : DispatchTable(gens, "t50"))
    for (const char* name : kFilesHandlers)
      if (row.handler == name) rows[row.subject] = name;
  const std::map<std::string, std::string> want = {
      {"v1.tulmar.file.all", "apiHandler.AllFiles"},
      {"v1.tulmar.file.read", "apiHandler.ReadFile"},
      {"v1.tulmar.file.create", "apiHandler.CreateUpdateFile"},
      {"v1.tulmar.file.update", "apiHandler.CreateUpdateFile"},
      {"v1.tulmar.file.delete", "apiHandler.DeleteFile"},
      {"v1.tulmar.file.newversion", "apiHandler.NewFileVersion"},
      {"v1.tulmar.file.allversions", "apiHandler.FileVersions"},
      {"v1.tulmar.file.deleteversion", "apiHandler.DeleteFileVersion"},
      {"v1.tulmar.qtxgroup.deploylogs", "apiHandler.DeployLogQTXGroup"},
      {"v1.tulmar.qtxgroup.deletedeploylogs", "apiHandler.DeleteDeployLogQTXGroup"},
      {"v1.tulmar.qtxgroup.deploystatus", "apiHandler.DeployStatusQTXGroup"},
  };
  EXPECT_EQ(rows, want);
  // A row in the table is not enough to answer calls. This checks that each of the named handlers
  // is also registered, while other missing handlers are ignored.
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "t50")))
    for (const char* name : kFilesHandlers) EXPECT_NE(m.handler, name);
}

TEST_F(FilesAPITest, CreateStoresAnUploadedFileAndUpdatesRefuseGitFiles) {
  // The body claims a git repository, a branch and a folder. The handler must drop all three, or a
  // caller could make a file that looks managed by git and then refuses every edit.
  nlohmann::json made = Send("apiHandler.CreateUpdateFile",
                             FilesEnvelope("POST", 0, 0,
                                           nlohmann::json{{"name", "made.qtx"},
                                                          {"label", "edge"},
                                                          {"gitRepoId", 3},
                                                          {"branch", "main"},
                                                          {"dir", "/conf"}}
                                               .dump(),
                                           "trace-file-create"));
  ASSERT_EQ(ReplyCode(made), 0) << made.dump();
  const int64_t id = made["RespData"]["id"];
  EXPECT_EQ(made["RespData"]["name"], "made.qtx");
  EXPECT_EQ(made["RespData"]["label"], "edge");
  // Repository 0 with empty branch and folder marks an ordinary uploaded file, hence "0::".
  EXPECT_EQ(Value(fmt::format("SELECT git_repo_id || ':' || branch || ':' || dir FROM files WHERE id = {}", id)),
            "0::");
  EXPECT_EQ(Value(fmt::format("SELECT account_id || ':' || org_id FROM ownerships WHERE resource_type = 'file' AND "
                              "resource_id = {}",
                              id)),
            "11:5");
  EXPECT_EQ(AuditTexts("trace-file-create"), std::vector<std::string>{fmt::format("create new file made.qtx({})", id)});

  // An update call without an id creates a file too, and replies "".
  nlohmann::json put = Send("apiHandler.CreateUpdateFile",
                            FilesEnvelope("PUT", 0, 0, R"({"name":"put.qtx"})", "trace-file-put"));
  ASSERT_EQ(ReplyCode(put), 0) << put.dump();
  // The method decides the reply and the audit wording: POST returns the new file, while PUT
  // returns "" and is logged as an update even though id 0 made it insert a row.
  EXPECT_EQ(put["RespData"], "");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM files WHERE name = 'put.qtx'"), "1");
  EXPECT_EQ(AuditTexts("trace-file-put"),
            std::vector<std::string>{fmt::format("update file put.qtx({})",
                                                 Value("SELECT id FROM files WHERE name = 'put.qtx'"))});

  struct Case {
    std::string name, handler;
    int64_t id;
    std::string body;
    int code;
    std::string msg;
  };
  // The second case shows the order of checks: file 45 is managed by git, yet the empty name is
  // reported first. File 46 belongs to another organisation and reads as not found, so the reply
  // does not tell that it exists.
  const Case cases[] = {
      {"rename a git file", "apiHandler.CreateUpdateFile", 45, R"({"name":"other.qtx"})", 400,
       "file is managed by git, cannot be modified."},
      {"empty name first", "apiHandler.CreateUpdateFile", 45, R"({"name":""})", 400, "name cannot be empty"},
      {"version of a git file", "apiHandler.NewFileVersion", 45, Upload("YQ==", "x"), 400,
       "file is managed by git, cannot be modified."},
      {"another organisation's file", "apiHandler.CreateUpdateFile", 46, R"({"name":"mine.qtx"})", 404,
       "id 46 not found"},
      {"another organisation's file versions", "apiHandler.NewFileVersion", 46, Upload("YQ==", "x"), 404,
       "id 46 not found"},
  };
  // Taken once for the whole loop, because every case in it is refused and none may leave a change
  // behind.
  const std::string before = Stored();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-file-refused-{}", n++);
    nlohmann::json got = Send(c.handler, FilesEnvelope("PUT", c.id, 0, c.body, trace));
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    ExpectOnlyFailureAudit(trace);
  }
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(ReplyCode(Send("apiHandler.ReadFile", FilesEnvelope("GET", 46, 0, std::nullopt, "trace-file-foreign"))),
            404);
  // Being managed by git blocks changes only; reading such a file still works and shows its
  // repository.
  EXPECT_EQ(Send("apiHandler.ReadFile", FilesEnvelope("GET", 45, 0, std::nullopt, "trace-file-git"))["RespData"]
                ["gitRepoId"],
            3);
}

// Agents write files under these names and folders below their base
// directory.
TEST_F(FilesAPITest, NamesAndFoldersMustStayUnderTheBaseDirectory) {
  struct Case {
    std::string handler, body;
    // True when the request must be stored, false when it must be refused with 400 and leave
    // nothing behind.
    bool passes;
  };
  const std::string badName =
      "invalid file name, only relative paths without empty or \"..\" elements are allowed";
  const std::string badDir = "invalid file dir, only relative paths without empty or \"..\" elements are allowed";
  // Names and folders follow different rules about a leading slash: the name "/etc/x" is refused,
  // while the folder "/conf" passes, as do "/" and an empty one. "a//b" fails for its empty
  // element and "a/../../b" for its ".." elements.
  const Case cases[] = {
      {"apiHandler.CreateUpdateFile", R"({"name":"/etc/x"})", false},
      {"apiHandler.CreateUpdateFile", R"({"name":"a//b"})", false},
      {"apiHandler.CreateUpdateFile", R"({"name":"../x"})", false},
      {"apiHandler.CreateUpdateFile", R"({"name":"a/../../b"})", false},
      {"apiHandler.NewFileVersion", Upload("YQ==", "dir", "/../x"), false},
      {"apiHandler.CreateUpdateFile", R"({"name":"a.qtx"})", true},
      {"apiHandler.CreateUpdateFile", R"({"name":"conf/a.qtx"})", true},
      {"apiHandler.NewFileVersion", Upload("YQ==", "dir-empty", ""), true},
      {"apiHandler.NewFileVersion", Upload("YQ==", "dir-top", "/"), true},
      {"apiHandler.NewFileVersion", Upload("YQ==", "dir-conf", "/conf"), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string trace = fmt::format("trace-file-path-{}", n++);
    // Uploads go to the existing file 53, while creates are sent with id 0. The flag also picks
    // which of the two messages is expected.
    const bool version = c.handler == "apiHandler.NewFileVersion";
    // Read again for each case, because the passing ones add a file or a version and would make an
    // earlier snapshot stale.
    const std::string before = Stored();
    nlohmann::json got = Send(c.handler, FilesEnvelope("POST", version ? 53 : 0, 0, c.body, trace));
    if (c.passes) {
      EXPECT_EQ(ReplyCode(got), 0) << got.dump();
      EXPECT_NE(Stored(), before);
      continue;
    }
    EXPECT_EQ(ReplyCode(got), 400) << got.dump();
    EXPECT_EQ(Msg(got), version ? badDir : badName);
    EXPECT_EQ(Stored(), before);
    ExpectOnlyFailureAudit(trace);
  }
  // File 53 is seeded with versions 1 to 3, so the three accepted uploads become 4, 5 and 6. Their
  // folders "", "/" and "/conf" join to ",/,/conf", stored just as they were sent.
  EXPECT_EQ(Value("SELECT string_agg(dir, ',' ORDER BY version) FROM file_versions WHERE file_id = 53 AND "
                  "version > 3"),
            ",/,/conf");
}

TEST_F(FilesAPITest, UploadsReuseOnlyAnUnchangedNewestVersion) {
  // The steps build on one another: file 52 starts without versions and each upload is judged
  // against what the steps before it left, so they cannot be reordered or run alone.
  struct Step {
    std::string name;
    std::optional<nlohmann::json> rename;  // a file update before the upload
    std::string source, description;
    int64_t version;
    // False when the upload is expected to return the newest version as it is, without a new row
    // or an audit entry.
    bool added;
    std::string sha;
  };
  // The hashes are taken over the decoded content and not over the base64 text, which is why a
  // line break inside the text does not matter to them.
  const std::string shaA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
  const std::string shaB = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
  const std::string shaABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // Content, description, label and name all have to equal the newest version for a reuse, so
  // changing any one of them adds a version. Going back to earlier content after version 5 gives
  // version 6 although version 4 was the same: only the newest is compared.
  const Step steps[] = {
      {"first upload", std::nullopt, "YQ==", "first", 1, true, shaA},
      {"the same again", std::nullopt, "YQ==", "first", 1, false, shaA},
      {"only the description changed", std::nullopt, "YQ==", "second", 2, true, shaA},
      {"relabelled between", nlohmann::json{{"name", "a.qtx"}, {"label", "l2"}}, "YQ==", "second", 3, true, shaA},
      {"renamed between", nlohmann::json{{"name", "b.qtx"}, {"label", "l2"}}, "YQ==", "second", 4, true, shaA},
      {"other content", std::nullopt, "Yg==", "second", 5, true, shaB},
      {"the earlier content after it", std::nullopt, "YQ==", "second", 6, true, shaA},
      {"line breaks in the text", std::nullopt, "YW\r\nJj", "crlf", 7, true, shaABC},
      {"empty source", std::nullopt, "", "empty", 8, true, std::string(kNoBytesSHA)},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // The upload itself carries no name or label. Both are taken from the file at that moment, so
    // they are changed through an update of the file first.
    if (s.rename) {
      nlohmann::json r = Send("apiHandler.CreateUpdateFile",
                              FilesEnvelope("PUT", 52, 0, s.rename->dump(), fmt::format("trace-up-rename-{}", n)));
      ASSERT_EQ(ReplyCode(r), 0) << r.dump();
    }
    const std::string trace = fmt::format("trace-up-{}", n++);
    const std::string rows = Value("SELECT COUNT(*) FROM file_versions WHERE file_id = 52");
    nlohmann::json got =
        Send("apiHandler.NewFileVersion", FilesEnvelope("POST", 52, 0, Upload(s.source, s.description), trace));
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    const nlohmann::json& v = got["RespData"];
    EXPECT_EQ(v["version"], s.version);
    EXPECT_EQ(v["fileId"], 52);
    EXPECT_EQ(v["sha"], s.sha);
    // The source comes back as it was sent, line breaks included, although the hash is made from
    // its decoded form.
    EXPECT_EQ(v["source"], s.source);
    // The comparison runs in SQL so that the stored text is checked exactly. For the source with a
    // line break, the quoted literal is closed and reopened around chr(13) and chr(10).
    EXPECT_EQ(Value(fmt::format("SELECT source = '{}' FROM file_versions WHERE file_id = 52 AND version = {}",
                                s.source == "YW\r\nJj" ? "YW' || chr(13) || chr(10) || 'Jj" : s.source, s.version)),
              "t");
    // A version number alone would not show a duplicate row, so the rows are counted: one more for
    // an added version and the same number for a reuse.
    EXPECT_EQ(std::stoi(Value("SELECT COUNT(*) FROM file_versions WHERE file_id = 52")),
              std::stoi(rows) + (s.added ? 1 : 0));
    if (s.added)
      EXPECT_EQ(AuditTexts(trace),
                std::vector<std::string>{fmt::format("new version({}) of file(52) (name: {} label: {}) ", s.version,
                                                     v["name"].get<std::string>(), v["label"].get<std::string>())});
    else
      EXPECT_TRUE(AuditRows(trace).empty());
  }
  // Each version keeps the name and label of its moment.
  EXPECT_EQ(Value("SELECT string_agg(version || name || label, ',' ORDER BY version) FROM file_versions WHERE "
                  "file_id = 52 AND version <= 4"),
            "1a.qtxl,2a.qtxl,3a.qtxl2,4b.qtxl2");
  // Storing versions, whether new or reused, publishes no trigger, and neither do the updates of
  // the file in between.
  EXPECT_TRUE(Triggers().empty());
}

TEST_F(FilesAPITest, VersionListsAndFileLists) {
  struct Case {
    std::string name;
    // A positive id2 picks that version, -1 picks the newest, and 0 or a lower number such as -5
    // lists them all. So -1 is a special value and not just one more negative number.
    int64_t file, id2;
    int code;
    std::string msg;
    std::vector<int64_t> versions;
  };
  const Case cases[] = {
      {"the newest of a file with one version", 50, -1, 0, "", {1}},
      {"every version newest first", 49, 0, 0, "", {3, 2, 1}},
      {"below zero is every version", 49, -5, 0, "", {3, 2, 1}},
      {"one version", 49, 2, 0, "", {2}},
      {"a missing version", 49, 7, 0, "", {}},
      {"newest", 49, -1, 0, "", {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json got =
        Send("apiHandler.FileVersions", FilesEnvelope("GET", c.file, c.id2, std::nullopt, "trace-versions"));
    ASSERT_EQ(ReplyCode(got), c.code) << got.dump();
    ASSERT_TRUE(got["RespData"].is_array()) << got.dump();
    EXPECT_EQ(FilesIDs(got["RespData"], "version"), c.versions);
    // Version lists come without a count, unlike the list of all files below.
    EXPECT_TRUE(got["Count"].is_null());
  }
  // A file without versions: -1 fails, 0 lists nothing.
  nlohmann::json made =
      Send("apiHandler.CreateUpdateFile", FilesEnvelope("POST", 0, 0, R"({"name":"bare.qtx"})", "trace-bare"));
  const int64_t bare = made["RespData"]["id"];
  // Asking for the newest expects one row, so having none is an error, while a missing version
  // asked for by number gives an empty list.
  nlohmann::json none = Send("apiHandler.FileVersions", FilesEnvelope("GET", bare, -1, std::nullopt, "trace-none"));
  EXPECT_EQ(ReplyCode(none), 500);
  EXPECT_EQ(Msg(none), "db error on get file version, no rows in result set");
  ExpectOnlyFailureAudit("trace-none");
  nlohmann::json empty = Send("apiHandler.FileVersions", FilesEnvelope("GET", bare, 0, std::nullopt, "trace-empty"));
  EXPECT_EQ(ReplyCode(empty), 0);
  // Has to be an empty array and not null, so that a client can loop over it.
  EXPECT_EQ(empty["RespData"], nlohmann::json::array());

  // The list shows the organisation's files only.
  nlohmann::json all = Send("apiHandler.AllFiles", FilesEnvelope("GET", 0, 0, std::nullopt, "trace-all"));
  ASSERT_EQ(ReplyCode(all), 0) << all.dump();
  // Compared with the ownership rows and not with a fixed number, because other tests of the suite
  // add and delete files in the same database.
  EXPECT_EQ(all["Count"], std::stoi(Value("SELECT COUNT(*) FROM ownerships WHERE resource_type = 'file' AND "
                                          "org_id = 5")));
  for (const nlohmann::json& f : all["RespData"]) EXPECT_NE(f["id"], 46);
  nlohmann::json bad =
      Send("apiHandler.AllFiles", FilesEnvelope("GET", 0, 0, std::nullopt, "trace-all-bad", {{"take", "abc"}}));
  EXPECT_EQ(ReplyCode(bad), 400);
  EXPECT_EQ(Msg(bad), "query failed: invalid take input: abc");
}

TEST_F(FilesAPITest, BadSourceNamesTheOffsetAndWritesNothing) {
  const std::string before = Stored();
  // The offset counts from 0: four valid characters take positions 0 to 3, so the asterisk is at
  // 4.
  nlohmann::json got =
      Send("apiHandler.NewFileVersion", FilesEnvelope("POST", 53, 0, Upload("QUJD*secret", "x"), "trace-bad-source"));
  EXPECT_EQ(ReplyCode(got), 500);
  EXPECT_EQ(Msg(got), "failed to generate SHA, illegal base64 data at input byte 4");
  // The error names only the position. The rest of the source must not be repeated in the reply.
  EXPECT_EQ(got.dump().find("secret"), std::string::npos);
  EXPECT_EQ(Stored(), before);
  ExpectOnlyFailureAudit("trace-bad-source");
}

TEST_F(FilesAPITest, DeletesAreRefusedWhileTheFileIsUsed) {
  // All the groups that hold the file are named in one message, in ascending order, so the user
  // learns of both at once.
  const std::string groups49 = "file is in use by QTXGroups with ID(s) 4, 9, please undeploy these before removing "
                               "the file.";
  const std::string groups9 = "file is in use by QTXGroups with ID(s) 9, please undeploy these before removing the "
                              "file.";
  const std::string log12 = "file is in use by deploy logs with ID(s) 12, please remove these before removing the "
                            "file.";
  const std::string running4 = "file is currently being deployed by QTXGroups with ID(s) 4, please wait and undeploy "
                               "these before removing the file.";
  const std::string upgrade7 = "file is in use by rolling upgrades of QTXGroups with ID(s) 7, please remove these "
                               "before removing the file.";
  struct Case {
    std::string name, handler;
    int64_t file, version;
    std::string msg;
  };
  // File 43 is held in three ways: by group 9, by deploy log 12 and by the running deploy of group
  // 4. Deleting the file reports the group, while deleting its version reports the deploy log, so
  // the two handlers check in different orders.
  const Case cases[] = {
      {"file in deployed groups", "apiHandler.DeleteFile", 40, 0, groups49},
      {"version in deployed groups", "apiHandler.DeleteFileVersion", 40, 1, groups49},
      {"file in a deploy log", "apiHandler.DeleteFile", 41, 0, log12},
      {"version in a deploy log", "apiHandler.DeleteFileVersion", 41, 1, log12},
      {"file in a running deploy", "apiHandler.DeleteFile", 42, 0, running4},
      {"version in a running deploy", "apiHandler.DeleteFileVersion", 42, 1, running4},
      {"file: the groups first", "apiHandler.DeleteFile", 43, 0, groups9},
      {"version: the deploy logs first", "apiHandler.DeleteFileVersion", 43, 1, log12},
      {"file in a rolling upgrade", "apiHandler.DeleteFile", 47, 0, upgrade7},
      {"version in a rolling upgrade", "apiHandler.DeleteFileVersion", 47, 2, upgrade7},
  };
  const std::string before = Stored();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-del-refused-{}", n++);
    nlohmann::json got = Send(c.handler, FilesEnvelope("DELETE", c.file, c.version, std::nullopt, trace));
    EXPECT_EQ(ReplyCode(got), 400) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    ExpectOnlyFailureAudit(trace);
  }
  EXPECT_EQ(Stored(), before);
  // A trigger for a delete that did not happen would announce a change that is not there.
  EXPECT_TRUE(Triggers().empty());

  // Without the rolling upgrade both deletes go through: the other version
  // of 47 is not listed.
  nlohmann::json one = Send("apiHandler.DeleteFileVersion", FilesEnvelope("DELETE", 47, 1, std::nullopt, "t-ru-1"));
  EXPECT_EQ(ReplyCode(one), 0) << one.dump();
  // Removed straight through the database layer. With the upgrade gone nothing else holds file 47,
  // so version 2 can go and then the file itself.
  ASSERT_FALSE(db().RollingUpgrades.DeleteByQTXGroupID(7));
  nlohmann::json two = Send("apiHandler.DeleteFileVersion", FilesEnvelope("DELETE", 47, 2, std::nullopt, "t-ru-2"));
  EXPECT_EQ(ReplyCode(two), 0) << two.dump();
  nlohmann::json file = Send("apiHandler.DeleteFile", FilesEnvelope("DELETE", 47, 0, std::nullopt, "t-ru-file"));
  EXPECT_EQ(ReplyCode(file), 0) << file.dump();
  EXPECT_EQ(Value("SELECT COUNT(*) FROM files WHERE id = 47"), "0");
}

TEST_F(FilesAPITest, FileHeldOnlyByUndeployedGroupsIsDeleted) {
  nlohmann::json got = Send("apiHandler.DeleteFile", FilesEnvelope("DELETE", 44, 0, std::nullopt, "trace-del-file"));
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // One trigger and no more, in contrast to the deletes of single versions, which publish none.
  EXPECT_EQ(Triggers(), std::vector<int>{15});
  // The file, both its versions and its ownership are gone, but the row that ties it to the
  // undeployed group 6 stays, hence the final 1. A reader of that group has to cope with a file
  // that no longer exists.
  EXPECT_EQ(Value("SELECT (SELECT COUNT(*) FROM files WHERE id = 44) || '/' || (SELECT COUNT(*) FROM file_versions "
                  "WHERE file_id = 44) || '/' || (SELECT COUNT(*) FROM ownerships WHERE resource_type = 'file' AND "
                  "resource_id = 44) || '/' || (SELECT COUNT(*) FROM qtxgroup_files WHERE file_id = 44)"),
            "0/0/0/1");
  EXPECT_EQ(AuditTexts("trace-del-file"), std::vector<std::string>{"delete file e.qtx(44)"});
  // Gone now.
  nlohmann::json again = Send("apiHandler.DeleteFile", FilesEnvelope("DELETE", 44, 0, std::nullopt, "trace-again"));
  EXPECT_EQ(ReplyCode(again), 404);
}

TEST_F(FilesAPITest, VersionDeletes) {
  struct Case {
    std::string name;
    int64_t version;
    int code;
    std::string msg;
    // The cases share one file, so each value includes the effect of those before it. Only the
    // last case removes a row.
    std::string left;  // versions of file 53 afterwards
  };
  // Version 0 and below are refused before anything is deleted, so 0 cannot come to mean all
  // versions here as it does in the list call. A missing version is reported as success.
  const Case cases[] = {
      {"version 0", 0, 400, "invalid version ID", "1,2,3"},
      {"version below 0", -1, 400, "invalid version ID", "1,2,3"},
      {"a missing version", 99, 0, "", "1,2,3"},
      {"the newest", 3, 0, "", "1,2"},
  };
  ASSERT_EQ(Value("SELECT string_agg(version::text, ',' ORDER BY version) FROM file_versions WHERE file_id = 53 AND "
                  "version <= 3"),
            "1,2,3");
  // Versions the path test may have added come first.
  Value("DELETE FROM file_versions WHERE file_id = 53 AND version > 3");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-del-version-{}", n++);
    nlohmann::json got = Send("apiHandler.DeleteFileVersion", FilesEnvelope("DELETE", 53, c.version, std::nullopt, trace));
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    if (c.code == 0) {
      EXPECT_EQ(got["RespData"], "");
      // A version delete that succeeds leaves no audit entry; a refused one does.
      EXPECT_TRUE(AuditRows(trace).empty());
    } else {
      ExpectOnlyFailureAudit(trace);
    }
    EXPECT_EQ(Value("SELECT string_agg(version::text, ',' ORDER BY version) FROM file_versions WHERE file_id = 53"),
              c.left);
  }
  EXPECT_TRUE(Triggers().empty());
  nlohmann::json again =
      Send("apiHandler.NewFileVersion", FilesEnvelope("POST", 53, 0, Upload("Yw==", "again"), "trace-reuse"));
  // With version 3 deleted the newest is 2, so the next upload becomes 3 again. A version number
  // is therefore no lasting name for one content: it can return with another.
  EXPECT_EQ(again["RespData"]["version"], 3) << again.dump();
}

// Failures forced on the statements: every in-use read, and a commit that
// fails after the version went in.
TEST_F(FilesAPITest, FailuresLeaveEverythingAsItWas) {
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
  // Without this the hook would not see statements run inside a transaction, and their failures
  // could not be forced.
  hooked->hookTransactions = true;
  dbl::DBL handle;
  ASSERT_FALSE(handle.InitFromDB(hooked, "test", false));
  // Only the two delete handlers run on the hooked handle. The checks through Stored and the audit
  // rows keep using the ordinary one and are not disturbed by the forced errors.
  OwnHandleServer served(handle, {"apiHandler.DeleteFile", "apiHandler.DeleteFileVersion"});
  struct Case {
    // The start of a statement as the code sends it. If that SQL is reworded the hook no longer
    // fires, and the delete goes through instead of failing.
    std::string failing, handler;
    std::string msg;
  };
  // Version 1 of file 53 is not in use, so each request would succeed if its one statement were
  // not refused. An in-use check that cannot be read must stop the delete and not count as "not in
  // use". The last case lets all checks pass and fails the delete itself.
  const Case cases[] = {
      {"SELECT qtx_groups.id FROM qtx_groups", "apiHandler.DeleteFile", "failed to get QTXGroups, refused"},
      {"SELECT DL.* FROM deploy_logs", "apiHandler.DeleteFile", "failed to get deploylogs, refused"},
      {"SELECT D.qtx_group_id FROM deploys", "apiHandler.DeleteFile", "failed to get running deployments, refused"},
      {"SELECT qtx_group_id FROM rolling_upgrade_files", "apiHandler.DeleteFile",
       "failed to get rolling upgrades, refused"},
      {"SELECT DL.* FROM deploy_logs", "apiHandler.DeleteFileVersion", "failed to get deploylogs, refused"},
      {"SELECT D.qtx_group_id FROM deploys", "apiHandler.DeleteFileVersion",
       "failed to get running deployments, refused"},
      {"SELECT qtx_groups.id FROM qtx_groups", "apiHandler.DeleteFileVersion", "failed to get QTXGroups, refused"},
      {"SELECT qtx_group_id FROM rolling_upgrade_files", "apiHandler.DeleteFileVersion",
       "failed to get rolling upgrades, refused"},
      {"DELETE FROM file_versions", "apiHandler.DeleteFileVersion",
       "db error while deleting file versions for file 53 with version 1, refused"},
  };
  const std::string before = Stored();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler + ": " + c.failing);
    hooked->hook.fail = [&c](std::string_view sql) {
      return sql.starts_with(c.failing) ? helpers::Error::New("refused") : helpers::Error();
    };
    const std::string trace = fmt::format("trace-forced-{}", n++);
    // Goes to the server on the hooked handle. Send would reach the one on the ordinary database,
    // where nothing fails.
    nlohmann::json got = served.Call(c.handler, FilesEnvelope("DELETE", 53, 1, std::nullopt, trace));
    EXPECT_EQ(ReplyCode(got), 500) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Stored(), before);
    ExpectOnlyFailureAudit(trace);
  }
  // Clears the hook before the next part, which causes its failure inside the database.
  hooked->hook = {};

  // The version is written, the commit refuses it: no entry of success.
  Value("CREATE FUNCTION files_test_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION "
        "'refused at commit'; END $$; CREATE CONSTRAINT TRIGGER files_test_refuse AFTER INSERT ON file_versions "
        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.description = 'doomed') EXECUTE FUNCTION "
        "files_test_refuse()");
  // The constraint trigger is deferred, so the insert succeeds and the exception comes at commit.
  // It fires only for the description 'doomed', which leaves other uploads alone.
  nlohmann::json got =
      Send("apiHandler.NewFileVersion", FilesEnvelope("POST", 53, 0, Upload("ZG9vbWVk", "doomed"), "trace-doomed"));
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_EQ(Stored(), before);
  // An audit entry of success written before the commit would show up here as a second row.
  ExpectOnlyFailureAudit("trace-doomed");
  // The suite shares one database, so the trigger and its function are taken out again for the
  // tests that follow.
  Value("DROP TRIGGER files_test_refuse ON file_versions; DROP FUNCTION files_test_refuse()");
}

TEST_F(FilesAPITest, DeployLogReads) {
  struct Case {
    std::string name;
    // Group 5 has entries 10, 20 and 30. -1 asks for the one before the current entry, which is
    // 20; a positive number picks an entry of this group; 0 lists them page by page.
    int64_t group, id2;
    std::map<std::string, std::string> query;
    int code;
    std::string msg;
    std::vector<int64_t> ids;
    // The number of entries that match, not of those returned: with take=1 the reply holds one
    // entry while the count is 3.
    int64_t count;
  };
  // An entry that does not exist, or that belongs to another group such as 12, gives an empty list
  // and no error. Asking for the previous entry of group 13, which has only entry 40, is an error.
  const Case cases[] = {
      {"the previous entry", 5, -1, {}, 0, "", {20}, 1},
      {"one entry", 5, 20, {}, 0, "", {20}, 1},
      {"no such entry", 5, 25, {}, 0, "", {}, 0},
      {"a page of one", 5, 0, {{"take", "1"}}, 0, "", {}, 3},
      {"an entry of another group", 5, 12, {}, 0, "", {}, 0},
      {"no previous entry", 13, -1, {}, 500, "failed to get deploy logs for QG: 13, no rows in result set", {}, 0},
      {"bad take", 5, 0, {{"take", "abc"}}, 400, "query failed: invalid take input: abc", {}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-logs-{}", n++);
    nlohmann::json got =
        Send("apiHandler.DeployLogQTXGroup", FilesEnvelope("GET", c.group, c.id2, std::nullopt, trace, c.query));
    ASSERT_EQ(ReplyCode(got), c.code) << got.dump();
    if (c.code != 0) {
      EXPECT_EQ(Msg(got), c.msg);
      ExpectOnlyFailureAudit(trace);
      continue;
    }
    EXPECT_EQ(got["Count"], c.count);
    ASSERT_TRUE(got["RespData"].is_array()) << got.dump();
    // With a query only the size of the page is checked, not which entry is on it.
    if (c.query.empty())
      EXPECT_EQ(FilesIDs(got["RespData"]), c.ids);
    else
      EXPECT_EQ(got["RespData"].size(), 1u);
    // Reading the history leaves no audit entry; only the failures above do.
    EXPECT_TRUE(AuditRows(trace).empty());
  }
  // An entry comes with its files and their sources.
  nlohmann::json one = Send("apiHandler.DeployLogQTXGroup", FilesEnvelope("GET", 5, 20, std::nullopt, "trace-log-20"));
  const nlohmann::json& entry = one["RespData"][0];
  // Entry 20 recorded version 2 of file 49 as its main file, and that is what comes back although
  // version 3 exists. File 50 was stored with is_main false and so appears under the includes.
  EXPECT_EQ(entry["mainQTX"]["fileId"], 49);
  EXPECT_EQ(entry["mainQTX"]["version"], 2);
  EXPECT_EQ(entry["mainQTX"]["source"], "YQ==");
  ASSERT_EQ(entry["includes"].size(), 1u) << one.dump();
  EXPECT_EQ(entry["includes"][0]["fileId"], 50);
}

TEST_F(FilesAPITest, DeployLogDeletesKeepWhatARollbackNeeds) {
  struct Case {
    std::string name;
    int64_t group, id2;
    int code;
    std::string msg;
  };
  const std::string protectedMsg = "removing current or previous deploylog for a QTXGroup is not allowed.";
  // In deployed group 25, entries 130 and 120 are the current and the previous one and are kept;
  // 110 is older and may go. Group 13 has no previous entry, so the check itself fails and the
  // delete is refused. Group 26 is not deployed, so it may lose both of its entries, down to the
  // last.
  const Case cases[] = {
      {"not an id", 25, 0, 400, "invalid deploy log ID"},
      {"the current entry", 25, 130, 400, protectedMsg},
      {"the previous entry", 25, 120, 400, protectedMsg},
      {"an entry of another group", 25, 12, 404, "id 12 not found"},
      {"a missing entry", 25, 115, 404, "id 115 not found"},
      {"an older entry", 25, 110, 0, ""},
      {"a single entry of a deployed group", 13, 40, 500,
       "failed to find previous deploy log for qg(13), no rows in result set. Removing current/previous deploylog "
       "for a QTXGroup is not allowed when it's deployed."},
      {"the newest entry of an undeployed group", 26, 60, 0, ""},
      {"its last entry", 26, 50, 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-log-del-{}", n++);
    // Read anew for each case, because the deletes that succeed change it for the refused ones
    // that follow.
    const std::string before = Stored();
    // Shows that the entry was there beforehand. Without it, the check for no remaining rows would
    // also pass for an id that never existed.
    const std::string existed = Value(fmt::format("SELECT COUNT(*) FROM deploy_logs WHERE id = {}", c.id2));
    nlohmann::json got =
        Send("apiHandler.DeleteDeployLogQTXGroup", FilesEnvelope("DELETE", c.group, c.id2, std::nullopt, trace));
    ASSERT_EQ(ReplyCode(got), c.code) << got.dump();
    if (c.code != 0) {
      EXPECT_EQ(Msg(got), c.msg);
      EXPECT_EQ(Stored(), before);
      ExpectOnlyFailureAudit(trace);
      continue;
    }
    EXPECT_EQ(existed, "1");
    EXPECT_EQ(got["RespData"], "");
    // Counts are never negative, so a sum of 0 proves that both the entry and its ownership row
    // are gone.
    EXPECT_EQ(Value(fmt::format("SELECT (SELECT COUNT(*) FROM deploy_logs WHERE id = {0}) + (SELECT COUNT(*) FROM "
                                "ownerships WHERE resource_type = 'deploylog' AND resource_id = {0})",
                                c.id2)),
              "0");
    EXPECT_TRUE(AuditRows(trace).empty());
  }
  EXPECT_TRUE(Triggers().empty());
}

TEST_F(FilesAPITest, DeployStatus) {
  // Group 6 is not marked as deployed, which is an answer to the caller and gives 400.
  nlohmann::json never = Send("apiHandler.DeployStatusQTXGroup", FilesEnvelope("GET", 6, 0, std::nullopt, "t-st-6"));
  EXPECT_EQ(ReplyCode(never), 400);
  EXPECT_EQ(Msg(never), "QG is not deployed.");
  // Group 5 is marked as deployed but has no row in deploys. That goes past the first check and
  // fails on the read, so it gives 500 with the bare database text.
  nlohmann::json lost = Send("apiHandler.DeployStatusQTXGroup", FilesEnvelope("GET", 5, 0, std::nullopt, "t-st-5"));
  EXPECT_EQ(ReplyCode(lost), 500);
  EXPECT_EQ(Msg(lost), "no rows in result set");
  nlohmann::json got = Send("apiHandler.DeployStatusQTXGroup", FilesEnvelope("GET", 4, 0, std::nullopt, "t-st-4"));
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  const nlohmann::json& d = got["RespData"];
  EXPECT_EQ(d["qtxGroupID"], 4);
  EXPECT_EQ(d["status"], 1);
  // The states were inserted for agent 12 first and then for 10, so this order shows that the
  // reply sorts them by agent.
  EXPECT_EQ(FilesIDs(d["deployStates"], "agentID"), (std::vector<int64_t>{10, 12}));
  // Group 4 has file 40 as its current main file. The status shows 42 and 43, the files of the
  // deploy under way, and not those of the group.
  EXPECT_EQ(d["mainQTX"]["fileId"], 42);
  EXPECT_EQ(d["mainQTX"]["source"], "YQ==");
  EXPECT_EQ(FilesIDs(d["includes"], "fileId"), std::vector<int64_t>{43});
  EXPECT_TRUE(AuditRows("t-st-4").empty());
}

}  // namespace
}  // namespace tulmar::tulmar::testing
