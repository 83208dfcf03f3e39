// The reads of the routers repository on the migrated schema: the
// configuration fold (tolerant of values that do not convert), tags and
// certificates in the secure and insecure forms, organisation visibility,
// the counted list, the heartbeat merge, the narrow reads and the old-token
// test.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/routers.h"
#include "dbl/sqlquery.h"
#include "dbl_test_util.h"
#include "dbm/memdb.h"
#include "ds/fingerprints.h"
#include "ds/json.h"
#include "helpers/time.h"
#include "log/log.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Duration;
using testing::ByID;
using testing::IDs;
using testing::Warnings;
using helpers::Res;
using helpers::Time;

// The heartbeat store of these tests' handles.
dbm::MemoryDB& RoutersReadStore() {
  // A function-local static, created at the first call and shared by the tests of this process.
  // Heartbeats therefore outlast a test unless the fixture clears them.
  static dbm::MemoryDB store;
  return store;
}

// Every statement the handle sends, in order.
class RoutersReadTrace final : public TraceLogger {
 public:
  void Log(const Context&, TraceLevel, std::string_view, const TraceData& data) override {
    // Trace events without statement text are skipped, so the size of Take() is a number of
    // statements.
    if (!data.sql) return;
    // The lock lets connections log from different threads while a test collects the list.
    std::lock_guard<std::mutex> lock(mu_);
    sql_.emplace_back(*data.sql);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Reads and empties the list under one lock, so a statement logged meanwhile is neither lost
    // nor returned twice. Tests call it once before the read they measure to discard what came
    // earlier.
    return std::exchange(sql_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sql_;
};

// Gives each test emptied tables, an emptied heartbeat store and a handle on both. Statements of
// the handle pass the hooked pool, which can fail them, and are recorded by trace_ in the pool
// beneath. Exec uses neither, so seeding stays out of the counts.
class RoutersReadTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // Turns on the log history at warning level, so that the configuration test can compare the
    // warnings its reads cause.
    log::SetHistoryBuffer(64, 400, log::kWarning);
    (void)RoutersReadStore().KeepOnlyRouters({});
    pool_ = std::make_shared<testing::HookedPool>(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 2, &trace_)));
    // The store is handed to the handle here, and heartbeats that a test writes to it later show
    // up in the reads.
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false, &RoutersReadStore()));
    Exec(
        "TRUNCATE routers, tags, router_tags, router_static_tags, configs, certificates_tls, certificates_resources, "
        "certificates_location_db, certificates_location_disk, certificates_location_db_acme, ownerships, "
        "private_tokens, shared_tokens, sharedtoken_orgs, old_tokens");
  }
  void TearDown() override { log::SetHistoryBuffer(0, 0, log::kQuiet); }

  void Exec(const std::string& sql) {
    // Opens its own way to the database through the connection string. A failed ASSERT leaves Exec
    // but not the calling test, which goes on with its seed incomplete.
    auto r = testsupport::QueryValue(Conninfo(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err().text();
  }
  routers& Repo() { return d_.Routers; }


  // Declared before pool_ and d_ because the pool holds a pointer to it. Members are destroyed in
  // reverse order, so the trace outlives both.
  RoutersReadTrace trace_;
  std::shared_ptr<testing::HookedPool> pool_;
  DBL d_;
};

// Installs a clock the test controls, and the default heartbeat timeout,
// for its lifetime.
class RoutersReadClock {
 public:
  // The previous timeout is saved in the initialiser list, before the body replaces it. The
  // installed pointer refers to the member clock_, so the object must stay where it was built.
  explicit RoutersReadClock(Time t) : clock_(t), timeout_(dbm::HeartbeatTimeout.load()) {
    helpers::SetClockForTesting(&clock_);
    // The heartbeat test places its entries on either side of these 10 seconds.
    dbm::SetHBTimeout(Duration{10 * Duration::kSecond});
  }
  ~RoutersReadClock() {
    // Both are process-wide settings, and leaving them would change the results of later tests.
    dbm::SetHBTimeout(timeout_);
    helpers::SetClockForTesting(nullptr);
  }

 private:
  helpers::FakeClock clock_;
  Duration timeout_;
};

// A router with configs rows reads every flag it lacks at its default.
ds::RouterConfig RoutersReadDefaults(int64_t id) {
  // A plain RouterConfig has SecureCreateFSPerms off, and that is what a router without any
  // configs row reads. One row for any flag is enough to turn the default on, as router 2 shows
  // with its DNS port alone.
  ds::RouterConfig c;
  c.RouterID = id;
  c.SecureCreateFSPerms = true;
  return c;
}

TEST_F(RoutersReadTest, ConfigurationFold) {
  struct Case {
    int64_t id;
    // Pasted unchanged into a VALUES list. An empty string means that the router gets no configs
    // row.
    std::string rows;  // "(flag, value)" pairs of configs rows
    ds::RouterConfig want;
    // In the order the warnings are expected, which is not the order of the rows. In case 4,
    // 2147483648 is one more than a 32-bit integer holds, so http-port falls back to its default
    // and is named here.
    std::vector<std::string> warned;  // "<flag> value \"<text>\""
  };
  // Builds an expectation from the defaults, so a case states just the fields that its rows
  // change.
  auto with = [](int64_t id, auto change) {
    ds::RouterConfig c = RoutersReadDefaults(id);
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {1, "", ds::RouterConfig{}, {}},
      {2, "('dns-port', '53')", with(2, [](ds::RouterConfig& c) { c.DNSPort = 53; }), {}},
      {3,
       "('latitude', ' 52.52 '), ('longitude', '-1.5e1'), ('dns-routing', 'yes'), ('https-routing', 'on'), "
       "('mgmt-enabled', 'true'), ('mgmt-port', '9090'), ('mgmt-host', '127.0.0.1'), ('http-port', '80'), "
       "('https-host', 'edge-3.quellor.example'), ('request-log', 't'), ('history-reaper-interval', '1m30s'), "
       "('ipv6', '2001:db8::3'), ('endpoint-grace', '1'), ('soa-ttl', '1h'), ('ns', 'ns1.quellor.example'), "
       "('soa-expire', '168h'), ('secure-create-fs-perms', 'off')",
       with(3,
            [](ds::RouterConfig& c) {
              // The stored text has blanks around the number, and they are tolerated.
              c.Latitude = 52.52;
              // Written as -1.5e1, so exponents are accepted.
              c.Longitude = -15;
              c.DNSRouting = true;
              c.HTTPSRouting = true;
              c.MgmtEnabled = true;
              c.MgmtPort = 9090;
              c.MgmtHost = "127.0.0.1";
              c.HTTPPort = 80;
              c.HTTPSHost = "edge-3.quellor.example";
              c.RequestLog = true;
              // Written as 1m30s, which is 90 seconds.
              c.HistoryReaperInterval = Duration{90 * Duration::kSecond};
              c.IPv6 = "2001:db8::3";
              c.EndpointGrace = true;
              c.SOATTL = Duration{3600 * Duration::kSecond};
              c.NS = "ns1.quellor.example";
              c.SOAExpire = Duration{168 * 3600 * Duration::kSecond};
              // An explicit 'off' wins over the default of true.
              c.SecureCreateFSPerms = false;
            }),
       {}},
      // Values their cast refuses read as the flag's default; the others of
      // the same router as given.
      {4,
       "('mgmt-port', 'abc'), ('http-port', '2147483648'), ('dns-port', '53')",
       with(4, [](ds::RouterConfig& c) { c.DNSPort = 53; }),
       {"mgmt-port value \"abc\"", "http-port value \"2147483648\""}},
      {5,
       "('secure-create-fs-perms', 'maybe'), ('soa-retry', 'soon'), ('latitude', 'NaN'), "
       "('dns-port', E'53\\nrouter 9: forged'), ('dns-host', 'ns1.quellor.example')",
       with(5, [](ds::RouterConfig& c) { c.DNSHost = "ns1.quellor.example"; }),
       {"latitude value \"NaN\"", "dns-port value \"53\\nrouter 9: forged\"", "soa-retry value \"soon\"",
        "secure-create-fs-perms value \"maybe\""}},
  };
  std::string seed;
  for (const Case& c : cases) {
    seed += fmt::format("INSERT INTO routers (id, name) VALUES ({0}, 'edge-{0}');", c.id);
    // A router without rows is skipped, because an empty VALUES list is not valid SQL.
    if (!c.rows.empty())
      seed += fmt::format(
          "INSERT INTO configs (id, type, flag, value) SELECT {}, 'router', f, v FROM (VALUES {}) AS r(f, v);", c.id,
          c.rows);
  }
  // Rows of another component type with the same id are not folded in.
  seed += "INSERT INTO configs (id, type, flag, value) VALUES (1, 'agent', 'dns-port', '53'), "
          "(2, 'agent', 'mgmt-port', 'abc');";
  Exec(seed);

  auto all = Repo().GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  auto got = ByID(*all);
  std::vector<std::string> wantWarnings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(got[c.id].Config, c.want);
    // Collected in the order of the cases, thus by ascending router id, to be compared by position
    // below.
    for (const std::string& w : c.warned) wantWarnings.push_back(fmt::format("router {}: configuration {}", c.id, w));
  }
  // Unset intervals read as zero durations, written "0s".
  auto json = ds::Marshal(got[2].Config);
  ASSERT_TRUE(json.ok()) << json.err().text();
  // The comma after 53 ends the number, so a longer one such as 530 would not match.
  EXPECT_NE(json->find("\"dnsPort\":53,"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"soaTTL\":\"0s\","), std::string::npos) << *json;
  EXPECT_NE(json->find("\"secureCreateFSPerms\":true"), std::string::npos) << *json;

  const std::vector<std::string> warned = Warnings();
  // The exact count also covers the agent row of router 2: its 'abc' would add a warning if it
  // were folded in.
  ASSERT_EQ(warned.size(), wantWarnings.size());
  // Compared by position, so the order counts. For router 5 the latitude comes first and
  // secure-create-fs-perms last, although its rows begin with the latter.
  for (size_t i = 0; i < warned.size(); ++i) EXPECT_NE(warned[i].find(wantWarnings[i]), std::string::npos) << warned[i];
  // The dns-port value of router 5 contains a line break. It has to appear escaped, so that one
  // value cannot look like two log entries.
  for (const std::string& w : warned) EXPECT_EQ(w.find('\n'), std::string::npos) << "escaped: " << w;

  // The single reads fold alike.
  auto one = Repo().GetByIDSecure(0, 3);
  ASSERT_TRUE(one.ok()) << one.err().text();
  // Index 2 is router 3, the case that sets the most flags.
  EXPECT_EQ(one->Config, cases[2].want);
}

TEST_F(RoutersReadTest, TagsAndCertificates) {
  // Certificate 1 on disk, 2 in the database, 3 obtained by ACME.
  Exec(
      "INSERT INTO tags (id, name, static, org_id) VALUES (3, 'edge', false, 0), (1, 'europe', false, 10), "
      "  (2, 'quellor-7', true, 0);"
      "INSERT INTO certificates_tls (id, name, sha, location_type, san) VALUES "
      "  (1, 'disk', 'sha-disk', 2, '{edge.quellor.example}'), (2, 'db', 'sha-db', 1, NULL), "
      "  (3, 'acme', 'sha-acme', 3, NULL);"
      "INSERT INTO certificates_location_disk VALUES (1, '/etc/quellor/tls/edge.crt', '/etc/quellor/tls/edge.key', "
      "true);"
      "INSERT INTO certificates_location_db VALUES (2, 'db-pem', 'db-key', true);"
      "INSERT INTO certificates_location_db_acme (certificate_id, acme_id, certificate, private_key, "
      "  separate_private_key, fqdns, valid, state) VALUES (3, 4, 'acme-pem', 'acme-key', true, "
      "  '{www.quellor.example}', true, 3);"
      "INSERT INTO routers (id, name, private_token_id, state, router_version, sha, config_sha) VALUES "
      "  (10, 'none', 1, 1, '2.1.0', 'a1b2', 'c3d4'), (11, 'disk', 1, 1, '', '', ''), (12, 'db', 1, 1, '', '', ''), "
      "  (13, 'acme', 1, 1, '', '', '');"
      "INSERT INTO router_tags (router_id, tag_id) VALUES (11, 3), (11, 1);"
      "INSERT INTO router_static_tags (router_id, tag_id) VALUES (11, 2);"
      // Agent 10's certificate is no router's.
      "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES "
      "  (1, 11, 'router'), (2, 12, 'router'), (3, 13, 'router'), (1, 10, 'agent');");

  auto none = Repo().GetByIDSecure(0, 10);
  ASSERT_TRUE(none.ok()) << none.err().text();
  EXPECT_EQ(none->Name, "none");
  EXPECT_EQ(none->RouterVersion, "2.1.0");
  EXPECT_EQ(none->SHA, "a1b2");
  EXPECT_EQ(none->ConfigSHA, "c3d4");
  // Certificate 1 is bound to an agent that also has id 10. The router must not pick it up, so the
  // binding has to be matched on the resource type as well as the id.
  EXPECT_EQ(none->Certificate, ds::CertificateTLS{});
  ASSERT_TRUE(none->Tags.has_value() && none->StaticTags.has_value()) << "[] rather than null";
  EXPECT_TRUE(none->Tags->empty() && none->StaticTags->empty());
  auto json = ds::Marshal(*none);
  ASSERT_TRUE(json.ok()) << json.err().text();
  // Lists that are present but empty are written as [] in the JSON, which a reader of the JSON can
  // tell from null.
  EXPECT_NE(json->find("\"tags\":[],\"staticTags\":[]"), std::string::npos) << *json;

  auto disk = Repo().GetByIDSecure(0, 11);
  ASSERT_TRUE(disk.ok()) << disk.err().text();
  ASSERT_EQ(disk->Tags->size(), 2u);
  // The bindings were inserted as 3 and then 1, so insertion order would put tag 3 first.
  EXPECT_EQ((*disk->Tags)[0].ID, 1) << "ordered by tag id";
  EXPECT_EQ((*disk->Tags)[0].OrgID, 10);
  EXPECT_EQ((*disk->Tags)[1].Name, "edge");
  // Static tags have their own binding table and their own list. Tag 2 must not turn up among the
  // two ordinary tags.
  ASSERT_EQ(disk->StaticTags->size(), 1u);
  EXPECT_TRUE((*disk->StaticTags)[0].Static);
  EXPECT_EQ(disk->Certificate.Name, "disk");
  EXPECT_EQ(disk->Certificate.SAN, (std::vector<std::string>{"edge.quellor.example"}));

  // Every read but GetByIDInsecure is secure.
  const struct {
    const char* read;
    // The reads take different keys, so each lambda gets both id and name and uses what it needs.
    // One loop can then check them all alike.
    std::function<Res<ds::Router>(int64_t id, const char* name)> get;
    // Whether the read is expected to return digests, certificates and keys, or to leave them
    // blank.
    bool material;
  } reads[] = {
      {"GetByIDSecure", [&](int64_t id, const char*) { return Repo().GetByIDSecure(0, id); }, false},
      {"GetByNamePrivate", [&](int64_t, const char* name) { return Repo().GetByNamePrivate(name, 1); }, false},
      {"GetAll",
       [&](int64_t id, const char*) -> Res<ds::Router> {
         auto all = Repo().GetAll();
         if (!all.ok()) return all.err();
         // The router is copied out before the temporary map goes away. An id that is not in the
         // map would give an empty router, which the certificate checks below would catch.
         return ByID(*all)[id];
       },
       false},
      {"GetByPrivateTokenID",
       [&](int64_t id, const char*) -> Res<ds::Router> {
         auto all = Repo().GetByPrivateTokenID(1);
         if (!all.ok()) return all.err();
         return ByID(*all)[id];
       },
       false},
      {"GetByIDInsecure", [&](int64_t id, const char*) { return Repo().GetByIDInsecure(0, id); }, true},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.read);
    auto d = r.get(11, "disk");
    ASSERT_TRUE(d.ok()) << d.err().text();
    EXPECT_EQ(d->Certificate.ID, 1);
    // The digest is withheld by a secure read even for a certificate on disk, whose paths are
    // shown.
    EXPECT_EQ(d->Certificate.SHA, r.material ? "sha-disk" : "");
    // Get has to be asked for the type that fits the certificate's location, and gives an error
    // otherwise rather than an empty value to compare.
    auto paths = d->Certificate.LocationDetails.Get<ds::DiskDetails>();
    ASSERT_TRUE(paths.ok()) << paths.err().text();
    EXPECT_EQ(*paths, (ds::DiskDetails{"/etc/quellor/tls/edge.crt", "/etc/quellor/tls/edge.key", true}))
        << "disk paths in full";

    auto db = r.get(12, "db");
    ASSERT_TRUE(db.ok()) << db.err().text();
    EXPECT_EQ(db->Certificate.SHA, r.material ? "sha-db" : "");
    auto details = db->Certificate.LocationDetails.Get<ds::DatabaseDetails>();
    ASSERT_TRUE(details.ok()) << details.err().text();
    // For a certificate in the database the secure form blanks the whole record, including the
    // flag for a separate key.
    EXPECT_EQ(*details, r.material ? (ds::DatabaseDetails{"db-pem", "db-key", true}) : ds::DatabaseDetails{});

    auto acme = r.get(13, "acme");
    ASSERT_TRUE(acme.ok()) << acme.err().text();
    EXPECT_EQ(acme->Certificate.SHA, r.material ? "sha-acme" : "");
    auto acmeDetails = acme->Certificate.LocationDetails.Get<ds::DatabaseACMEDetails>();
    ASSERT_TRUE(acmeDetails.ok()) << acmeDetails.err().text();
    // ACME details are blanked field by field: certificate, key and the separate-key flag go,
    // while the domain names and the valid flag remain in both forms.
    EXPECT_EQ(acmeDetails->Certificate, r.material ? "acme-pem" : "");
    EXPECT_EQ(acmeDetails->PrivateKey, r.material ? "acme-key" : "");
    EXPECT_EQ(acmeDetails->SeparatePrivateKey, r.material);
    EXPECT_EQ(acmeDetails->FQDNs, (std::vector<std::string>{"www.quellor.example"}));
    EXPECT_TRUE(acmeDetails->Valid);
  }
}

TEST_F(RoutersReadTest, OrganisationVisibility) {
  // Organisation 10 owns private token 1; 20 owns 2 and 3 and shares 2 with
  // 10 through shared token 5. Router 1 uses the system token.
  Exec(
      "INSERT INTO private_tokens (id, name) VALUES (1, 'pt-a'), (2, 'pt-b'), (3, 'pt-b2');"
      "INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('privatetoken', 1, 10), "
      "  ('privatetoken', 2, 20), ('privatetoken', 3, 20), ('router', 1, 10), ('tag', 9, 10);"
      "INSERT INTO shared_tokens (id, name, private_token_id, owner_org_id) VALUES (5, 'st', 2, 20);"
      "INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (5, 10), (5, 30);"
      "INSERT INTO routers (id, name, private_token_id) VALUES (1, 'system', 0), (2, 'own', 1), "
      "  (3, 'shared', 2), (4, 'unshared', 3);");
  // Router 1 is seen by all, since its token is 0. Router 3 uses the shared token 2, so 10 and 30
  // see it besides its owner 20. Router 4 uses token 3, which is not shared, so of the
  // organisations just 20 sees it. Organisation 0 stands for no restriction and sees all four.
  const struct {
    int64_t org;
    std::vector<int64_t> sees;
  } cases[] = {{10, {1, 2, 3}}, {20, {1, 3, 4}}, {30, {1, 3}}, {40, {1}}, {0, {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.org);
    auto page = Repo().GetByQuery(c.org, NewQuery());
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(IDs(*page->Items), c.sees);
    // Token 2 is shared with two organisations, so a join over the shares could yield router 3
    // more than once and raise the total.
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.sees.size())) << "routers are counted once";
    for (int64_t id = 1; id <= 4; ++id) {
      const bool visible = std::find(c.sees.begin(), c.sees.end(), id) != c.sees.end();
      for (bool insecure : {false, true}) {
        // The insecure read shows more of a router but must not show more routers.
        auto one = insecure ? Repo().GetByIDInsecure(c.org, id) : Repo().GetByIDSecure(c.org, id);
        if (visible) {
          EXPECT_TRUE(one.ok()) << id << ": " << one.err().text();
          // partial() gives access to the value without demanding success, so a failed read is
          // reported here as a wrong id and does not stop the loop.
          EXPECT_EQ(one.partial().ID, id);
        } else {
          // A router hidden from the organisation answers just like one that does not exist, so
          // the caller cannot learn that it is there.
          EXPECT_TRUE(one.err().Is(ErrNoRows)) << id << ": " << one.err().text();
          EXPECT_EQ(one.err().text(), "no rows in result set");
        }
      }
    }
  }

  const struct {
    int64_t org;
    // Ownership follows the private token. Router 1 has an ownership row for organisation 10 but
    // uses the system token, so it is missing from that organisation's list.
    std::vector<int64_t> owns;
  } owners[] = {{10, {2}}, {20, {3, 4}}, {30, {}}};
  for (const auto& o : owners) {
    SCOPED_TRACE(o.org);
    auto own = Repo().GetPrivateForOrg(o.org);
    ASSERT_TRUE(own.ok()) << own.err().text();
    EXPECT_EQ(IDs(*own), o.owns) << "public and shared routers drop out";
  }
  auto noOrg = Repo().GetPrivateForOrg(0);
  EXPECT_FALSE(noOrg.ok()) << "the filter names a join only a positive organisation adds";
  // The failure must be distinguishable from an empty result.
  EXPECT_FALSE(noOrg.err().Is(ErrNoRows)) << noOrg.err().text();
}

TEST_F(RoutersReadTest, CountedList) {
  // Routers 1 to 5; 1 to 3 carry blue, 2 and 3 green too, 4 green only.
  Exec(
      "INSERT INTO routers (id, name) SELECT n, 'edge-' || n FROM generate_series(1, 5) n;"
      "INSERT INTO tags (id, name) VALUES (1, 'blue'), (2, 'green');"
      "INSERT INTO router_tags (router_id, tag_id) VALUES (1, 1), (2, 1), (3, 1), (2, 2), (3, 2), (4, 2);");
  const struct {
    // "take" is a limit with an optional offset: "2,4" skips four of the five routers and returns
    // the fifth. "2,5" skips them all, and since no row comes back the total is 0 and not 5.
    QueryParams params;
    // Compared through IDs(), which gives them in ascending order. The descending case takes 4, 3
    // and 2 and is still written as 2, 3, 4.
    std::vector<int64_t> ids;  // sorted
    int64_t total;
  } cases[] = {
      {{{"take", "2"}, {"sort", "id:asc"}}, {1, 2}, 5},
      {{{"take", "2,4"}, {"sort", "id:asc"}}, {5}, 5},
      {{{"take", "2,5"}}, {}, 0},
      {{{"tags.name", "blue,green"}}, {1, 2, 3, 4}, 4},
      {{{"tags.name", "blue,green"}, {"take", "3"}, {"sort", "id:desc"}}, {2, 3, 4}, 4},
      {{{"tags.name[all]", "blue,green"}}, {2, 3}, 2},
      {{{"name", "nobody"}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.ids, ",")));
    Query q = NewQuery();
    // A copy, so that c.params is still as written when it is checked for a tag filter below.
    QueryParams params = c.params;
    ASSERT_FALSE(q.PopulateFromRequest(params, ds::Router{}));
    (void)trace_.Take();
    auto page = Repo().GetByQuery(0, q);
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(trace_.Take().size(), 1u) << "the total comes from the same statement";
    ASSERT_TRUE(page->Items.has_value()) << "[] rather than null";
    std::vector<int64_t> ids;
    for (const ds::Router& r : *page->Items) ids.push_back(r.ID);
    // Routers 2 and 3 match the tag filter twice, and must still be listed once.
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size()) << "each router once";
    EXPECT_EQ(IDs(*page->Items), c.ids);
    EXPECT_EQ(page->Total, c.total);
    // Looks for the exact key, so the [all] case is not covered here. Routers 1 and 4 have one
    // tag, 2 and 3 have two.
    if (c.params.count("tags.name") != 0) {
      for (const ds::Router& r : *page->Items)
        EXPECT_EQ(r.Tags->size(), r.ID == 1 || r.ID == 4 ? 1u : 2u) << "all of a router's tags";
    }
  }

  // A sort on a tags column without a filter on tags names a table the
  // statement does not join: the database refuses it. (Request sort keys
  // cannot name another table at all.)
  Query q = NewQuery();
  QueryParams params = {{"sort", "tags.name:asc"}};
  EXPECT_TRUE(q.PopulateFromRequest(params, ds::Router{}));
  // Set directly on the query, past the check that just refused the same sort as a request
  // parameter.
  q.OrderBy("tags.name asc");
  auto refused = Repo().GetByQuery(0, q);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.err().text().find("tags"), std::string::npos) << refused.err().text();
  // Even a failed list hands back an empty list and a zero total, so a caller that looks at the
  // page finds it well formed.
  EXPECT_TRUE(refused.partial().Items->empty());
  EXPECT_EQ(refused.partial().Total, 0);

  // Keys outside the registry never reach the statement.
  Query bad = NewQuery();
  QueryParams unknown = {{"routers.nope", "1"}};
  EXPECT_TRUE(bad.PopulateFromRequest(unknown, ds::Router{}));
}

TEST_F(RoutersReadTest, HeartbeatMerge) {
  // Time stands still during the test, so the ages of 2 and 11 seconds stay exact against the
  // timeout of 10, however slowly it runs.
  RoutersReadClock clock(*Time::ParseRFC3339("2026-03-05T14:07:09Z"));
  const Time now = helpers::Now();
  // 1 stored Down, Running 2 s ago; 2 stored Running, last heard 11 s ago;
  // 3 stored Failing without an entry (one of another token only).
  Exec(
      "INSERT INTO routers (id, name, private_token_id, state) VALUES (1, 'back', 7, 3), (2, 'stale', 7, 1), "
      "  (3, 'silent', 7, 2);");
  RoutersReadStore().WriteRouterHB("back", 7, 41, ds::NodeState::Running, now.Add(-2 * Duration::kSecond));
  RoutersReadStore().WriteRouterHB("stale", 7, 42, ds::NodeState::Running, now.Add(-11 * Duration::kSecond));
  // Entries are found by name and token together. The row has token 7, so this entry under token 8
  // must not count for it.
  RoutersReadStore().WriteRouterHB("silent", 8, 43, ds::NodeState::Running, now);

  // Router 1 is stored as Down but heard within the timeout, so it reads as Running. Router 2
  // reported Running 11 seconds ago, so it reads as Down and keeps its last time and uptime.
  // Router 3 has no entry of its own and keeps the stored Failing.
  const struct {
    int64_t id;
    ds::NodeState state;
    std::optional<Time> last;
    int64_t uptime;
  } want[] = {
      {1, ds::NodeState::Running, now.Add(-2 * Duration::kSecond), 41},
      {2, ds::NodeState::Down, now.Add(-11 * Duration::kSecond), 42},
      {3, ds::NodeState::Failing, std::nullopt, 0},
  };
  auto all = Repo().GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  auto got = ByID(*all);
  auto page = Repo().GetByQuery(0, NewQuery());
  ASSERT_TRUE(page.ok()) << page.err().text();
  auto listed = ByID(*page->Items);
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    // The full list and the page have to merge in the same way.
    for (const ds::Router& r : {got[w.id], listed[w.id]}) {
      EXPECT_EQ(r.State, w.state);
      EXPECT_EQ(r.LastHb, w.last);
      EXPECT_EQ(r.UptimeSeconds, w.uptime);
    }
    auto one = Repo().GetByIDSecure(0, w.id);
    ASSERT_TRUE(one.ok()) << one.err().text();
    EXPECT_EQ(one->State, w.state);
  }
  auto byName = Repo().GetByNamePrivate("back", 7);
  ASSERT_TRUE(byName.ok()) << byName.err().text();
  EXPECT_EQ(byName->State, ds::NodeState::Running);

  // A filter on state acts on the stored state.
  Query q = NewQuery();
  // State 3 is Down. The database knows just the stored value, so router 1 is found by it and then
  // shown as Running by the merge. A caller can thus get rows whose state differs from the filter.
  QueryParams params = {{"state", "3"}};
  ASSERT_FALSE(q.PopulateFromRequest(params, ds::Router{}));
  auto stored = Repo().GetByQuery(0, q);
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  EXPECT_EQ(IDs(*stored->Items), (std::vector<int64_t>{1}));
  EXPECT_EQ((*stored->Items)[0].State, ds::NodeState::Running);

  auto down = Repo().GetAllDown();
  ASSERT_TRUE(down.ok()) << down.err().text();
  // Router 2 reads as Down after the merge but is stored as Running, so it is not in this list.
  ASSERT_EQ(IDs(*down), (std::vector<int64_t>{1})) << "by the row";
  EXPECT_EQ((*down)[0].State, ds::NodeState::Running) << "merged";
  EXPECT_EQ((*down)[0].UptimeSeconds, 41);

  // The narrow reads return stored values only.
  auto states = Repo().GetAllStates();
  ASSERT_TRUE(states.ok()) << states.err().text();
  // The merged reads above gave Running for the same router.
  EXPECT_EQ(ByID(*states)[1].State, ds::NodeState::Down);
  EXPECT_FALSE(ByID(*states)[1].LastHb.has_value());
  ds::Router into;
  ASSERT_FALSE(Repo().GetStateByNamePrivToken("stale", 7, into));
  // Heard too long ago to count as running in the merged reads, but this read returns the column
  // as it is.
  EXPECT_EQ(into.State, ds::NodeState::Running);
  EXPECT_FALSE(into.LastHb.has_value());
  auto count = Repo().CountExcludingState(ds::NodeState::Down);
  ASSERT_TRUE(count.ok()) << count.err().text();
  EXPECT_EQ(*count, 2) << "the stored states count";
}

TEST_F(RoutersReadTest, ErrorsComeBackUnchangedAndSkipTheMerge) {
  Exec("INSERT INTO routers (id, name, private_token_id, state) VALUES (1, 'edge-1', 7, 3);");
  // A fresh entry for the very router that is read below. If the merge ran after a failed read, it
  // would have something to fill in.
  RoutersReadStore().WriteRouterHB("edge-1", 7, 41, ds::NodeState::Running, helpers::Now());
  const helpers::Error injected = helpers::Error::New("connection reset by the test");
  // Installed after the seeding and fails each statement of the handle. The error is captured by
  // reference and has to stay alive until the last read.
  pool_->hook.fail = [&](std::string_view) { return injected; };

  const struct {
    const char* read;
    std::function<helpers::Error()> run;
  } reads[] = {
      {"GetAll", [&] { return Repo().GetAll().err(); }},
      {"GetAllDown", [&] { return Repo().GetAllDown().err(); }},
      {"GetAllStates", [&] { return Repo().GetAllStates().err(); }},
      {"GetByPrivateTokenID", [&] { return Repo().GetByPrivateTokenID(7).err(); }},
      {"GetPrivateForOrg", [&] { return Repo().GetPrivateForOrg(10).err(); }},
      {"CountExcludingState", [&] { return Repo().CountExcludingState(ds::NodeState::Down).err(); }},
      {"GetNamesByIds", [&] { return Repo().GetNamesByIds({1}).err(); }},
      {"GetStateByNamePrivToken",
       [&] {
         // This read fills a router passed in by the caller and returns just the error, so it
         // needs a local.
         ds::Router r;
         return Repo().GetStateByNamePrivToken("edge-1", 7, r);
       }},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.read);
    helpers::Error err = r.run();
    // The whole text is compared, so a prefix added by the repository would fail here.
    EXPECT_EQ(err.text(), injected.text()) << "not wrapped";
  }
  auto one = Repo().GetByIDSecure(0, 1);
  EXPECT_EQ(one.err().text(), injected.text());
  EXPECT_FALSE(one.partial().LastHb.has_value()) << "no merge after a failed read";
  auto page = Repo().GetByQuery(0, NewQuery());
  EXPECT_EQ(page.err().text(), injected.text());
  EXPECT_TRUE(page.partial().Items->empty());
  EXPECT_EQ(page.partial().Total, 0);
  auto old = Repo().HasNameOldPrivToken("edge-1", 7);
  EXPECT_EQ(old.err().text(), injected.text());
  // On failure the answer is false, so only the error tells "not found" from "could not look".
  EXPECT_FALSE(old.partial());
}

TEST_F(RoutersReadTest, NarrowReads) {
  Exec("INSERT INTO routers (id, name, private_token_id, state, router_version) VALUES "
       "  (1, 'edge-1', 7, 1, '2.1.0'), (2, 'edge-2', 0, 3, '2.0.0');");
  (void)trace_.Take();
  ds::Router into;
  // Set beforehand to show that the read fills in its three columns and leaves the other fields of
  // the caller's router alone.
  into.Name = "given";
  ASSERT_FALSE(Repo().GetStateByNamePrivToken("edge-1", 7, into));
  // The text is compared exactly, so a change to the statement's columns, conditions or limit has
  // to be made here too.
  EXPECT_EQ(trace_.Take(), (std::vector<std::string>{
                               "SELECT id, router_version, state FROM routers WHERE name = $1 AND private_token_id = "
                               "$2 LIMIT 1"}));
  EXPECT_EQ(into.ID, 1);
  EXPECT_EQ(into.RouterVersion, "2.1.0");
  EXPECT_EQ(into.State, ds::NodeState::Running);
  EXPECT_EQ(into.Name, "given");
  // The name exists, but under token 7. Both have to match.
  EXPECT_TRUE(Repo().GetStateByNamePrivToken("edge-1", 8, into).Is(ErrNoRows));

  // Id 99 does not exist and is simply missing from the result. An empty list of ids gives an
  // empty map and no error, and the order of the ids does not matter.
  const struct {
    std::vector<int64_t> ids;
    std::map<int64_t, std::string> want;
  } names[] = {{{1, 99}, {{1, "edge-1"}}}, {{}, {}}, {{2, 1}, {{1, "edge-1"}, {2, "edge-2"}}}};
  for (const auto& n : names) {
    auto got = Repo().GetNamesByIds(n.ids);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(*got, n.want);
  }

  // One statement for the full read, however many routers.
  Exec("INSERT INTO routers (id, name) SELECT n, 'bulk-' || n FROM generate_series(3, 60) n;"
       "INSERT INTO tags (id, name) VALUES (1, 'europe');"
       "INSERT INTO router_tags (router_id, tag_id) SELECT n, 1 FROM generate_series(1, 60) n;"
       "INSERT INTO configs (id, type, flag, value) SELECT n, 'router', 'dns-port', '53' FROM generate_series(1, 60) n;");
  (void)trace_.Take();
  auto all = Repo().GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  // The two routers from the start of the test and the 58 with ids 3 to 60.
  ASSERT_EQ(all->size(), 60u);
  // Tags and configuration come with the routers. Fetching them per router would show here as
  // extra statements.
  EXPECT_EQ(trace_.Take().size(), 1u);
  std::vector<int64_t> order;
  for (const ds::Router& r : *all) order.push_back(r.ID);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "by id ascending";
  // The last router is number 60, so configuration is still assigned to the right router at the
  // end of the result.
  EXPECT_EQ(all->back().Config.DNSPort, 53);
}

TEST_F(RoutersReadTest, OldTokens) {
  // Token 12's text is in old_tokens for edge-1 (as its digest, the way the
  // writes store it) as a router, and for edge-2 only as an agent; edge-3
  // has a row holding the text itself, which no write stores.
  const std::string text12 = "tulmar-pt-12-secret", text13 = "tulmar-pt-13-secret";
  // {0} and {1} are the token texts, {2} and {3} their digests. The digests are made by the same
  // helper type of hash that the lookup has to apply to the current token's text.
  Exec(fmt::format(
      "INSERT INTO private_tokens (id, name, token) VALUES (12, 'pt-12', '{0}'), (13, 'pt-13', '{1}');"
      "INSERT INTO old_tokens (name, private_token, token_origin) VALUES ('edge-1', '{2}', 'router'), "
      "  ('edge-2', '{2}', 'agent'), ('edge-3', '{0}', 'router'), ('edge-4', '{3}', 'router');",
      text12, text13, ds::SHA256Hex(text12), ds::SHA256Hex(text13)));
  // Created after the seeding and before the lookups, whose debug lines it has to catch.
  testing::DebugLog logged;
  const struct {
    std::string name;
    int64_t token;
    bool want;
  } cases[] = {
      {"edge-1", 12, true},   {"edge-1", 13, false},  // another token's text
      {"edge-2", 12, false},                          // an agent's row
      {"edge-3", 12, false},  {"edge-4", 13, true},   {"edge-1", 99, false},  // no token row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "/" + std::to_string(c.token));
    auto found = Repo().HasNameOldPrivToken(c.name, c.token);
    // Checked apart from the answer, since a failed lookup also gives false.
    ASSERT_TRUE(found.ok()) << found.err().text();
    EXPECT_EQ(*found, c.want);
    EXPECT_TRUE(logged.Debugged(fmt::format("searching for old router token, name: {} PT ID: {}", c.name, c.token)));
  }
  // The cases above include both outcomes, so both counts must have been logged by now.
  EXPECT_TRUE(logged.Debugged("number of old router tokens found: 1"));
  EXPECT_TRUE(logged.Debugged("number of old router tokens found: 0"));
}

}  // namespace
}  // namespace tulmar::dbl
