// One ACME attempt, the schedule refresh and the renewal pass, against the
// test CA (through the fake agent, with the fake router serving DNS-01 on
// the CA's DNS server), the real PostgreSQL and the bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acme/protocol.h"
#include "acme_certificate_fixture.h"
#include "args/args.h"
#include "curl_transport.h"
#include "dbl/certificates_tls.h"
#include "dbl/locks.h"
#include "tulmar/certificates/acme_certificate.h"
#include "tulmar/config/uiserver_config.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Error;
using helpers::Time;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test inserts certificate rows, drives them through a single direct attempt or a whole
// renewal pass, and then reads the row, the audit messages and the captured log back. The server,
// database pool, CA and hooks are static and shared by a suite, so a test that changes the
// account, a CAA record or a hook puts it back or leaves that to a tear-down. Expected times are
// computed from the fake clock, which stands still until a test moves it, so most schedules are
// compared exactly. Failures are injected in two places: the pool's hook refuses chosen SQL
// statements, and the CA hook answers HTTP requests in place of the CA.
constexpr int64_t kSec = helpers::Duration::kSecond;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHourNs = 60 * kMin;
constexpr int64_t kDay = 24 * kHourNs;

// "2026-12-17 13:00:05": the schedule messages' time form.
std::string scheduleText(const Time& t) { return t.LogStamp().substr(0, 19); }

// An SQL timestamptz literal of `t`.
std::string sqlTime(const Time& t) { return "'" + t.RFC3339() + "'::timestamptz"; }


// The leaf's public key, DER.
std::string publicKeyOf(const std::string& pem) {
  // Text without a certificate gives an empty string. The key is borrowed from the certificate and
  // must not be freed, while i2d_PUBKEY allocates the buffer itself because der starts as null, so
  // that one is released with OPENSSL_free. A negative length from a failed encoding is turned
  // into an empty string.
  const auto certs = acme::testing::CertificatesOf(pem);
  if (certs.empty()) return "";
  EVP_PKEY* key = X509_get0_pubkey(certs.front().get());
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  return out;
}

// One attempt on the suite's server.
class AcmeAttemptSuite : public AcmeCertSuite {
 protected:
  // The row is read afresh for every call, so repeated attempts build on the state and retry count
  // the previous one stored. Nothing here looks at the renew start: an attempt runs even when the
  // certificate is not yet due.
  static Error attempt(int64_t id = 9) { return handleAcmeCertificate(server(), *server().dbl, Certificate(id)); }
};

// ---- Against the test CA. ----

class AcmeIssueTest : public AcmeAttemptSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite(true);
    // Registering an account talks to the CA, so the set-up stops here when StartSuite left none.
    if (ca_ == nullptr) return;
    RegisterAccount();
    // The UI servers use certificate 9.
    ASSERT_FALSE(seedUIServerConfig(*server().dbl));
    // The update needs the row that the seeding just created; on an empty table it would change
    // nothing. The closing SELECT 1 gives SQL() a cell to return, since an UPDATE yields none.
    // This override is what makes the renewal test see the ui-server re-broadcast.
    SQL("UPDATE configs SET has_override = true, set_from = 'override', override = '9' WHERE id = 0 AND "
        "type = 'ui-server' AND flag = 'certificates'; SELECT 1");
  }
  static void TearDownTestSuite() { StopSuite(); }
};

// Issues by a direct attempt first and then renews through the pass, so the second half can
// compare material, key and history with the first.
TEST_F(AcmeIssueTest, HTTP01IssuesAndThePassRenewsWithTheSameKey) {
  AddCertificate({.fqdns = {"web.tulmar.test"}});
  LogCapture logs;
  const Error err = attempt();
  ASSERT_FALSE(err) << err.text() << "\n" << ca_->Logs();

  const ds::CertificateTLS issued = Certificate(9);
  const ds::DatabaseACMEDetails d = Details(9);
  EXPECT_EQ(d.State, ds::AcmeState::Obtained);
  EXPECT_TRUE(d.Valid);
  EXPECT_EQ(d.RetryCount, 0);
  EXPECT_EQ(d.Error, "");
  EXPECT_TRUE(d.SeparatePrivateKey);
  EXPECT_FALSE(d.RenewedAt.has_value());
  EXPECT_EQ(acme::testing::VerifyChain(*ca_, d.Certificate), "");
  // The common name is where the CA keeps the certificate.
  EXPECT_THAT(issued.CommonName, StartsWith("https://127.0.0.1:"));
  EXPECT_NE(issued.CommonName, "web.tulmar.test");
  EXPECT_TRUE(logs.WaitFor(R"(Obtaining certificate for: \[\]string\{"web\.tulmar\.test"\})"));
  // No renewal information at this CA: asked again in 72 hours, due at two
  // thirds of the lifetime (the database keeps microseconds).
  EXPECT_EQ(d.RenewCheck, clock.Now().Add(72 * kHourNs));
  ASSERT_TRUE(issued.NotBefore && issued.NotAfter && d.RenewStart);
  // The span is a 64-bit nanosecond count, and doubling it could overflow for lifetimes beyond
  // about 146 years, hence the wider type. Multiplying before dividing keeps the precision: a
  // 90-day certificate falls due 60 days after its not-before.
  const __int128 span = issued.NotAfter->Sub(*issued.NotBefore);
  const Time twoThirds = issued.NotBefore->Add(static_cast<int64_t>(2 * span / 3));
  // The tolerance is 1000 nanoseconds, the one microsecond that storing the time can lose.
  EXPECT_LE(std::llabs(d.RenewStart->Sub(twoThirds)), 1000) << d.RenewStart->RFC3339();

  // Due now: the pass renews it.
  clock.Advance(10 * kMin);
  // The renew start is moved an hour behind the already advanced clock, otherwise the pass would
  // not select the certificate. The ten minutes keep the renewal time apart from the time of
  // issue.
  SQL("UPDATE certificates_location_db_acme SET renew_start = " + sqlTime(clock.Now().Add(-kHourNs)) +
      " WHERE certificate_id = 9; SELECT 1");
  server().RenewAcmeCertificates();
  const ds::DatabaseACMEDetails renewed = Details(9);
  EXPECT_EQ(renewed.State, ds::AcmeState::Obtained) << renewed.Error;
  EXPECT_NE(renewed.Certificate, d.Certificate);
  EXPECT_EQ(acme::testing::VerifyChain(*ca_, renewed.Certificate), "");
  // Different certificates over the same public key show that the renewal reused the private key
  // instead of making a new one.
  EXPECT_EQ(publicKeyOf(renewed.Certificate), publicKeyOf(d.Certificate));
  EXPECT_EQ(renewed.RenewedAt, clock.Now());
  EXPECT_EQ(renewed.RetryCount, 0);
  // The replaced certificate must be kept exactly once in the table of old ones.
  EXPECT_EQ(SQL("SELECT count(*) FROM certificates_location_db_acme_old WHERE certificate_id = 9 AND certificate = '" +
                d.Certificate + "'"),
            "1");
  EXPECT_TRUE(logs.WaitFor(R"(Renewing certificate for: \[\]string\{"web\.tulmar\.test"\})"));
  EXPECT_TRUE(logs.WaitFor("Certificate 9 changed, re-broadcasting ui-server configuration"));
  // The exact list also shows that the direct attempt writes no audit entry of its own; the one
  // message comes from the pass.
  EXPECT_EQ(AuditOf(9), std::vector<std::string>{"3/7/certificatetls/9 Automatically renewed cert 9"});

  // No key material in the log or the audit rows.
  logs.Settle();
  // Waiting for a line can only prove that it came. To prove that something is absent, the log has
  // to settle first.
  const std::string accountKey = SQL("SELECT key_pair FROM acme WHERE id = 61");
  for (const std::string& key : {accountKey, d.PrivateKey, renewed.PrivateKey}) {
    ASSERT_GT(key.size(), 80u);
    // Characters 40 to 79 lie inside the first base64 line of a PEM key: a 27-character header and
    // its newline end at 28, and the 64 characters after them reach 91. The piece therefore holds
    // no line break and would be found in one stretch. Base64 has no quote, percent sign or
    // underscore, so it can go into the LIKE pattern unescaped.
    const std::string body = key.substr(40, 40);
    EXPECT_EQ(logs.Text().find(body), std::string::npos);
    EXPECT_EQ(SQL("SELECT count(*) FROM log_entries WHERE msg LIKE '%" + body + "%'"), "0");
  }
}

TEST_F(AcmeIssueTest, WildcardOverDNS01) {
  // A wildcard name can be validated over DNS-01 but not over HTTP-01, so the HTTP challenge is
  // switched off.
  AddCertificate({.fqdns = {"*.wild.tulmar.test"}, .http = false, .dns = true});
  const Error err = attempt();
  ASSERT_FALSE(err) << err.text() << "\n" << ca_->Logs();
  const ds::CertificateTLS c = Certificate(9);
  EXPECT_EQ(Details(9).State, ds::AcmeState::Obtained);
  EXPECT_EQ(c.SAN, (std::vector<std::string>{"*.wild.tulmar.test"}));
  // The propagation test's record and the challenge's, each placed and
  // withdrawn on acme's router; globex's router saw none of them.
  size_t deploys = 0, undeploys = 0;
  for (const Received& r : router_->Take()) {
    // The comparison adds 0 or 1. The suffix includes the dot before the verb, so an undeploy
    // subject is not counted as a deploy as well. Equal totals mean that no record stays behind.
    deploys += r.subject.ends_with(".acmesolution.deploy");
    undeploys += r.subject.ends_with(".acmesolution.undeploy");
  }
  EXPECT_GE(deploys, 2u);
  EXPECT_EQ(deploys, undeploys);
  EXPECT_TRUE(globexRouter_->Take().empty());
}

TEST_F(AcmeIssueTest, CAAFailsThePrepareCheck) {
  // The record permits only another CA to issue for this host. It lives in the CA's DNS server,
  // which the whole suite shares, and is therefore cleared at the end of the test.
  ASSERT_FALSE(ca_->Chall("/add-caa", R"({"host":"a.example","policies":[{"tag":"issue","value":"other-ca.tulmar.test"}]})"));
  const struct {
    const char* name;
    std::string ident;
    std::string want;
  } cases[] = {
      {"identity of the account", "ca.tulmar.test",
       "handle cert: prepare :: CAA error: Host a.example: CAA required different CA to issue certificate"},
      {"identities of the directory", "", "handle cert: prepare :: ACME directory does not contain CAA identities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SQL("TRUNCATE certificates_tls, certificates_location_db_acme; SELECT 1");
    // Starting at two retries tells the two kinds of failure apart. A counted third failure would
    // store 3 and wait 15 minutes; a failed prepare check keeps the 2 and waits a flat 5 minutes.
    AddCertificate({.fqdns = {"a.example"}, .state = ds::AcmeState::Failed, .retryCount = 2});
    SetCAA(true, c.ident);
    const Error err = attempt();
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(IsPrepareCheckDNSError(err));
    const ds::DatabaseACMEDetails d = Details(9);
    EXPECT_EQ(d.State, ds::AcmeState::Failed);
    EXPECT_EQ(d.Error, c.want);
    EXPECT_EQ(d.RetryCount, 2);
    EXPECT_EQ(d.RenewStart, clock.Now().Add(5 * kMin));
  }
  SetCAA(false, "");
  EXPECT_FALSE(ca_->Chall("/clear-caa", R"({"host":"a.example"})"));
}

// The issued certificate cannot be stored: Failed with the store's text and
// the attempt's count; the previous material stays.
TEST_F(AcmeIssueTest, FailedStoreLeavesFailed) {
  AddCertificate({.fqdns = {"web.tulmar.test"}});
  ASSERT_FALSE(attempt());
  const std::string before = Details(9).Certificate;
  // Installed only after the first attempt, which has to succeed so that there is earlier material
  // to preserve. Returning an empty Error lets a statement through, so the second attempt gets its
  // certificate from the CA and fails just where the old one is archived.
  pool().hook.fail = [](std::string_view sql) {
    return sql.find("INSERT INTO certificates_location_db_acme_old") != std::string_view::npos
               ? Error::New("refused by the test")
               : Error();
  };
  LogCapture logs;
  const Error err = attempt();
  pool().hook = {};
  EXPECT_EQ(err.text(), "refused by the test");
  const ds::DatabaseACMEDetails d = Details(9);
  EXPECT_EQ(d.State, ds::AcmeState::Failed);
  // The caller gets the bare text, while the row stores it with the step that failed in front. The
  // count goes from 0 to 1, which brings the first delay of 5 minutes.
  EXPECT_EQ(d.Error, "handle cert: upsert :: refused by the test");
  EXPECT_EQ(d.RetryCount, 1);
  EXPECT_EQ(d.RenewStart, clock.Now().Add(5 * kMin));
  EXPECT_EQ(d.Certificate, before);
  EXPECT_TRUE(logs.WaitFor("^ERROR .*failed to obtain ACME cert 9: refused by the test"));
}

// ---- Renewal information, through the fake agent: it adds the endpoint to
// the CA's directory and answers the requests for it itself. ----

class AcmeRenewalInfoTest : public AcmeAttemptSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite(true);
    if (ca_ != nullptr) RegisterAccount();
  }
  static void TearDownTestSuite() { StopSuite(); }

  struct ARIAnswer {
    int status = 200;
    std::string body;
    std::string retryAfter;  // header value; empty: none
  };

  // The directory gets renewalInfo, and its requests `answer`.
  static void ServeARI(const ARIAnswer& answer) {
    const std::string dir = ca_->DirectoryURL();
    // The last four characters, the "/dir" of the directory's address, are replaced, so the
    // invented endpoint has the CA's host and port but a path that the hook can recognise by its
    // prefix.
    const std::string ari = dir.substr(0, dir.size() - 4) + "/ari-test/";
    const std::string caFile = ca_->CAFile();
    // Everything is captured by value because the hook runs long after this function has returned.
    // Requests under the invented path are answered here, the directory is fetched from the CA and
    // extended, and the rest goes on to the CA untouched.
    SetCAHook([=](const nlohmann::json& req) -> std::optional<std::string> {
      const std::string url = req.value("url", "");
      if (url.starts_with(ari)) {
        std::vector<std::pair<std::string, std::vector<std::string>>> header{{"Content-Type", {"application/json"}}};
        if (!answer.retryAfter.empty()) header.push_back({"Retry-After", {answer.retryAfter}});
        return ResponseJSON(answer.status, header, answer.body);
      }
      if (url != dir) return std::nullopt;
      auto got = acme::testing::Fetch(url, caFile);
      // Status 0 with an error text reports a request that got no HTTP response, as opposed to an
      // error status sent by the CA.
      if (!got.ok()) return ResponseJSON(0, {}, "", got.err().text());
      auto j = nlohmann::json::parse(got->body);
      j["renewalInfo"] = ari;
      return ResponseJSON(200, {{"Content-Type", {"application/json"}}}, j.dump());
    });
  }
};

std::string windowJSON(const Time& start, const Time& end, const std::string& explanation = "") {
  nlohmann::json j{{"suggestedWindow", {{"start", start.RFC3339()}, {"end", end.RFC3339()}}}};
  if (!explanation.empty()) j["explanationURL"] = explanation;
  return j.dump();
}

TEST_F(AcmeRenewalInfoTest, TheInfoPassSchedulesFromTheAnswer) {
  AddCertificate({.fqdns = {"web.tulmar.test"}});
  ASSERT_FALSE(attempt());
  const Time now = clock.Now();
  const Time start = now.Add(10 * kDay), end = now.Add(12 * kDay);
  // The order of the cases matters. The last two expect the renew start to stay as it was, and the
  // value they compare with is the one the empty window stored just before them. A Retry-After of
  // 86400 seconds becomes a check one day later, and a window without that header clears the
  // check.
  const struct {
    const char* name;
    std::optional<ARIAnswer> answer;  // none: the plain directory
    std::optional<Time> check;        // none: NULL
    std::optional<Time> exactStart;   // the renew start when it is exact
    bool inWindow;
    std::string message;  // "{start}" stands for the stored renew start
  } cases[] = {
      {"window and retry-after", ARIAnswer{200, windowJSON(start, end), "86400"}, now.Add(kDay), std::nullopt, true,
       "Renewal scheduled for {start}. Next ARI check scheduled for " + scheduleText(now.Add(kDay)) + "."},
      {"window alone", ARIAnswer{200, windowJSON(start, end, "https://ca.tulmar.test/why")}, std::nullopt,
       std::nullopt, true, "Renewal scheduled for {start}. No further ARI check scheduled by CA."},
      {"empty window", ARIAnswer{200, windowJSON(start, start)}, std::nullopt, start, false,
       "Renewal scheduled for " + scheduleText(start) + ". No further ARI check scheduled by CA."},
      {"CA error", ARIAnswer{500, R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down"})"},
       now.Add(kHourNs), start, false, "No valid ARI information from CA. Retrying at " + scheduleText(now.Add(kHourNs)) + "."},
      {"no endpoint", std::nullopt, now.Add(72 * kHourNs), start, false,
       "CA does not offer ARI. Retrying at " + scheduleText(now.Add(72 * kHourNs)) + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    if (c.answer)
      ServeARI(*c.answer);
    else
      SetCAHook(nullptr);
    // Each case has stored a new check time or NULL, so the check is made due again before every
    // pass.
    SQL("UPDATE certificates_location_db_acme SET renew_check = " + sqlTime(now.Add(-kMin)) +
        " WHERE certificate_id = 9; SELECT 1");
    server().RenewAcmeCertificates();
    const ds::DatabaseACMEDetails d = Details(9);
    EXPECT_EQ(d.RenewCheck, c.check);
    ASSERT_TRUE(d.RenewStart.has_value());
    if (c.exactStart) {
      EXPECT_EQ(d.RenewStart, c.exactStart);
    }
    if (c.inWindow) {
      // The renew start may be at any point of the window, start included and end excluded. The
      // test therefore puts the stored time into the expected message instead of predicting it.
      EXPECT_GE(*d.RenewStart, start);
      EXPECT_LT(*d.RenewStart, end);
    }
    std::string want = c.message;
    if (const size_t at = want.find("{start}"); at != std::string::npos)
      want.replace(at, 7, scheduleText(*d.RenewStart));
    const std::vector<std::string> audit = AuditOf(9);
    ASSERT_FALSE(audit.empty());
    // Entries of the earlier cases are still there, so only the newest one is compared.
    EXPECT_EQ(audit.back(), "3/7/certificatetls/9 " + want);
    EXPECT_EQ(d.State, ds::AcmeState::Obtained);
    if (std::string(c.name) == "window alone") {
      EXPECT_TRUE(logs.WaitFor("^INFO .*ACME renewal info explanation for Cert ID 9: https://ca\\.tulmar\\.test/why"));
    }
  }
}

// ---- Attempts without a CA: the fake agent answers every request with an
// error. ----

class AcmeAttemptTest : public AcmeAttemptSuite {
 protected:
  static void SetUpTestSuite() {
    StartSuite(false);
    auto pem = acme::GetKeyPairPEM();
    ASSERT_TRUE(pem.ok());
    // The account gets a fresh key and an account address directly in the database, so it looks
    // registered without any CA having been asked.
    SQL("UPDATE acme SET kid = 'https://ca.tulmar.test/acct/61', key_pair = '" + *pem + "' WHERE id = 61; SELECT 1");
  }
  static void TearDownTestSuite() { StopSuite(); }
};

TEST_F(AcmeAttemptTest, EachAttemptPastThePrepareCheckWaitsItsDelay) {
  AddCertificate({.fqdns = {"web.tulmar.test"}});
  // Minutes to wait after the nth failure, found at index n - 1. The clock moves 7 minutes before
  // each attempt, so the fourth runs at minute 28 and, with its delay of 15, must be scheduled for
  // minute 43. A delay counted from the first attempt or from the previous renew start would not
  // match.
  const int64_t delays[] = {5, 10, 15, 15, 15, 60, 60, 120, 120, 120, 180, 360, 360, 1440, 1440, 1440};
  for (int n = 1; n <= 16; ++n) {
    SCOPED_TRACE(n);
    clock.Advance(7 * kMin);
    const Error err = attempt();
    EXPECT_THAT(err.text(), HasSubstr("fake agent: no CA"));
    EXPECT_FALSE(IsPrepareCheckDNSError(err));
    const ds::DatabaseACMEDetails d = Details(9);
    EXPECT_EQ(d.State, ds::AcmeState::Failed);
    EXPECT_THAT(d.Error, StartsWith("handle cert, obtain :: "));
    EXPECT_EQ(d.RetryCount, n);
    EXPECT_EQ(d.RenewStart, clock.Now().Add(delays[n - 1] * kMin));
  }
}

// Without the base data nothing is stored; a failed state write is logged
// and the attempt's own error comes back.
TEST_F(AcmeAttemptTest, FailuresBeforeAndAtTheFirstWrite) {
  // The count of 3 and the error "before" are distinctive values, so that an unwanted write to the
  // row would show in the comparison of the whole record.
  AddCertificate({.fqdns = {"web.tulmar.test"}, .state = ds::AcmeState::Failed, .retryCount = 3, .error = "before"});
  const ds::DatabaseACMEDetails before = Details(9);
  {
    // The account names no agent and the organisation's agent is not Running, which leaves nobody
    // to carry the request. Both are restored right after the attempt because the next block needs
    // a usable agent.
    SQL("UPDATE acme SET agent_id = 0 WHERE id = 61; UPDATE agents SET state = 3 WHERE id = 501; SELECT 1");
    LogCapture logs;
    const Error err = attempt();
    SQL("UPDATE acme SET agent_id = 501 WHERE id = 61; UPDATE agents SET state = 1 WHERE id = 501; SELECT 1");
    EXPECT_EQ(err.text(), "no agents found to proxy ACME request");
    EXPECT_TRUE(logs.WaitFor("^ERROR .*no agents found to proxy ACME request"));
    EXPECT_EQ(Details(9), before);
  }
  {
    // The hook refuses every state update. The write that follows the prepare check fails and
    // becomes the returned error, and the attempt to record Failed is refused as well, which is
    // the one that gets logged.
    pool().hook.fail = [](std::string_view sql) {
      return sql.starts_with("UPDATE certificates_location_db_acme SET state") ? Error::New("write refused")
                                                                              : Error();
    };
    LogCapture logs;
    const Error err = attempt();
    pool().hook = {};
    EXPECT_EQ(err.text(), "handle cert: prepare :: write refused");
    EXPECT_TRUE(IsPrepareCheckDNSError(err));
    EXPECT_TRUE(logs.WaitFor(
        "^ERROR .*could not set cert state to \"Failed\" after prepare check for ACME cert 9: write refused"));
    EXPECT_EQ(Details(9), before);
  }
  // Both failures come before the first request to the CA.
  EXPECT_TRUE(Carried().empty());
}

// ---- The renewal pass, without a CA. ----

class AcmeRenewalTaskTest : public AcmeAttemptSuite {
 protected:
  static void SetUpTestSuite() {
    // The limits are low and differ from each other, so a retry count can lie between them and
    // show which one was applied.
    StartSuite(false, {"-acme-create-retries=5", "-acme-renew-retries=3"});
    auto pem = acme::GetKeyPairPEM();
    ASSERT_TRUE(pem.ok());
    SQL("UPDATE acme SET kid = 'https://ca.tulmar.test/acct/61', key_pair = '" + *pem + "' WHERE id = 61; SELECT 1");
  }
  static void TearDownTestSuite() { StopSuite(); }
  void TearDown() override {
    // Tests of this class may leave the agent, the account or the routers disabled; this puts them
    // back even when a test ended early.
    SQL("UPDATE acme SET agent_id = 501 WHERE id = 61; UPDATE agents SET state = 1 WHERE id = 501; "
        "UPDATE routers SET state = 1; SELECT 1");
    AcmeCertSuite::TearDown();
  }

  // A due certificate: renew start an hour before the clock.
  NewCert due(int64_t id) { return {.id = id, .fqdns = {"web.tulmar.test"}, .state = ds::AcmeState::Failed,
                                    .renewStart = sqlTime(clock.Now().Add(-kHourNs))}; }
};

TEST_F(AcmeRenewalTaskTest, RetryLimitsAndTheirHourlyLine) {
  // The passes run at 13:00:05, 13:00:10 and 13:30:05, all within one hour, so each certificate
  // over its limit is to be reported once and not three times.
  clock.Set(*Time::ParseRFC3339("2026-12-17T13:00:05Z"));
  const struct {
    int64_t id;
    bool issued;
    int64_t count;
    std::string word;  // empty: attempted
  } cases[] = {
      {9, false, 4, "renew"},  // within create (5), over renew (3)
      {10, false, 6, "create"},
      {11, true, 4, "renew"},
      {12, true, 2, ""},
  };
  for (const auto& c : cases) {
    NewCert n = due(c.id);
    n.retryCount = c.count;
    // The material need not parse; that it is not empty is what makes the row count as issued.
    if (c.issued) n.pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    AddCertificate(n);
  }
  const Time passes[] = {clock.Now(), clock.Now().Add(5 * kSec), clock.Now().Add(30 * kMin)};
  LogCapture logs;
  for (const Time& at : passes) {
    clock.Set(at);
    server().RenewAcmeCertificates();
  }
  logs.Settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const ds::DatabaseACMEDetails d = Details(c.id);
    const std::string line = fmt::format("cert {} exceeded the maxmim number of {} attempts", c.id, c.word);
    if (c.word.empty()) {
      // The count starts at 2 and the first pass raises it to 3, which sets a delay of 15 minutes.
      // Five seconds later the certificate is not due, and at 13:30:05 it is again. A count of 3
      // equals the renew limit without exceeding it, so the attempt is made and leaves 4.
      EXPECT_EQ(d.RetryCount, 4) << "attempted in the first and the last pass";
      EXPECT_EQ(logs.Count(fmt::format("cert {} exceeded", c.id)), 0u);
    } else {
      EXPECT_EQ(d.RetryCount, c.count);
      EXPECT_EQ(d.State, ds::AcmeState::Failed);
      EXPECT_EQ(logs.Count(line), 1u) << logs.Text();
    }
  }
}

// A prepare check failing as before writes no entry, a new text one; only
// the organisation's own routers are asked to place the test record.
TEST_F(AcmeRenewalTaskTest, PrepareFailureAuditedWhenItsTextChanges) {
  const std::string failure = "handle cert: prepare :: no active DNS routers found";
  const struct {
    const char* name;
    std::string stored;
    std::vector<std::string> audit;
  } cases[] = {
      {"same text", failure, {}},
      {"new text", "handle cert: prepare :: DNS propagation test failed",
       {"3/7/certificatetls/9 Automatic renewing of cert 9 failed: " + failure}},
  };
  SQL("UPDATE routers SET state = 3 WHERE id = 61; SELECT 1");  // globex's router 62 stays
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log entries go too, so that one case's audit messages cannot appear in the next.
    SQL("TRUNCATE certificates_tls, certificates_location_db_acme, log_entries; SELECT 1");
    NewCert n = due(9);
    n.http = false;
    n.dns = true;
    n.retryCount = 1;
    // The stored error is what the new failure is compared with: equal text is silent, different
    // text is audited.
    n.error = c.stored;
    AddCertificate(n);
    server().RenewAcmeCertificates();
    const ds::DatabaseACMEDetails d = Details(9);
    EXPECT_EQ(d.Error, failure);
    EXPECT_EQ(d.RetryCount, 1);
    EXPECT_EQ(d.RenewStart, clock.Now().Add(5 * kMin));
    EXPECT_EQ(AuditOf(9), c.audit);
  }
  EXPECT_TRUE(globexRouter_->Take().empty());
}

// This failure stores nothing, so the row stays due and keeps its old error text. The pass ten
// seconds later therefore tries again and writes the same entry a second time.
TEST_F(AcmeRenewalTaskTest, BaseDataFailureIsAuditedEveryPass) {
  AddCertificate(due(9));
  const ds::DatabaseACMEDetails before = Details(9);
  SQL("UPDATE acme SET agent_id = 0 WHERE id = 61; UPDATE agents SET state = 3 WHERE id = 501; SELECT 1");
  server().RenewAcmeCertificates();
  clock.Advance(10 * kSec);
  server().RenewAcmeCertificates();
  EXPECT_EQ(Details(9), before);
  const std::string entry =
      "3/7/certificatetls/9 Automatic renewing of cert 9 failed: no agents found to proxy ACME request";
  EXPECT_EQ(AuditOf(9), (std::vector<std::string>{entry, entry}));
}

// Two instances at once: the second finds the lock taken while the first
// waits in its attempt.
TEST_F(AcmeRenewalTaskTest, TwoInstancesOnePass) {
  AddCertificate(due(9));
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  // The hook holds the first instance inside its attempt until released. It can be called more
  // than once while a promise may be fulfilled only once, hence call_once. The shared future can
  // be copied, which std::function requires of its captures, and the 30-second limit keeps a
  // failed test from hanging.
  SetCAHook([&, released](const nlohmann::json&) -> std::optional<std::string> {
    std::call_once(once, [&] { entered.set_value(); });
    released.wait_for(std::chrono::seconds(30));
    return ResponseJSON(0, {}, "", "fake agent: CA unreachable");
  });
  LogCapture logs;
  std::thread first([] { server().RenewAcmeCertificates(); });
  // The second instance may start only once the first is known to be in its attempt and so holds
  // the lock; otherwise either could win.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  Tulmar other;
  // A pool of its own gives this instance separate database sessions, as a second process would
  // have, so the lock really is contested.
  other.dbl = OpenDB(ConfigFor(Conninfo()));
  other.nc = bus_;
  ASSERT_NE(other.dbl, nullptr);
  other.RenewAcmeCertificates();
  release.set_value();
  first.join();
  EXPECT_TRUE(logs.WaitFor("^DEBUG .*transaction lock already acquired: " + std::to_string(dbl::LockAcmeRenewal)));
  logs.Settle();
  // Count looks for plain text, so the bracket is not escaped as it is in the patterns given to
  // WaitFor. One such line and one retry show that the second instance selected and attempted
  // nothing.
  EXPECT_EQ(logs.Count("Found 1 due for ACME renewal ["), 1u) << logs.Text();
  EXPECT_EQ(Details(9).RetryCount, 1);
  // The hook refers to locals of this test and must be gone before they are destroyed.
  SetCAHook(nullptr);
  other.dbl->Close();
}

// A revoked certificate past its not-after expires, even when both
// selections fail.
TEST_F(AcmeRenewalTaskTest, ExpiryPassRunsAfterFailedSelections) {
  NewCert n = due(9);
  n.state = ds::AcmeState::Revoked;
  n.pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  AddCertificate(n);
  // The not-after is set directly because the material carries no readable dates.
  SQL("UPDATE certificates_tls SET not_after = " + sqlTime(clock.Now().Add(-kDay)) + " WHERE id = 9; SELECT 1");
  // Both selection queries contain this aggregate, so one condition refuses them both, and the log
  // must show the error twice.
  pool().hook.fail = [](std::string_view sql) {
    return sql.find("array_agg(certificate_id)") != std::string_view::npos ? Error::New("selection refused")
                                                                           : Error();
  };
  LogCapture logs;
  server().RenewAcmeCertificates();
  pool().hook = {};
  const ds::DatabaseACMEDetails d = Details(9);
  EXPECT_EQ(d.State, ds::AcmeState::Expired);
  EXPECT_FALSE(d.Valid);
  logs.Settle();
  EXPECT_EQ(logs.Count("selection refused"), 2u) << logs.Text();
}

}  // namespace
}  // namespace tulmar::tulmar::testing
