// ParseRequest through real requests: envelopes sent on the bus to probe
// handlers served in the queue group "tulmar", each replying with what the
// parse gave (status, error, session, action, body, record), against the
// tenancy and tags fixtures in PostgreSQL.

#include "tulmar/calls/parse_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "dbl/log_entries.h"
#include "ds/agents.h"
#include "ds/perms.h"
#include "tags_fixture.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Error;
using Action = ds::RequestAction;
using enum PermLevel;

// Encodes a value with the encoder from ds. A dbl::Object is encoded by the type it holds at run
// time and an empty one becomes null, while other values use their static type. A failed encoding
// gives a plain string, so the mismatch shows up in the test's comparison.
template <class V>
nlohmann::json AsJSON(const V& v) {
  std::string out;
  if constexpr (std::is_same_v<V, dbl::Object>) {
    if (v.empty()) return nullptr;
    if (ds::AppendJSON(out, *v.type(), v.get())) return "unencodable";
  } else {
    if (ds::AppendJSON(out, *ds::TypeOf<V>(), &v)) return "unencodable";
  }
  return nlohmann::json::parse(out);
}

// Replies with the outcome of ParseRequest<T, U>.
template <class T, class U = T>
BusHandler Probe(Action action, PermLevel level, Getter<U> getter = {}) {
  // Captures by value, because the handler runs long after Probe has returned and its parameters
  // are gone.
  return [=](const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
    auto p = ParseRequest<T, U>(h.DB(), action, level, detail::payloadText(payload), getter);
    // A parse that gave no session is sent as 0, which is why a 0 in the case table means that no
    // session was found.
    const nlohmann::json j = {{"status", p.status},
                              {"error", p.err ? p.err.text() : ""},
                              {"session", p.session ? p.session->ID : 0},
                              {"action", p.req.Action},
                              {"body", AsJSON(p.body)},
                              {"record", AsJSON(p.record)}};
    (void)h.NC().Publish(reply, j.dump());
  };
}

// Raised inside bus handlers and read by the test body; being atomic, it can be shared if these
// run on different threads.
std::atomic<int> tagReads{0};

Getter<ds::Tag> CountedTags() {
  // Counts the call before reading, so lookups that find nothing are counted too.
  return Getter<ds::Tag>([](dbl::DBL& d, int64_t orgID, int64_t id) {
    ++tagReads;
    return fixtureTags(d).GetByID(orgID, id);
  });
}

// Agent 12 of globex, on private token 40, which globex shares with acme.
Getter<ds::Agent> SharedAgent() {
  // Ignores the database and the organisation and echoes the requested id, so access to the agent
  // depends on its private token and on the action alone.
  return Getter<ds::Agent>([](dbl::DBL&, int64_t, int64_t id) {
    ds::Agent a;
    a.ID = id;
    a.Name = "globex-edge";
    a.PrivateTokenID = 40;
    return helpers::Res<ds::Agent>(a);
  });
}

// Changes the action in a finished envelope, which lets a case claim an action that differs from
// the one its handler passes.
std::string WithAction(const std::string& envelope, int64_t action) {
  nlohmann::json j = nlohmann::json::parse(envelope);
  j["action"] = action;
  return j.dump();
}

class ParseRequestTest : public APIBusTest {
 protected:
  // Hides the base function of the same name, so the base has to be called explicitly, and first,
  // because Serve and SetBobPerms build on what it sets up.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // bob may write agents and everything inside one.
    SetBobPerms(Rights({}, TypesIn<ds::Agent>()));
    // Each subject fixes one combination of types, action, level and getter. The cases then differ
    // only in the subject they call and the envelope they send.
    Serve("tag.read", Probe<ds::Tag>(Action::None, kRead, CountedTags()));
    Serve("tag.level0", Probe<ds::Tag>(Action::None, kNone, CountedTags()));
    Serve("tag.level0.action3", Probe<ds::Tag>(Action::Intermediate, kNone, CountedTags()));
    // Fails with an error other than a missing row, to tell the 500 answer from the 404 one.
    Serve("tag.broken", Probe<ds::Tag>(Action::None, kRead, Getter<ds::Tag>([](dbl::DBL&, int64_t, int64_t) {
                                         return helpers::Res<ds::Tag>(Error::New("connection reset by peer"));
                                       })));
    Serve("entry.read", Probe<ds::LogEntry>(Action::None, kRead, GetterOf(&dbl::logEntries::GetByID)));
    Serve("login", Probe<ds::Credentials, dbl::Object>(Action::None, kNone));
    Serve("perms.agent", Probe<ds::List<ds::Perm>, ds::Agent>(Action::None, kRead));
    Serve("perms.tag", Probe<ds::List<ds::Perm>, ds::Tag>(Action::None, kRead));
    Serve("any.tag", Probe<ds::Any, ds::Tag>(Action::None, kRead));
    Serve("any.nothing", Probe<ds::Any, dbl::Object>(Action::None, kRead));
    // This probe and the next differ only in the action the handler passes. Bob is refused here
    // and let through there, for the same shared agent.
    Serve("agent.write", Probe<ds::Agent>(Action::None, kWrite, SharedAgent()));
    Serve("agent.assign", Probe<ds::Agent>(Action::Tag, kWrite, SharedAgent()));
  }
};

TEST_F(ParseRequestTest, Envelopes) {
  LogCapture logs;
  const std::string carol = "s-carol";
  // Built from a default-constructed value with the same encoder as the replies, so the
  // expectation follows the type when its fields change.
  const std::string zeroCredentials = AsJSON(ds::Credentials{}).dump();
  struct Case {
    std::string name, probe, envelope;
    int status;
    std::string error;  // exact; ending in "..." a prefix
    int64_t session = 0;
    // Zero is a real expectation, for example that a malformed payload is refused before the
    // database is asked, so -1 has to stand for unchecked.
    int statements = -1;  // sent to the database; -1 unchecked
    int reads = -1;       // getter calls; -1 unchecked
    int64_t recordID = -1;
    std::string body;  // the body's JSON; empty unchecked
    int64_t action = -1;
  };
  // The trailing numbers go by position: session, statements, reads, record id. "own tag" ends in
  // 108, -1, 1, 31: session 108, statements unchecked, one getter call, record 31. The order of
  // checks shows as well: a body that does not fit gives 400 even with an unknown session, so
  // decoding precedes the session lookup. The method is compared by case: GET with id 0 gives 404,
  // while get gives 200 without a read.
  const Case cases[] = {
      {"payload not JSON", "tag.read", R"({"traceId":"t-bad","sessionId":"SECRET-sid",)", 400,
       "request invalid, ...", 0, 0},
      {"id as a bare number", "tag.read",
       R"({"traceId":"t-num","sessionId":"SECRET-sid","headers":{"Authorization":["SECRET-auth"]},)"
       R"("Body":"U0VDUkVULWJvZHk=","id":5})",
       400, "request invalid, ...", 0, 0},
      {"body does not fit T, unknown session", "tag.read", Envelope("SECRET-unknown", "GET", 31, R"({"name":5})"),
       400, "req not valid, ...", 0, 0, 0},
      {"no session id", "tag.read", Envelope(""), 401, "no rows in result set"},
      {"intermediate login", "tag.read", Envelope("s-carol-intermediate", "GET", 31), 403,
       "please complete login by selecting an organization", 110, -1, 0},
      {"intermediate login, action 3 in the envelope only", "tag.read",
       WithAction(Envelope("s-carol-intermediate", "GET", 31), 3), 403,
       "please complete login by selecting an organization", 110, -1, 0, -1, "", 0},
      {"intermediate login, handler action 3 at level 0", "tag.level0.action3",
       Envelope("s-carol-intermediate", "GET", 31), 200, "", 110, -1, 1, 31},
      {"credentials without session, body not JSON", "login", Envelope("", "POST", 0, "not json"), 200, "", 0, 0,
       -1, -1, zeroCredentials},
      {"credentials with a session", "login", Envelope(carol, "POST", 0, "not json"), 400, "req not valid, ...", 0},
      {"GET with id 0", "tag.read", Envelope(carol, "GET", 0), 404, "id 0 not found", 108, -1, 0},
      {"get with id 0 reads nothing", "tag.read", Envelope(carol, "get", 0), 200, "", 108, -1, 0, 0},
      {"POST with id 0 reads nothing", "tag.read", Envelope(carol, "POST", 0), 200, "", 108, -1, 0, 0},
      {"own tag", "tag.read", Envelope(carol, "GET", 31), 200, "", 108, -1, 1, 31},
      {"another organisation's tag", "tag.read", Envelope(carol, "GET", 77), 404, "id 77 not found", 108, -1, 1},
      {"absent id, repository read", "entry.read", Envelope(carol, "GET", 77), 404, "id 77 not found", 108},
      {"getter fails otherwise", "tag.broken", Envelope(carol, "GET", 77), 500,
       "failed to get id 77, connection reset by peer", 108},
      {"level 0 checks nothing", "tag.level0", Envelope("s-dave-imp", "GET", 31), 200, "", 107, -1, 1, 31},
      {"level 1 checks", "tag.read", Envelope("s-dave-imp", "GET", 31), 403, "access denied", 107},
      {"the record before the body", "perms.agent", Envelope(carol, "POST", 0, "[{}]"), 403,
       "access denied to agent for account (8)carol on org (3)acme", 108},
      {"a list body under its element's type", "perms.tag", Envelope(carol, "POST", 0, "[{}]"), 403,
       "access denied to perm for account (8)carol on org (3)acme", 108},
      {"an empty body is never checked", "perms.tag", Envelope(carol, "POST"), 200, "", 108},
      {"a list body is an array", "perms.tag", Envelope(carol, "POST", 0, "{}"), 400, "req not valid, ...", 0},
      {"any JSON body", "any.tag", Envelope(carol, "POST", 0, R"({"free":["form",1]})"), 200, "", 108, -1, -1, -1,
       R"({"free":["form",1.0]})"},
      {"any JSON body, not JSON", "any.tag", Envelope(carol, "POST", 0, R"({"free":)"), 400, "req not valid, ...",
       0},
      {"no record, not an administrator", "any.nothing", Envelope(carol, "POST"), 403, "access denied", 108},
      {"no record, administrator", "any.nothing", Envelope("s-root", "POST"), 200, "", 101},
      {"shared agent, envelope asks for action 1", "agent.write", WithAction(Envelope("s-bob", "PUT", 12), 1), 403,
       "access denied to type agent with id 12 for account (7)bob on org (3)acme", 103, -1, -1, 12, "", 0},
      {"shared agent, handler passes action 1", "agent.assign", Envelope("s-bob", "PUT", 12), 200, "", 103, -1, -1,
       12, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counters are cleared right before the call, so the numbers belong to this case alone.
    counter().Reset();
    tagReads = 0;
    const nlohmann::json got = Call(c.probe, c.envelope);
    // Looking up a key in a reply that is not an object would throw, so the test stops here and
    // prints the reply.
    ASSERT_TRUE(got.is_object()) << got.dump();
    EXPECT_EQ(got["status"], c.status);
    const std::string err = got["error"];
    // Cuts the three dots and compares the rest as a prefix: "request invalid, ..." has 20
    // characters, of which the first 17 must match. The remainder is decoder text that the table
    // does not pin.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(err.starts_with(c.error.substr(0, c.error.size() - 3))) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
    EXPECT_EQ(got["session"], c.session);
    if (c.statements >= 0) { EXPECT_EQ(counter().Count(), c.statements); }
    if (c.reads >= 0) { EXPECT_EQ(tagReads.load(), c.reads); }
    if (c.recordID >= 0) { EXPECT_EQ(got["record"]["id"], c.recordID); }
    // Compares parsed values, so spacing and key order do not matter.
    if (!c.body.empty()) { EXPECT_EQ(got["body"], nlohmann::json::parse(c.body)); }
    // The reported action must be the handler's, as in the case where the envelope says 3 and 0 is
    // expected.
    if (c.action >= 0) { EXPECT_EQ(got["action"], c.action); }
    // Session ids and headers in the bad envelopes carry this marker, so an error text that
    // repeats them to the client is caught.
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
  }

  // The envelope failure shows what was decoded, never headers, body or
  // session id; decoder messages never show the input.
  EXPECT_TRUE(logs.WaitFor(R"(\} unmarshal of msg failed json: invalid use of ,string struct tag)")) << logs.Text();
  EXPECT_TRUE(logs.WaitFor(R"(unmarshal of req\.body failed )"));
  EXPECT_TRUE(logs.WaitFor(R"(trace-1 failed to get id 77, connection reset by peer)"));
  // Checked after the waits above, when those failure messages have been logged; counting earlier
  // could pass because they had not arrived yet.
  EXPECT_EQ(logs.Count("SECRET"), 0u) << logs.Text();
  // The Body text of the bare-number case starts with these characters, so the body must not be
  // logged in the form it was sent either.
  EXPECT_EQ(logs.Count("U0VDUkVU"), 0u);
}

TEST_F(ParseRequestTest, GetterReadsThroughTheTransaction) {
  // Runs the parse inside an open transaction, to show that the handle passed to ParseRequest is
  // the one its getter reads through.
  const dbl::Outcome o = db().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    // The 8 and 3 are carol's account and organisation, as the access messages in the table above
    // name them, so the tag is one she may read.
    auto t = fixtureTags(tx).Insert("uncommitted", 8, 3);
    // EXPECT is needed here, since the bare return in ASSERT does not compile in a lambda that
    // returns a value.
    EXPECT_TRUE(t.ok()) << t.err().text();
    const std::string env = Envelope("s-carol", "GET", t->ID);
    auto inside = ParseRequest<ds::Tag>(tx, Action::None, kRead, env, TagGetter());
    EXPECT_EQ(inside.status, 200) << inside.err.text();
    EXPECT_EQ(inside.record.Name, "uncommitted");
    // The same envelope through the outer handle gives 404, because PostgreSQL does not show
    // uncommitted rows to other transactions.
    auto outside = ParseRequest<ds::Tag>(db(), Action::None, kRead, env, TagGetter());
    EXPECT_EQ(outside.status, 404);
    // Returning an error makes Run roll back, so the inserted tag does not stay behind in the
    // shared fixture. The check below confirms that the error reaches the caller.
    return {0, nullptr, Error::New("roll back")};
  });
  EXPECT_EQ(o.err.text(), "roll back");
}

}  // namespace
}  // namespace tulmar::tulmar::testing
