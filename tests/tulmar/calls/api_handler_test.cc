// The error path and the audit entries of API calls against the real
// PostgreSQL and nats-server: what the caller receives, what is stored, what
// is logged, and when an entry of a transaction's write goes in.

#include "tulmar/calls/api_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "dbl/log_entries.h"
#include "dbl/rows.h"
#include "ds/config.h"
#include "ds/json.h"
#include "ds/tag.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/nuid.h"
#include "qnats/registrar.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tulmar/calls/audit.h"
#include "tulmar/calls/dispatch.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;

constexpr Duration kSecond{Duration::kSecond};

// Returns null after a recorded failure instead of ending the test, because ASSERT macros need a
// void function. Callers check the pointer before they use it.
std::shared_ptr<qnats::NatsWrapper> MustConnect() {
  auto url = testsupport::IsolatedNatsUrl();
  EXPECT_TRUE(url.ok()) << url.err().text();
  if (!url.ok()) return nullptr;
  auto opts = qnats::ClientOpts(Duration{2 * Duration::kSecond}, Duration{100 * Duration::kMillisecond},
                                Duration{2 * Duration::kSecond}, "", "", "", "", "tulmar-test", false, 2);
  EXPECT_TRUE(opts.ok()) << opts.err().text();
  auto nc = qnats::Connect(*url, *opts);
  EXPECT_TRUE(nc.ok()) << nc.err().text();
  return nc.ok() ? *nc : nullptr;
}

// Log lines of one level since the last Clear, oldest first.
std::vector<std::string> LoggedLines(int level) {
  // The copy must outlive the loop below, since ring points into it.
  const log::Saved h = log::GetHistory();
  // A level other than error, warning or info reads the debug ring.
  const std::optional<std::vector<log::Msg>>* ring = level == log::kError     ? &h.Errors
                                                     : level == log::kWarning ? &h.Warnings
                                                     : level == log::kInfo    ? &h.Infos
                                                                              : &h.Debugs;
  std::vector<std::string> out;
  if (!ring->has_value()) return out;
  // The rings hold the newest line first, so walking them backwards gives the oldest first.
  // Entries with empty text are skipped.
  for (auto it = (*ring)->rbegin(); it != (*ring)->rend(); ++it)
    if (!it->Msg.empty()) out.push_back(it->Msg);
  return out;
}

// A substring match over the whole history of one level. Nothing is cleared between steps of a
// test, so a check that a line is absent has to run before the step that logs it.
bool Logged(int level, std::string_view part) {
  for (const std::string& l : LoggedLines(level))
    if (l.find(part) != std::string::npos) return true;
  return false;
}

class APIHandlerTest : public testsupport::SchemaDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    log::ResetForTesting();
    // Log output goes to /dev/null; the tests read lines back from the history in memory instead.
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log::InitNewLogger(devnull_, log::kInfo);
  }

  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // Set again for each test, because some tests raise the level to debug and the logger is
    // shared by the whole suite.
    log::SetLogLevel(log::kInfo);
    log::SetHistoryBuffer(200, 4000, log::kDebug);
    pool_ = std::shared_ptr<dbl::Pool>(dbl::testing::NewPool(Conninfo(), 4, &trace_));
    ASSERT_FALSE(db_.InitFromDB(pool_, "", false));
    // CASCADE also empties the tables that refer to these by foreign key, and RESTART IDENTITY
    // starts generated ids over, so a test does not depend on rows left by an earlier one.
    Exec("TRUNCATE log_entries, ownerships, accounts, orgs RESTART IDENTITY CASCADE");
    nc_ = MustConnect();
    // The next line dereferences nc_, so setup has to stop here when there is no connection.
    ASSERT_NE(nc_, nullptr);
    api_ = std::make_unique<apiHandler>(db_, *nc_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, and then nc_ may still be null.
    if (nc_) nc_->Close();
  }

  // A failed ASSERT in here leaves only this helper: the test is marked as failed but carries on
  // with its next line.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(dbl::Context(), sql);
    ASSERT_TRUE(r.ok()) << r.err().text();
  }
  // A failed query yields an empty list, but also a recorded failure, so a test that expects no
  // rows cannot pass by way of a broken query.
  std::vector<ds::LogEntry> Rows() {
    auto page = db_.LogEntries.GetByQuery(0, dbl::NewQuery());
    EXPECT_TRUE(page.ok()) << page.err().text();
    return page.ok() ? *page->Items : std::vector<ds::LogEntry>{};
  }
  // A reply subject with a subscriber on it.
  std::pair<std::string, std::shared_ptr<qnats::NatsSubHelper>> Inbox() {
    std::string inbox = nc_->NewRespInbox();
    auto sub = nc_->SubscribeSync(inbox);
    EXPECT_TRUE(sub.ok()) << sub.err().text();
    // Flush waits for the server's answer, so the subscription is in place before anything is
    // published to the inbox.
    EXPECT_FALSE(nc_->Flush());
    return {inbox, sub.ok() ? *sub : nullptr};
  }
  // The next reply, or "" when none comes.
  static std::string Next(qnats::NatsSubHelper& sub, Duration wait = kSecond) {
    // Errors and timeouts both give "". Proving that no reply comes costs the full wait, which is
    // why those checks pass a shorter one.
    auto m = sub.NextMsg(wait);
    return m.ok() ? m->Data : std::string();
  }

  static int devnull_;
  // Declared before pool_, which is given its address: members are destroyed in reverse order, so
  // the trace outlives the fixture's own hold on the pool.
  testing::SQLTexts trace_;
  std::shared_ptr<dbl::Pool> pool_;
  dbl::DBL db_;
  std::shared_ptr<qnats::NatsWrapper> nc_;
  std::unique_ptr<apiHandler> api_;
};

int APIHandlerTest::devnull_ = -1;

// Flag, Name and Type come back as the details of an error reply; the ID is set but does not
// appear there.
ds::Config AConfig() {
  ds::Config c;
  c.ID = 4;
  c.Flag = "log-level";
  c.Name = "edge-1";
  c.Type = "agent";
  return c;
}

TEST_F(APIHandlerTest, ErrorWithoutRequestOrSession) {
  auto [inbox, sub] = Inbox();
  // Session and request are both null here. The trace id then reads "Not set" in the reply and in
  // the entry alike, and the error text "cause" shows up in neither.
  api_->HandleError(nullptr, AConfig(), nullptr, "boom", 400, inbox, Error::New("cause"));
  EXPECT_EQ(Next(*sub),
            R"({"Count":null,"Error":{"traceId":"Not set","errorMsg":"boom","errorCode":400,)"
            R"("details":{"flag":"log-level","name":"edge-1","type":"agent"}},"Format":"","RespData":null})");

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Error);
  EXPECT_EQ(rows[0].TraceID, "Not set");
  EXPECT_EQ(rows[0].KeyType, "config");
  EXPECT_EQ(rows[0].Msg, "boom");
  EXPECT_EQ(rows[0].ClientIP, "");
  EXPECT_EQ(rows[0].AccountID, 0);
  EXPECT_EQ(rows[0].SessionID, 0);
}

TEST_F(APIHandlerTest, ErrorReplyAndEntryCases) {
  ds::Request req;
  req.TraceID = "tr-1";
  req.ClientIP = "192.0.2.1";

  ds::Session session;
  session.ID = 31;
  session.AccountID = 99;  // the joined records count, not these columns
  session.OrgID = 98;
  session.Account.ID = 7;
  session.Org.ID = 5;
  // Copied after the ids are filled in, so the two sessions differ in the flag alone and the
  // "[impersonating] " prefix can only come from it.
  ds::Session impersonating = session;
  impersonating.Impersonate = true;

  ds::ConfigValue cv;
  cv.Flag = "max-conns";
  ds::Tag tag;
  tag.ID = 12;

  // One row gives the arguments of a HandleError call and both results, the reply and the stored
  // entry. A null session expects 0 for account, organisation and session id.
  struct Case {
    std::string name;
    const ds::Session* session;
    dbl::Object object;
    int code;
    bool reply;
    std::string wantError;  // the "Error" object; empty: no reply at all
    std::string wantMsg;
    std::string wantKeyType;
    int64_t wantKeyID, wantAccount, wantOrg, wantSession;
  };
  const Case cases[] = {
      {"config value: only the flag", nullptr, cv, 400, true,
       R"({"traceId":"tr-1","errorMsg":"boom","errorCode":400,"details":{"flag":"max-conns"}})", "boom",
       "configvalue", 0, 0, 0, 0},
      {"another record: no details", nullptr, tag, 404, true,
       R"({"traceId":"tr-1","errorMsg":"boom","errorCode":404})", "boom", "tag", 12, 0, 0, 0},
      {"code 0: no errorCode", nullptr, nullptr, 0, true, R"({"traceId":"tr-1","errorMsg":"boom"})", "boom", "", 0,
       0, 0, 0},
      {"no reply subject: entry only", nullptr, tag, 500, false, "", "boom", "tag", 12, 0, 0, 0},
      {"session ids", &session, tag, 403, true, R"({"traceId":"tr-1","errorMsg":"boom","errorCode":403})", "boom",
       "tag", 12, 7, 5, 31},
      {"impersonating: marked entry, bare reply", &impersonating, nullptr, 403, true,
       R"({"traceId":"tr-1","errorMsg":"boom","errorCode":403})", "[impersonating] boom", "", 0, 7, 5, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects exactly one row, so the entry of the case before has to go first.
    Exec("TRUNCATE log_entries");
    auto [inbox, sub] = Inbox();
    // Without a reply subject the inbox still has its subscriber, so a reply sent there by mistake
    // would be seen.
    api_->HandleError(c.session, c.object, req, "boom", c.code, c.reply ? inbox : "", Error::New("cause"));
    if (c.wantError.empty()) {
      EXPECT_EQ(Next(*sub, Duration{300 * Duration::kMillisecond}), "");
    } else {
      // Doubled braces are literal ones for fmt; only the single pair in the middle takes the
      // expected "Error" object.
      EXPECT_EQ(Next(*sub), fmt::format(R"({{"Count":null,"Error":{},"Format":"","RespData":null}})", c.wantError));
    }
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    const ds::LogEntry& e = rows[0];
    EXPECT_EQ(e.Msg, c.wantMsg);
    EXPECT_EQ(e.TraceID, "tr-1");
    EXPECT_EQ(e.ClientIP, "192.0.2.1");
    EXPECT_EQ(e.Severity, ds::SeverityLevel::Error);
    EXPECT_EQ(e.KeyType, c.wantKeyType);
    EXPECT_EQ(e.KeyID, c.wantKeyID);
    EXPECT_EQ(e.AccountID, c.wantAccount);
    EXPECT_EQ(e.OrgID, c.wantOrg);
    EXPECT_EQ(e.SessionID, c.wantSession);
  }
}

TEST_F(APIHandlerTest, LoginErrors) {
  const Error cause = Error::New("bad password");
  // With the flag false the key is ignored and the cause comes back as it was. With true it is
  // wrapped: the text gains "oauth error: " and the key can be read back through As.
  const Error plain = apiHandler::generateLoginError(false, ds::OAuthErrKey("access_denied"), cause);
  EXPECT_EQ(plain, cause) << "unchanged without the flag";
  const Error oauth = apiHandler::generateLoginError(true, ds::OAuthErrKey("access_denied"), cause);
  EXPECT_EQ(oauth.text(), "oauth error: bad password");
  ASSERT_NE(oauth.As<ds::OAuthError>(), nullptr);
  EXPECT_EQ(oauth.As<ds::OAuthError>()->ErrorKey, ds::OAuthErrKey("access_denied"));

  ds::Request req;
  req.TraceID = "tr-login";
  auto [inbox, sub] = Inbox();
  // The key reaches the reply through the error in the last argument, not through the message,
  // which is plain text.
  api_->HandleErrorLogin(nullptr, nullptr, req, oauth.text(), 403, inbox, oauth);
  EXPECT_EQ(Next(*sub), R"({"Count":null,"Error":{"traceId":"tr-login","oAuthErrorKey":"access_denied",)"
                        R"("errorMsg":"oauth error: bad password","errorCode":403},"Format":"","RespData":null})");
  // The OAuth reply takes the place of the ordinary one. Sending both would leave a second message
  // on this inbox.
  EXPECT_EQ(Next(*sub, Duration{300 * Duration::kMillisecond}), "") << "exactly one reply";
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Msg, "oauth error: bad password");

  // Any other error takes the ordinary path.
  Exec("TRUNCATE log_entries");
  auto [inbox2, sub2] = Inbox();
  // Message and cause differ on purpose: the caller gets "locked", while "bad password" stays out
  // of the reply.
  api_->HandleErrorLogin(nullptr, nullptr, req, "locked", 403, inbox2, cause);
  EXPECT_EQ(Next(*sub2), R"({"Count":null,"Error":{"traceId":"tr-login","errorMsg":"locked","errorCode":403},)"
                         R"("Format":"","RespData":null})");
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(APIHandlerTest, DebugLineOnlyAtDebugLevel) {
  ds::Request req;
  req.TraceID = "tr-dbg";
  api_->HandleError(nullptr, nullptr, req, "boom", 400, "", Error::New("cause one"));
  // Must come before the level is raised, as the history keeps whatever the second call logs.
  EXPECT_FALSE(Logged(log::kDebug, "Err:"));

  log::SetLogLevel(log::kDebug);
  // The call has to stay on the very next line, because the expected log text names the line it
  // was made from. Anything put between the two shifts that number.
  const int line = __LINE__ + 1;
  api_->HandleError(nullptr, nullptr, req, "boom", 0, "", Error::New("cause two"));
  EXPECT_TRUE(Logged(log::kDebug, fmt::format("tr-dbg Err: cause two Code: 0 Caller: api_handler_test.cc:{}", line)))
      << ::testing::PrintToString(LoggedLines(log::kDebug));
  // The log level affects only the debug line: both calls stored their entry.
  EXPECT_EQ(Rows().size(), 2u);
}

TEST_F(APIHandlerTest, FailuresAreOnlyLogged) {
  ds::Request req;
  req.TraceID = "tr-bad";

  // A reply that cannot go out: logged, the entry still stored.
  {
    // A connection of its own, so that closing it leaves the fixture's nc_ usable for the rest of
    // the test.
    auto closed = MustConnect();
    ASSERT_NE(closed, nullptr);
    closed->Close();
    apiHandler offline(db_, *closed);
    offline.HandleError(nullptr, nullptr, req, "boom", 500, "some.reply", Error::New("cause"));
    EXPECT_TRUE(Logged(log::kError, "failed to publish on NATS: ")) << ::testing::PrintToString(LoggedLines(log::kError));
    EXPECT_EQ(Rows().size(), 1u);
  }

  // An entry that cannot be stored (key_id is a 32-bit column): logged and
  // rolled back, the reply as sent.
  Exec("TRUNCATE log_entries");
  ds::Tag huge;
  // 2^40 is 1,099,511,627,776, far above the 32-bit maximum of 2,147,483,647, so the insert fails
  // in the database.
  huge.ID = int64_t{1} << 40;
  auto [inbox, sub] = Inbox();
  api_->HandleError(nullptr, huge, req, "boom", 500, inbox, Error::New("cause"));
  EXPECT_EQ(Next(*sub), R"({"Count":null,"Error":{"traceId":"tr-bad","errorMsg":"boom","errorCode":500},)"
                        R"("Format":"","RespData":null})");
  EXPECT_TRUE(Logged(log::kError, "tr-bad failed to insert new log entry, "));
  // Takes the success path with the same oversized id, so the zero rows below cover both ways of
  // writing an entry.
  api_->LogRequest(req, nullptr, huge, "update tag");
  EXPECT_EQ(Rows().size(), 0u);

  // A success reply that could not be published names its caller.
  api_->HandleNatsError(Error());
  // An empty Error logs nothing. This check has to precede the next call, which logs the very text
  // it looks for.
  EXPECT_FALSE(Logged(log::kError, "publish went wrong"));
  api_->HandleNatsError(Error::New("publish went wrong"));
  // The caller's name is built by gtest from the fixture and the test name, so renaming either
  // means changing this string.
  EXPECT_TRUE(Logged(log::kError, "APIHandlerTest_FailuresAreOnlyLogged_Test::TestBody publish went wrong"))
      << ::testing::PrintToString(LoggedLines(log::kError));
}

TEST_F(APIHandlerTest, DeploymentUpdatePublishesTheStampedRequest) {
  auto sub = nc_->SubscribeSync("v1.tulmar.deployment.change");
  ASSERT_TRUE(sub.ok()) << sub.err().text();
  // The subscription must have reached the server before the first update is published, or that
  // message would be missed.
  ASSERT_FALSE(nc_->Flush());
  log::SetLogLevel(log::kDebug);
  // A timeout records a failure and returns a null JSON value. Indexing that yields null, so the
  // comparisons after it fail instead of throwing.
  auto nextTrigger = [&] {
    auto m = (*sub)->NextMsg(Duration{10 * Duration::kSecond});
    EXPECT_TRUE(m.ok()) << m.err().text();
    return m.ok() ? nlohmann::json::parse(m->Data) : nlohmann::json();
  };

  api_->DeploymentUpdate(nullptr, ds::DeploymentTrigger::ChangeTag);
  nlohmann::json none = nextTrigger();
  // Without a request there is no trace id to pass on, and the message says "unknown", unlike the
  // "Not set" of error replies.
  EXPECT_EQ(none["traceId"], "unknown");
  // The trigger travels as a number: 2 for ChangeTag, 4 for ChangeDomain and 3 for DeleteDomain.
  // Reordering the enum would change what subscribers receive.
  EXPECT_EQ(none["trigger"], 2);
  EXPECT_TRUE(Logged(log::kDebug, "unknown deployment update triggered by: ChangeTag"));

  // The caller's request keeps the trigger; a second call overwrites it.
  ds::Request req;
  req.TraceID = "tr-trigger";
  req.Method = "PUT";
  api_->DeploymentUpdate(req, ds::DeploymentTrigger::ChangeDomain);
  EXPECT_EQ(req.Trigger, ds::DeploymentTrigger::ChangeDomain);
  nlohmann::json first = nextTrigger();
  EXPECT_EQ(first["traceId"], "tr-trigger");
  EXPECT_EQ(first["apiMethod"], "PUT");
  EXPECT_EQ(first["trigger"], 4);
  api_->DeploymentUpdate(req, ds::DeploymentTrigger::DeleteDomain);
  EXPECT_EQ(req.Trigger, ds::DeploymentTrigger::DeleteDomain);
  EXPECT_EQ(nextTrigger()["trigger"], 3);
  // A request the caller cannot have changed is stamped in a copy.
  const ds::Request fixed = req;
  // The message carries 2 for ChangeTag, while the const request keeps DeleteDomain from the
  // earlier call.
  api_->DeploymentUpdate(fixed, ds::DeploymentTrigger::ChangeTag);
  EXPECT_EQ(fixed.Trigger, ds::DeploymentTrigger::DeleteDomain);
  EXPECT_EQ(nextTrigger()["trigger"], 2);

  // A closed bus connection: only a log line, the caller goes on.
  auto closed = MustConnect();
  ASSERT_NE(closed, nullptr);
  closed->Close();
  apiHandler offline(db_, *closed);
  // Nothing is returned to the caller, so the log line is the one sign that publishing failed.
  offline.DeploymentUpdate(nullptr, ds::DeploymentTrigger::ChangeTag);
  EXPECT_TRUE(Logged(log::kError, "publishDeploymentChange")) << ::testing::PrintToString(LoggedLines(log::kError));
}

TEST_F(APIHandlerTest, LogRequestEntries) {
  ds::Request req;
  req.TraceID = "tr-ok";
  req.ClientIP = "198.51.100.2";
  ds::Session session;
  session.ID = 4;
  session.Account.ID = 7;
  session.Org.ID = 5;
  ds::Tag tag;
  tag.ID = 12;
  const ds::Tag* tagPtr = &tag;
  const ds::Credentials noID;

  // A case holds a whole call rather than its arguments, because session and object are passed in
  // different types: null, value, pointer or dbl::Object. The lambdas capture locals by reference,
  // so these must outlive the loop.
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string keyType;
    int64_t keyID, account, org, sessionID;
  };
  const Case cases[] = {
      {"no session, no object", [&] { api_->LogRequest(req, nullptr, nullptr, "did"); }, "", 0, 0, 0, 0},
      {"record and session", [&] { api_->LogRequest(req, session, tag, "did"); }, "tag", 12, 7, 5, 4},
      {"pointer to a record", [&] { api_->LogRequest(req, nullptr, tagPtr, "did"); }, "tag", 12, 0, 0, 0},
      {"record without an ID", [&] { api_->LogRequest(req, nullptr, noID, "did"); }, "credentials", 0, 0, 0, 0},
      {"type-erased object", [&] { api_->LogRequest(req, nullptr, dbl::Object(tag), "did"); }, "tag", 12, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("TRUNCATE log_entries");
    c.call();
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Info);
    EXPECT_EQ(rows[0].TraceID, "tr-ok");
    EXPECT_EQ(rows[0].ClientIP, "198.51.100.2");
    EXPECT_EQ(rows[0].Msg, "did");
    EXPECT_EQ(rows[0].KeyType, c.keyType);
    EXPECT_EQ(rows[0].KeyID, c.keyID);
    EXPECT_EQ(rows[0].AccountID, c.account);
    EXPECT_EQ(rows[0].OrgID, c.org);
    EXPECT_EQ(rows[0].SessionID, c.sessionID);
  }
}

TEST_F(APIHandlerTest, EntryOfATransactionsWriteFollowsItsCommit) {
  ds::Request req;
  req.TraceID = "tr-tx";
  ds::Tag tag;
  tag.ID = 3;

  const Error failed = Error::New("write failed");
  // The error in the outcome makes Run roll back. LogRequest was given tx, so its entry waits for
  // the commit and is dropped when none comes.
  const dbl::Outcome rolledBack = db_.Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    api_->LogRequest(tx, req, nullptr, tag, "update tag");
    return {500, tag, failed};
  });
  EXPECT_EQ(rolledBack.err, failed);
  EXPECT_EQ(Rows().size(), 0u) << "a rolled back write leaves no entry";

  // Take empties the trace, so the positions found below belong to the second transaction alone.
  trace_.Take();
  const dbl::Outcome committed = db_.Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    api_->LogRequest(tx, req, nullptr, tag, "update tag");
    return {};
  });
  ASSERT_FALSE(committed.err);
  const std::vector<std::string> sql = trace_.Take();
  // Gives the position of the first matching statement, or -1 if there is none. The match is
  // case-sensitive.
  const auto at = [&](std::string_view part) {
    for (size_t i = 0; i < sql.size(); ++i)
      if (sql[i].find(part) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  // Needed before the comparison: with no commit in the trace its position would be -1, and any
  // insert would count as later.
  ASSERT_GE(at("commit"), 0) << ::testing::PrintToString(sql);
  // A missing insert fails here too, since -1 is not greater than the commit's position.
  EXPECT_GT(at("INSERT INTO log_entries"), at("commit")) << ::testing::PrintToString(sql);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Msg, "update tag");
  EXPECT_EQ(rows[0].KeyID, 3);
}

// A failed envelope may carry a password, a token and a session id: the
// reply, the log line and the audit entry of its failure show none of them.
TEST_F(APIHandlerTest, FailedEnvelopeLeaksNothing) {
  const std::string payload =
      R"({"Body":"eyJwYXNzd29yZCI6Imh1bnRlcjIifQ==","headers":{"Authorization":["Bearer tok-SECRET"]},)"
      R"("sessionId":"sess-SECRET","traceId":"tr-env","clientIP":"203.0.113.9","id":"5x"})";
  ds::Request req;
  // The id "5x" is not a number, so decoding fails although the fields before it are well formed.
  const Error err = ds::UnmarshalInto(payload, req);
  ASSERT_TRUE(err);
  // Formats the request as well as the error, so neither may print the fields it took from the
  // envelope.
  log::Error("{} unmarshal of msg failed {}", req, err);
  // The decode error's own text goes out to the caller, so it must not quote the input it failed
  // on.
  const std::string msg = fmt::format("request invalid, {}", err.text());
  auto [inbox, sub] = Inbox();
  api_->HandleError(nullptr, nullptr, req, msg, 400, inbox, err);

  const std::string reply = Next(*sub);
  ASSERT_FALSE(reply.empty());
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // Marshalling the whole row searches its serialised fields, not just the message.
  const auto dump = ds::Marshal(rows[0]);
  ASSERT_TRUE(dump.ok());
  std::string lines;
  for (const std::string& l : LoggedLines(log::kError)) lines += l + "\n";
  // Besides the secrets themselves, the list holds the start of the encoded Body and the rejected
  // id, so quoting the raw payload would be caught as well.
  for (std::string_view secret : {"SECRET", "hunter2", "eyMiHODcj17bNLC8", "5x"}) {
    EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
    EXPECT_EQ(dump->find(secret), std::string::npos) << *dump;
    EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
  }
  EXPECT_NE(rows[0].Msg.find("request invalid, "), std::string::npos);
}

// An API handler that fails unexpectedly, with the payload in its text as
// an exception that quotes its input would.
void ThrowingHandler(const apiHandler&, const std::string&, const std::string&, qnats::Bytes payload) {
  // A message without data still throws, with nothing after "bad input ".
  throw std::runtime_error("bad input " + payload.data.value_or(""));
}

TEST_F(APIHandlerTest, HandlerThatThrowsAnswersOnceAndAudits) {
  // The first case expects these ids: session 130 of account 11. The expiry lies a day ahead so
  // that the session is still valid while the test runs.
  Exec("INSERT INTO orgs (id, name) VALUES (5, 'globex');"
       "INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{}');"
       "INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,"
       " id_p_refresh_token, expire) VALUES (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day')");
  Handlers handlers;
  handlers.Register("apiHandler.Throwing", *api_, &ThrowingHandler);
  // A fresh suffix keeps the subject apart from that of any other run on the same server.
  const std::string subject = "test.throwing." + qnats::NextNUID();
  qnats::PayloadRegistrar reg(*nc_);
  // The binding finds the handler by name, so this string has to equal the one passed to Register.
  ASSERT_TRUE(handlers.Bind(
      reg, Binding{"", subject, Binding::Kind::kQueue, std::type_index(typeid(qnats::Bytes)), "apiHandler.Throwing"}));
  ASSERT_FALSE(reg.err) << reg.err.text();
  ASSERT_FALSE(nc_->Flush());

  // The context is recovered from the payload as far as it goes. An unknown session keeps the
  // trace id but gives account and session 0; a broken envelope loses even the trace id it
  // contains.
  struct Case {
    std::string payload, trace, clientIP;
    int64_t account, session;
  } cases[] = {
      {R"({"traceId":"tr-throw","clientIP":"203.0.113.9","sessionId":"s-erin","Body":"eyJ4IjoxfQ=="})", "tr-throw",
       "203.0.113.9", 11, 130},
      {R"({"traceId":"tr-unknown","sessionId":"s-nobody"})", "tr-unknown", "", 0, 0},
      // An envelope that does not decode: no request at all.
      {R"({"traceId":"tr-broken","id":"x"})", "Not set", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Exec("TRUNCATE log_entries");
    auto [inbox, sub] = Inbox();
    ASSERT_NE(sub, nullptr);
    ASSERT_FALSE(nc_->PublishRequest(subject, inbox, c.payload));
    // The caller gets a fixed text and code 500. The exception's own text, which quotes the
    // payload, appears in the log only.
    EXPECT_EQ(Next(*sub, Duration{10 * Duration::kSecond}),
              fmt::format(R"({{"Count":null,"Error":{{"traceId":"{}","errorMsg":"query failed, wrong query )"
                          R"(parameters?","errorCode":500}},"Format":"","RespData":null}})",
                          c.trace));
    EXPECT_EQ(Next(*sub, Duration{500 * Duration::kMillisecond}), "") << "a second reply";
    EXPECT_TRUE(Logged(log::kError, "handler apiHandler.Throwing failed for subject " + subject + ": bad input "));

    // The entry goes in after the reply.
    std::vector<ds::LogEntry> rows;
    // Polls for up to 1000 rounds of 10 ms, about ten seconds plus the queries, and stops at the
    // first row.
    for (int i = 0; i < 1000 && rows.empty(); ++i) {
      rows = Rows();
      if (rows.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Error);
    EXPECT_EQ(rows[0].TraceID, c.trace);
    EXPECT_EQ(rows[0].Msg, "query failed, wrong query parameters?");
    EXPECT_EQ(rows[0].ClientIP, c.clientIP);
    EXPECT_EQ(rows[0].AccountID, c.account);
    EXPECT_EQ(rows[0].SessionID, c.session);
  }
}

TEST_F(APIHandlerTest, ServerEntriesForAnEntity) {
  ds::Tag tag;
  tag.ID = 9;
  // The account and organisation of an entry come from the ownerships table. With no row for tag 9
  // there is a warning and no entry, even with the last argument true.
  WriteLogEntryForEntity(db_, "4242", ds::SeverityLevel::Info, "Automatically renewed tag 9", tag, true);
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Logged(log::kWarning, "failed to get ownership for resource tag for id 9"))
      << ::testing::PrintToString(LoggedLines(log::kWarning));

  Exec("INSERT INTO ownerships (resource_type, resource_id, account_id, org_id, created_at) "
       "VALUES ('tag', 9, 7, 5, NOW())");
  // The first call writes because the flag is set. The other two find an equal entry and write
  // nothing, so one row results from three calls.
  for (bool always : {true, false, false}) {
    WriteLogEntryForEntity(db_, "4242", ds::SeverityLevel::Info, "Automatically renewed tag 9", &tag, always);
  }
  // The flag is clear here as well, but severity and message differ from the stored entry, so this
  // one is written as the second row.
  WriteLogEntryForEntity(db_, "4242", ds::SeverityLevel::Error, "Automatic renewing of tag 9 failed: x", tag,
                         false);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u) << "the flag clear and an equal entry: nothing written";
  for (const ds::LogEntry& e : rows) {
    EXPECT_EQ(e.TraceID, "Tulmar:4242");
    EXPECT_EQ(e.KeyType, "tag");
    EXPECT_EQ(e.KeyID, 9);
    EXPECT_EQ(e.AccountID, 7);
    EXPECT_EQ(e.OrgID, 5);
    EXPECT_EQ(e.ClientIP, "");
    EXPECT_EQ(e.SessionID, 0);
  }

  // An object whose type has no name writes nothing and asks nothing.
  trace_.Take();
  WriteLogEntryForEntity(db_, "4242", ds::SeverityLevel::Info, "x", ds::Map<std::string, std::string>{}, true);
  // An empty trace shows that not even the ownership lookup was sent.
  EXPECT_TRUE(trace_.Take().empty());

  ds::LogEntry direct;
  // WriteLogEntry stores the entry as given, with no object to look up an owner for, so the
  // prefixed trace id has to be filled in by the caller.
  direct.TraceID = serverTraceID("4242");
  direct.Msg = "deployment failed, error: x";
  direct.Severity = ds::SeverityLevel::Error;
  WriteLogEntry(db_, direct);
  EXPECT_EQ(Rows().size(), 3u);
}

}  // namespace
}  // namespace tulmar::tulmar
