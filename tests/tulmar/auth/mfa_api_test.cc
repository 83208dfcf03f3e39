// The MFA calls end to end: the server object subscribes them as in
// production and the test plays the gateway on the real bus and database.
// The clock is a FakeClock; codes come from it, so no case sits near the
// edge of a 30-second step or of the 10 minutes of a pending setup.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args/args.h"
#include "dbl/dbl.h"
#include "../dbl/dbl_test_util.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "ds/json.h"
#include "helpers/time.h"
#include "mfa/totp.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;
using json = nlohmann::json;

// Rows every case starts from. Session 204 is the odd one: it belongs to alice like 202 and 203,
// but has kind 3 and org 0, and the cases use it as a login with no organization chosen yet. No
// account_mfa_settings rows are inserted, so state() begins as "|||f" for each account.
constexpr std::string_view kMFASeedSQL = R"sql(
TRUNCATE sessions, session_roles, accounts, orgs, org_accounts, perms, roles, ownerships, keys,
         account_mfa_settings, used_totp_codes, log_entries RESTART IDENTITY CASCADE;
INSERT INTO orgs (id, name) VALUES (3, 'acme');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (1, 'root', 1, '', '', '{}'), (42, 'alice', 2, '', '', '{}'), (43, 'bob', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 42, 0), (3, 43, 0);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (201, 's-root', 1, 0, 1, false, 0, '', '', NOW() + interval '1 day'),
  (202, 's-alice', 42, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (203, 's-alice-2', 42, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (204, 's-alice-intermediate', 42, 0, 3, false, 0, '', '', NOW() + interval '1 day'),
  (205, 's-bob', 43, 3, 1, false, 0, '', '', NOW() + interval '1 day');
)sql";

constexpr std::string_view kSetupSubject = "v1.tulmar.mfa.setup";
constexpr std::string_view kVerifySubject = "v1.tulmar.mfa.verification";
constexpr std::string_view kDisableSubject = "v1.tulmar.mfa.disable";

// One decoded reply. A request that failed on the bus leaves the body null and a reply that is not
// JSON leaves it discarded; neither is an object, so ok() is false while code() is still 0. A
// code() of 0 therefore does not prove success.
struct MFAReply {
  json body;
  // Real elapsed time from the steady clock, not the fake one, since the cases check that a wrong
  // code is answered after at least 500 ms.
  std::chrono::milliseconds took{0};

  json error() const { return body.is_object() ? body.value("Error", json()) : json(); }
  bool ok() const { return body.is_object() && error().is_null(); }
  int code() const { return error().is_object() ? error().value("errorCode", 0) : 0; }
  std::string message() const { return error().is_object() ? error().value("errorMsg", std::string()) : ""; }
};

class MFAAPITest : public testsupport::SchemaDatabaseTest {
 protected:
  // The order matters: flags and seed rows come first, the fake clock is in place before the
  // server subscribes, and both connections are flushed last so that the subscriptions are known
  // to the bus before a case sends its first request.
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before its database is used.
    if (HasFatalFailure()) return;
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
    sql(std::string(kMFASeedSQL));
    pool_ = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 6)));
    pool_->hookTransactions = true;
    bus_ = testing::ConnectBus();
    gw_ = testing::ConnectBus();
    ASSERT_TRUE(bus_ && gw_);
    ASSERT_TRUE(testing::WireServer(t_, pool_, bus_, store_));
    helpers::SetClockForTesting(&clock_);
    ASSERT_FALSE(t_.Subscribe());
    auto sub = gw_->SubscribeSync("v1.apigw.keys.update");
    ASSERT_TRUE(sub.ok());
    updates_ = *sub;
    ASSERT_FALSE(gw_->Flush());
    ASSERT_FALSE(bus_->Flush());
  }
  // Runs after a failed SetUp too, hence the null checks. The global clock pointer is cleared
  // because clock_ dies with the fixture, and subscriptions are dropped before the connections
  // that carry them are closed.
  void TearDown() override {
    helpers::SetClockForTesting(nullptr);
    updates_.reset();
    for (auto& s : t_.subscriptions) s.reset();
    if (gw_) gw_->Close();
    if (bus_) bus_->Close();
    if (t_.dbl) t_.dbl->Close();
    args::ResetForTesting();
  }

  // Returns one value as text. A failed query is a non-fatal test failure and gives "", so a
  // helper built on it keeps running.
  std::string sql(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // account id: secret|pending|pending since (epoch seconds)|mfa_enabled
  std::string state(int64_t account) {
    // The left join keeps an account without a settings row, and format() prints NULL as nothing,
    // so a missing row and a cleared row both read "|||f" when MFA is off. A case that must tell
    // them apart has to count the rows.
    return sql(fmt::format(
        "SELECT format('%s|%s|%s|%s', s.mfa_secret, s.mfa_pending_secret, "
        "extract(epoch FROM s.mfa_pending_since)::bigint, a.mfa_enabled) FROM accounts a "
        "LEFT JOIN account_mfa_settings s ON s.account_id = a.id WHERE a.id = {}",
        account));
  }
  std::string sessionIDs() { return sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM sessions"); }
  std::string audit(std::string_view trace) {
    // Messages are joined in id order, so comparing with a single message also fails when the
    // trace wrote a second entry. A trace with no entries gives "".
    return sql(fmt::format("SELECT coalesce(string_agg(msg, '|' ORDER BY id), '') FROM log_entries "
                           "WHERE trace_id = '{}'",
                           trace));
  }

  // The reply to a call of `subject` as session `uid` with the body given
  // (none: an empty body).
  MFAReply call(std::string_view subject, std::string_view uid, std::optional<json> body = std::nullopt,
                std::string_view trace = "trace-mfa") {
    return callRaw(subject, uid, body ? std::optional<std::string>(body->dump()) : std::nullopt, trace);
  }
  static std::string envelope(std::string_view uid, std::optional<std::string> body, std::string_view trace) {
    ds::Request r;
    r.SessionID = uid;
    r.Method = "POST";
    r.TraceID = trace;
    r.ClientIP = "192.0.2.7";
    if (body) r.Body = ds::Bytes(*body);
    return *ds::Marshal(r);
  }
  // Sends the body text unchanged, which lets a case post JSON that call() with code() would not
  // build. Parsing does not throw: a malformed reply ends as a failed ok() instead of an
  // exception.
  MFAReply callRaw(std::string_view subject, std::string_view uid, std::optional<std::string> body,
                   std::string_view trace = "trace-mfa") {
    qnats::Msg m;
    const auto start = std::chrono::steady_clock::now();
    Error err = gw_->Request(std::string(subject), envelope(uid, std::move(body), trace), &m, gw_->NewRespInbox(),
                             Duration{30 * Duration::kSecond});
    MFAReply out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_FALSE(err) << subject << ": " << err.text();
    if (!err) out.body = json::parse(m.Data, nullptr, false);
    return out;
  }
  static json code(const std::string& c) { return json{{"code", c}}; }

  // The code of `secret` `steps` steps from the fake now.
  std::string codeOf(const std::string& secret, int steps = 0) {
    // The clock stands still unless a case advances it, so steps = 1 yields a second acceptable
    // code without moving time. That is how cases get a fresh code once the current one is spent.
    auto c = mfa::CodeAt(secret, clock_.Now().Add(steps * 30 * Duration::kSecond));
    EXPECT_TRUE(c.ok()) << c.err().text();
    return c.ok() ? *c : "";
  }
  // Six digits that none of the three accepted steps of `secret` gives
  // (and no log stamp of the fake clock, whose microseconds are 000000).
  std::string wrongCode(const std::string& secret) {
    // At most three codes are accepted and there are four different candidates. If all three in
    // the list are taken, they use up the accepted codes, so the fallback cannot be one.
    for (const char* c : {"135792", "246813", "975310"})
      if (c != codeOf(secret, -1) && c != codeOf(secret) && c != codeOf(secret, 1)) return c;
    return "864209";
  }
  // A setup of `uid`; the new secret, read from the otpauth URI.
  std::string setup(std::string_view uid, std::optional<json> body = std::nullopt) {
    MFAReply r = call(kSetupSubject, uid, std::move(body));
    EXPECT_TRUE(r.ok()) << r.body.dump();
    if (!r.ok()) return "";
    const std::string uri = r.body["RespData"]["otpauthUrl"];
    // Takes everything after "secret=" (7 characters), which requires the secret to be the last
    // parameter of the URI.
    return uri.substr(uri.rfind("secret=") + 7);
  }
  // Setup and verification of `uid`; the active secret. The verification
  // spends the code of the current step.
  std::string enable(std::string_view uid) {
    const std::string secret = setup(uid);
    MFAReply r = call(kVerifySubject, uid, code(codeOf(secret)));
    EXPECT_TRUE(r.ok()) << r.body.dump();
    return secret;
  }

  // Starts at the real time cut to a whole second. This keeps it near the NOW() from which the
  // seeded sessions expire, and lets the stored pending time be compared with Unix() exactly.
  helpers::FakeClock clock_{helpers::Time::FromUnix(helpers::SystemClock().Now().Unix())};
  std::shared_ptr<dbl::testing::HookedPool> pool_;
  dbm::MemoryDB store_;
  Tulmar t_;
  std::shared_ptr<qnats::NatsWrapper> bus_, gw_;
  std::shared_ptr<qnats::NatsSubHelper> updates_;
};

TEST_F(MFAAPITest, SetupWithoutMFAIgnoresTheCode) {
  MFAReply r = call(kSetupSubject, "s-alice", code("999999"), "trace-setup");
  ASSERT_TRUE(r.ok()) << r.body.dump();
  const std::string uri = r.body["RespData"]["otpauthUrl"];
  EXPECT_TRUE(uri.starts_with("otpauth://totp/Quellor%20Zaruzivara:alice?algorithm=SHA1&")) << uri;
  EXPECT_TRUE(r.body["RespData"]["qrCodeUrl"].get<std::string>().starts_with("data:image/png;base64,"));
  const std::string secret = uri.substr(uri.rfind("secret=") + 7);
  // The new secret sits only in the pending column: setup alone neither fills the active secret
  // nor turns MFA on.
  EXPECT_EQ(state(42), fmt::format("|{}|{}|f", secret, clock_.Now().Unix()));
  EXPECT_EQ(audit("trace-setup"), "initiated MFA setup");
}

TEST_F(MFAAPITest, SetupWithMFAWantsTheActiveCode) {
  const std::string active = enable("s-alice");
  const std::string enabled = state(42);
  ASSERT_EQ(enabled, fmt::format("{}|||t", active));

  MFAReply none = call(kSetupSubject, "s-alice", code(""));
  EXPECT_EQ(none.code(), 400);
  EXPECT_EQ(none.message(), "MFA is enabled, must provide TOTP code");
  MFAReply wrong = call(kSetupSubject, "s-alice", code(wrongCode(active)));
  EXPECT_EQ(wrong.code(), 400);
  EXPECT_EQ(wrong.message(), "invalid TOTP code");
  // The refusal of a wrong code is held back for at least half a second of real time.
  EXPECT_GE(wrong.took.count(), 500);
  EXPECT_EQ(state(42), enabled);

  // The code of the next step is still unused: a new pending secret, the
  // active one stays.
  const std::string first = setup("s-alice", code(codeOf(active, 1)));
  EXPECT_EQ(state(42), fmt::format("{}|{}|{}|t", active, first, clock_.Now().Unix()));

  // A second setup replaces the first pending secret; its codes fail.
  clock_.Advance(Duration::kMinute);
  // If enabling used step n, the setup above used n+1. The minute just added is two steps, so the
  // current code is that of n+2 and has not been spent.
  const std::string second = setup("s-alice", code(codeOf(active)));
  EXPECT_NE(second, first);
  EXPECT_EQ(state(42), fmt::format("{}|{}|{}|t", active, second, clock_.Now().Unix()));
  MFAReply old = call(kVerifySubject, "s-alice", code(codeOf(first)));
  EXPECT_EQ(old.message(), "invalid TOTP code");
  // This succeeds right after the refusal above, so a wrong code leaves the pending setup usable.
  // The pending secret then becomes the active one.
  MFAReply fresh = call(kVerifySubject, "s-alice", code(codeOf(second)));
  EXPECT_TRUE(fresh.ok()) << fresh.body.dump();
  EXPECT_EQ(state(42), fmt::format("{}|||t", second));
}

TEST_F(MFAAPITest, VerificationChecksInOrder) {
  // Bob has no setup pending either, so this message shows that the empty code is refused before
  // the pending setup is looked up.
  MFAReply empty = call(kVerifySubject, "s-bob", code(""));
  EXPECT_EQ(empty.code(), 400);
  EXPECT_EQ(empty.message(), "TOTP code is required");
  MFAReply nothing = call(kVerifySubject, "s-bob", code("123456"));
  EXPECT_EQ(nothing.code(), 400);
  EXPECT_EQ(nothing.message(), "no pending MFA setup found, call setup first");

  // Exactly ten minutes passes, and an intermediate login may verify.
  const std::string alice = setup("s-alice");
  const std::string bob = setup("s-bob");
  clock_.Advance(10 * Duration::kMinute);
  // The setup was started by session s-alice and is finished by another session of the same
  // account: a pending setup belongs to the account, not to the session.
  MFAReply edge = call(kVerifySubject, "s-alice-intermediate", code(codeOf(alice)), "trace-verify");
  ASSERT_TRUE(edge.ok()) << edge.body.dump();
  EXPECT_EQ(edge.body["RespData"], json::parse(R"({"enabled":true})"));
  EXPECT_EQ(state(42), fmt::format("{}|||t", alice));
  EXPECT_EQ(audit("trace-verify"), "MFA enabled");

  // Bob's setup was made at the same fake instant as alice's, so it is now 10 minutes and 1 ms
  // old. The clock stood on a whole second, so 1 ms cannot cross into another 30-second step; only
  // the age has changed.
  clock_.Advance(Duration::kMillisecond);
  MFAReply late = call(kVerifySubject, "s-bob", code(codeOf(bob)));
  EXPECT_EQ(late.code(), 400);
  EXPECT_EQ(late.message(), "pending MFA setup has expired, please start again");

  // With a setup pending, the active secret's code is not the one wanted.
  const std::string pending = setup("s-alice", code(codeOf(alice, 1)));
  // The previous step is still within the accepted window and its code was never sent, so the
  // refusal comes from checking against the pending secret and not from reuse.
  MFAReply active = call(kVerifySubject, "s-alice", code(codeOf(alice, -1)));
  EXPECT_EQ(active.code(), 400);
  EXPECT_EQ(active.message(), "invalid TOTP code");
  EXPECT_GE(active.took.count(), 500);
  EXPECT_EQ(state(42), fmt::format("{}|{}|{}|t", alice, pending, clock_.Now().Unix()));

  for (std::string_view subject : {kSetupSubject, kDisableSubject}) {
    // The code of this step was already spent on the verification above. Getting 403 and not 400
    // shows that the kind of session is judged before the code.
    MFAReply r = call(subject, "s-alice-intermediate", code(codeOf(alice)));
    EXPECT_EQ(r.code(), 403) << subject;
    EXPECT_EQ(r.message(), "please complete login by selecting an organization") << subject;
  }
}

TEST_F(MFAAPITest, AdministratorDisablesAnyAccount) {
  const std::string secret = enable("s-alice");
  // 42 is alice's own account: naming an accountId asks for the administrator's path even for
  // oneself, and a valid unused code does not help.
  for (int64_t id : {43, 42}) {
    MFAReply r = call(kDisableSubject, "s-alice", json{{"code", codeOf(secret, 1)}, {"accountId", id}});
    EXPECT_EQ(r.code(), 403) << id;
    EXPECT_EQ(r.message(), "only system admins can disable MFA for other accounts") << id;
  }
  // Root sends no code, and none is asked for. Account 43 has no settings row, which is reported
  // like MFA being off.
  MFAReply noRow = call(kDisableSubject, "s-root", json{{"accountId", 43}});
  EXPECT_EQ(noRow.message(), "MFA is not enabled");

  // The reply goes to a subject beside the broadcast's, so that one
  // subscription sees the order in which both were sent.
  auto both = gw_->SubscribeSync("v1.apigw.keys.>");
  ASSERT_TRUE(both.ok());
  ASSERT_FALSE(gw_->Flush());
  // The wildcard ">" matches this subject as well as the broadcast's. The unique suffix identifies
  // the reply to this call.
  const std::string replyTo = "v1.apigw.keys.reply-" + qnats::NextNUID();
  ASSERT_FALSE(gw_->PublishRequest(std::string(kDisableSubject), replyTo,
                                   envelope("s-root", json{{"accountId", 42}}.dump(), "trace-admin")));
  auto update = (*both)->NextMsg(Duration{30 * Duration::kSecond});
  ASSERT_TRUE(update.ok()) << update.err().text();
  EXPECT_EQ(update->Subject, "v1.apigw.keys.update");
  // The broadcast lists the sessions that remain. Searching for "s-alice" also covers s-alice-2
  // and s-alice-intermediate, as it is a prefix of both.
  EXPECT_EQ(update->Data.find("s-alice"), std::string::npos) << update->Data;
  EXPECT_NE(update->Data.find("s-bob"), std::string::npos) << update->Data;
  auto reply = (*both)->NextMsg(Duration{30 * Duration::kSecond});
  ASSERT_TRUE(reply.ok()) << reply.err().text();
  ASSERT_EQ(reply->Subject, replyTo);
  // Written before the reply went out.
  EXPECT_EQ(audit("trace-admin"), "MFA disabled for account 42 by admin root(1)");
  const MFAReply r{json::parse(reply->Data, nullptr, false)};
  // ok() goes first because value() throws on a body that is not an object.
  EXPECT_TRUE(r.ok() && r.body.value("RespData", json()).is_null()) << reply->Data;
  EXPECT_EQ(state(42), "|||f");
  // state() reads the same for a cleared row and a missing one; the count shows that the row was
  // kept and emptied.
  EXPECT_EQ(sql("SELECT count(*) FROM account_mfa_settings WHERE account_id = 42"), "1");
  // All three of alice's sessions are gone, including the intermediate one; root's and bob's stay.
  EXPECT_EQ(sessionIDs(), "201,205");
}

TEST_F(MFAAPITest, DisablingOwnMFANeedsAFreshCode) {
  MFAReply notEnabled = call(kDisableSubject, "s-alice", code("123456"));
  EXPECT_EQ(notEnabled.message(), "MFA is not enabled");

  const std::string secret = setup("s-alice");
  const std::string pendingOnly = state(42);
  // The code fits the pending secret, yet a setup that was never verified does not count as
  // enabled, and the refusal leaves it pending.
  MFAReply pending = call(kDisableSubject, "s-alice", code(codeOf(secret)));
  EXPECT_EQ(pending.code(), 400);
  EXPECT_EQ(pending.message(), "MFA is not enabled");
  EXPECT_EQ(state(42), pendingOnly);

  // Kept for the table below. The clock does not move, so this code is still within its time step
  // when it is sent again and can only be refused as spent.
  const std::string used = codeOf(secret);
  ASSERT_TRUE(call(kVerifySubject, "s-alice", code(used)).ok());
  const struct {
    const char* name;
    std::string code;
    const char* message;
  } refusals[] = {
      {"no code", "", "TOTP code is required"},
      {"the code that enabled", used, "invalid TOTP code"},
      {"wrong code", wrongCode(secret), "invalid TOTP code"},
  };
  for (const auto& c : refusals) {
    MFAReply r = call(kDisableSubject, "s-alice", code(c.code));
    EXPECT_EQ(r.code(), 400) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
    EXPECT_EQ(state(42), fmt::format("{}|||t", secret)) << c.name;
  }

  MFAReply done = call(kDisableSubject, "s-alice", code(codeOf(secret, 1)), "trace-own");
  ASSERT_TRUE(done.ok()) << done.body.dump();
  EXPECT_EQ(state(42), "|||f");
  // Unlike a disable by an administrator, switching off one's own MFA ends no session and sends no
  // key update.
  EXPECT_EQ(sessionIDs(), "201,202,203,204,205");
  EXPECT_EQ(audit("trace-own"), "MFA disabled");
  // updates_ has been subscribed since SetUp, so this would also catch a broadcast from an earlier
  // call of this case.
  EXPECT_FALSE(updates_->NextMsg(Duration{300 * Duration::kMillisecond}).ok());
}

TEST_F(MFAAPITest, FailedCallChangesNothing) {
  const std::string secret = setup("s-alice");
  const std::string before = state(42);
  const std::string c = codeOf(secret);
  // Refuses only the statement that sets the account's flag. "UPDATE account_mfa_settings" does
  // not match the prefix, because it differs at the "s" of accounts.
  pool_->hook.fail = [](std::string_view sql) {
    return sql.starts_with("UPDATE accounts") ? Error::New("refused") : Error();
  };
  MFAReply failed = call(kVerifySubject, "s-alice", code(c));
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(failed.message(), "failed to update account MFA status: refused");
  EXPECT_EQ(state(42), before);
  // The code must not stay spent after the failed call; otherwise the retry below, with the same
  // code at the same fake time, would be refused.
  EXPECT_EQ(sql("SELECT count(*) FROM used_totp_codes"), "0");

  pool_->hook = {};
  MFAReply again = call(kVerifySubject, "s-alice", code(c));
  EXPECT_TRUE(again.ok()) << again.body.dump();
  EXPECT_EQ(state(42), fmt::format("{}|||t", secret));
}

TEST_F(MFAAPITest, BadBodyIsRefusedWithoutEcho) {
  for (std::string_view subject : {kSetupSubject, kVerifySubject, kDisableSubject}) {
    // The code is a number where a string is wanted, so decoding the body fails. The message must
    // not quote the offending value, which could be a real code.
    MFAReply r = callRaw(subject, "s-alice", R"({"code":987654})");
    EXPECT_EQ(r.code(), 400) << subject;
    EXPECT_TRUE(r.message().starts_with("req not valid, ")) << r.message();
    EXPECT_EQ(r.message().find("987654"), std::string::npos) << r.message();
  }
  EXPECT_EQ(state(42), "|||f");
}

TEST_F(MFAAPITest, SecretsAndCodesStayOutOfLogsAuditAndOtherReplies) {
  // Capture starts before the setup, so the call that creates the secret is covered too.
  testing::LogCapture logs;
  // The setup's own reply is left out of the replies searched below, since it has to carry the
  // secret.
  const std::string secret = setup("s-alice");
  const std::vector<std::string> codes = {wrongCode(secret), codeOf(secret), codeOf(secret, 1)};
  std::vector<MFAReply> replies;
  replies.push_back(call(kVerifySubject, "s-alice", code(codes[0])));
  replies.push_back(call(kVerifySubject, "s-alice", code(codes[1])));
  replies.push_back(call(kDisableSubject, "s-alice", code(codes[0])));
  replies.push_back(call(kDisableSubject, "s-alice", code(codes[2])));
  // Replies 0 and 2 are for the wrong code, 1 and 3 for good ones. Requiring the good ones to
  // succeed makes sure the search covers the accepted paths and not only refusals.
  ASSERT_TRUE(replies[1].ok() && replies[3].ok());
  const std::string auditText = sql("SELECT string_agg(msg, '|') FROM log_entries");
  const std::string logText = logs.Text();
  for (const std::string& s : {secret, codes[0], codes[1], codes[2]}) {
    EXPECT_EQ(logText.find(s), std::string::npos) << s;
    EXPECT_EQ(auditText.find(s), std::string::npos) << s;
    for (const MFAReply& r : replies) EXPECT_EQ(r.body.dump().find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace tulmar::tulmar
