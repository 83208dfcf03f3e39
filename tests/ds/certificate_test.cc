// Certificates and ACME accounts: tables and columns, their JSON, the
// details chosen by location type, and the names of the enumerations.

#include "ds/certificate.h"

#include <gtest/gtest.h>

#include "ds/certificate_extended.h"
#include "ds/json.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

// Calls value() with no check, so it suits records whose marshalling is expected to succeed. A
// record that may fail to encode needs Marshal and a look at ok() first.
std::string Encode(const CertificateTLS& c) { return Marshal(c).value(); }

TEST(Certificate, TablesAndColumns) {
  const struct {
    const Description& d;
    std::string_view table;
    Cols columns;
  } cases[] = {
      {CertificateTLS::Describe(), "certificates_tls",
       {"id", "name", "serial", "common_name", "san", "cipher_suites", "min_version", "max_version", "sha",
        "load_all_sans", "not_before", "not_after", "upstream_validations", "location_type", "created_at",
        "updated_at"}},
      {DatabaseDetails::Describe(), "certificates_location_db", {"certificate", "private_key", "separate_private_key"}},
      {DiskDetails::Describe(), "certificates_location_disk",
       {"certificate_path", "private_key_path", "separate_private_key"}},
      {DatabaseACMEDetails::Describe(), "certificates_location_db_acme",
       {"certificate", "private_key", "separate_private_key", "fqdns", "acme_id", "renew_check", "renew_start",
        "retry_count", "valid", "state", "error", "http", "dns", "renewed_at", "updated_at"}},
      {ACMEAccount::Describe(), "acme",
       {"id", "agent_id", "name", "dir_url", "contact", "tos_url", "eab_required", "eab_key", "ca_status",
        "caa_check", "caa_ident", "kid", "key_pair", "created_at", "updated_at"}},
      {CertificateLocationDetails::Describe(), "", {"details"}},
      {ExtendedInformation::Describe(), "",
       {"linked_agents", "possible_agents", "linked_routers", "possible_routers", "linked_domains",
        "possible_domains", "possible_fqd_ns"}},
  };
  // Each row names itself through d.name() in the failure message, since the table rows carry no
  // label of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.table(), c.table) << c.d.name();
    // Columns are compared only for records that have a table. The two rows with an empty table
    // name, for CertificateLocationDetails and ExtendedInformation, check just that table() is
    // empty.
    if (!c.table.empty()) {
      EXPECT_EQ(c.d.columns(), c.columns) << c.d.name();
    }
  }
  // The static shortcut has to give the same name as Describe().table() does in the first row.
  EXPECT_EQ(CertificateTLS::Table(), "certificates_tls");
  // The 64-bit identifiers are sized, not the records' ordinary integer.
  EXPECT_EQ(CertificateTLS::Describe().FindField("ID")->type->kind, Kind::kInt64);
  // AcmeID is a sized 64-bit field, while the ID of ACMEAccount, checked next, is the plain
  // integer. The two sides of that link therefore differ in declared kind.
  EXPECT_EQ(DatabaseACMEDetails::Describe().FindField("AcmeID")->type->kind, Kind::kInt64);
  EXPECT_TRUE(ACMEAccount::Describe().FindField("ID")->type->IsPlainInt());
  // Details and links come from other tables or from code; the binding's
  // MAC key is never stored.
  EXPECT_TRUE(CertificateTLS::Describe().FindField("LocationDetails")->IsFilterKey());
  // EABHmac must fail both questions, whereas LocationDetails above still counts as a filter key
  // although its content lives in other tables.
  EXPECT_FALSE(ACMEAccount::Describe().FindField("EABHmac")->TakesResultColumn());
  EXPECT_FALSE(ACMEAccount::Describe().FindField("EABHmac")->IsFilterKey());
}

// Pins which fields vanish when unset and which stay as null or zero, then sends a filled
// certificate through encoding, copying and decoding.
TEST(Certificate, EmptyAndFilledDocuments) {
  // An unset sha, createdAt, updatedAt and extended leave no key at all. The lists and validity
  // times stay as null, and locationDetails stays as an empty object, so readers can rely on those
  // keys being there.
  EXPECT_EQ(Encode(CertificateTLS{}),
            R"({"id":0,"name":"","serial":"","commonName":"","san":null,"cipherSuites":null,"minVersion":"",)"
            R"("maxVersion":"","loadAllSans":false,"notBefore":null,"notAfter":null,"upstreamValidations":null,)"
            R"("locationType":0,"locationDetails":{}})");

  CertificateTLS c;
  // Above 4294967295, so an ID squeezed through 32 bits anywhere on the way would come out
  // changed.
  c.ID = 9'000'000'000;
  c.Name = "site";
  c.SAN = std::vector<std::string>{"a.example", "*.a.example"};
  // A list that is present but empty is written as [], while an unset one is written as null, as
  // upstreamValidations shows in the same document.
  c.CipherSuites = EmptyList<std::string>();
  c.MinVersion = "TLSv1.2";
  c.SHA = "ab";
  c.LoadAllSANs = true;
  c.NotAfter = At(1709647629);
  c.LocationType = CertificateLocation::Disk;
  // The epoch counts as a set time and is written as 1970-01-01T00:00:00Z. What drops the key is
  // the absence of a time, not a zero one; UpdatedAt stays unset here and has no key below.
  c.CreatedAt = At(0);
  // Set stores the details but LocationType is assigned separately above. The two have to agree,
  // because decoding picks the detail record by the locationType number: 2 leads back to
  // DiskDetails.
  c.LocationDetails.Set(DiskDetails{"/etc/c.pem", "/etc/k.pem", true});
  c.Extended = ExtendedInformation{};
  // A default Domain carries a whole certificate, so the expected text holds a nested empty one.
  // Its unset extended is left out there, which ends the nesting.
  c.Extended->LinkedDomains = std::vector<Domain>{Domain{}};
  c.Extended->LinkedDomains->front().ID = 4;
  c.Extended->PossibleFQDNs = std::vector<std::string>{"b.example"};
  // The order of keys is part of the check, as the text is compared whole. JSON names and column
  // names are separate spellings: possibleFQDNs here is possible_fqd_ns among the columns.
  const std::string want =
      R"({"id":9000000000,"name":"site","serial":"","commonName":"","san":["a.example","*.a.example"],)"
      R"("cipherSuites":[],"minVersion":"TLSv1.2","maxVersion":"","sha":"ab","loadAllSans":true,"notBefore":null,)"
      R"("notAfter":"2024-03-05T14:07:09Z","upstreamValidations":null,"locationType":2,)"
      R"("createdAt":"1970-01-01T00:00:00Z","locationDetails":{"details":{"certificatePath":"/etc/c.pem",)"
      R"("privateKeyPath":"/etc/k.pem","separatePrivateKey":true}},"extended":{"linkedAgents":null,)"
      R"("possibleAgents":null,"linkedRouters":null,"possibleRouters":null,"linkedDomains":[{"id":4,)"
      R"("certificate":{"id":0,"name":"","serial":"","commonName":"","san":null,"cipherSuites":null,)"
      R"("minVersion":"","maxVersion":"","loadAllSans":false,"notBefore":null,"notAfter":null,)"
      R"("upstreamValidations":null,"locationType":0,"locationDetails":{}}}],"possibleDomains":null,)"
      R"("possibleFQDNs":["b.example"]}})";
  const std::string json = Encode(c);
  EXPECT_EQ(json, want);

  // Copies are deep; equality looks into the links.
  CertificateTLS copy = c;
  EXPECT_EQ(copy, c);
  copy.Extended->PossibleFQDNs->push_back("c.example");
  EXPECT_NE(copy, c);
  // If the copy shared its links with the original, the push above would have grown this list to
  // two.
  EXPECT_EQ(c.Extended->PossibleFQDNs->size(), 1u);

  // UnmarshalJSON returns an error that tests true on failure, hence ASSERT_FALSE for success.
  // Encoding the result again must give the same text, and the typed checks after it make sure the
  // details came back as DiskDetails and not just as similar JSON.
  CertificateTLS back;
  ASSERT_FALSE(back.UnmarshalJSON(json));
  EXPECT_EQ(Encode(back), json);
  EXPECT_EQ(back.LocationDetails.Location(), CertificateLocation::Disk);
  EXPECT_EQ(back.LocationDetails.Get<DiskDetails>().value(), (DiskDetails{"/etc/c.pem", "/etc/k.pem", true}));
}

// Covers the two ACME records, whose JSON names differ in places from their columns: http is
// written as httpChallenge and acme_id as acmeId, while renewed_at and updated_at keep the
// underscore.
TEST(Certificate, ACMEDocuments) {
  DatabaseACMEDetails acme;
  acme.FQDNs = std::vector<std::string>{"*.a.example"};
  acme.AcmeID = 2;
  acme.State = AcmeState::Obtained;
  acme.HTTP = true;
  // Sixty seconds after the epoch gives 00:01:00 in the expected text. UpdatedAt stays unset and
  // is written as null here, unlike the updatedAt of a certificate, which is dropped.
  acme.RenewedAt = At(60);
  // MaxRetries is not among the columns listed for certificates_location_db_acme above, yet it
  // belongs to the JSON.
  acme.MaxRetries = 5;
  EXPECT_EQ(Marshal(acme).value(),
            R"({"certificate":"","privateKey":"","separatePrivateKey":false,"fqdns":["*.a.example"],"acmeId":2,)"
            R"("renewCheck":null,"renewStart":null,"retryCount":0,"valid":false,"state":3,"error":"",)"
            R"("httpChallenge":true,"dnsChallenge":false,"renewed_at":"1970-01-01T00:01:00Z","updated_at":null,)"
            R"("maxRetries":5})");

  // With EABHmac and both times unset, their keys are missing from the document, while the other
  // empty texts are written as "".
  ACMEAccount account;
  account.ID = 1;
  account.DirUrl = "https://ca.example/dir";
  account.TOSurl = "https://ca.example/tos";
  EXPECT_EQ(Marshal(account).value(),
            R"({"id":1,"agentId":0,"name":"","dirUrl":"https://ca.example/dir","contact":"",)"
            R"("tosUrl":"https://ca.example/tos","eabRequired":false,"eabKey":"","caStatus":"","caaCheck":false,)"
            R"("caaIdent":"","kid":"","keyPair":""})");
  // Once set, the key appears between eabKey and caStatus, which the search below pins along with
  // the position.
  account.EABHmac = "mac";
  account.UpdatedAt = At(0);
  const std::string json = Marshal(account).value();
  EXPECT_NE(json.find(R"("eabKey":"","eabHmac":"mac","caStatus")"), std::string::npos) << json;
  // The text goes straight from keyPair to updatedAt, so the still unset CreatedAt is left out on
  // its own and does not depend on the other time.
  EXPECT_TRUE(json.ends_with(R"("keyPair":"","updatedAt":"1970-01-01T00:00:00Z"})")) << json;
}

// Decoding reads locationType first of all as the choice of detail record, then fills that record
// from locationDetails. The rows cover a missing, null and empty locationDetails, a type with no
// detail record and keys in other case.
TEST(Certificate, UnmarshalChoosesTheDetailsByLocationType) {
  CertificateTLS held;
  held.ID = 5;
  held.SHA = "old";
  held.SAN = std::vector<std::string>{"x.example"};
  held.LocationType = CertificateLocation::Database;
  // The text PEM marks these details. It survives when the input has no locationDetails key, and
  // is gone when the key is there as null: then a blank DatabaseDetails takes its place.
  held.LocationDetails.Set(DatabaseDetails{"PEM", "", false});

  const struct {
    const char* name;
    std::string input;
    bool start_held;  // decode into `held` rather than into an empty record
    CertificateLocation location;  // of the details afterwards; 0: none
    std::string details_json;      // "locationDetails" as written afterwards
  } cases[] = {
      {"disk path only", R"({"locationType":2,"locationDetails":{"details":{"certificatePath":"/c.pem"}}})", false,
       CertificateLocation::Disk,
       R"({"details":{"certificatePath":"/c.pem","privateKeyPath":"","separatePrivateKey":false}})"},
      {"key case ignored", R"({"LocationType":2,"LOCATIONDETAILS":{"Details":{"CertificatePath":"/c.pem"}}})", false,
       CertificateLocation::Disk,
       R"({"details":{"certificatePath":"/c.pem","privateKeyPath":"","separatePrivateKey":false}})"},
      {"type without a detail record",
       R"({"locationType":7,"locationDetails":{"details":{"certificatePath":"/c.pem"}}})", false, {}, "{}"},
      {"no locationDetails keeps the details", R"({"name":"renamed"})", true, CertificateLocation::Database,
       R"({"details":{"certificate":"PEM","privateKey":"","separatePrivateKey":false}})"},
      {"null locationDetails", R"({"locationType":1,"locationDetails":null})", true, CertificateLocation::Database,
       R"({"details":{"certificate":"","privateKey":"","separatePrivateKey":false}})"},
      {"locationDetails without details", R"({"locationType":3,"locationDetails":{}})", true,
       CertificateLocation::ACMEDB,
       R"({"details":{"certificate":"","privateKey":"","separatePrivateKey":false,"fqdns":null,"acmeId":0,)"
       R"("renewCheck":null,"renewStart":null,"retryCount":0,"valid":false,"state":0,"error":"",)"
       R"("httpChallenge":false,"dnsChallenge":false,"renewed_at":null,"updated_at":null,"maxRetries":0}})"},
      {"ACME details",
       R"({"locationType":3,"locationDetails":{"details":{"fqdns":["a.example"],"valid":true,"acmeId":4}}})",
       false, CertificateLocation::ACMEDB,
       R"({"details":{"certificate":"","privateKey":"","separatePrivateKey":false,"fqdns":["a.example"],)"
       R"("acmeId":4,"renewCheck":null,"renewStart":null,"retryCount":0,"valid":true,"state":0,"error":"",)"
       R"("httpChallenge":false,"dnsChallenge":false,"renewed_at":null,"updated_at":null,"maxRetries":0}})"},
  };
  for (const auto& c : cases) {
    // A fresh copy per row, so that what one row decodes cannot reach the next.
    CertificateTLS got = c.start_held ? held : CertificateTLS{};
    ASSERT_FALSE(got.UnmarshalJSON(c.input)) << c.name;
    EXPECT_EQ(got.LocationDetails.Location(), c.location) << c.name;
    // For locationType 7 no detail record exists, so Location() is 0 and not 7, HasDetails() is
    // false and the JSON is {}.
    EXPECT_EQ(got.LocationDetails.HasDetails(), c.location != CertificateLocation{}) << c.name;
    EXPECT_EQ(Marshal(got.LocationDetails).value(), c.details_json) << c.name;
    // Every other field missing from the input is reset.
    EXPECT_EQ(got.ID, 0) << c.name;
    // Only rows that start from held can show a reset. Its ID 5, SHA "old" and one-entry SAN were
    // set for this, and none of the inputs mentions them.
    EXPECT_EQ(got.SHA, "") << c.name;
    EXPECT_FALSE(got.SAN.has_value()) << c.name;
  }

  CertificateTLS disk;
  ASSERT_FALSE(disk.UnmarshalJSON(R"({"locationType":2,"locationDetails":{"details":{"certificatePath":"/c.pem"}}})"));
  // Get names the expected record type and returns a result, so ok() comes before any use of d.
  // Keys missing from the input leave their members empty, as PrivateKeyPath shows.
  auto d = disk.LocationDetails.Get<DiskDetails>();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->CertificatePath, "/c.pem");
  EXPECT_EQ(d->PrivateKeyPath, "");
  EXPECT_EQ(disk.LocationType, CertificateLocation::Disk);
}

// A failed decode must leave the record as it was, even when the fault sits deep inside the
// details and locationType has already been read.
TEST(Certificate, UnmarshalRefusesBadInputAndKeepsTheRecord) {
  CertificateTLS held;
  held.ID = 5;
  held.Name = "kept";
  held.LocationType = CertificateLocation::Disk;
  held.LocationDetails.Set(DiskDetails{"/c.pem", "", false});
  // The encoded text serves as the snapshot. It covers the details as well, so a half-replaced
  // detail record would show up in the comparison.
  const std::string before = Encode(held);

  const struct {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"text into the ID", R"({"id":"5"})", "json: cannot unmarshal string into CertificateTLS.id of type int64"},
      {"object where a list belongs", R"({"san":{"a":1}})",
       "json: cannot unmarshal object into CertificateTLS.san of type list"},
      {"details of the wrong kind", R"({"locationType":2,"locationDetails":{"details":{"certificatePath":5}}})",
       "json: cannot unmarshal number into DiskDetails.certificatePath of type string"},
      {"locationDetails not an object", R"({"locationType":2,"locationDetails":5})",
       "json: cannot unmarshal number into value of type CertificateLocationDetails"},
      {"not JSON", R"({"id":)", ""},
  };
  for (const auto& c : cases) {
    // Starts from the filled record, because with an empty one a wrongly cleared field could not
    // be noticed.
    CertificateTLS got = held;
    helpers::Error err = got.UnmarshalJSON(c.input);
    ASSERT_TRUE(err) << c.name;
    // An empty want means that only the failure counts, not its wording; this is so for the input
    // that is not JSON.
    if (!c.want.empty()) {
      EXPECT_EQ(err.text(), c.want) << c.name;
    }
    EXPECT_EQ(Encode(got), before) << c.name;
  }
  // Generic decoding of the same wrong kind fails alike.
  EXPECT_EQ(Unmarshal<CertificateTLS>(R"({"id":1.5})").err().text(),
            "json: cannot unmarshal number with a fraction into CertificateTLS.id of type int64");
}

// The numbers are chosen at the edges: 0 and 4 lie around the three locations, 0 and 7 around the
// states. Among the revocation reasons 7 is a gap inside the range, 11 lies past its end and -1
// before it.
TEST(Certificate, EnumerationNames) {
  const struct {
    std::string_view got;
    std::string_view want;
  } cases[] = {
      {String(CertificateLocation::Database), "Database"},
      {String(CertificateLocation::Disk), "Disk"},
      {String(CertificateLocation::ACMEDB), "ACME-DB"},
      {String(CertificateLocation{0}), "Unknown"},
      {String(CertificateLocation{4}), "Unknown"},
      {String(AcmeState::PrepareCheck), "Prepare check"},
      {String(AcmeState::Expired), "Expired"},
      {String(AcmeState{0}), "Unknown"},
      {String(AcmeState{7}), "Unknown"},
      {String(AcmeRevocationReason::Unspecified), "unspecified"},
      {String(AcmeRevocationReason::CertificateHold), "certificateHold"},
      {String(AcmeRevocationReason{7}), "Unknown"},
      {String(AcmeRevocationReason::RemoveFromCRL), "removeFromCRL"},
      {String(AcmeRevocationReason::AACompromise), "aACompromise"},
      {String(AcmeRevocationReason{11}), "Unknown"},
      {String(AcmeRevocationReason{-1}), "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Formatting through fmt has to give the same name as String().
  EXPECT_EQ(fmt::format("{}", CertificateLocation::ACMEDB), "ACME-DB");
  // An unnamed number decodes as it is and prints its fallback.
  CertificateTLS c;
  // The number is not checked on decoding. With 9 the record is accepted, the value is kept and no
  // details are chosen.
  ASSERT_FALSE(c.UnmarshalJSON(R"({"locationType":9})"));
  EXPECT_EQ(fmt::format("{}", c.LocationType), "Unknown");
  EXPECT_FALSE(c.LocationDetails.HasDetails());
}

}  // namespace
}  // namespace tulmar::ds
