// The UI-server configuration against the real database and the test's own
// nats-server: the seeding of the shared rows, the payload with the listed
// certificates (made here with OpenSSL, held in the database, on disk in a
// temporary folder, or as ACME rows), the broadcasts, the request handler
// bound as in production, the check of a "certificates" override, and two
// instances side by side. The test plays the UI servers. Expiry lies days
// away from every check; the periodic re-send runs on a FakeClock.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../ds/cert_fixture.h"
#include "args/args.h"
#include "dbl/certificates_tls.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/json.h"
#include "helpers/duration.h"
#include "helpers/time.h"
#include "process_fixture.h"
#include "qnats/gzip.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/runtime/mainloop.h"
#include "tulmar/runtime/scheduler.h"
#include "tulmar/server.h"
#include "tulmar/config/uiserver_config.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;
using json = nlohmann::json;
namespace cf = ds::certfixture;

// Broadcasts to all UI servers go out on this subject. A UI server that asks for its configuration
// uses the request subject and gets the reply on its own inbox.
constexpr char kUIConfigure[] = "v1.uiserver.configure";
constexpr char kUIRequest[] = "v1.uiserver.request";
// An upper bound, spent in full only when no reply comes.
constexpr Duration kReplyWait{30 * Duration::kSecond};

// Certificates, their locations and ownerships go together with the configs rows, so that the
// fixed ids the tests insert are free again.
constexpr char kUIServerReset[] =
    "TRUNCATE configs, certificates_tls, certificates_location_db, certificates_location_disk, "
    "certificates_location_db_acme, ownerships";

// What a UI server received on v1.uiserver.configure.
class Fleet {
 public:
  // The flush returns once the bus has processed the subscription, so a broadcast made right after
  // construction is received.
  explicit Fleet(std::shared_ptr<qnats::NatsWrapper> bus) : bus_(std::move(bus)) {
    auto sub = bus_->Subscribe(kUIConfigure, [this](const qnats::Msg& m) {
      std::lock_guard lock(mu_);
      got_.push_back(m.Data);
    });
    EXPECT_TRUE(sub.ok()) << sub.err().text();
    if (sub.ok()) sub_ = *sub;
    EXPECT_FALSE(bus_->Flush());
  }
  // The connection belongs to the fixture and outlives this object, so the callback has to be
  // taken off it here.
  ~Fleet() {
    if (sub_) (void)sub_->Unsubscribe();
  }
  // Waits up to 30 s for `n` payloads; what arrived by then.
  std::vector<std::string> WaitFor(size_t n) const {
    // Returns as soon as `n` payloads are there, and possibly with more. Callers compare the size
    // exactly, which catches a surplus payload that came before the expected one, but not one that
    // arrives later.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // The copy is made under the lock, since the callback may be appending at the same time.
        if (got_.size() >= n || std::chrono::steady_clock::now() >= until) return got_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::shared_ptr<qnats::Subscription> sub_;
  mutable std::mutex mu_;
  std::vector<std::string> got_;
};

// A certificate and key made on the spot.
struct UIPem {
  // Both are PEM text, as stored in the database or written to a file.
  std::string cert, key;
};
// Valid from 30 days ago until 300 days ahead, the same window certRow writes by default. The
// common name is also the one DNS name.
UIPem MakeUIPem(const std::string& cn) {
  cf::Spec s;
  s.cn = cn;
  s.dns = {cn};
  s.key = cf::ECKey();
  const int64_t now = helpers::SystemClock().Now().Unix();
  s.notBefore = now - 30 * 86400;
  s.notAfter = now + 300 * 86400;
  return {cf::CertPEM(cf::MakeCert(s)), cf::KeyPEM(s.key)};
}

// Two connections to one bus: bus_ is the server's and ui_ that of the UI servers played by the
// test. Each test starts with no certificates and with the default rows already seeded.
class UIServerConfigTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it has to be asked for
    // here before the database is used.
    if (HasFatalFailure()) return;
    sql(std::string(kUIServerReset) + "; SELECT 1");
    bus_ = testing::ConnectBus();
    ui_ = testing::ConnectBus();
    ASSERT_TRUE(bus_ && ui_);
    ASSERT_TRUE(testing::WireServer(t_, dbl::testing::NewPool(Conninfo(), 4), bus_, store_));
    // override() updates existing rows, so the defaults have to be in place before a test body
    // runs.
    ASSERT_FALSE(seedUIServerConfig(*t_.dbl));
  }
  // The subscriptions go first, so that no request handler is started on a bus or database that is
  // already closed. The null checks cover a SetUp that stopped early.
  void TearDown() override {
    for (auto& s : t_.subscriptions) s.reset();
    if (ui_) ui_->Close();
    if (bus_) bus_->Close();
    if (t_.dbl) t_.dbl->Close();
  }

  // A failed statement is recorded as a test failure and gives "", so a caller that ignores the
  // result still notices it.
  std::string sql(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // Sets all three columns, because a text in the override column does not count while
  // has_override is false. The text is pasted into the statement and must not hold a single quote.
  // If the row were missing, the update would match nothing and raise no error.
  void override(const std::string& flag, const std::string& text) {
    sql("UPDATE configs SET has_override = true, set_from = 'override', override = '" + text +
        "' WHERE id = 0 AND type = 'ui-server' AND flag = '" + flag + "'; SELECT 1");
  }

  // Certificate rows: `id` with the location row the type needs; not_after
  // `expiry` from now (an SQL interval).
  void certRow(int64_t id, int locationType, const std::string& name, const std::string& sha = "",
               const std::string& expiry = "300 days") {
    // The serial is 4700 plus the id, so certificate 7 gets 4707. A negative interval such as "-60
    // hours" makes the row expired.
    sql(fmt::format("INSERT INTO certificates_tls (id, name, serial, common_name, san, cipher_suites, min_version, "
                    "max_version, location_type, sha, not_before, not_after, created_at, updated_at) VALUES "
                    "({}, '{}', '{}', '{}.quellor.example', ARRAY['{}.quellor.example'], ARRAY['TLS_AES_128_GCM_SHA256'], "
                    "'TLSv1.2', 'TLSv1.3', {}, '{}', NOW() - interval '30 days', NOW() + interval '{}', NOW(), NOW()); "
                    "SELECT 1",
                    id, name, 4700 + id, name, name, locationType, sha, expiry));
  }
  // `expiry` goes into the row only. The certificate made by MakeUIPem is still valid, so an
  // expiry warning in these tests comes from the stored not_after.
  void dbCert(int64_t id, const std::string& name, const UIPem& pem, const std::string& sha = "",
              const std::string& expiry = "300 days") {
    certRow(id, 1, name, sha, expiry);
    sql(fmt::format("INSERT INTO certificates_location_db VALUES ({}, '{}', '{}', true); SELECT 1", id, pem.cert,
                    pem.key));
  }
  // Stores the two paths without checking them, so a test can list a certificate whose files do
  // not exist.
  void diskCert(int64_t id, const std::string& name, const std::string& certPath, const std::string& keyPath) {
    certRow(id, 2, name);
    sql(fmt::format("INSERT INTO certificates_location_disk VALUES ({}, '{}', '{}', true); SELECT 1", id, certPath,
                    keyPath));
  }
  // The PEM texts are stored even when `valid` is false. A certificate left out of the payload is
  // then left out because of the flag and not for want of material.
  void acmeCert(int64_t id, const std::string& name, const UIPem& pem, bool valid) {
    certRow(id, 3, name);
    sql(fmt::format("INSERT INTO certificates_location_db_acme (certificate_id, acme_id, certificate, private_key, "
                    "separate_private_key, fqdns, valid, state, error, http, dns, retry_count) VALUES "
                    "({}, 1, '{}', '{}', true, ARRAY['{}.quellor.example'], {}, {}, '', true, false, 0); SELECT 1",
                    id, pem.cert, pem.key, name, valid ? "true" : "false", valid ? 3 : 2));
  }

  // The ids of the payload's certificates, in order; none for null.
  static std::optional<std::vector<int64_t>> certIDs(const json& payload) {
    // Keeps null apart from an empty list: null means that no list applied, an empty one that none
    // of the listed certificates could be sent.
    if (payload.at("certificates").is_null()) return std::nullopt;
    std::vector<int64_t> out;
    for (const json& c : payload.at("certificates")) out.push_back(c.at("id").get<int64_t>());
    return out;
  }
  // Collected in a set because the order of the configs is not part of what is checked, unlike
  // that of the certificates.
  static std::set<std::string> flags(const json& payload) {
    std::set<std::string> out;
    for (const json& c : payload.at("configs")) out.insert(c.at("flag").get<std::string>());
    return out;
  }
  std::vector<int64_t> heldIDs() {
    // The server may not have loaded its list yet. The made-up id 99999 then keeps an unset list
    // from comparing equal to an empty one.
    auto ids = t_.uiServerCertIDs.load();
    return ids ? *ids : std::vector<int64_t>{99999};
  }

  // The reply to a request with `payload`; nullopt when none came.
  std::optional<std::string> ask(const std::string& payload) {
    // Any request error counts as no reply, a timeout included.
    qnats::Msg m;
    if (Error err = ui_->Request(kUIRequest, payload, &m, ui_->NewRespInbox(), kReplyWait)) return std::nullopt;
    return m.Data;
  }

  Tulmar t_;
  dbm::MemoryDB store_;
  std::shared_ptr<qnats::NatsWrapper> bus_, ui_;
};

// The table renamed away for the life of this value: every read of the rows
// fails.
class ConfigsUnreadable {
 public:
  // Renaming keeps the rows and takes them out of reach, so they are back unchanged when the scope
  // ends. Writes to the table fail as well in the meantime.
  explicit ConfigsUnreadable(std::string conninfo) : conninfo_(std::move(conninfo)) {
    EXPECT_TRUE(testsupport::QueryValue(conninfo_, "ALTER TABLE configs RENAME TO configs_away; SELECT 1").ok());
  }
  ~ConfigsUnreadable() {
    EXPECT_TRUE(testsupport::QueryValue(conninfo_, "ALTER TABLE configs_away RENAME TO configs; SELECT 1").ok());
  }

 private:
  std::string conninfo_;
};

// ---- Seeding. ----

TEST_F(UIServerConfigTest, SeedingWritesOneDefaultRowPerOptionAndOnlyWhatIsMissing) {
  // SetUp has seeded already, so the table is emptied to see a first seeding.
  sql("TRUNCATE configs; SELECT 1");
  {
    testing::LogCapture logs;
    ASSERT_FALSE(seedUIServerConfig(*t_.dbl));
    EXPECT_TRUE(logs.WaitFor("^INFO .*Seeded 45 UI server config defaults")) << logs.Text();
  }
  EXPECT_EQ(sql("SELECT count(*) FROM configs"), "45");
  // Checks that every row is a plain default: no override, no name or data type, and no config
  // set.
  EXPECT_EQ(sql("SELECT count(*) FROM configs WHERE id = 0 AND type = 'ui-server' AND set_from = 'default' AND "
                "NOT has_override AND override = '' AND name = '' AND data_type = '' AND config_set_id = 0"),
            "45");
  EXPECT_EQ(sql("SELECT value FROM configs WHERE flag = 'http-port'"), "8080");
  // 16 of the 45 options can be overridden, and "certificates" has to be one of them for the tests
  // below to make sense.
  EXPECT_EQ(sql("SELECT count(*) FROM configs WHERE overridable"), "16");
  EXPECT_EQ(sql("SELECT overridable::text FROM configs WHERE flag = 'certificates'"), "true");

  // Nothing missing: nothing written, nothing logged.
  const std::string stamps = sql("SELECT string_agg(updated_at::text, ',' ORDER BY flag) FROM configs");
  {
    testing::LogCapture logs;
    // A rewrite with equal values would still move updated_at, so comparing the stamps shows that
    // no row was touched at all.
    ASSERT_FALSE(seedUIServerConfig(*t_.dbl));
    // A line that must not appear can only be counted once the log has settled; counted at once,
    // it might still be on its way.
    logs.Settle();
    EXPECT_EQ(logs.Count("UI server config defaults"), 0u) << logs.Text();
  }
  EXPECT_EQ(sql("SELECT string_agg(updated_at::text, ',' ORDER BY flag) FROM configs"), stamps);

  // A row deleted by hand comes back; one with an override stays as it is.
  sql("DELETE FROM configs WHERE flag = 'http-port'; SELECT 1");
  // Changed by SQL, past the server, so the next seeding meets it like a row altered by another
  // instance.
  override("csp", "default-src https:");
  {
    testing::LogCapture logs;
    ASSERT_FALSE(seedUIServerConfig(*t_.dbl));
    EXPECT_TRUE(logs.WaitFor("^INFO .*Seeded 1 UI server config defaults")) << logs.Text();
  }
  EXPECT_EQ(sql("SELECT value || '|' || set_from FROM configs WHERE flag = 'http-port'"), "8080|default");
  // Seeding fills in the missing http-port only. Writing defaults over this row would have lost
  // the operator's text.
  EXPECT_EQ(sql("SELECT has_override || '|' || override || '|' || set_from FROM configs WHERE flag = 'csp'"),
            "true|default-src https:|override");
  EXPECT_EQ(sql("SELECT count(*) FROM configs"), "45");
}

TEST_F(UIServerConfigTest, SeedingFailuresAreReturnedAndChangeNothing) {
  {
    // With the table gone the seeding cannot tell what is missing, so it stops at the read.
    ConfigsUnreadable away(Conninfo());
    const Error err = seedUIServerConfig(*t_.dbl);
    EXPECT_TRUE(err.text().starts_with("reading existing ui-server config: ")) << err.text();
  }
  // The read works, the write is refused.
  sql("DELETE FROM configs WHERE flag IN ('http-port', 'csp'); "
      "ALTER TABLE configs ADD CONSTRAINT no_http_port CHECK (flag <> 'http-port') NOT VALID; SELECT 1");
  // Two rows are missing and the constraint refuses one of them. NOT VALID lets it be added
  // without checking the rows already there. The count of 43 below is 45 less both, so csp was not
  // written either although nothing forbade it.
  const Error err = seedUIServerConfig(*t_.dbl);
  // Resetting truncates the tables but leaves constraints in place, so a forgotten one would break
  // the seeding of later tests.
  sql("ALTER TABLE configs DROP CONSTRAINT no_http_port; SELECT 1");
  EXPECT_TRUE(err.text().starts_with("seeding ui-server config: ")) << err.text();
  EXPECT_EQ(sql("SELECT count(*) FROM configs"), "43");  // all or nothing
}

// Two instances set up the database at the same moment: both succeed and one
// row per option remains. A set-up whose seeding fails still succeeds.
TEST_F(UIServerConfigTest, InstancesStartingTogetherSeedWithoutError) {
  sql("TRUNCATE configs; DROP TABLE IF EXISTS versions; SELECT 1");
  // Has its own pool and store but the same database and bus connection, as the race is between
  // two writers of the same rows.
  Tulmar other;
  dbm::MemoryDB otherStore;
  ASSERT_TRUE(testing::WireServer(other, dbl::testing::NewPool(Conninfo(), 4), bus_, otherStore));
  testing::LogCapture logs;
  Error errA, errB;
  // Each thread writes its own error, which is read after the join, so the two share nothing here
  // but the database and the bus connection.
  std::thread a([&] { errA = t_.SetupDB(false); });
  std::thread b([&] { errB = other.SetupDB(false); });
  a.join();
  b.join();
  EXPECT_FALSE(errA) << errA.text();
  EXPECT_FALSE(errB) << errB.text();
  EXPECT_EQ(sql("SELECT count(*) FROM configs"), "45");
  // Together with the total of 45, this shows that neither instance added a second row for an
  // option the other had just written.
  EXPECT_EQ(sql("SELECT count(DISTINCT flag) FROM configs WHERE id = 0 AND type = 'ui-server'"), "45");
  logs.Settle();
  EXPECT_EQ(logs.Count("Failed to seed"), 0u) << logs.Text();
  // Set-up also loads the list of certificate ids. If it had not, heldIDs would give 99999 here.
  EXPECT_EQ(heldIDs(), std::vector<int64_t>{});
  EXPECT_EQ(other.uiServerCertIDs.load()->size(), 0u);

  ConfigsUnreadable away(Conninfo());
  // Neither the seeding nor the read of the certificate list is needed for set-up to succeed; both
  // failures end up as warnings.
  EXPECT_FALSE(other.SetupDB(false));
  EXPECT_TRUE(logs.WaitFor("^WARNING .*Failed to seed ui-server config defaults: reading existing ui-server config: "));
  EXPECT_TRUE(logs.WaitFor("^WARNING .*Failed to read ui-server certificate configuration: "));
  // TearDown closes the database handle of t_ only.
  if (other.dbl) other.dbl->Close();
}

// ---- The payload. ----

TEST_F(UIServerConfigTest, PayloadCarriesTheOverrideRowsAndTheListedCertificatesInListOrder) {
  // Declared first so that the files are still there each time the payload is built.
  testing::TempDir dir;
  const UIPem seven = MakeUIPem("ui-seven"), three = MakeUIPem("ui-three");
  dbCert(7, "ui-seven", seven, "sha-of-seven");
  const std::string certPath = dir.Write("three.pem", three.cert), keyPath = dir.Write("three.key", three.key);
  diskCert(3, "ui-three", certPath, keyPath);

  // Without an override on "certificates" (an override text alone is not
  // one): no certificates, an empty id list.
  override("csp", "default-src https:");
  // Two real overrides beside the inactive text on "certificates", so the payload has to go by
  // has_override and not by a text being present.
  override("hsts", "max-age=600");
  sql("UPDATE configs SET override = '7' WHERE flag = 'certificates'; SELECT 1");
  auto payload = uiServerConfigPayload(t_);
  ASSERT_TRUE(payload.ok()) << payload.err().text();
  // Marshalled and parsed again, so the checks see the JSON a UI server would get and not the C++
  // objects.
  json j = json::parse(*ds::Marshal(*payload));
  EXPECT_TRUE(j.at("certificates").is_null()) << j.dump();
  EXPECT_EQ(flags(j), (std::set<std::string>{"csp", "hsts"}));
  // Building the payload also updates the ids the server holds, here to an empty list.
  EXPECT_EQ(heldIDs(), std::vector<int64_t>{});

  // Blanks around the ids are ignored and the order is kept: 7 comes before 3, both in the payload
  // and in the held list.
  override("certificates", " 7 , 3");
  payload = uiServerConfigPayload(t_);
  ASSERT_TRUE(payload.ok()) << payload.err().text();
  j = json::parse(*ds::Marshal(*payload));
  EXPECT_EQ(flags(j), (std::set<std::string>{"csp", "hsts", "certificates"}));
  for (const json& c : j.at("configs")) {
    EXPECT_EQ(c.at("id"), 0);
    EXPECT_EQ(c.at("type"), "ui-server");
    EXPECT_EQ(c.at("hasOverride"), true);
    EXPECT_EQ(c.at("setFrom"), "override");
  }
  EXPECT_EQ(certIDs(j), (std::vector<int64_t>{7, 3}));
  EXPECT_EQ(heldIDs(), (std::vector<int64_t>{7, 3}));
  const json& first = j.at("certificates").at(0);
  const json& second = j.at("certificates").at(1);
  for (const json* c : {&first, &second}) {
    // Both are sent as location type 1, although certificate 3 is stored as type 2. The file
    // contents travel in the message, so a UI server does not need the paths.
    EXPECT_EQ(c->at("locationType"), 1);
    EXPECT_FALSE(c->contains("extended"));
    EXPECT_EQ(c->at("locationDetails").at("details").at("separatePrivateKey"), true);
  }
  EXPECT_EQ(first.at("name"), "ui-seven");
  EXPECT_EQ(first.at("sha"), "sha-of-seven");
  EXPECT_EQ(first.at("locationDetails").at("details").at("certificate"), seven.cert);
  EXPECT_EQ(first.at("locationDetails").at("details").at("privateKey"), seven.key);
  // An empty sha leaves the key out of the JSON instead of sending an empty text.
  EXPECT_FALSE(second.contains("sha"));  // none stored
  EXPECT_EQ(second.at("locationDetails").at("details").at("certificate"), three.cert);  // read from the file
  EXPECT_EQ(second.at("locationDetails").at("details").at("privateKey"), three.key);
}

TEST_F(UIServerConfigTest, CertificatesThatCannotBeHandedOutAreLeftOutAndTheRestSent) {
  testing::TempDir dir;
  const UIPem seven = MakeUIPem("ui-seven"), acme = MakeUIPem("ui-acme"), old = MakeUIPem("ui-old");
  dbCert(7, "ui-seven", seven);
  acmeCert(5, "ui-acme", acme, false);
  // Sixty hours are reported as 2 whole days. The half day in between keeps the number from
  // changing while the test runs.
  dbCert(6, "ui-old", old, "", "-60 hours");  // 2.5 days ago
  diskCert(4, "ui-gone", dir / "missing.pem", dir / "missing.key");
  // 5 is not obtained yet, the files of 4 are missing and 8 has no row, so 6 and 7 remain, in list
  // order. Being expired does not remove 6.
  override("certificates", "5,4,6,7,8");

  {
    testing::LogCapture logs;
    auto payload = uiServerConfigPayload(t_);
    ASSERT_TRUE(payload.ok()) << payload.err().text();
    EXPECT_EQ(certIDs(json::parse(*ds::Marshal(*payload))), (std::vector<int64_t>{6, 7}));
    // A certificate that is still being obtained is an expected state and gives a warning. Missing
    // files or a missing row are logged as errors.
    EXPECT_TRUE(logs.WaitFor("^WARNING .*Skipping ui-server certificate 5 \\(ui-acme\\): not obtained yet"))
        << logs.Text();
    EXPECT_TRUE(logs.WaitFor("^ERROR .*Skipping ui-server certificate 4 \\(ui-gone\\): reading certificate "))
        << logs.Text();
    EXPECT_TRUE(logs.WaitFor("^ERROR .*Skipping ui-server certificate 8: "));
    EXPECT_TRUE(logs.WaitFor("^WARNING .*UI server certificate 6 \\(ui-old\\) expired 2 day\\(s\\) ago, sending it anyway"))
        << logs.Text();
    EXPECT_EQ(logs.Count("BEGIN"), 0u);  // no PEM material in the log
    // Certificate 7 is far from expiry, so it must not get a line like the one for 6.
    EXPECT_EQ(logs.Count("UI server certificate 7"), 0u);
  }

  // Obtained since: sent with the next payload.
  sql("UPDATE certificates_location_db_acme SET valid = true, state = 3 WHERE certificate_id = 5; SELECT 1");
  // The list itself did not change. Each payload reads the certificates again, so 5 now takes its
  // place at the front, sent as type 1 like one from the database.
  auto payload = uiServerConfigPayload(t_);
  ASSERT_TRUE(payload.ok());
  const json j = json::parse(*ds::Marshal(*payload));
  EXPECT_EQ(certIDs(j), (std::vector<int64_t>{5, 6, 7}));
  EXPECT_EQ(j.at("certificates").at(0).at("locationType"), 1);
  EXPECT_EQ(j.at("certificates").at(0).at("locationDetails").at("details").at("certificate"), acme.cert);

  // Listed but none resolves: an empty list, not null.
  override("certificates", "4,8");
  // The empty list tells a UI server that certificates are configured but none can be sent; null
  // would say that none are configured.
  payload = uiServerConfigPayload(t_);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(json::parse(*ds::Marshal(*payload)).at("certificates"), json::array());
}

TEST_F(UIServerConfigTest, UnparsableStoredListSendsTheConfigsWithoutCertificates) {
  dbCert(7, "ui-seven", MakeUIPem("ui-seven"));
  // One bad entry voids the whole list: 7 exists and could be sent, but is not. The override row
  // still travels with the configs.
  override("certificates", "7,x");
  testing::LogCapture logs;
  auto payload = uiServerConfigPayload(t_);
  ASSERT_TRUE(payload.ok());
  const json j = json::parse(*ds::Marshal(*payload));
  EXPECT_TRUE(j.at("certificates").is_null());
  EXPECT_EQ(flags(j), (std::set<std::string>{"certificates"}));
  EXPECT_TRUE(logs.WaitFor(
      "^ERROR .*Invalid ui-server certificate list \"7,x\": \"x\" is not a valid certificate ID"))
      << logs.Text();
  // The held list is emptied as well, so no certificate change matches a list that could not be
  // read.
  EXPECT_EQ(heldIDs(), std::vector<int64_t>{});
}

// ---- Requests and broadcasts. ----

TEST_F(UIServerConfigTest, RequestsGetThePayloadOrNoReply) {
  dbCert(7, "ui-seven", MakeUIPem("ui-seven"));
  override("certificates", "7");
  // Binds the handler the way the server does. The flush after it makes sure the bus knows the
  // subscription before the first request.
  ASSERT_FALSE(t_.Subscribe());
  ASSERT_FALSE(bus_->Flush());

  auto gz = qnats::gzipData("{}");
  ASSERT_TRUE(gz.ok());
  // A request needs to be a JSON object, plain or gzipped; fields it does not know are ignored,
  // and the three forms get the same answer.
  for (const std::string& payload : {std::string("{}"), *gz, std::string(R"({"ignored":1})")}) {
    const auto reply = ask(payload);
    ASSERT_TRUE(reply) << payload;
    const json j = json::parse(*reply);
    EXPECT_EQ(certIDs(j), std::vector<int64_t>{7});
    EXPECT_EQ(flags(j), (std::set<std::string>{"certificates"}));
  }

  // Replies come in the order the requests do: once the last request's
  // reply is in, one to the first two would be as well.
  const std::string inbox = "_INBOX." + qnats::NextNUID();
  std::mutex mu;
  std::vector<std::string> replied;
  // The wildcard catches the replies to all three requests, and the last part of the subject tells
  // which one was answered. The callback refers to `mu` and `replied`, so it is unsubscribed
  // before they go.
  auto sub = ui_->Subscribe(inbox + ".>", [&](const qnats::Msg& m) {
    std::lock_guard lock(mu);
    replied.push_back(m.Subject);
  });
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(ui_->Flush());
  testing::LogCapture logs;
  // An empty payload and a JSON list both fail to parse as the expected object. They are logged,
  // which the count of 2 below checks, and get no reply.
  ASSERT_FALSE(ui_->PublishRequest(kUIRequest, inbox + ".empty", std::string()));
  ASSERT_FALSE(ui_->PublishRequest(kUIRequest, inbox + ".list", std::string("[]")));
  ASSERT_FALSE(ui_->PublishRequest(kUIRequest, inbox + ".good", std::string("{}")));
  ASSERT_FALSE(ui_->Flush());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(mu);
      // Stops at the first reply of any kind. After a timeout the list is still empty and the
      // comparison below fails.
      if (!replied.empty() || std::chrono::steady_clock::now() >= until) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(replied, std::vector<std::string>{inbox + ".good"});
  }
  EXPECT_EQ(logs.CountAtLeast("could not unmarshal JSON for subject v1.uiserver.request", 2), 2u) << logs.Text();
  (void)(*sub)->Unsubscribe();
}

TEST_F(UIServerConfigTest, UnreadableRowsGetAnEmptyReplyAndNoBroadcast) {
  override("csp", "default-src https:");
  ASSERT_FALSE(t_.Subscribe());
  ASSERT_FALSE(bus_->Flush());
  // Listens on the broadcast subject only, so the reply to the request below does not show up
  // here.
  Fleet fleet(ui_);
  {
    ConfigsUnreadable away(Conninfo());
    testing::LogCapture logs;
    // The asking UI server gets a valid payload at once instead of waiting for its timeout. The
    // broadcast below sends nothing in the same situation, since an empty payload would read as a
    // configuration without overrides.
    EXPECT_EQ(ask("{}"), std::optional<std::string>(R"({"configs":[],"certificates":null})"));
    EXPECT_TRUE(logs.WaitFor("^ERROR .*Failed to load ui-server config for request: loading ui-server overrides: "))
        << logs.Text();
    const Error err = broadcastUIServerConfig(t_);
    EXPECT_TRUE(err.text().starts_with("loading ui-server overrides: ")) << err.text();
    // Returns nothing: a failed periodic re-send can be seen in the log alone.
    reconcileUIServerConfig(t_);
    EXPECT_TRUE(logs.WaitFor(
        "^ERROR .*Failed to re-send the ui-server configuration to the fleet: loading ui-server overrides: "))
        << logs.Text();
  }
  // The first payload the fleet sees is the one sent once the rows are back.
  ASSERT_FALSE(broadcastUIServerConfig(t_));
  // Had one of the failed attempts published something, it would come first here and lack the csp
  // entry.
  const auto got = fleet.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(flags(json::parse(got[0])), (std::set<std::string>{"csp"}));
  EXPECT_TRUE(json::parse(got[0]).at("certificates").is_null());
}

TEST_F(UIServerConfigTest, BroadcastThatCannotPublishFails) {
  // A connection of its own, so that closing it leaves bus_ usable for the teardown.
  auto closed = testing::ConnectBus();
  ASSERT_TRUE(closed);
  closed->Close();
  t_.nc = closed;
  const Error err = broadcastUIServerConfig(t_);
  // The rows load fine here, so the prefix shows that the failure came from the publishing step.
  EXPECT_TRUE(err.text().starts_with("broadcasting ui-server config: ")) << err.text();
  testing::LogCapture logs;
  reconcileUIServerConfig(t_);
  EXPECT_TRUE(logs.WaitFor(
      "^ERROR .*Failed to re-send the ui-server configuration to the fleet: broadcasting ui-server config: "));
  // Gives the server its working connection back before TearDown runs.
  t_.nc = bus_;
}

// override() writes past the server, so these calls have to read the list from the table to know
// that 7 and 3 are on it.
TEST_F(UIServerConfigTest, CertificateChangeBroadcastsOnlyForAListedCertificate) {
  dbCert(7, "ui-seven", MakeUIPem("ui-seven"));
  dbCert(3, "ui-three", MakeUIPem("ui-three"));
  dbCert(9, "unlisted", MakeUIPem("unlisted"));
  override("certificates", "7,3");
  Fleet fleet(ui_);
  testing::LogCapture logs;

  // Neither 0 nor 9 is listed, so neither may send. The calls come before the one for 7, so a
  // payload from them would arrive first and break the count of one.
  broadcastUIServerCertificate(t_, 0);
  broadcastUIServerCertificate(t_, 9);
  broadcastUIServerCertificate(t_, 7);
  auto got = fleet.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(certIDs(json::parse(got[0])), (std::vector<int64_t>{7, 3}));
  EXPECT_TRUE(logs.WaitFor("^DEBUG .*Certificate 7 changed, re-broadcasting ui-server configuration"));
  EXPECT_EQ(logs.Count("Certificate 9 changed"), 0u);

  // Deleted while still listed: the broadcast goes out without it.
  sql("DELETE FROM certificates_tls WHERE id = 3; DELETE FROM certificates_location_db WHERE certificate_id = 3; "
      "SELECT 1");
  // The override text still names 3, so its deletion counts as a change to a listed certificate.
  // The payload then skips it and carries 7 alone.
  broadcastUIServerCertificate(t_, 3);
  got = fleet.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(certIDs(json::parse(got[1])), std::vector<int64_t>{7});
  EXPECT_TRUE(logs.WaitFor("^ERROR .*Skipping ui-server certificate 3: "));

  // A failed refresh keeps the list it had and sends nothing.
  {
    ConfigsUnreadable away(Conninfo());
    // The refresh reports the failure and leaves {7,3} in place. The certificate change below
    // stops there too, although 7 is in the list still held.
    EXPECT_TRUE(t_.refreshUIServerCertIDs());
    EXPECT_EQ(heldIDs(), (std::vector<int64_t>{7, 3}));
    broadcastUIServerCertificate(t_, 7);
    EXPECT_TRUE(logs.WaitFor("^ERROR .*Failed to read ui-server certificate configuration: "));
  }
  ASSERT_FALSE(broadcastUIServerConfig(t_));
  got = fleet.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  // Nothing changed between the two payloads, so they are equal byte for byte, and being the third
  // shows that the failed attempt sent nothing.
  EXPECT_EQ(got[2], got[1]);  // the one sent after the table came back
  // An active override with an empty text is valid and means that no certificates are listed, so
  // the refresh replaces {7,3} by an empty list.
  override("certificates", "");
  ASSERT_FALSE(t_.refreshUIServerCertIDs());
  EXPECT_EQ(heldIDs(), std::vector<int64_t>{});
}

// ---- The configuration API's check. ----

TEST_F(UIServerConfigTest, OverrideCheckNeedsParsableIdsOfExistingCertificates) {
  dbCert(7, "ui-seven", MakeUIPem("ui-seven"));
  dbCert(3, "ui-old", MakeUIPem("ui-old"), "", "-3 days");
  acmeCert(5, "ui-acme", MakeUIPem("ui-acme"), false);
  // The check is handed the lookup as a function, so it needs no server object, and here it reads
  // the test's own database.
  const CertificateLoader load = [this](int64_t id) { return t_.dbl->CertificatesTLS.GetByID(0, id); };
  struct Case {
    const char* text;
    const char* err;
  };
  // Errors are compared as whole texts, and an empty one means the list is accepted. The check
  // covers the form of the ids, repeats and existence, not whether a certificate can be used at
  // the moment.
  const Case cases[] = {
      {"7,x", "\"x\" is not a valid certificate ID"},
      {"0", "certificate ID must be a positive number, got 0"},
      {"7,7", "certificate ID 7 is listed more than once"},
      {"7, 99", "certificate with ID 99 does not exist"},
      {" 7 , 3 ,5", ""},  // expired and not yet obtained pass
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(validateUIServerCertificates(load, c.text).text(), c.err) << c.text;
}

// ---- Two instances. ----

// Each instance's main loop re-sends every 300 s; the UI server gets one
// payload from each per period.
TEST_F(UIServerConfigTest, EveryInstanceReSendsEachPeriod) {
  args::ResetForTesting();
  // Parsed without options, so the intervals are the defaults, among them the 300 s checked below.
  ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
  auto iv = GetLoopIntervals();
  ASSERT_TRUE(iv.ok()) << iv.err().text();
  EXPECT_EQ(iv->Of("reconcileUIServerConfig"), Duration{300 * Duration::kSecond});
  override("csp", "default-src https:");
  Tulmar other;
  dbm::MemoryDB otherStore;
  // A second connection, so that each instance publishes on its own as separate processes would.
  auto otherBus = testing::ConnectBus();
  ASSERT_TRUE(otherBus);
  ASSERT_TRUE(testing::WireServer(other, dbl::testing::NewPool(Conninfo(), 2), otherBus, otherStore));
  Fleet fleet(ui_);

  const helpers::Time start = *helpers::Time::ParseRFC3339("2031-05-06T10:00:00Z");
  helpers::FakeClock clock(start);
  // The scheduler hands each task to a function that only stores it here. The test decides itself
  // when to run it, so no background thread is involved.
  struct Loop {
    Scheduler::Task spawned;
    std::unique_ptr<Scheduler> s;
  };
  Loop loops[2];
  Tulmar* servers[2] = {&t_, &other};
  // The stored function refers to its Loop. The array has a fixed size, so its elements do not
  // move while the schedulers use them.
  for (int i = 0; i < 2; ++i) {
    Loop& l = loops[i];
    l.s = std::make_unique<Scheduler>(Scheduler::Options{&clock, [&l](Scheduler::Task t) { l.spawned = t; }, nullptr});
    ASSERT_FALSE(AddLoopSources(*servers[i], *l.s, *iv));
    l.s->Start();
  }
  // Runs the re-sends ready at `seconds` after the start; how many ran.
  auto fire = [&](int64_t seconds) {
    // Time moves only here. Everything that is due is then taken from both schedulers, but only
    // the re-send is run; the tasks of other sources are overwritten unused.
    clock.Set(start.Add(seconds * Duration::kSecond));
    int ran = 0;
    for (Loop& l : loops)
      while (auto id = l.s->ServeReady())
        if (l.s->Name(*id) == "reconcileUIServerConfig") {
          l.spawned();
          ++ran;
        }
    return ran;
  };
  // One second before the period nothing is due, at 300 s each instance sends once, and the same
  // repeats at 600 s. That makes the four payloads awaited below.
  EXPECT_EQ(fire(299), 0);
  EXPECT_EQ(fire(300), 2);
  EXPECT_EQ(fire(599), 0);
  EXPECT_EQ(fire(600), 2);
  const auto got = fleet.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  // Both instances build the payload from the same rows, so a UI server cannot tell which one sent
  // it.
  for (const std::string& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(flags(json::parse(got[0])), (std::set<std::string>{"csp"}));
  // TearDown knows the fixture's own connections only, so those of the second instance are closed
  // here.
  otherBus->Close();
  other.dbl->Close();
  args::ResetForTesting();
}

}  // namespace
}  // namespace tulmar::tulmar
