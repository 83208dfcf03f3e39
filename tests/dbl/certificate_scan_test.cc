// A certificate's location-details column read from real SELECTs: the
// location type, then the detail record's fields by position.

#include <gtest/gtest.h>

#include "dbl/query.h"
#include "dbl/rowmap.h"
#include "dbl_test_util.h"
#include "ds/certificate.h"
#include "ds/describe.h"

namespace tulmar::dbl {
namespace {

using helpers::Time;

// A row type with a single described field. The column name location_details must match the alias
// that Read gives its expression, as that is how the value finds its field.
struct LocationColumn {
  ds::CertificateLocationDetails LocationDetails;
  static const ds::Description& Describe() {
    using R = LocationColumn;
    static const ds::Description d = ds::MakeDescription<R>(
        "LocationColumn", {DS_FIELD(LocationDetails, "locationDetails", ds::Col("location_details"))});
    return d;
  }
};

class CertificateScanTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    pool_ = testing::NewPool(Conninfo(), 2);
  }
  // Pastes the expression into the SELECT as it stands, so a test can pass any SQL that yields a
  // record, such as ROW(...) or NULL::record. Never give it outside text.
  helpers::Res<LocationColumn> Read(const std::string& row) {
    return queryRow<LocationColumn>(*pool_, "SELECT " + row + " AS location_details");
  }
  std::unique_ptr<Pool> pool_;
};

// Reads one record for each of the three location types. The first value selects the detail type,
// and the values after it fill that type's fields by position, so the order inside ROW is part of
// the test.
TEST_F(CertificateScanTest, DetailsByLocationType) {
  // The columns of certificates_location_db_acme in their order.
  auto acme = Read(
      "ROW(3, 'CHAIN,\"quoted\"', 'KEY', true, ARRAY['a.example', '*.b.example'], 7::bigint, "
      "'2030-01-02 03:04:05+00'::timestamptz, '2030-02-01 00:00:00.5+00'::timestamptz, 2, true, 3, 'last, failure', "
      "true, false, '2030-01-01 00:00:00+00'::timestamptz, NULL::timestamptz)");
  ASSERT_TRUE(acme.ok()) << acme.err().text();
  EXPECT_EQ(acme->LocationDetails.Location(), ds::CertificateLocation::ACMEDB);
  auto a = acme->LocationDetails.Get<ds::DatabaseACMEDetails>();
  ASSERT_TRUE(a.ok()) << a.err().text();
  // The comma and quotes in this value make the server quote the field and double the inner quotes
  // in the record text; decoding has to undo both.
  EXPECT_EQ(a->Certificate, "CHAIN,\"quoted\"");
  EXPECT_EQ(a->PrivateKey, "KEY");
  EXPECT_TRUE(a->SeparatePrivateKey);
  // An array inside a record is quoted twice over: its own comma must not be taken for a field
  // separator of the record.
  EXPECT_EQ(a->FQDNs, (ds::List<std::string>{{"a.example", "*.b.example"}}));
  EXPECT_EQ(a->AcmeID, 7);
  // 1893553445 is 2030-01-02 03:04:05 UTC. RenewStart below also carries half a second, as
  // 500000000 nanoseconds.
  EXPECT_EQ(a->RenewCheck, Time::FromUnix(1893553445));
  EXPECT_EQ(a->RenewStart, Time::FromUnix(1896134400, 500000000));
  EXPECT_EQ(a->RetryCount, 2);
  EXPECT_TRUE(a->Valid);
  EXPECT_EQ(a->State, ds::AcmeState::Obtained);
  EXPECT_EQ(a->Error, "last, failure");
  EXPECT_TRUE(a->HTTP);
  EXPECT_FALSE(a->DNS);
  EXPECT_EQ(a->RenewedAt, Time::FromUnix(1893456000));
  EXPECT_FALSE(a->UpdatedAt.has_value());
  // The fifteen values after the type are all accounted for above; none belongs to MaxRetries,
  // which keeps its zero.
  EXPECT_EQ(a->MaxRetries, 0);

  auto disk = Read("ROW(2, '/a', '/b', true)");
  ASSERT_TRUE(disk.ok()) << disk.err().text();
  EXPECT_EQ(disk->LocationDetails.Location(), ds::CertificateLocation::Disk);
  EXPECT_EQ(disk->LocationDetails.Get<ds::DiskDetails>().value(), (ds::DiskDetails{"/a", "/b", true}));

  // A record of the type alone is valid: the details count as set, with every field at its
  // default.
  auto db = Read("ROW(1)");
  ASSERT_TRUE(db.ok()) << db.err().text();
  ASSERT_TRUE(db->LocationDetails.HasDetails());
  EXPECT_EQ(db->LocationDetails.Location(), ds::CertificateLocation::Database);
  EXPECT_EQ(db->LocationDetails.Get<ds::DatabaseDetails>().value(), ds::DatabaseDetails{});
}

// A record with type 0 or an unknown type is an error, while a null record is none and leaves the
// details unset. The second half shows how that difference reaches IsDeployable.
TEST_F(CertificateScanTest, TypesWithoutDetails) {
  const struct {
    std::string row;
    std::string error;  // empty: no error and no details
  } cases[] = {
      {"ROW(0)", "no certificate location type found"},
      {"ROW(9, 'x')", "unknown certificate location type"},
      {"ROW(-1)", "unknown certificate location type"},
      {"NULL::record", ""},
  };
  for (const auto& c : cases) {
    auto got = Read(c.row);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.row << ": " << got.err().text();
      EXPECT_FALSE(got->LocationDetails.HasDetails()) << c.row;
    } else {
      // Looks for the message as a part of the error text, so context added around it does no
      // harm.
      EXPECT_NE(got.err().text().find(c.error), std::string::npos) << c.row << ": " << got.err().text();
    }
  }

  // An ACME certificate read without its details cannot say whether it may
  // be handed out; one whose details say not valid can.
  auto none = Read("NULL::record");
  ASSERT_TRUE(none.ok()) << none.err().text();
  ds::CertificateTLS c;
  c.LocationType = ds::CertificateLocation::ACMEDB;
  c.LocationDetails = none->LocationDetails;
  EXPECT_EQ(c.IsDeployable().err().text(), "ACME details not set");
  // The record stops after its tenth value, the false for Valid. Fields that are left out at the
  // end are no error, and neither are the nulls for the list and the two times.
  auto pending = Read("ROW(3, '', '', false, NULL::text[], 1, NULL, NULL, 0, false)");
  ASSERT_TRUE(pending.ok()) << pending.err().text();
  c.LocationDetails = pending->LocationDetails;
  auto deployable = c.IsDeployable();
  // An ok result means the question could be answered; the answer itself is the false checked
  // next. Unset details gave an error instead.
  ASSERT_TRUE(deployable.ok()) << deployable.err().text();
  EXPECT_FALSE(*deployable);
}

// A bad field gives an error that names it, but does not throw away the details read so far.
TEST_F(CertificateScanTest, AFieldThatDoesNotReadStillSetsTheDetails) {
  auto got = Read("ROW(2, '/a', '/b', 'maybe')");
  EXPECT_NE(got.err().text().find("SeparatePrivateKey"), std::string::npos) << got.err().text();
  // The same text as the server sends it: the fields before the bad one stay.
  ds::CertificateLocationDetails details;
  // Scan reports the error and still fills the details: both paths are kept, and the flag that did
  // not read stays false. A caller must therefore check the error and not only whether details are
  // present.
  EXPECT_TRUE(details.Scan("(2,/a,/b,maybe)", &rowmap::DecodeCompositeLenient));
  EXPECT_EQ(details.Get<ds::DiskDetails>().value(), (ds::DiskDetails{"/a", "/b", false}));
}

}  // namespace
}  // namespace tulmar::dbl
