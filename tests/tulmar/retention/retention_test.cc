// The retention pass against the real database: each step with rows just
// inside and just outside its window, the orphaned ownerships, failing
// steps, and the ownership table checked against the repositories that
// write ownership rows.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "args/args.h"
#include "dbl/dbl.h"
#include "ds/resources.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using testing::LogCapture;

// Rows on both sides of every window: the "old" ones must go, the others
// stay. Each is minutes from its edge, as the pass runs seconds later on a
// loaded machine.
constexpr std::string_view kWindowsSQL = R"sql(
INSERT INTO log_entries (id, msg, created_at) VALUES
  (1, 'old', now() - interval '8 days'), (2, 'kept', now() - interval '6 days');
INSERT INTO invalidations (id, state, keep, updated_at) VALUES
  (1, 2, false, now() - interval '70 minutes'), (2, 3, false, now() - interval '70 minutes'),
  (3, 3, false, now() - interval '50 minutes'), (4, 2, true, now() - interval '30 days'),
  (5, 1, false, now() - interval '30 days');
INSERT INTO invalidation_errors (invalidation_id, error) VALUES (1, 'e'), (2, 'e'), (3, 'e');
INSERT INTO agent_invalidation (invalidation_id, agent_id) VALUES (1, 9), (3, 9), (4, 9);
INSERT INTO sessions (id, uid, account_id, org_id, kind, expire) VALUES
  (1, 'expired', 1, 0, 1, now() - interval '10 minutes'), (2, 'live', 1, 0, 1, now() + interval '1 hour');
INSERT INTO session_roles (session_id, role_id) VALUES (1, 20), (2, 20);
INSERT INTO old_tokens (id, name, private_token, token_origin, created_at) VALUES
  (1, 'a', 't', 'agent', now() - interval '25 hours'),
  (2, 'b', 't', 'agent', now() - interval '23 hours');
INSERT INTO used_totp_codes (key, expires_at) VALUES
  ('old', now() - interval '10 minutes'), ('kept', now() + interval '10 minutes');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (1, 'a', 2, '', '', '{}'), (2, 'b', 2, '', '', '{}');
INSERT INTO account_mfa_settings (account_id, mfa_pending_secret, mfa_pending_since) VALUES
  (1, 'kept', now() - interval '5 minutes'), (2, 'old', now() - interval '15 minutes');
)sql";

// What is left of the rows above, table by table.
constexpr std::string_view kLeftSQL = R"sql(
SELECT concat_ws(' | ',
  (SELECT string_agg(id::text, ',' ORDER BY id) FROM log_entries),
  (SELECT string_agg(id::text, ',' ORDER BY id) FROM invalidations),
  (SELECT string_agg(invalidation_id::text, ',' ORDER BY invalidation_id) FROM invalidation_errors),
  (SELECT string_agg(invalidation_id::text, ',' ORDER BY invalidation_id) FROM agent_invalidation),
  (SELECT string_agg(id::text, ',' ORDER BY id) FROM sessions),
  (SELECT string_agg(session_id::text, ',' ORDER BY session_id) FROM session_roles),
  (SELECT string_agg(id::text, ',' ORDER BY id) FROM old_tokens),
  (SELECT string_agg(key, ',' ORDER BY key) FROM used_totp_codes),
  (SELECT string_agg(concat_ws(':', coalesce(mfa_pending_secret, '-'),
                               (mfa_pending_since IS NULL)::text), ',' ORDER BY account_id)
     FROM account_mfa_settings))
)sql";

// Each test starts from emptied tables and a Tulmar on which the fixture sets only dbl, then calls
// DeleteOldEntities() directly. Rows are written and read back through sql(), which goes by
// Conninfo() and not through t_.dbl, so the checks do not depend on the handle the pass works
// with.
class RetentionTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A fatal failure inside the base SetUp returns only from that function, so without this check
    // the lines below would carry on after a failed setup.
    if (HasFatalFailure()) return;
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
    // The tests insert fixed ids and compare whole tables, so a row left by an earlier test would
    // collide or show up in a result. One statement names all the tables because PostgreSQL
    // refuses to truncate a table that a foreign key points to unless the referencing table is
    // truncated with it.
    sql("TRUNCATE log_entries, invalidations, invalidation_errors, agent_invalidation, sessions, "
        "session_roles, old_tokens, used_totp_codes, account_mfa_settings, accounts, ownerships, "
        "domains, tags");
    t_.dbl = testing::OpenDB(testing::ConfigFor(Conninfo()));
    ASSERT_NE(t_.dbl, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when dbl can still be null.
    if (t_.dbl) t_.dbl->Close();
    args::ResetForTesting();
  }

  // Returns the single value of a statement, or an empty string when it fails. The failure is
  // recorded with EXPECT because ASSERT needs a function returning void, so the calling test runs
  // on and may report further mismatches that follow from the first one.
  std::string sql(std::string_view text) {
    auto v = testsupport::QueryValue(Conninfo(), std::string(text));
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // Nine sections, one for each table of kLeftSQL. string_agg over no rows is NULL and concat_ws
  // drops a NULL together with its separator, so a table that lost every row shortens the string
  // instead of leaving an empty section.
  std::string left() { return sql(kLeftSQL); }

  Tulmar t_;
};

TEST_F(RetentionTest, EveryStepKeepsWhatIsInsideItsWindow) {
  sql(kWindowsSQL);
  // Invalidation 1 is deleted by this same pass, so its ownership has to go with it and not wait
  // for the next one. The other three belong to invalidations that stay: 3 is only 50 minutes old,
  // 4 has keep set and 5 is in state 1, the last two despite being 30 days old.
  sql("INSERT INTO ownerships (resource_type, resource_id) VALUES "
      "('invalidation', 1), ('invalidation', 3), ('invalidation', 4), ('invalidation', 5)");
  t_.DeleteOldEntities();
  // The 15-minute enrolment keeps neither its secret nor its start.
  EXPECT_EQ(left(), "2 | 3,4,5 | 3 | 3,4 | 2 | 2 | 2 | kept | kept:false,-:true");
  EXPECT_EQ(sql("SELECT string_agg(resource_id::text, ',' ORDER BY resource_id) FROM ownerships"),
            "3,4,5");
}

TEST_F(RetentionTest, OrphanedOwnershipsGoAndTheCountIsLoggedOnlyWhenRowsWent) {
  sql("INSERT INTO domains (id, fqdn) VALUES (5, 'a.example'); INSERT INTO tags (id, name) VALUES (6, 't')");
  struct Case {
    const char* type;  // NULL: no type at all
    int id;
    bool stays;
  };
  // Ids are matched within their type: 5 exists as a domain and 6 as a tag, so domain 6 and tag 5
  // are orphans although both numbers are in use. An unknown type and a NULL type have no resource
  // to point to and must go as well.
  const Case cases[] = {
      {"domain", 5, true}, {"tag", 6, true},      {"domain", 6, false},
      {"tag", 5, false},   {"nonsense", 5, false}, {nullptr, 5, false},
  };
  for (const Case& c : cases)
    sql(fmt::format("INSERT INTO ownerships (resource_type, resource_id) VALUES ({}, {})",
                    c.type ? fmt::format("'{}'", c.type) : "NULL", c.id));
  // Every other type of the table with a resource that does not exist.
  for (const ds::Resource* o : ds::OwnedResources())
    sql(fmt::format("INSERT INTO ownerships (resource_type, resource_id) VALUES ('{}', 999)", o->name));

  {
    // The capture ends with this block, so the line logged by the first pass cannot be counted in
    // the second capture below.
    LogCapture logs;
    t_.DeleteOldEntities();
    // Four orphans come from the cases (domain 6, tag 5, nonsense 5 and the NULL type) and one
    // with id 999 from each owned resource, domain and tag included. With ten owned resources the
    // line would say 14.
    EXPECT_TRUE(logs.WaitFor(fmt::format("Cleaned {} ownership records", 4 + ds::OwnedResources().size())));
  }
  // A NULL type would not show in this string, as NULL || id is NULL and string_agg skips it; the
  // count above is what covers that row.
  EXPECT_EQ(sql("SELECT string_agg(resource_type || resource_id, ',' ORDER BY resource_type) "
                "FROM ownerships"),
            "domain5,tag6");

  LogCapture logs;
  t_.DeleteOldEntities();
  // A missing line cannot be waited for. This marker is logged after the pass, so once it has
  // arrived, anything the pass logged before it should be in the capture and a count of zero means
  // something.
  log::Debug("second pass done");
  ASSERT_TRUE(logs.WaitFor("second pass done"));
  EXPECT_EQ(logs.Count("ownership records"), 0u);
}

// A failing step logs its own text; the steps after it still run.
TEST_F(RetentionTest, FailingStepLogsAndTheLaterStepsRun) {
  struct Case {
    const char* table;
    const char* text;
  };
  // Each table is one that its step needs, not always the one the text speaks of: the sessions
  // step is made to fail through session_roles. The pending MFA step has no case here because it
  // serves as the probe for the steps that must still run.
  const Case cases[] = {
      {"log_entries", "failed to clean api logs "},
      {"invalidations", "failed to clean invalidations: "},
      {"session_roles", "failed to clean sessions: "},
      {"ownerships", "failed to clean ownerships: "},
      {"old_tokens", "failed to clean old private tokens: "},
      {"used_totp_codes", "failed to clean expired TOTP codes: "},
  };
  for (const Case& c : cases) {
    // The previous round cleared the pending secret, so the row is made anew each time; otherwise
    // the IS NULL check at the end would hold even if the step never ran.
    sql("TRUNCATE account_mfa_settings, accounts");
    sql("INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES "
        "(2, 'b', 2, '', '', '{}');"
        "INSERT INTO account_mfa_settings (account_id, mfa_pending_secret, mfa_pending_since) "
        "VALUES (2, 'old', now() - interval '15 minutes')");
    // Renaming makes statements on this table fail while the connection and the other tables keep
    // working.
    sql(fmt::format("ALTER TABLE {} RENAME TO renamed_table", c.table));
    {
      LogCapture logs;
      t_.DeleteOldEntities();
      // The added .+ asks for some error text after the prefix. EXPECT lets a miss go on to the
      // rename below, where ASSERT would leave the table under its temporary name for the tests
      // that follow.
      EXPECT_TRUE(logs.WaitFor(std::string(c.text) + ".+")) << c.table;
    }
    sql(fmt::format("ALTER TABLE renamed_table RENAME TO {}", c.table));
    EXPECT_EQ(sql("SELECT mfa_pending_secret IS NULL FROM account_mfa_settings"), "t") << c.table;
  }
}

// An unreachable database: every step logs its text and the pass ends.
TEST_F(RetentionTest, UnreachableDatabaseLogsEveryStep) {
  dbl::DBConfig cfg = testing::ConfigFor(Conninfo());
  // Only the port differs from the working configuration. OpenDB must still return a handle, so
  // the failure is met by the steps of the pass and not at opening.
  cfg.Port = testing::FreePort();
  Tulmar t;
  t.dbl = testing::OpenDB(cfg);
  ASSERT_NE(t.dbl, nullptr);
  LogCapture logs;
  t.DeleteOldEntities();
  for (const char* text :
       {"failed to clean api logs ", "failed to clean invalidations: ", "failed to clean sessions: ",
        "failed to clean ownerships: ", "failed to clean old private tokens: ",
        "failed to clean expired TOTP codes: ", "failed to clean expired pending MFA secrets: "})
    EXPECT_TRUE(logs.WaitFor(text)) << text;
  // This Tulmar is local to the test, and TearDown closes only t_.dbl.
  t.dbl->Close();
}

// Setting the guard word to 1 stands in for a pass that is still running, without a second thread.
// The refused call must leave the rows alone and also leave the word at 1, since clearing it would
// let a third pass start beside the first. Back at 0, the same call deletes again.
TEST_F(RetentionTest, SecondPassDuringOneReturnsAtOnce) {
  sql(kWindowsSQL);
  const std::string before = left();
  std::atomic<uint32_t>& guard = t_.tasks.GuardWord("DeleteOldEntities");
  guard.store(1);
  t_.DeleteOldEntities();
  EXPECT_EQ(left(), before);
  EXPECT_EQ(guard.load(), 1u);
  guard.store(0);
  t_.DeleteOldEntities();
  EXPECT_NE(left(), before);
}

// The resource type of every repository that writes ownership rows must be
// in the table, or the next pass deletes its ownerships. Read from the
// sources: createOwnership's literal type, or the resource type that
// dbl/repositories.def gives the repository that calls it.
TEST(RetentionConformance, EveryOwnershipWriterHasItsTypeInTheTable) {
  namespace fs = std::filesystem;
  // Four steps up from this file: retention, tulmar, tests, then the root that holds src. The
  // check below stops the test if the sources are not where __FILE__ says, before the directory
  // walk would throw.
  const fs::path src = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "src";
  ASSERT_TRUE(fs::exists(src / "dbl" / "repositories.def")) << src;
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };

  // Repository class -> DBL member -> bound resource type, from the one
  // list of repositories.
  std::map<std::string, std::string> memberOf, typeOf;
  {
    const std::string def = read(src / "dbl" / "repositories.def");
    // (?m) lets ^ match at every line start, so an entry has to begin its line and keep this
    // spacing. DBL_REPOSITORY(Sessions, sessions, "session") gives memberOf["sessions"] =
    // "Sessions" and typeOf["Sessions"] = "session".
    const RE2 line(R"re((?m)^DBL_REPOSITORY\((\w+), (\w+), "([^"]*)"\))re");
    re2::StringPiece in(def);
    std::string name, cls, type;
    while (RE2::FindAndConsume(&in, line, &name, &cls, &type)) {
      memberOf[cls] = name;
      typeOf[name] = type;
    }
  }
  ASSERT_EQ(typeOf["Sessions"], "session") << "the bind lines could not be read";
  ASSERT_EQ(memberOf["sessions"], "Sessions") << "the DBL members could not be read";

  std::set<std::string_view> table;
  for (const ds::Resource* o : ds::OwnedResources()) table.insert(o->name);

  // The first group is the name before a dot, if there is one, and is set to empty when absent, so
  // nothing carries over from the previous match. The second is the first argument, either a
  // quoted literal or the text up to the comma.
  const RE2 call(R"re((?:(\w+)\.)?createOwnership\(\s*("[^"]*"|[^,]*),)re");
  const RE2 definition(R"((?m)^[\w:<>, ]*?\b(\w+)::\w+\()");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    // Only .cc files are read, and a base.cc is passed over in whatever directory it lies.
    if (entry.path().extension() != ".cc" || entry.path().filename() == "base.cc") continue;
    const std::string text = read(entry.path());
    re2::StringPiece rest(text);
    std::string object, first;
    while (RE2::FindAndConsume(&rest, call, &object, &first)) {
      // FindAndConsume leaves in rest what follows the match, so this is the offset just past it:
      // 1000 characters with 300 left gives 700. The search for the enclosing definition stops
      // there, and the last one found wins.
      const size_t at = text.size() - rest.size();
      std::string type;
      if (first.size() >= 2 && first.front() == '"') {
        type = first.substr(1, first.size() - 2);
      } else if (!object.empty()) {
        type = typeOf[object];  // dbl->Tags.createOwnership(resourceType, ...)
      } else {
        // Inside a repository: the class of the enclosing definition.
        re2::StringPiece before(text.data(), at);
        std::string cls, last;
        while (RE2::FindAndConsume(&before, definition, &cls)) last = cls;
        type = typeOf[memberOf[last]];
      }
      EXPECT_TRUE(table.count(type))
          << entry.path() << " writes ownership rows of type \"" << type
          << "\" (empty: a repository without a bind line), which the retention pass does not know";
    }
  }
}

}  // namespace
}  // namespace tulmar::tulmar
