// The certificate repository on the real schema: the blanking of material
// and sha by read, the insert of each location type, the three update forms
// and what they keep, the ACME row with its kept copy, the ACME column
// updates and renewal selections, expiry, the delete batch, the extended
// read with its organisation scope and batch failure, the FQDN map of
// upstream validations, and the bad inputs. Times are fixed instants passed
// in, far from every stored one.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbl/certificate_cols.h"
#include "dbl/certificates_tls.h"
#include "dbl/dbl.h"
#include "dbl/sqlquery.h"
#include "dbl_test_util.h"
#include "ds/json.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using helpers::Time;
using Loc = ds::CertificateLocation;
using Sent = testing::SentStatement;
using testing::At;

// RESTART IDENTITY sets the id counters back, so the first certificate saved after it has id 1.
// Many expectations below write ids out as numbers and depend on that. A table that a test here
// writes to belongs in this list.
constexpr char kTruncate[] =
    "TRUNCATE certificates_tls, certificates_location_db, certificates_location_disk, certificates_location_db_acme, "
    "certificates_location_db_acme_old, certificates_resources, ownerships, agents, routers, domains RESTART IDENTITY";

// Every test starts on empty tables and goes through the same handles. Save and Saved write
// through the repository; Exec, Row and Count go round it with plain SQL, so what was written is
// not judged by the repository's own reads.
class CertificatesRepoTest : public testing::LoggedReposTest {
 protected:
  // GoogleTest runs this once for the whole suite, so the tests share what it sets up; emptying
  // the tables before each test keeps them apart.
  static void SetUpTestSuite() { SetUpLogged("SELECT 1", 3); }
  void SetUp() override {
    LoggedReposTest::SetUp();
    Exec(kTruncate);
  }
  // The added SELECT gives the statements a known result, so anything other than "ok" marks a
  // failure and prints the SQL.
  static void Exec(const std::string& sql) { EXPECT_EQ(SQL(sql + "; SELECT 'ok'"), "ok") << sql; }
  static certificatesTLS& Repo() { return db().CertificatesTLS; }

  // Upsert in a transaction of its own, made by account 1 of `org`.
  static helpers::Res<ds::CertificateTLS> Save(const ds::CertificateTLS& c, int64_t org = 5) {
    // Begins as an error, so a transaction that never runs its body cannot pass for a successful
    // save.
    helpers::Res<ds::CertificateTLS> out(Error::New("not run"));
    // Upsert writes several tables, so it runs on the transaction's handle tx and not on db(). Its
    // error is handed back as the outcome, which makes the transaction undo the rows already
    // written.
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
      out = tx.CertificatesTLS.Upsert(1, org, c);
      return {0, nullptr, out.err()};
    });
    // The two errors must agree: a failure of the transaction itself, after a good Upsert, would
    // show only here.
    EXPECT_EQ(o.err.text(), out.err().text());
    return out;
  }
  // For tests that only need the row. A failed save is reported here, and partial() still gives an
  // ID to return.
  static int64_t Saved(const ds::CertificateTLS& c, int64_t org = 5) {
    auto s = Save(c, org);
    EXPECT_TRUE(s.ok()) << s.err().text();
    return s.partial().ID;
  }
  // concat_ws leaves out NULL arguments together with their separator. The two times are therefore
  // turned into the word null, or the columns after them would move to the left.
  static std::string Row(int64_t id) {
    return SQL(
        fmt::format("SELECT concat_ws('|', name, serial, common_name, san::text, coalesce(not_before::text, 'null'), "
                    "coalesce(not_after::text, 'null'), location_type) FROM "
                    "certificates_tls WHERE id = {}",
                    id));
  }
  // Both arguments go into the SQL as they are; pass "true" as the condition to count the whole
  // table.
  static std::string Count(std::string_view table, std::string_view where) {
    return SQL(fmt::format("SELECT count(*) FROM {} WHERE {}", table, where));
  }
};

const Time kNotBefore = At("2030-01-01T00:00:00Z");
const Time kNotAfter = At("2031-01-01T00:00:00Z");

// Builds a certificate that has no ID yet, so saving it inserts. To update, a test puts a stored
// ID on the result. The three detail kinds carry different texts, so a mixed-up location table
// shows in the comparison.
ds::CertificateTLS Cert(Loc type, std::string name = "edge-cert") {
  ds::CertificateTLS c;
  c.Name = std::move(name);
  c.Serial = "4711";
  c.CommonName = "shop.quellor.example";
  c.SAN = std::vector<std::string>{"shop.quellor.example", "*.cdn.quellor.example"};
  c.CipherSuites = std::vector<std::string>{"TLS_AES_128_GCM_SHA256"};
  c.MinVersion = "TLSv1.2";
  c.MaxVersion = "TLSv1.3";
  c.NotBefore = kNotBefore;
  c.NotAfter = kNotAfter;
  c.LocationType = type;
  // There is no default: a type outside the three would come back without details.
  switch (type) {
    case Loc::Database:
      c.LocationDetails.Set(ds::DatabaseDetails{"CHAIN-DB", "KEY-DB", true});
      break;
    case Loc::Disk:
      c.LocationDetails.Set(ds::DiskDetails{"/etc/quellor/tls/edge.pem", "/etc/quellor/tls/edge.key", true});
      break;
    // The times are in order: check in June 2030, start in November 2030, end of validity in
    // January 2031. The expiry and renewal tests move them with SQL where they need others.
    case Loc::ACMEDB: {
      ds::DatabaseACMEDetails d;
      d.Certificate = "CHAIN-ACME";
      d.PrivateKey = "KEY-ACME";
      d.SeparatePrivateKey = true;
      d.FQDNs = std::vector<std::string>{"shop.quellor.example"};
      d.AcmeID = 3;
      d.Valid = true;
      d.State = ds::AcmeState::Obtained;
      d.RenewCheck = At("2030-06-01T00:00:00Z");
      d.RenewStart = At("2030-11-01T00:00:00Z");
      c.LocationDetails.Set(d);
      break;
    }
  }
  return c;
}

// Material, private key, separate-key flag and sha as read.
struct Material {
  std::string certificate, key;
  bool separate = false;
  std::string sha;
  // Lets one EXPECT_EQ compare all four fields, so a blanked read must have lost every one of
  // them.
  friend bool operator==(const Material&, const Material&) = default;
};

// Brings the three detail types into one shape for comparison; for a disk certificate the two
// paths take the places of chain and key. Every type other than Database and ACMEDB is treated as
// disk.
Material MaterialOf(const ds::CertificateTLS& c) {
  Material m{.sha = c.SHA};
  if (c.LocationType == Loc::Database) {
    const ds::DatabaseDetails d = c.GetDatabaseDetails().partial();
    m.certificate = d.Certificate, m.key = d.PrivateKey, m.separate = d.SeparatePrivateKey;
  } else if (c.LocationType == Loc::ACMEDB) {
    const ds::DatabaseACMEDetails d = c.GetDatabaseACMEDetails().partial();
    m.certificate = d.Certificate, m.key = d.PrivateKey, m.separate = d.SeparatePrivateKey;
  } else {
    const ds::DiskDetails d = c.GetDiskDetails().partial();
    m.certificate = d.CertificatePath, m.key = d.PrivateKeyPath, m.separate = d.SeparatePrivateKey;
  }
  return m;
}

ds::CertificateTLS WithID(int64_t id) {
  ds::CertificateTLS c;
  c.ID = id;
  return c;
}

// Computes the sha a save should have stored. The parameter is a copy, so clearing SHA leaves the
// caller's certificate alone, and a sha that was read earlier cannot enter the new one.
std::string ShaOf(ds::CertificateTLS c) {
  c.SHA.clear();
  return c.HashCode();
}

// Saves one certificate per location type, then reads it in six ways. The ordinary reads come back
// without secrets and sha; the insecure read and the query with both marks return everything.
TEST_F(CertificatesRepoTest, InsertWritesEachLocationTypeAndReadsBlankUnlessInsecure) {
  struct Case {
    Loc type;
    std::string table;
    Material full;
    bool blanked;  // disk paths are no secret
  };
  const Case cases[] = {
      {Loc::Database, "certificates_location_db", {"CHAIN-DB", "KEY-DB", true, ""}, true},
      {Loc::Disk,
       "certificates_location_disk",
       {"/etc/quellor/tls/edge.pem", "/etc/quellor/tls/edge.key", true, ""},
       false},
      {Loc::ACMEDB, "certificates_location_db_acme", {"CHAIN-ACME", "KEY-ACME", true, ""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ds::String(c.type)));
    // Emptied for each type and not just once per test, because the SQL below asks for certificate
    // 1 every time.
    Exec(kTruncate);
    const ds::CertificateTLS given = Cert(c.type);
    auto stored = Save(given);
    ASSERT_TRUE(stored.ok()) << stored.err().text();
    const int64_t id = stored->ID;
    ASSERT_EQ(id, 1);
    EXPECT_EQ(Count(c.table, "certificate_id = 1"), "1");
    EXPECT_EQ(Count("ownerships",
                    "resource_type = 'certificatetls' AND resource_id = 1 AND org_id = 5 AND "
                    "account_id = 1"),
              "1");
    // The fingerprint of the working copy, made before it had an id.
    const std::string sha = ShaOf(given);
    EXPECT_EQ(SQL("SELECT sha FROM certificates_tls WHERE id = 1"), sha);

    Material full = c.full;
    full.sha = sha;
    // For database and ACME certificates the separate-key flag is blanked along with chain and
    // key. Disk certificates keep their paths and flag, but the sha is empty for all three types.
    const Material blank = c.blanked ? Material{} : Material{c.full.certificate, c.full.key, c.full.separate, ""};
    // The marks are set on the Query object directly, not through PopulateFromRequest. Each lifts
    // a part of the blanking: together they give details and sha.
    Query flagged = NewQuery();
    flagged.Internal = {kWithDBDetails, kWithSHA};
    // Each entry brings its read down to a single certificate, so one loop can check them all. The
    // list reads take element 0, which is the only row.
    const struct {
      std::string read;
      std::function<helpers::Res<ds::CertificateTLS>()> run;
      Material want;
    } reads[] = {
        {"Upsert", [&] { return stored; }, blank},
        {"GetByID", [&] { return Repo().GetByID(5, id); }, blank},
        {"GetByIDInsecure", [&] { return Repo().GetByIDInsecure(5, id); }, full},
        {"GetAll",
         [&]() -> helpers::Res<ds::CertificateTLS> {
           auto all = Repo().GetAll();
           if (!all.ok()) return all.err();
           return (*all)->at(0);
         },
         blank},
        {"GetByQuery",
         [&]() -> helpers::Res<ds::CertificateTLS> {
           auto page = Repo().GetByQuery(5, NewQuery());
           if (!page.ok()) return page.err();
           EXPECT_EQ(page->Total, 1);
           return page->Items->at(0);
         },
         blank},
        {"GetByQuery with both marks",
         [&]() -> helpers::Res<ds::CertificateTLS> {
           // Organisation 0 does not narrow the read, as the scope test below also shows.
           auto page = Repo().GetByQuery(0, flagged);
           if (!page.ok()) return page.err();
           return page->Items->at(0);
         },
         full},
    };
    for (const auto& r : reads) {
      SCOPED_TRACE(r.read);
      auto got = r.run();
      ASSERT_TRUE(got.ok()) << got.err().text();
      EXPECT_EQ(got->LocationType, c.type);
      // Blanking empties the fields but leaves the details set; a blanked certificate is not the
      // same as one without details.
      ASSERT_TRUE(got->HasDetails());
      EXPECT_EQ(MaterialOf(*got), r.want);
      EXPECT_EQ(got->Name, "edge-cert");
      EXPECT_EQ(got->SAN, given.SAN);
      EXPECT_EQ(got->NotAfter, kNotAfter);
    }
    if (c.type == Loc::ACMEDB) {
      // The bookkeeping is no secret.
      auto read = Repo().GetByID(0, id);
      ASSERT_TRUE(read.ok());
      const ds::DatabaseACMEDetails d = read->GetDatabaseACMEDetails().partial();
      EXPECT_EQ(d.AcmeID, 3);
      EXPECT_TRUE(d.Valid);
      EXPECT_EQ(d.State, ds::AcmeState::Obtained);
      EXPECT_EQ(d.FQDNs, (ds::List<std::string>{{"shop.quellor.example"}}));
      EXPECT_EQ(d.RenewStart, At("2030-11-01T00:00:00Z"));
    }
  }
}

// The certificate belongs to organisation 5. Organisation 6 gets ErrNoRows, just as for an id that
// does not exist, so the error does not reveal that the certificate is there. Organisation 0 reads
// across all of them.
TEST_F(CertificatesRepoTest, ReadsAreScopedToTheOrganisation) {
  const int64_t id = Saved(Cert(Loc::Database), 5);
  EXPECT_TRUE(Repo().GetByID(6, id).err().Is(ErrNoRows));
  EXPECT_TRUE(Repo().GetByIDInsecure(6, id).err().Is(ErrNoRows));
  EXPECT_TRUE(Repo().GetByID(0, id).ok());
  EXPECT_TRUE(Repo().GetByID(5, id).ok());
  EXPECT_TRUE(Repo().GetByID(5, id + 1).err().Is(ErrNoRows));
  // A list read differs from a single one: nothing to show is no error, and Items is an empty list
  // and not an unset one.
  auto other = Repo().GetByQuery(6, NewQuery());
  ASSERT_TRUE(other.ok()) << other.err().text();
  EXPECT_EQ(other->Total, 0);
  EXPECT_TRUE(other->Items->empty());
}

// Filter keys and filter values are handled differently. A key must be a known column or is
// refused with one fixed message, while a value may be any text and must leave the statement as it
// was.
TEST_F(CertificatesRepoTest, SecretColumnsAreNoFilterAndRequestValuesNeverChangeTheStatement) {
  for (const std::string key : {"certificates_location_db.private_key", "certificates_location_db_acme.private_key",
                                "certificates_location_db.separate_private_key", "privateKey", "private_key"}) {
    // The same refusal answers the qualified column, the bare column and the JSON spelling, so
    // none of them can be used to probe for a key by filtering.
    QueryParams p{{key, "x"}};
    EXPECT_EQ(NewQuery().PopulateFromRequest(p, "certificates_tls").text(), "invalid filter specified") << key;
  }
  std::vector<std::string> values = testing::HostileValues();
  values.emplace_back("x'); DROP TABLE certificates_tls; --");
  // Each value is first stored as a certificate name. Saved expects success, so this also shows
  // that the insert takes the text as data.
  for (const std::string& v : values) Saved(Cert(Loc::Database, v));
  ExpectValuesKeepTheStatement("certificates_tls", values,
                               [](DBL& d, const Query& q) { return d.CertificatesTLS.GetByQuery(5, q); });
  // SQL placed in the key instead of the value: it matches no column, so it is refused before a
  // statement is built from it.
  for (const std::string key : {"name;drop table certificates_tls", "name) or (1=1", "certificates_tls.name--", "name'",
                                "location_details.state OR 1=1"}) {
    QueryParams p{{key, "x"}};
    EXPECT_EQ(NewQuery().PopulateFromRequest(p, "certificates_tls").text(), "invalid filter specified") << key;
  }
}

// An update without certificate text keeps chain, key and the columns drawn from them, and changes
// only the name. One with text writes all of them, and a disk update empties those columns.
TEST_F(CertificatesRepoTest, UpdatesKeepOrClearWhatTheMaterialGave) {
  // The output of Row for an unchanged certificate, up to the last separator. The location type is
  // left off, so renamedKept can add it.
  const std::string kept =
      "edge-cert|4711|shop.quellor.example|{shop.quellor.example,*.cdn.quellor.example}|"
      "2030-01-01 00:00:00+00|2031-01-01 00:00:00+00|";
  struct Case {
    std::string name;
    Loc stored;
    std::function<void(ds::CertificateTLS&)> change;
    std::string row;       // certificates_tls after the update, name replaced by "renamed"
    std::string location;  // certificate and key of the location row after the update
  };
  // Besides emptying the texts it changes serial, common name, SAN and end time. Without those
  // changes the test could not tell a column that was kept from one that was written again with
  // the same value.
  auto noMaterial = [](ds::CertificateTLS& c) {
    if (c.LocationType == Loc::Database) {
      c.LocationDetails.Set(ds::DatabaseDetails{"", "", false});
    } else {
      // Starts from the existing details, so that only the two texts differ. The branch needs a
      // certificate with ACME details, as value() is called on them.
      ds::DatabaseACMEDetails d = c.GetDatabaseACMEDetails().value();
      d.Certificate.clear();
      d.PrivateKey.clear();
      c.LocationDetails.Set(d);
    }
    c.Serial = "999";
    c.CommonName = "other.quellor.example";
    c.SAN = std::vector<std::string>{"other.quellor.example"};
    c.NotAfter = At("2040-01-01T00:00:00Z");
  };
  // The name edge-cert is nine characters long, hence the 9. For a database certificate the result
  // starts with renamed|4711 and ends with |1.
  auto renamedKept = [&](Loc t) {
    std::string r = kept;
    r.replace(0, 9, "renamed");
    return r + std::to_string(static_cast<int>(t));
  };
  // In the disk rows, "renamed|||{}|null|null|2" reads as empty serial and common name, an empty
  // SAN list, and no times. Database without details must behave like database with empty texts.
  const std::vector<Case> cases = {
      {"database without text keeps", Loc::Database, noMaterial, renamedKept(Loc::Database), "CHAIN-DB|KEY-DB"},
      {"ACME without text keeps", Loc::ACMEDB, noMaterial, renamedKept(Loc::ACMEDB), "CHAIN-ACME|KEY-ACME"},
      {"database without details keeps", Loc::Database,
       [&](ds::CertificateTLS& c) {
         noMaterial(c);
         c.LocationDetails.Clear();
       },
       renamedKept(Loc::Database), "CHAIN-DB|KEY-DB"},
      {"database with text writes all", Loc::Database,
       [](ds::CertificateTLS& c) {
         // New text with a changed serial and SAN but the old common name and times, so the
         // expected row mixes both.
         c.LocationDetails.Set(ds::DatabaseDetails{"CHAIN-NEW", "KEY-NEW", false});
         c.Serial = "999";
         c.SAN = std::vector<std::string>{"other.quellor.example"};
       },
       "renamed|999|shop.quellor.example|{other.quellor.example}|2030-01-01 00:00:00+00|2031-01-01 00:00:00+00|1",
       "CHAIN-NEW|KEY-NEW"},
      {"disk always clears", Loc::Disk, [](ds::CertificateTLS&) {}, "renamed|||{}|null|null|2", ""},
      {"disk without details clears", Loc::Disk, [](ds::CertificateTLS& c) { c.LocationDetails.Clear(); },
       "renamed|||{}|null|null|2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(kTruncate);
    ds::CertificateTLS cert = Cert(c.stored);
    // Taking over the stored ID turns the next Save of the same object into an update.
    cert.ID = Saved(cert);
    cert.Name = "renamed";
    c.change(cert);
    auto updated = Save(cert);
    ASSERT_TRUE(updated.ok()) << updated.err().text();
    EXPECT_EQ(updated->Name, "renamed");
    EXPECT_EQ(Row(cert.ID), c.row);
    // The sha is that of the certificate as it was passed in, even in the cases where the row
    // keeps its earlier serial and SAN.
    EXPECT_EQ(SQL("SELECT sha FROM certificates_tls WHERE id = 1"), ShaOf(cert));
    // The disk cases end here; their location string is empty because no certificate or key text
    // is compared for them.
    if (c.stored == Loc::Disk) continue;
    const std::string table = c.stored == Loc::Database ? "certificates_location_db" : "certificates_location_db_acme";
    EXPECT_EQ(SQL("SELECT certificate || '|' || private_key FROM " + table + " WHERE certificate_id = 1"), c.location);
  }
}

// Changing the type of a stored certificate moves its location. A database or disk row is removed
// when the other takes over, whereas an ACME row stays behind, so reads must go by location_type
// and not by which rows exist.
TEST_F(CertificatesRepoTest, LocationWritesReplaceDatabaseAndDiskButNeverAnACMERow) {
  const int64_t id = Saved(Cert(Loc::Disk));
  ds::CertificateTLS c = Cert(Loc::Database);
  c.ID = id;
  ASSERT_TRUE(Save(c).ok());
  EXPECT_EQ(Count("certificates_location_disk", "true"), "0");
  EXPECT_EQ(Count("certificates_location_db", "true"), "1");

  c = Cert(Loc::Disk);
  c.ID = id;
  ASSERT_TRUE(Save(c).ok());
  EXPECT_EQ(Count("certificates_location_disk", "true"), "1");
  EXPECT_EQ(Count("certificates_location_db", "true"), "0");

  // From ACME to database and disk: the ACME row stays; reads take the
  // row of the current type.
  const int64_t acmeID = Saved(Cert(Loc::ACMEDB, "acme-cert"));
  // The steps build on each other: ACME to database first, then database to disk. The ACME row
  // must outlive both.
  for (Loc t : {Loc::Database, Loc::Disk}) {
    c = Cert(t, "acme-cert");
    c.ID = acmeID;
    ASSERT_TRUE(Save(c).ok());
    EXPECT_EQ(Count("certificates_location_db_acme", fmt::format("certificate_id = {}", acmeID)), "1");
    // Read without blanking, because GetByID would return an empty chain for the database step and
    // the comparison would say nothing.
    auto read = Repo().GetByIDInsecure(0, acmeID);
    ASSERT_TRUE(read.ok()) << read.err().text();
    EXPECT_EQ(MaterialOf(*read).certificate, t == Loc::Database ? "CHAIN-DB" : "/etc/quellor/tls/edge.pem");
  }
}

// An unknown type fails in two different ways. An update is turned away before any statement is
// sent, but an insert notices it only after writing the first row, so it needs the transaction to
// clean up.
TEST_F(CertificatesRepoTest, UnknownLocationTypes) {
  const int64_t id = Saved(Cert(Loc::Database));
  // Includes updated_at, so a write that changed no other column would still be noticed.
  const std::string before = Row(id) + SQL("SELECT updated_at FROM certificates_tls");
  ds::CertificateTLS c = Cert(Loc::Database, "renamed");
  c.ID = id;
  c.LocationType = static_cast<Loc>(7);
  // During collects the statements sent through logged() while the function runs. The error still
  // comes with the working copy, new name and sha included.
  const std::vector<Sent> sent = During([&] {
    auto out = logged().CertificatesTLS.Upsert(1, 5, c);
    EXPECT_EQ(out.err().text(), "nothing to update, is the right location type configured?");
    EXPECT_EQ(out.partial().Name, "renamed");
    EXPECT_EQ(out.partial().SHA, ShaOf(c));
  });
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(Row(id) + SQL("SELECT updated_at FROM certificates_tls"), before);

  // An insert fails after its certificates_tls row, which the transaction
  // takes back.
  c.ID = 0;
  // Declared outside, since the body runs inside the transaction and the id is checked after it
  // has ended.
  int64_t newID = 0;
  const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
    auto out = tx.CertificatesTLS.Upsert(1, 5, c);
    newID = out.partial().ID;
    // Counted on the transaction's own handle, where the unfinished insert is visible: the first
    // certificate and the new one.
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM certificates_tls"), "2");
    return {500, nullptr, out.err()};
  });
  EXPECT_EQ(o.err.text(), "unknown location type");
  // The id was really assigned, which proves that the insert got as far as the row that is then
  // missing below.
  EXPECT_EQ(newID, 2);
  EXPECT_EQ(Count("certificates_tls", "true"), "1");
  EXPECT_EQ(Count("ownerships", "true"), "1");
}

// What matters is the state stored before the save, not the one being saved: a certificate
// replaced while its row is in state 2 is copied to the old table. The saves form a chain, each
// starting from the row the last one left.
TEST_F(CertificatesRepoTest, ACMEUpsertKeepsTheCertificateItReplacesWhileObtaining) {
  ds::CertificateTLS c = Cert(Loc::ACMEDB);
  c.ID = Saved(c);
  // Changes c itself, so c always holds what was last passed to Save. The account id and FQDN
  // differ from the stored ones on purpose: the row must keep 3 and shop.quellor.example.
  auto withDetails = [&](ds::AcmeState state, std::string chain, int64_t acmeID, std::string fqdn) {
    ds::DatabaseACMEDetails d = c.GetDatabaseACMEDetails().value();
    d.State = state;
    d.Certificate = std::move(chain);
    // The key is derived from the chain, so CHAIN-2 goes with KEY-CHAIN-2 and a copy that mixes
    // two generations would stand out.
    d.PrivateKey = "KEY-" + d.Certificate;
    d.AcmeID = acmeID;
    d.FQDNs = std::vector<std::string>{std::move(fqdn)};
    c.LocationDetails.Set(d);
  };
  // string_agg over no rows gives NULL, which becomes the word none. With several copies they
  // would be joined by commas, so a second copy cannot hide.
  auto old = [] {
    return SQL(
        "SELECT coalesce(string_agg(concat_ws('|', certificate_id, acme_id, certificate, private_key, "
        "separate_private_key, expires_at), ','), 'none') FROM certificates_location_db_acme_old");
  };
  auto acmeRow = [] {
    return SQL("SELECT concat_ws('|', acme_id, fqdns::text, certificate, state) FROM certificates_location_db_acme");
  };
  // Stored state 3: no copy.
  withDetails(ds::AcmeState::Obtaining, "CHAIN-2", 8, "other.quellor.example");
  ASSERT_TRUE(Save(c).ok());
  EXPECT_EQ(old(), "none");
  EXPECT_EQ(acmeRow(), "3|{shop.quellor.example}|CHAIN-2|2");

  // Stored state 2 with a certificate: kept with the stored not_after.
  withDetails(ds::AcmeState::Obtained, "CHAIN-3", 9, "third.quellor.example");
  // The new end time is 2032, yet the copy must say 2031-01-01: it describes the certificate being
  // replaced, not the new one.
  c.NotAfter = At("2032-01-01T00:00:00Z");
  ASSERT_TRUE(Save(c).ok());
  EXPECT_EQ(old(), "1|3|CHAIN-2|KEY-CHAIN-2|t|2031-01-01 00:00:00+00");
  EXPECT_EQ(acmeRow(), "3|{shop.quellor.example}|CHAIN-3|3");

  // Other states leave the earlier copy as it is.
  for (ds::AcmeState s : {ds::AcmeState::Failed, ds::AcmeState::PrepareCheck, ds::AcmeState::Revoked}) {
    // Each save meets the state stored by the one before: Obtained first, then Failed, then
    // PrepareCheck. Adding 10 only keeps the chain names distinct; state 4 gives CHAIN-14.
    withDetails(s, "CHAIN-" + std::to_string(static_cast<int>(s) + 10), 9, "x.quellor.example");
    ASSERT_TRUE(Save(c).ok());
    EXPECT_EQ(old(), "1|3|CHAIN-2|KEY-CHAIN-2|t|2031-01-01 00:00:00+00");
  }
  // State 2 without a certificate: nothing to keep.
  Exec("UPDATE certificates_location_db_acme SET state = 2, certificate = ''");
  // The state alone would call for a copy, but the stored text is empty. Copying it would
  // overwrite CHAIN-2 with nothing.
  withDetails(ds::AcmeState::Obtained, "CHAIN-4", 9, "x.quellor.example");
  ASSERT_TRUE(Save(c).ok());
  EXPECT_EQ(old(), "1|3|CHAIN-2|KEY-CHAIN-2|t|2031-01-01 00:00:00+00");
}

// Each of the three setters writes its own columns and leaves the rest alone. One string of all
// seven columns is compared after every call, so a stray write shows as well.
TEST_F(CertificatesRepoTest, ACMEColumnUpdates) {
  const int64_t id = Saved(Cert(Loc::ACMEDB));
  auto columns = [] {
    return SQL(
        "SELECT concat_ws('|', state, error, retry_count, coalesce(renew_start::text, 'null'), "
        "coalesce(renew_check::text, 'null'), http, dns) FROM certificates_location_db_acme");
  };
  ASSERT_FALSE(Repo().SetAcmeState(id, ds::AcmeState::Failed, Error::New("handle cert: order :: refused"), 2,
                                   At("2030-09-01T00:00:00Z")));
  EXPECT_EQ(columns(), "4|handle cert: order :: refused|2|2030-09-01 00:00:00+00|2030-06-01 00:00:00+00|f|f");
  // An empty Error clears the text, and nullopt writes NULL to renew_start; it does not mean
  // "leave as it is".
  ASSERT_FALSE(Repo().SetAcmeState(id, ds::AcmeState::Obtaining, Error(), 0, std::nullopt));
  EXPECT_EQ(columns(), "2||0|null|2030-06-01 00:00:00+00|f|f");
  ASSERT_FALSE(Repo().SetAcmeChallenges(id, true, false));
  EXPECT_EQ(columns(), "2||0|null|2030-06-01 00:00:00+00|t|f");
  // Only the two times are filled in. State and retry count in info are defaults, and must not
  // reach the row.
  ds::DatabaseACMEDetails info;
  info.RenewCheck = At("2030-07-01T00:00:00Z");
  info.RenewStart = At("2030-10-01T00:00:00Z");
  ASSERT_FALSE(Repo().SetAcmeRenewalInfo(id, info));
  EXPECT_EQ(columns(), "2||0|2030-10-01 00:00:00+00|2030-07-01 00:00:00+00|t|f");

  // No row is no error.
  EXPECT_FALSE(Repo().SetAcmeState(99, ds::AcmeState::Failed, Error(), 1, std::nullopt));
  EXPECT_FALSE(Repo().SetAcmeChallenges(99, true, true));
  EXPECT_FALSE(Repo().SetAcmeRenewalInfo(99, info));
}

// Both selections must give the same result here: ACME certificates in state 3 or 4 whose time has
// come. The certificates outside that set each break just one of the conditions.
TEST_F(CertificatesRepoTest, RenewalSelectionsTakeDueObtainedAndFailedCertificates) {
  // One certificate per state, all due; then one of state 3 not due and one
  // without times.
  for (int s = 1; s <= 6; ++s) Saved(Cert(Loc::ACMEDB, "state-" + std::to_string(s)));
  const int64_t future = Saved(Cert(Loc::ACMEDB, "future"));
  const int64_t noTimes = Saved(Cert(Loc::ACMEDB, "no-times"));
  // On fresh tables the first six certificates have ids 1 to 6, so this gives each the state of
  // its id. It also touches the last two, which the next statements set to their own values.
  Exec(
      "UPDATE certificates_location_db_acme SET state = certificate_id, renew_check = '2030-05-01Z', "
      "renew_start = '2030-05-01Z'");
  // Right state, but both times lie two months after the instant used below.
  Exec(
      fmt::format("UPDATE certificates_location_db_acme SET state = 3, renew_check = '2030-08-01Z', renew_start = "
                  "'2030-08-01Z' WHERE certificate_id = {}",
                  future));
  // Right state but no times: a NULL must not count as due.
  Exec(
      fmt::format("UPDATE certificates_location_db_acme SET state = 4, renew_check = NULL, renew_start = NULL "
                  "WHERE certificate_id = {}",
                  noTimes));
  // Lies between the May times of the due certificates and the August times of the future one.
  const Time now = At("2030-06-01T00:00:00Z");
  const struct {
    std::string name;
    std::function<helpers::Res<ds::List<ds::CertificateTLS>>(Time)> select;
  } selections[] = {
      {"ForAcmeRenewalInfo", [](Time t) { return Repo().ForAcmeRenewalInfo(t); }},
      {"ForAcmeRenewal", [](Time t) { return Repo().ForAcmeRenewal(t); }},
  };
  for (const auto& s : selections) {
    SCOPED_TRACE(s.name);
    auto due = s.select(now);
    ASSERT_TRUE(due.ok()) << due.err().text();
    ASSERT_TRUE(due->has_value());
    EXPECT_EQ(testing::IDs(**due), (std::vector<int64_t>{3, 4}));
    for (const ds::CertificateTLS& c : **due) {
      // Renewal works with the real chain, key and sha, so these reads are not blanked. The
      // expected sha is recomputed from a fresh Cert of the same name, since the SQL above
      // bypassed the stored one.
      EXPECT_EQ(MaterialOf(c), (Material{"CHAIN-ACME", "KEY-ACME", true, ShaOf(Cert(Loc::ACMEDB, c.Name))}));
    }
    // Before every stored time nothing is due, which gives a list that is set but empty.
    auto none = s.select(At("2029-01-01T00:00:00Z"));
    ASSERT_TRUE(none.ok()) << none.err().text();
    ASSERT_TRUE(none->has_value());
    EXPECT_TRUE((*none)->empty());
  }
}

// The call does two things, each by its own time: past certificates go by not_after in
// certificates_tls, kept copies by their expires_at.
TEST_F(CertificatesRepoTest, ExpiryMovesPastCertificatesToExpiredAndDropsOldCopies) {
  const int64_t revoked = Saved(Cert(Loc::ACMEDB, "revoked"));
  const int64_t current = Saved(Cert(Loc::ACMEDB, "current"));
  const int64_t database = Saved(Cert(Loc::Database, "database"));
  Exec(fmt::format("UPDATE certificates_location_db_acme SET state = 5 WHERE certificate_id = {}", revoked));
  // The database certificate is past its end as well, so the call also meets an expired
  // certificate without an ACME row.
  Exec(fmt::format("UPDATE certificates_tls SET not_after = '2030-05-01Z' WHERE id IN ({}, {})", revoked, database));
  // OLD-A ran out in May and OLD-B runs until July; with the call made for June, only OLD-B may
  // remain.
  Exec(
      fmt::format("INSERT INTO certificates_location_db_acme_old (certificate_id, acme_id, certificate, expires_at) "
                  "VALUES ({}, 3, 'OLD-A', '2030-05-01Z'), ({}, 3, 'OLD-B', '2030-07-01Z')",
                  revoked, current));
  ASSERT_FALSE(Repo().ExpireAcmeCertificates(At("2030-06-01T00:00:00Z")));
  // Read as id, state and valid flag. The revoked certificate goes from 5 to 6 and loses its flag,
  // so being revoked does not keep it from expiring; the current one is untouched.
  EXPECT_EQ(SQL("SELECT string_agg(certificate_id || ':' || state || ':' || valid, ',' ORDER BY certificate_id) "
                "FROM certificates_location_db_acme"),
            fmt::format("{}:6:false,{}:3:true", revoked, current));
  EXPECT_EQ(SQL("SELECT string_agg(certificate, ',') FROM certificates_location_db_acme_old"), "OLD-B");
}

// Deleting needs just the ID. It clears every location table, whatever the current type, but not
// certificates_resources or the kept copy, so a caller that cares about links has to ask InUse
// first.
TEST_F(CertificatesRepoTest, DeleteRemovesTheRowsInOneBatchAndLeavesLinksAndTheKeptCopy) {
  EXPECT_EQ(Repo().Delete(ds::CertificateTLS{}).text(), "missing primary key");
  const int64_t id = Saved(Cert(Loc::ACMEDB));
  const int64_t other = Saved(Cert(Loc::Database, "other"));
  // Gives the ACME certificate a row in the other two location tables too. Type changes can leave
  // an ACME row behind, so Delete may not rely on the type to find its rows.
  Exec(
      fmt::format("INSERT INTO certificates_location_db (certificate_id, certificate) VALUES ({0}, 'x');"
                  "INSERT INTO certificates_location_disk (certificate_id, certificate_path) VALUES ({0}, '/x');"
                  "INSERT INTO certificates_location_db_acme_old (certificate_id, certificate) VALUES ({0}, 'OLD');"
                  "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES "
                  "({0}, 1, 'agent'), ({1}, 2, 'agent')",
                  id, other));
  // InUse looks at links to resources and InUseByAcmeAccount at account ids; Cert puts account 3
  // on every ACME certificate, and nothing here uses 4.
  auto used = Repo().InUse(WithID(id));
  ASSERT_TRUE(used.ok());
  EXPECT_TRUE(*used);
  EXPECT_FALSE(Repo().InUse(WithID(99)).value());
  EXPECT_TRUE(Repo().InUseByAcmeAccount(3).value());
  EXPECT_FALSE(Repo().InUseByAcmeAccount(4).value());

  ds::CertificateTLS c;
  c.ID = id;
  const std::vector<Sent> sent = During([&] { EXPECT_FALSE(logged().CertificatesTLS.Delete(c)); });
  // Five statements, and rows vanish from five tables: three for locations, certificates_tls and
  // ownerships. The log name shows that they went out as a batch.
  ASSERT_EQ(sent.size(), 5u);
  for (const Sent& s : sent) EXPECT_EQ(s.msg, "BatchQuery") << s.sql;
  const std::string where = fmt::format("certificate_id = {}", id);
  for (const char* table : {"certificates_location_db", "certificates_location_disk", "certificates_location_db_acme"})
    EXPECT_EQ(Count(table, where), "0") << table;
  // The remaining row is the second certificate, which shows that the delete was limited to one
  // id.
  EXPECT_EQ(Count("certificates_tls", "true"), "1");
  EXPECT_EQ(Count("ownerships", fmt::format("resource_id = {}", id)), "0");
  EXPECT_EQ(Count("certificates_resources", where), "1");
  EXPECT_EQ(Count("certificates_location_db_acme_old", where), "1");
  // Once the ACME row is gone its account counts as unused.
  EXPECT_FALSE(Repo().InUseByAcmeAccount(3).value());
}

// Agents 1 to 3, routers 1 and 2, domains 1 and 2 of organisation 5 and 3
// of organisation 6. Certificate 1 serves agent 1, router 2 and domain 1;
// certificate 2 agent 2; certificate 3 nothing.
constexpr char kUsers[] =
    "INSERT INTO agents (id, name) VALUES (1, 'edge-1'), (2, 'edge-2'), (3, 'edge-3');"
    "INSERT INTO routers (id, name) VALUES (1, 'router-1'), (2, 'router-2');"
    "INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES (1, 'shop.quellor.example', NOW(), NOW()), "
    "(2, 'cdn.quellor.example', NOW(), NOW()), (3, 'other.quellor.example', NOW(), NOW());"
    "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('domain', 1, 1, 5), "
    "('domain', 2, 1, 5), ('domain', 3, 1, 6);"
    "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (1, 1, 'agent'), "
    "(2, 2, 'agent'), (1, 2, 'router'), (1, 1, 'domain')";

// An unset list is a failure even where no ids are expected. value_or then keeps the test running
// instead of reading a list that is not there.
template <class T>
std::vector<int64_t> ListIDs(const ds::List<T>& list) {
  EXPECT_TRUE(list.has_value());
  return testing::IDs(list.value_or(std::vector<T>{}));
}

// For each certificate the agents, routers and domains are split in two: those linked to it, and
// all the others as possible. Only domains depend on the organisation.
TEST_F(CertificatesRepoTest, ExtendedListsLinkedAndPossibleUsers) {
  for (const char* name : {"one", "two", "three"}) Saved(Cert(Loc::Database, name));
  Exec(kUsers);
  using IDs = std::vector<int64_t>;
  struct Want {
    IDs linkedAgents, possibleAgents, linkedRouters, possibleRouters, linkedDomains, possibleDomains;
  };
  struct Case {
    int64_t org, id;
    Want want;
  };
  // Traced for certificate 1: its links name agent 1, router 2 and domain 1, which leaves agents 2
  // and 3, router 1, and domains 2 and 3. In organisation 5 domain 3 drops out, as organisation 6
  // owns it. The first three entries must stay in id order, because the list check picks them by
  // index.
  const Case cases[] = {
      {0, 1, {{1}, {2, 3}, {2}, {1}, {1}, {2, 3}}},
      {0, 2, {{2}, {1, 3}, {}, {1, 2}, {}, {1, 2, 3}}},  // agent 1 is linked to another: possible here
      {0, 3, {{}, {1, 2, 3}, {}, {1, 2}, {}, {1, 2, 3}}},
      {5, 1, {{1}, {2, 3}, {2}, {1}, {1}, {2}}},  // only organisation 5's domains
  };
  // Shared by the single and the list read, so both must give the same lists. PossibleFQDNs is
  // expected to stay unset in both.
  auto check = [](const ds::CertificateTLS& c, const Want& w) {
    ASSERT_TRUE(c.Extended.has_value());
    const ds::ExtendedInformation& e = *c.Extended;
    EXPECT_EQ(ListIDs(e.LinkedAgents), w.linkedAgents);
    EXPECT_EQ(ListIDs(e.PossibleAgents), w.possibleAgents);
    EXPECT_EQ(ListIDs(e.LinkedRouters), w.linkedRouters);
    EXPECT_EQ(ListIDs(e.PossibleRouters), w.possibleRouters);
    EXPECT_EQ(ListIDs(e.LinkedDomains), w.linkedDomains);
    EXPECT_EQ(ListIDs(e.PossibleDomains), w.possibleDomains);
    EXPECT_FALSE(e.PossibleFQDNs.has_value());
    // The users come with their names, and a domain with its link.
    if (e.PossibleAgents && !e.PossibleAgents->empty()) {
      EXPECT_FALSE(e.PossibleAgents->front().Name.empty());
    }
    // Domain 1 is the only linked domain, so the name can be fixed. Its Certificate must point
    // back to the certificate being read.
    if (e.LinkedDomains && !e.LinkedDomains->empty()) {
      EXPECT_EQ(e.LinkedDomains->front().FQDN, "shop.quellor.example");
      EXPECT_EQ(e.LinkedDomains->front().Certificate.ID, c.ID);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("certificate {} org {}", c.id, c.org));
    auto one = Repo().GetByIDExtended(c.org, c.id);
    ASSERT_TRUE(one.ok()) << one.err().text();
    check(*one, c.want);
  }
  // A list read sends its three reads as one batch.
  const std::vector<Sent> sent = During([&] {
    auto page = logged().CertificatesTLS.GetByQueryExtended(0, NewQuery());
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(page->Total, 3);
    // Looks up the expectation by ID and not by position, so the order of the page does not
    // matter: certificate 2 uses cases[1].
    for (const ds::CertificateTLS& c : *page->Items) check(c, cases[c.ID - 1].want);
  });
  // One query for the page and three for the whole batch, though there are three certificates: the
  // number of statements does not grow with the page.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].msg, "Query");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(sent[i].msg, "BatchQuery");
  // Not found comes first.
  EXPECT_TRUE(Repo().GetByIDExtended(6, 1).err().Is(ErrNoRows));

  // The JSON of an extended certificate with nothing to list.
  Exec("TRUNCATE agents, routers, domains, certificates_resources");
  // The certificates were not emptied above, so certificate 3 can still be read and has nothing to
  // link to.
  auto bare = Repo().GetByIDExtended(0, 3);
  ASSERT_TRUE(bare.ok()) << bare.err().text();
  // Lists that are set but empty must be written as [], and only the unset PossibleFQDNs as null.
  // A client can tell the two apart.
  auto json = ds::Marshal(*bare->Extended);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"linkedAgents":[],"possibleAgents":[],"linkedRouters":[],"possibleRouters":[],"linkedDomains":[],)"
            R"("possibleDomains":[],"possibleFQDNs":null})");
}

// When the second step fails, the caller gets the error and also the certificates already read.
// Extended stays unset on all of them, so no one mistakes a half-filled list for a full one.
TEST_F(CertificatesRepoTest, ExtendedBatchFailureComesWithTheRowsRead) {
  for (const char* name : {"one", "two"}) Saved(Cert(Loc::Database, name));
  Exec(kUsers);
  // Fails just the statement that reads the routers, recognised by a piece of its SQL. If that
  // statement is reworded, the piece here has to follow, or the hook no longer matches.
  pool().hook.fail = [](std::string_view sql) {
    return sql.find("FROM routers LEFT JOIN certificates_resources") != std::string_view::npos
               ? Error::New("routers unreachable")
               : Error();
  };
  auto page = Repo().GetByQueryExtended(0, NewQuery());
  EXPECT_EQ(page.err().text(), "routers unreachable");
  EXPECT_EQ(page.partial().Total, 2);
  ASSERT_EQ(page.partial().Items->size(), 2u);
  for (const ds::CertificateTLS& c : *page.partial().Items) EXPECT_FALSE(c.Extended.has_value());
  // The single read behaves the same way: the error, together with the certificate.
  auto one = Repo().GetByIDExtended(0, 2);
  EXPECT_EQ(one.err().text(), "routers unreachable");
  EXPECT_EQ(one.partial().Name, "two");
}

// Turns the link round: from certificates with their validations and FQDNs to a map from FQDN to
// validations. The names come from upstream_validations, not from the name column.
TEST_F(CertificatesRepoTest, ExternalSolutionFQDNsMapsEachFQDNToTheNamesOfItsCertificates) {
  Exec(
      "INSERT INTO certificates_tls (id, name, upstream_validations, location_type) VALUES "
      "(1, 'a', '{uv-a}', 3), (2, 'b', '{uv-b,uv-a}', 3), (3, 'no-validations', '{}', 3), "
      "(4, 'null-validations', NULL, 3), (5, 'no-fqdns', '{uv-c}', 3), (6, 'database', '{uv-d}', 1);"
      "INSERT INTO certificates_location_db_acme (certificate_id, fqdns, state) VALUES "
      "(1, '{shop.quellor.example,cdn.quellor.example}', 3), (2, '{cdn.quellor.example}', 1), "
      "(3, '{none.quellor.example}', 3), (4, '{none.quellor.example}', 3), (5, NULL, 3), "
      "(6, '{db.quellor.example}', 6)");
  auto got = Repo().ExternalSolutionFQDNs();
  ASSERT_TRUE(got.ok()) << got.err().text();
  // Sorted in a copy before comparing, because the order of the names under an FQDN is not part of
  // the expectation.
  std::map<std::string, std::vector<std::string>> sorted = *got;
  for (auto& [fqdn, names] : sorted) std::sort(names.begin(), names.end());
  // Both certificate 1 and 2 serve cdn.quellor.example and both list uv-a, so it appears twice:
  // duplicates are kept. Certificates with empty or NULL validations or without FQDNs add nothing.
  // Certificate 6 counts despite its database type and state 6, since it has an ACME row.
  EXPECT_EQ(sorted, (std::map<std::string, std::vector<std::string>>{
                        {"cdn.quellor.example", {"uv-a", "uv-a", "uv-b"}},
                        {"db.quellor.example", {"uv-d"}},
                        {"shop.quellor.example", {"uv-a"}},
                    }));
  Exec(kTruncate);
  auto none = Repo().ExternalSolutionFQDNs();
  ASSERT_TRUE(none.ok()) << none.err().text();
  EXPECT_TRUE(none->empty());
}

// Makes the write of a private key fail on purpose, then searches the error and every log line for
// the key.
TEST_F(CertificatesRepoTest, SecretsStayOutOfErrorsAndLogLines) {
  const std::string key = "KEY-SECRET-0123456789";
  // Created before the handle is used, so the lines of all its statements are there to be
  // searched.
  testing::DebugLog lines;
  // A handle whose statement logger writes every statement at debug level.
  DBConfig cfg = testing::ConfigFor(Conninfo());
  cfg.Debug = true;
  cfg.MaxOpenConns = 1;
  DBL debug;
  ASSERT_FALSE(debug.Init(cfg));
  ds::CertificateTLS c = Cert(Loc::Database);
  c.LocationDetails.Set(ds::DatabaseDetails{"CHAIN-DB", key, true});
  Error failed;
  // The extra constraint exists only inside this transaction. Rolling back removes it again, so
  // the tables shared with the other tests stay as they were.
  testing::RunRolledBack(debug, [&](DBL& tx) {
    // The key is 21 characters long and breaks the limit of 8. PostgreSQL reports such a failure
    // with the contents of the failing row as detail, which is the text that must not get into the
    // error.
    TxSQL(tx,
          "ALTER TABLE certificates_location_db ADD CONSTRAINT short_key CHECK (length(private_key) < 8); "
          "SELECT 1");
    failed = tx.CertificatesTLS.Upsert(1, 5, c).err();
  });
  ASSERT_TRUE(failed);
  // Naming the constraint proves that the save failed at the intended place; an earlier failure
  // would never have held the key at all.
  EXPECT_NE(failed.text().find("short_key"), std::string::npos) << failed.text();
  EXPECT_EQ(failed.text().find(key), std::string::npos) << failed.text();
  // Guards against an empty result: with no statement logged, the search for the key would pass
  // without having checked anything.
  bool sawStatement = false;
  for (const auto& [level, line] : lines.Lines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    if (line.find("certificates_location_db") != std::string::npos) sawStatement = true;
  }
  EXPECT_TRUE(sawStatement);
}

}  // namespace
}  // namespace tulmar::dbl
