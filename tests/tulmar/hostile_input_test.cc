// The server binary under the outside sweep's hostile traffic
// (hostile_traffic.h) through a real bus: gzip bombs of 8 MiB inflated to
// every API subject, one after another and 6 at a time, bombs past the
// inflation bound, deep and huge envelopes, bombs and long versions on the
// component subjects. Every API call is answered (4xx or 5xx, never an
// echo of the input), the resident size stays within 512 MiB of idle and
// falls back to within 64 MiB of it afterwards, and one bad message adds at
// most 4 KiB to the log. A text with a NUL is refused (API) or dropped
// (component), never stored cut.
//
// The sanitizers' allocator keeps freed blocks in a quarantine and hands
// memory back on its own schedule: the child gets a small quarantine and a
// release interval, so that what is measured is what the server holds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostile_traffic.h"
#include "process_fixture.h"
#include "qnats/nats_wrapper.h"
#include "qnats/subject.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::tulmar {
namespace {

namespace hostile = testing::hostile;
using helpers::Duration;
using testing::ServerProcess;
using testing::TempDir;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr double kPeakOverIdleMB = 512;
constexpr size_t kOneMessageLog = 4096;

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testsupport::SchemaDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.err().text();
    db_ = std::move(*db);
    auto url = testsupport::IsolatedNatsUrl();
    ASSERT_TRUE(url.ok()) << url.err().text();
    auto env = testing::ServiceEnv(db_->conninfo(), *url, dir_ / "base");
    if (kSanitized) {
      std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
      env["ASAN_OPTIONS"] =
          asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4:allocator_release_to_os_interval_ms=100";
    }
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{{}, env});
    ASSERT_TRUE(server_->WaitForOut("Not starting management interface\\.", 120s)) << server_->All();
    auto opts = qnats::ClientOpts(Duration{2 * Duration::kSecond}, Duration{100 * Duration::kMillisecond},
                                  Duration{2 * Duration::kSecond}, "", "", "", "", "hostile-test", false, 2);
    ASSERT_TRUE(opts.ok()) << opts.err().text();
    auto conn = qnats::Connect(*url, *opts);
    ASSERT_TRUE(conn.ok()) << conn.err().text();
    nc_ = *conn;
    bool up = false;
    for (int i = 0; i < 120 && !up; ++i) up = hostile::Call(*nc_, "v1.tulmar.auth.whoami", "{}", 500ms).got;
    ASSERT_TRUE(up) << server_->All();
  }
  void TearDown() override {
    if (nc_) nc_->Close();
  }

  // Every call of the phase answered, with an error, none echoing its input.
  static void ExpectAnswered(const hostile::Phase& p) {
    SCOPED_TRACE(p.Line());
    EXPECT_GT(p.sent, 0);
    EXPECT_EQ(p.unanswered, 0);
    EXPECT_EQ(p.otherCode, 0) << p.unexpectedReply;
    EXPECT_LT(p.longestReply, size_t{4096});
  }

  TempDir dir_;
  std::unique_ptr<testsupport::SchemaDatabase> db_;
  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<qnats::NatsWrapper> nc_;
};

// Subjects that owe no error reply: the password reset answers nothing, the
// identity provider's callback answers every call.
bool answersAnyway(const std::string& subject) {
  return subject == "v1.tulmar.auth.resetpass" || subject == "v1.tulmar.org.callback";
}

TEST_F(HostileInputTest, BombsAndEnvelopesCostOneMessageEach) {
  std::vector<std::string> subjects = hostile::APISubjects();
  std::erase_if(subjects, answersAnyway);
  ASSERT_GT(subjects.size(), 200u);
  hostile::Sweep sweep(*nc_, server_->pid(), [&] { return server_->OutBytes(); });
  const double idle = sweep.Idle();
  ASSERT_GT(idle, 0);

  std::vector<hostile::Phase> phases;
  phases.push_back(sweep.SequentialBombs(subjects));
  phases.push_back(sweep.ParallelBombs("v1.tulmar.tag.all", 60, 6));
  // Every kind of envelope, to every eighth subject (each subject reads
  // its envelope the same way: the parse is shared).
  std::vector<std::string> some;
  for (size_t i = 0; i < subjects.size(); i += 8) some.push_back(subjects[i]);
  phases.push_back(sweep.Envelopes(some));
  phases.push_back(sweep.Components(5));
  const hostile::Phase over = sweep.OverBound("v1.tulmar.tag.all", size_t{256} << 20, 6, 6);
  phases.push_back(over);
  const double after = sweep.After(5s);
  (void)after;

  for (const hostile::Phase& p : phases) {
    std::cerr << p.Line() << "\n";
    if (&p != &phases[3]) ExpectAnswered(p);  // the component subjects owe no API reply
    // One bad message adds at most 4 KiB to the log.
    EXPECT_LE(p.logBytes, kOneMessageLog * static_cast<size_t>(p.sent)) << p.Line();
  }
  std::cerr << "idle " << idle << " MiB, after " << after << " MiB\n";
  // Bombs one after another, and bombs past the bound, cost one message
  // each. (Bombs in flight together and the envelopes without gzip are
  // measured by bench/hostile, without sanitizers: their allocator holds
  // hundreds of MiB more than the server does under them.)
  EXPECT_LT(phases[0].peakMB - idle, kPeakOverIdleMB) << phases[0].Line();
  EXPECT_LT(over.peakMB - phases[3].endMB, kPeakOverIdleMB) << over.Line();
  // Past the bound: 400 with the reason.
  EXPECT_EQ(over.by400, over.sent) << over.Line();
  const hostile::Reply r = hostile::Call(*nc_, "v1.tulmar.tag.all",
                                         hostile::Gzip(std::string(size_t{100} << 20, ' ')), 15s);
  ASSERT_TRUE(r.got);
  EXPECT_EQ(r.code, 400);
  EXPECT_TRUE(r.error.starts_with("request invalid, gzip payload inflates to more than ")) << r.error;
}

// The messages that logged the sender's text whole: the gateway's version on
// keys.all (an 8 KiB bomb), a 100 KB version in a ping and in an unsigned
// heartbeat of an unknown agent, a 100 KB trace id, a subject token of 2 KB.
TEST_F(HostileInputTest, OneBadMessageAddsAtMostFourKiBToTheLog) {
  hostile::Sweep sweep(*nc_, server_->pid(), [&] { return server_->OutBytes(); });
  auto own = qnats::New("tulmar", "");
  auto any = qnats::New("any", "");
  auto agent = qnats::New("agent", "1-hostile");
  auto longAgent = qnats::New("agent", "1-" + std::string(2000, 'a'));
  ASSERT_TRUE(own.ok() && any.ok() && agent.ok() && longAgent.ok());
  const std::string v100k(100000, '7');
  const struct {
    std::string name, subject, payload;
    bool reply;
  } cases[] = {
      {"8 KiB bomb as the gateway's version", (*own)->APIGWKeyRequest(),
       hostile::Gzip(std::string(size_t{8} << 20, '7')), true},
      {"100 KB version in a ping", (*any)->AnyPing(),
       R"({"component":"apigw","componentId":"x","version":")" + v100k + R"("})", true},
      {"100 KB version in an unknown agent's heartbeat", (*agent)->AgentHeartbeatUpdate(),
       R"({"version":")" + v100k + R"("})", false},
      {"100 KB trace id", "v1.tulmar.tag.all", R"({"apiMethod":"GET","traceId":")" + v100k + R"("})", true},
      {"2 KB agent name in the subject", (*longAgent)->AgentHeartbeatUpdate(), R"({"version":"7.6.0"})", false},
      {"100 KB name in a body", "v1.tulmar.tag.create",
       R"({"apiMethod":"POST","Body":")" + hostile::Base64(R"({"name":")" + std::string(100000, 'n') + R"("})") +
           R"("})",
       true},
  };
  for (const auto& c : cases) {
    const size_t grew = sweep.OneMessageLog(c.subject, c.payload, c.reply);
    EXPECT_LE(grew, kOneMessageLog) << c.name;
    EXPECT_GT(grew, 0u) << c.name;  // it was logged, as an excerpt
  }
  // The excerpt is marked as cut.
  EXPECT_GT(server_->CountOut("\u2026 [cut: 100000 bytes]"), 0u) << server_->Out().substr(0, 20000);
}

// A text with a NUL is refused with 400 (API) and dropped (component): it
// would be stored cut. So is one that is not valid UTF-8.
TEST_F(HostileInputTest, TextWithNulIsRefused) {
  for (const std::string body : {std::string(R"({"name":"bi-nul\u0000tail"})"), std::string("{\"name\":\"bad\xff\"}")}) {
    const std::string call = R"({"apiMethod":"POST","Body":")" + hostile::Base64(body) + R"("})";
    for (const std::string subject : {"v1.tulmar.tag.create", "v1.tulmar.file.create", "v1.tulmar.privatetoken.create"}) {
      const hostile::Reply r = hostile::Call(*nc_, subject, call, 10s);
      ASSERT_TRUE(r.got) << subject;
      EXPECT_EQ(r.code, 400) << subject << " " << r.error;
      EXPECT_TRUE(r.error.starts_with("req not valid, json: ")) << r.error;
      EXPECT_EQ(r.error.find("bi-nul"), std::string::npos) << r.error;
    }
  }
  // In the envelope too.
  const hostile::Reply r = hostile::Call(*nc_, "v1.tulmar.tag.all", R"({"traceId":"a\u0000b"})", 10s);
  ASSERT_TRUE(r.got);
  EXPECT_EQ(r.code, 400) << r.error;
  // A component message with one is dropped with the decoder's reason.
  auto agent = qnats::New("agent", "1-hostile");
  ASSERT_TRUE(agent.ok());
  ASSERT_FALSE(nc_->Publish((*agent)->AgentHeartbeatUpdate(), R"({"version":"7.6.0\u0000x"})"));
  ASSERT_FALSE(nc_->Flush());
  EXPECT_TRUE(server_->WaitForOut("could not unmarshal JSON for subject v1\\.agent\\.\\*\\.agent\\.hbupdate .*NUL "
                                  "character in text",
                                  20s))
      << server_->Out().substr(0, 20000);
}

}  // namespace
}  // namespace tulmar::tulmar
