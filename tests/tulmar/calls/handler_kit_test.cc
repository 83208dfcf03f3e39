// The handler kit through the tags fixture's handlers on the real bus and
// PostgreSQL: what each shape replies, what it stores, which audit rows it
// leaves; and the two steps it is built from, the list query and Delete.

#include "tulmar/calls/handler_kit.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "dbl/filters.h"
#include "dbl/rows.h"
#include "tags_fixture.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Error;

// The ids of a reply's list, in order.
std::vector<int64_t> IDs(const nlohmann::json& list) {
  // Keeps the order of the reply, so comparing with a literal list also checks the sorting.
  std::vector<int64_t> out;
  for (const auto& e : list) out.push_back(e["id"]);
  return out;
}

class HandlerKitTest : public APIBusTest {
 protected:
  // Hides the base class's function of the same name and so has to call it first. The handlers are
  // served once, for all tests of the suite.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // Bob is the account that creates and deletes in these tests. Carol, who has no such call
    // here, lists and reads.
    SetBobPerms(Rights({}, {"tag"}));
    Serve("tags.all", AllTags);
    Serve("tags.read", ReadTag);
    Serve("tags.delete", DeleteTag);
    Serve("tags.create", CreateTag);
    // The query itself is fine and only the read fails. The error names a table, and the list test
    // expects a general message in its place, so the database's text must not reach the caller.
    Serve("tags.all.broken", [](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
      ServeList<ds::Tag>(h, reply, payload,
                         {.read = [](dbl::DBL&, int64_t, dbl::Query) -> helpers::Res<dbl::Page<ds::Tag>> {
                           return Error::New("relation \"tags\" does not exist");
                         }});
    });
    Serve("tags.delete.gone", [](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
      // The getter is the real one and finds the tag, so the call gets as far as the removal. That
      // step then reports no rows, as if the tag had gone in between, and nothing is deleted.
      ServeDelete<ds::Tag>(
          h, reply, payload,
          {.getter = TagGetter(),
           .remove = [](dbl::DBL&, const ds::Tag&) { return helpers::Errorf("removing, {}", dbl::ErrNoRows); },
           .failed = "could not delete tag, {}"});
    });
    Serve("tags.create.refused", [](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
      // Really inserts the tag and only then refuses. The status, the object and the error are
      // returned together, and the test expects the insert to be rolled back and the audit text
      // set here to be dropped.
      ServeWrite<ds::Tag>(h, reply, payload,
                          {.work = [](dbl::DBL& tx, Parsed<ds::Tag, ds::Tag>& p, WriteResult& out) -> dbl::Outcome {
                            auto t = fixtureTags(tx).Insert(p.body.Name, p.session->Account.ID, p.session->OrgID);
                            out.audit = "never stored";
                            return {409, *t, Error::New("refused after the write")};
                          }});
    });
  }

  // The optional step after the reply: a write and a delete that announce
  // on "kit.after" what they saw, once their reply is out.
  static void ServeAfterReply() {
    // Fails before the write for the name "refused". Otherwise it inserts, sets the reply's data
    // and returns an empty outcome, which stands for success.
    Serve("tags.create.after", [](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
      ServeWrite<ds::Tag>(
          h, reply, payload,
          {.work = [](dbl::DBL& tx, Parsed<ds::Tag, ds::Tag>& p, WriteResult& out) -> dbl::Outcome {
             if (p.body.Name == "refused") return {400, nullptr, Error::New("refused before the write")};
             auto t = fixtureTags(tx).Insert(p.body.Name, p.session->Account.ID, p.session->OrgID);
             if (!t.ok()) return {500, nullptr, t.err()};
             out.data = *t;
             return {};
           },
           .afterReply = [&h](Parsed<ds::Tag, ds::Tag>& p,
                              const WriteResult& out) { (void)h.NC().Publish("kit.after", "write " + p.req.TraceID); }});
    });
    // The marker carries the trace id, so the test can tell which call announced itself. The
    // result of Publish is dropped, since the reply is already out by then.
    Serve("tags.delete.after", [](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
      ServeDelete<ds::Tag>(h, reply, payload,
                           {.getter = TagGetter(),
                            .remove = [](dbl::DBL& tx, const ds::Tag& t) { return fixtureTags(tx).Delete(t); },
                            .afterReply = [&h](Parsed<ds::Tag, ds::Tag>& p) {
                              (void)h.NC().Publish("kit.after", "delete " + p.req.TraceID);
                            }});
    });
  }

  // A tag named "at-commit" is refused only when its transaction commits.
  static void RefuseAtCommit() {
    // A deferred constraint trigger runs at COMMIT and not at the INSERT, so the handler's work
    // succeeds in full and the transaction still fails. Only the name 'at-commit' is refused;
    // other inserts pass. The closing SELECT 1 gives QueryValue a value to return.
    auto done = testsupport::QueryValue(Conninfo(), R"(
      CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN
        IF NEW.name = 'at-commit' THEN RAISE EXCEPTION 'refused at commit'; END IF;
        RETURN NULL;
      END $$;
      CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON tags
        DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit();
      SELECT 1)");
    ASSERT_TRUE(done.ok()) << done.err().text();
  }

  // Runs any query that yields one whole number; a later test uses it to fetch an id. A failed
  // query returns -1, which no count can equal.
  static int64_t QueryCount(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? std::stoll(*v) : -1;
  }

  // One row per failed call: the reply's error and the one audit row of
  // severity 3 it leaves, with the session's ids and the object's key.
  static void ExpectFailure(const nlohmann::json& got, std::string_view trace, int code, const std::string& msg,
                            std::string_view keyType, int64_t accountID) {
    // A fatal assertion in this helper ends the helper only, and the calling test goes on with its
    // next case.
    ASSERT_TRUE(got.is_object());
    EXPECT_TRUE(got["RespData"].is_null());
    // The reply and the audit row are checked against the same message, so the two cannot drift
    // apart.
    EXPECT_EQ(got["Error"]["errorCode"], code);
    EXPECT_EQ(got["Error"]["errorMsg"], msg);
    EXPECT_EQ(got["Error"]["traceId"], trace);
    const auto rows = AuditRows(trace, 1);
    // Exactly one: a failed call must leave neither a second entry nor one for success.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Error);
    EXPECT_EQ(rows[0].Msg, msg);
    EXPECT_EQ(rows[0].KeyType, keyType);
    EXPECT_EQ(rows[0].AccountID, accountID);
  }
};

TEST_F(HandlerKitTest, ListAndRead) {
  using Q = std::map<std::string, std::string>;
  // `count` has three meanings: -1 for a single object, 0 for an empty list and more for a list.
  // For a read, `ids` holds the one id expected.
  struct Case {
    std::string name, handler, envelope;
    int code;  // 0: success
    std::string msg;
    int64_t count = -1;  // -1: not a list
    std::vector<int64_t> ids;
  };
  // Count is the number of matches and not the length of the page: with take=1 the reply holds tag
  // 31 alone and still counts 2. The filter on trace_id gives 400, a fault of the caller, whereas
  // a failing read gives 500.
  const Case cases[] = {
      {"own and global tags", "tags.all", Envelope("s-carol", "GET", 0, {}, Q{{"sort", "id"}}, "l1"), 0, "", 2,
       {31, 32}},
      {"a page with the total", "tags.all", Envelope("s-carol", "GET", 0, {}, Q{{"sort", "id"}, {"take", "1"}}, "l2"),
       0, "", 2, {31}},
      {"an empty page is an empty list", "tags.all", Envelope("s-carol", "GET", 0, {}, Q{{"name", "none"}}, "l3"), 0,
       "", 0, {}},
      {"another table's column", "tags.all", Envelope("s-carol", "GET", 0, {}, Q{{"trace_id", "x"}}, "l4"), 400,
       "query failed: invalid filter specified"},
      {"the read fails", "tags.all.broken", Envelope("s-carol", "GET", 0, {}, {}, "l5"), 500,
       "query failed, wrong query parameters?"},
      {"no session", "tags.all", Envelope("", "GET", 0, {}, {}, "l6"), 401, "no rows in result set"},
      {"read", "tags.read", Envelope("s-carol", "GET", 31, {}, {}, "r1"), 0, "", -1, {31}},
      {"read of an absent tag", "tags.read", Envelope("s-carol", "GET", 300, {}, {}, "r2"), 404,
       "id 300 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every envelope has its own trace id. It is read back from the envelope here and used to find
    // the audit rows of just this call.
    const std::string trace = nlohmann::json::parse(c.envelope)["traceId"];
    const nlohmann::json got = Call(c.handler, c.envelope);
    if (c.code != 0) {
      // The list failures name no object, the read's the (empty) tag.
      ExpectFailure(got, trace, c.code, c.msg, c.handler == "tags.read" ? "tag" : "", c.name == "no session" ? 0 : 8);
      continue;
    }
    ASSERT_TRUE(got.is_object());
    EXPECT_TRUE(got["Error"].is_null());
    // A read replies with one object and leaves Count null, which is how the two shapes of reply
    // are told apart.
    if (c.count < 0) {
      EXPECT_TRUE(got["Count"].is_null());
      EXPECT_EQ(got["RespData"]["id"], c.ids[0]);
    } else {
      EXPECT_EQ(got["Count"], c.count);
      // An empty result has to arrive as [] and not as null, so the type is checked before the ids
      // are compared.
      ASSERT_TRUE(got["RespData"].is_array()) << got.dump();
      EXPECT_EQ(IDs(got["RespData"]), c.ids);
    }
    // Listing and reading leave no audit row when they succeed; only their failures do.
    EXPECT_TRUE(AuditRows(trace).empty());
  }
}

TEST_F(HandlerKitTest, Delete) {
  // `remains` says whether the tag is still stored after the call.
  struct Case {
    std::string name, handler, envelope;
    int code;
    std::string msg;
    int64_t tag;
    bool remains;
  };
  // The order matters: the second case must leave tag 31 in place, because the third one deletes
  // it. The expected 404 text nests two messages, the handler's "could not delete tag, {}" around
  // the step's "id 31 not found, could not delete ".
  const Case cases[] = {
      {"not the owner", "tags.delete", Envelope("s-bob", "DELETE", 32, {}, {}, "d1"), 403,
       "access denied, not owner of tag with iD 32", 32, true},
      {"the delete finds no row", "tags.delete.gone", Envelope("s-bob", "DELETE", 31, {}, {}, "d2"), 404,
       "could not delete tag, id 31 not found, could not delete ", 31, true},
      {"deleted", "tags.delete", Envelope("s-bob", "DELETE", 31, {}, {}, "d3"), 0, "", 31, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = nlohmann::json::parse(c.envelope)["traceId"];
    const nlohmann::json got = Call(c.handler, c.envelope);
    EXPECT_EQ(QueryCount(fmt::format("SELECT count(*) FROM tags WHERE id = {}", c.tag)), c.remains ? 1 : 0);
    // The ownership entry has to share the tag's fate: still there after a refused delete, gone
    // together with the tag after a successful one.
    EXPECT_EQ(QueryCount(fmt::format("SELECT count(*) FROM ownerships WHERE resource_type = 'tag' AND resource_id = {}",
                                     c.tag)),
              c.remains ? 1 : 0);
    if (c.code != 0) {
      ExpectFailure(got, trace, c.code, c.msg, "tag", 7);
      continue;
    }
    // Compares the whole reply, so an extra field or a missing null fails as well.
    EXPECT_EQ(got, nlohmann::json::parse(R"({"Count":null,"Error":null,"Format":"","RespData":null})"));
    const auto rows = AuditRows(trace);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Info);
    // The name in the audit text must come from a record loaded before the row was removed, as the
    // request carries only the id.
    EXPECT_EQ(rows[0].Msg, "delete tag acme-tag(31)");
    EXPECT_EQ(rows[0].KeyID, 31);
    EXPECT_EQ(rows[0].OrgID, 3);
  }
}

TEST_F(HandlerKitTest, Write) {
  struct Case {
    std::string name, handler, envelope;
    int code;
    std::string msg;
    std::string tag;  // the name the call writes
    int64_t accountID;
  };
  // The second case gets as far as inserting "undone" and the third has no valid session, hence
  // account 0 in its audit row. In every failing case the name must be absent from the table
  // afterwards.
  const Case cases[] = {
      {"empty name", "tags.create", Envelope("s-bob", "POST", 0, R"({"name":""})", {}, "w1"), 400,
       "name cannot be empty", "", 7},
      {"refused after a write", "tags.create.refused", Envelope("s-bob", "POST", 0, R"({"name":"undone"})", {}, "w2"),
       409, "refused after the write", "undone", 7},
      {"no session", "tags.create", Envelope("nobody", "POST", 0, R"({"name":"orphan"})", {}, "w3"), 401,
       "no rows in result set", "orphan", 0},
      {"created", "tags.create", Envelope("s-bob", "POST", 0, R"({"name":"fresh"})", {}, "w4"), 0, "", "fresh", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = nlohmann::json::parse(c.envelope)["traceId"];
    const nlohmann::json got = Call(c.handler, c.envelope);
    // Looks in the table itself rather than trusting the reply, which is how an insert that was
    // not rolled back would be noticed.
    const int64_t stored = QueryCount(fmt::format("SELECT count(*) FROM tags WHERE name = '{}'", c.tag));
    if (c.code != 0) {
      EXPECT_EQ(stored, 0);
      ExpectFailure(got, trace, c.code, c.msg, "tag", c.accountID);
      continue;
    }
    // Fatal, because the checks below read the id of the tag from the reply.
    ASSERT_EQ(stored, 1);
    ASSERT_TRUE(got.is_object());
    EXPECT_TRUE(got["Error"].is_null());
    EXPECT_EQ(got["RespData"]["name"], c.tag);
    EXPECT_EQ(got["RespData"]["orgId"], 3);
    const int64_t id = got["RespData"]["id"];
    // Creating a tag must also record its owner: account 7 and organisation 3, both from Bob's
    // session and not from the request body.
    EXPECT_EQ(QueryCount(fmt::format("SELECT count(*) FROM ownerships WHERE resource_type = 'tag' AND "
                                     "resource_id = {} AND account_id = 7 AND org_id = 3",
                                     id)),
              1);
    const auto rows = AuditRows(trace);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Info);
    // The id is assigned by the database, so the expected text is built from the one in the reply.
    EXPECT_EQ(rows[0].Msg, fmt::format("create new tag fresh({})", id));
    EXPECT_EQ(rows[0].KeyType, "tag");
    EXPECT_EQ(rows[0].KeyID, id);
  }
}

TEST_F(HandlerKitTest, AfterReplyStepRunsOnlyForACommittedCall) {
  ServeAfterReply();
  // Subscribed and flushed before the first call, so that no marker can be missed.
  auto sub = Bus().SubscribeSync("kit.after");
  ASSERT_TRUE(sub.ok()) << sub.err().text();
  ASSERT_FALSE(Bus().Flush());
  struct Case {
    std::string handler, envelope;
    bool ok;
    std::string marker;
  };
  // Covers a refusal by the work itself, a missing session, a successful write and a delete of an
  // id that does not exist. Only the successful one may announce itself.
  const Case cases[] = {
      {"tags.create.after", Envelope("s-bob", "POST", 0, R"({"name":"refused"})", {}, "a1"), false, ""},
      {"tags.create.after", Envelope("nobody", "POST", 0, R"({"name":"orphan"})", {}, "a2"), false, ""},
      {"tags.create.after", Envelope("s-bob", "POST", 0, R"({"name":"announced"})", {}, "a3"), true, "write a3"},
      {"tags.delete.after", Envelope("s-bob", "DELETE", 9999, {}, {}, "a5"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.envelope);
    const nlohmann::json got = Call(c.handler, c.envelope);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["Error"].is_null(), c.ok) << got;
    // Waits up to 10 seconds for a marker that must come, but only 300 ms to see that none does. A
    // late marker of a refused call would still be caught, as the text read for the next success
    // would not match.
    auto m = (*sub)->NextMsg(helpers::Duration{(c.ok ? 10000 : 300) * helpers::Duration::kMillisecond});
    EXPECT_EQ(m.ok() ? m->Data : "", c.marker);
  }
  // The tag that the third case created. Its id is looked up because only the database knows it.
  const int64_t id = QueryCount("SELECT id FROM tags WHERE name = 'announced'");
  const nlohmann::json gone = Call("tags.delete.after", Envelope("s-bob", "DELETE", id, {}, {}, "a6"));
  EXPECT_TRUE(gone["Error"].is_null()) << gone;
  auto m = (*sub)->NextMsg(helpers::Duration{10 * helpers::Duration::kSecond});
  EXPECT_EQ(m.ok() ? m->Data : "", "delete a6");
}

// The work returns success and the failure comes from the commit alone, so a handler that replied
// before committing would report a tag that was never stored.
TEST_F(HandlerKitTest, FailedCommitIsAServerError) {
  RefuseAtCommit();
  const std::string envelope = Envelope("s-bob", "POST", 0, R"({"name":"at-commit"})", {}, "w5");
  const nlohmann::json got = Call("tags.create", envelope);
  ASSERT_TRUE(got.is_object());
  ASSERT_TRUE(got.contains("Error") && got["Error"].is_object()) << "reported as success: " << got;
  EXPECT_EQ(got["Error"]["errorCode"], 500);
  // Unlike a failing list read, a failed commit passes the database's text on to the caller.
  EXPECT_NE(got["Error"]["errorMsg"].get<std::string>().find("refused at commit"), std::string::npos) << got;
  EXPECT_EQ(QueryCount("SELECT count(*) FROM tags WHERE name = 'at-commit'"), 0);
  const auto rows = AuditRows("w5", 1);
  // One row of severity Error means that the entry for a successful creation was not kept either.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Error) << "no success entry for a call that did not commit";
}

// The list query, without a database: the registries come from the
// record descriptions.
class ListQueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dbl::loadFilters(); }
};

TEST_F(ListQueryTest, FromRequest) {
  // `left` lists the keys still in the request's query after parsing: take is used up and removed,
  // while a column filter stays. The map is sorted, so the order is fixed.
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;
    std::string error;
    std::string shown;  // part of the query's text
    std::vector<std::string> left;
  };
  // For "10,20" the first number is the limit and the second the offset. Without take both are -1.
  const Case cases[] = {
      {"no parameters", {}, "", "Filter: , Offset: -1, Limit: -1", {}},
      {"take with an offset", {{"take", "10,20"}}, "", "Offset: 20, Limit: 10", {}},
      {"a column of another table", {{"trace_id", "x"}}, "invalid filter specified", "", {"trace_id"}},
      {"a column filter stays a value", {{"name", "a'; DROP TABLE tags; --"}}, "", "Limit: -1", {"name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ds::Request req;
    // With no parameters Query stays unset, so the first case covers an absent map and not an
    // empty one.
    if (!c.params.empty()) req.Query = c.params;
    auto q = QueryFromRequest<ds::Tag>(req);
    EXPECT_EQ(q.err().text(), c.error);
    // The failing case has an empty `shown`, so the query is not touched when there is none.
    if (!c.shown.empty()) { EXPECT_NE(q->String().find(c.shown), std::string::npos) << q->String(); }
    std::vector<std::string> left;
    if (req.Query)
      for (const auto& [k, v] : *req.Query) left.push_back(k);
    EXPECT_EQ(left, c.left);
    if (c.name == "a column filter stays a value") {
      auto [sql, args] = q->ToSQL("SELECT tags.id FROM tags");
      // The value appears only as an argument behind $1 and never in the SQL text, so quotes and
      // semicolons in it have no effect.
      EXPECT_EQ(sql, "SELECT tags.id FROM tags WHERE tags.name::text = $1");
      ASSERT_EQ(args.size(), 1u);
      EXPECT_EQ(args[0].Text(), "a'; DROP TABLE tags; --");
    }
  }
}

TEST_F(ListQueryTest, CustomFilter) {
  int calls = 0;
  // Gets the remaining parameters and the query by reference. What it leaves in the map is then
  // treated as ordinary column filters.
  dbl::CustomFilterFunc byPrefix = [&](dbl::QueryParams& params, dbl::Query& q) {
    ++calls;
    // Runs after take, sort, format and load were applied and before any
    // column filter.
    for (const char* k : {"take", "sort", "format", "load"}) EXPECT_FALSE(params.contains(k)) << k;
    EXPECT_EQ(q.GetFormat(), "prom");
    EXPECT_TRUE(q.ShouldLoad("agents"));
    EXPECT_TRUE(q.Filter.empty());
    q.Where("tags.name LIKE ?", params["name"] + "%");
    // Without this, name would also be applied as a column filter, adding an equality test on
    // 'edge' to the LIKE on 'edge%'.
    params.erase("name");
    return params;
  };

  ds::Request req;
  req.Query = std::map<std::string, std::string>{{"take", "5"},      {"sort", "id"},   {"format", "prom"},
                                                 {"load", "agents"}, {"name", "edge"}, {"static", "true"}};
  auto q = QueryFromRequestCustomFilter<ds::Tag>(req, byPrefix);
  ASSERT_TRUE(q.ok()) << q.err().text();
  EXPECT_EQ(calls, 1);
  // The filter on static was applied, yet its key stays, just as column filters do without a
  // custom function. The other keys are used up, name by the function above.
  EXPECT_EQ(*req.Query, (std::map<std::string, std::string>{{"static", "true"}}));
  auto [sql, args] = q->ToSQL("SELECT tags.id FROM tags");
  // The custom condition comes first and takes $1, the column filter $2 and the limit $3. A take
  // of "5" sets no offset, so there is no OFFSET clause.
  EXPECT_EQ(sql,
            "SELECT tags.id FROM tags WHERE tags.name LIKE $1 AND tags.static::text = $2 ORDER BY tags.id LIMIT $3");

  // A hostile key is refused before the filter sees anything.
  calls = 0;
  ds::Request hostile;
  // Here the key is hostile and not the value. A key cannot be passed as an argument, so it is
  // refused unless it is a known filter.
  hostile.Query = std::map<std::string, std::string>{{"name'; DROP TABLE tags; --", "x"}};
  auto refused = QueryFromRequestCustomFilter<ds::Tag>(hostile, byPrefix);
  EXPECT_EQ(refused.err().text(), "invalid filter specified");
  EXPECT_EQ(calls, 0);
}

TEST(DeleteStepTest, Outcomes) {
  LogCapture logs;
  const Error inUse = Error::New("in use by agent: (3)edge-a");
  struct Case {
    std::string name;
    Error err;  // what the repository's delete returns
    int status;
    std::string text;
    std::string line;  // the log line; empty: none
    // The 404 error does not match ErrNoRows although that was its cause: the step replaces the
    // error. For any other failure the cause is wrapped and can still be matched.
    bool matchesNoRows, matchesCause;
  };
  const Case cases[] = {
      {"deleted", Error(), 200, "<nil>", "", false, false},
      {"no rows, wrapped", helpers::Errorf("removing, {}", dbl::ErrNoRows), 404, "id 7 not found, could not delete ",
       "trace-no-rows id 7 not found, could not delete ", false, false},
      {"any other error", inUse, 500, "failed to delete id 7: in use by agent: (3)edge-a",
       "trace-any failed to delete id 7: in use by agent: (3)edge-a", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ds::Request req;
    req.ID = 7;
    // The expected log line starts with the trace id, so the part before its first space serves as
    // the request's. The case without a line gets a fixed id, which the last check searches for.
    req.TraceID = c.line.empty() ? "trace-deleted" : c.line.substr(0, c.line.find(' '));
    ds::Tag record;
    record.ID = 99;  // never in the messages
    int64_t handed = 0;
    // The callback must receive the loaded record, id 99, while status text and log line speak of
    // the requested id 7. Different numbers show which of the two was used.
    CallStatus r = Delete(record, req, [&](ds::Tag t) {
      handed = t.ID;
      return c.err;
    });
    EXPECT_EQ(handed, 99);
    EXPECT_EQ(r.status, c.status);
    // Formatting an empty Error gives "<nil>", so success and failure can be compared as text
    // alike.
    EXPECT_EQ(fmt::format("{}", r.err), c.text);
    EXPECT_EQ(r.err.Is(dbl::ErrNoRows), c.matchesNoRows);
    EXPECT_EQ(r.err.Is(inUse), c.matchesCause);
    // The line contains brackets and a dot-like pattern would misread them, so it is quoted for
    // the regular expression; " [" must follow it directly.
    if (!c.line.empty()) { EXPECT_TRUE(logs.WaitFor(RE2::QuoteMeta(c.line) + R"( \[)")) << logs.Text(); }
  }
  // A successful delete logs nothing at this step. The later cases have already waited for their
  // own lines, so an earlier one would have been written by now.
  EXPECT_EQ(logs.Count("trace-deleted"), 0u);
}

}  // namespace
}  // namespace tulmar::tulmar::testing
