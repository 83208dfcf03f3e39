// The operations of a certificate: validation against its location type and
// PEM content, the fields derived from the leaf, its material and key pair,
// its fingerprints and the questions other parts ask of it. The fixtures are
// made here with OpenSSL; "now" is a fake clock well inside their validity.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "cert_fixture.h"
#include "ds/certificate.h"
#include "ds/certificate_extended.h"
#include "ds/groups.h"
#include "ds/pem.h"
#include "file/file.h"
#include "fixture.h"
#include "helpers/time.h"

namespace tulmar::ds {
namespace {

using helpers::Error;
using helpers::Time;
namespace cf = certfixture;

// Cases wrap PEM text or file paths in certificate records through small builders, break one field
// at a time and compare the exact error text or derived value. The certificates behind them come
// from one Material that the tests share read-only, so a case changes its own copy of a record.
// Tests on the CertificateOps fixture run against a fake clock; the plain TEST cases install none.
// Error texts are compared whole, so rewording a message in the code under test means changing the
// tables here.
constexpr int64_t kDay = 86400;
constexpr int64_t kT0 = 1893456000;  // 2030-01-01 00:00:00 UTC
// Now is 2030-01-31. The good leaves run from kT0 to kT0 + 90 days, so 60 days remain, while the
// expired one ended on 2029-12-31, one day before kT0. Moving kNow by more than those margins
// flips the outcome of many cases.
constexpr int64_t kNow = kT0 + 30 * kDay;

std::string DER(const cf::Cert& c) {
  // With a null output pointer i2d_X509 allocates the buffer itself and hands it over, so the
  // bytes are copied into the string before OPENSSL_free releases it.
  unsigned char* der = nullptr;
  const int n = i2d_X509(c.get(), &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Everything the cases share, made once: RSA keys are slow to make.
struct Material {
  // Members are initialised in the order they are declared, and later ones read earlier ones: keys
  // first, then the intermediate, then the leaves it signs, then the PEM texts. Moving a
  // certificate above its key or issuer would read a member that is not yet constructed.
  cf::Key caKey = cf::ECKey();
  cf::Key leafKey = cf::RSAKey();
  cf::Key ecKey = cf::ECKey();
  // No issuerKey or issuer is given, so MakeCert signs this one with its own key and repeats its
  // subject as the issuer name.
  cf::Cert ca = cf::MakeCert({.cn = "Tulmar Test Intermediate", .notBefore = kT0 - kDay, .notAfter = kT0 + 400 * kDay,
                              .serial = "2", .key = caKey});
  // The serial has 30 digits, beyond the 20 that a 64-bit integer can hold, so a reader that
  // narrows it would be noticed. The address needs its explicit length of 4, because a plain C
  // string would end at the first zero byte and keep just 0x7f.
  cf::Cert leaf = cf::MakeCert({.cn = "web.example",
                                .dns = {"web.example", "b.example"},
                                .ips = {std::string("\x7f\x00\x00\x01", 4)},
                                .notBefore = kT0,
                                .notAfter = kT0 + 90 * kDay,
                                .serial = "123456789012345678901234567890",
                                .key = leafKey,
                                .issuerKey = caKey,
                                .issuer = ca});
  // This leaf and the two below share ecKey, so ecKeyPEM is the matching private key for all three
  // and a case can swap the certificate without swapping the key.
  cf::Cert ecLeaf = cf::MakeCert({.cn = "ec.example", .dns = {"ec.example"}, .notBefore = kT0,
                                  .notAfter = kT0 + 90 * kDay, .key = ecKey, .issuerKey = caKey, .issuer = ca});
  cf::Cert expired = cf::MakeCert({.cn = "old.example", .dns = {"old.example"}, .notBefore = kT0 - 91 * kDay,
                                   .notAfter = kT0 - kDay, .key = ecKey, .issuerKey = caKey, .issuer = ca});
  // The first name is usable and the second holds a blank, so a check that stopped after the first
  // name would let this certificate pass.
  cf::Cert blankSAN = cf::MakeCert({.cn = "ok.example", .dns = {"ok.example", "a b.example"}, .notBefore = kT0,
                                    .notAfter = kT0 + 90 * kDay, .key = ecKey, .issuerKey = caKey, .issuer = ca});

  std::string leafPEM = cf::CertPEM(leaf);
  std::string caPEM = cf::CertPEM(ca);
  std::string leafKeyPEM = cf::KeyPEM(leafKey);
  std::string ecKeyPEM = cf::KeyPEM(ecKey);
  // Leaf, intermediate and the leaf's key, with text around the blocks.
  std::string chainWithKey = "issued for web.example\n" + leafPEM + caPEM + "\n-- key --\n" + leafKeyPEM + "end\n";
};

const Material& M() {
  // Built on the first call and kept until the process ends, so no destructor frees OpenSSL
  // objects during static teardown.
  static const Material* m = new Material;
  return *m;
}

class CertificateOps : public ::testing::Test {
 protected:
  void SetUp() override { helpers::SetClockForTesting(&clock_); }
  // The installed pointer refers to a member of the fixture, so it has to be withdrawn before the
  // fixture is destroyed. GoogleTest makes a new fixture for each test, which puts the clock back
  // to kNow even after a test has moved it.
  void TearDown() override { helpers::SetClockForTesting(nullptr); }
  helpers::FakeClock clock_{Time::FromUnix(kNow)};
};

// A certificate of the details' location type.
template <CertificateDetails T>
CertificateTLS Holding(int64_t id, std::string name, const T& details) {
  CertificateTLS c;
  c.ID = id;
  c.Name = std::move(name);
  // The location type is taken from the details' own type, so the two agree here. Cases that need
  // a mismatch overwrite LocationType or LocationDetails afterwards.
  c.LocationType = T::kLocation;
  c.LocationDetails.Set(details);
  return c;
}

CertificateTLS Database(std::string cert, std::string key = "", bool separate = false) {
  return Holding(11, "edge-cert", DatabaseDetails{std::move(cert), std::move(key), separate});
}

CertificateTLS ACME(const DatabaseACMEDetails& d) { return Holding(12, "", d); }

CertificateTLS Disk(std::string cert, std::string key = "", bool separate = false) {
  return Holding(13, "disk-cert", DiskDetails{std::move(cert), std::move(key), separate});
}

DatabaseACMEDetails ValidACME(std::string cert, std::string key = "", bool separate = false) {
  // Meets the ACME rules apart from what the given texts break: valid flag on, a non-zero account
  // and a non-empty first FQDN. The FQDN is fixed at web.example whatever the certificate names,
  // and cases with other leaves still pass, so validation is not expected to compare the two.
  DatabaseACMEDetails d;
  d.Certificate = std::move(cert);
  d.PrivateKey = std::move(key);
  d.SeparatePrivateKey = separate;
  d.Valid = true;
  d.AcmeID = 4;
  d.FQDNs = std::vector<std::string>{"web.example"};
  return d;
}

void ExpectError(const Error& err, std::string_view want, const std::string& name) {
  // An empty text stands for success, so a table row needs no separate flag. The error's own text
  // is printed when an unexpected one turns up.
  if (want.empty()) {
    EXPECT_FALSE(err) << name << ": " << err.text();
  } else {
    EXPECT_EQ(err.text(), want) << name;
  }
}

TEST_F(CertificateOps, ValidateInRuleOrder) {
  const Material& m = M();
  // The outer DER length still announces the full certificate while just 200 bytes follow. An
  // RSA-2048 modulus alone takes 256 bytes, so the cut is certain to fall inside the structure.
  PEMBlock truncated{"CERTIFICATE", {}, DER(m.leaf).substr(0, 200)};
  // The key is well formed and encodes as ordinary PKCS#8, so it gets past parsing and is refused
  // for its algorithm alone.
  cf::Key x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), cf::KeyFree{});
  CertificateTLS disk = Disk("/certs/a.pem");
  CertificateTLS typeSeven;
  // No named location has the value 7. The details are a database record without a key, which
  // would fail by itself, so the expected text shows that the location type is judged first.
  typeSeven.LocationType = CertificateLocation{7};
  typeSeven.LocationDetails.Set(DatabaseDetails{m.leafPEM, "", false});
  CertificateTLS acmeOnDisk = ACME({});
  acmeOnDisk.LocationDetails.Set(DiskDetails{"/a", "/b", true});
  CertificateTLS acmeOnDatabase = ACME({});
  acmeOnDatabase.LocationDetails.Set(DatabaseDetails{});
  CertificateTLS databaseOnDisk = Database("");
  databaseOnDisk.LocationDetails.Set(DiskDetails{});
  CertificateTLS diskWithout = Disk("");
  diskWithout.LocationDetails.Clear();

  // Rows follow the order of the checks: presence of the texts, PEM blocks, exactly one key block,
  // the match of key and leaf, then expiry and names. With separate set to true, a key inside the
  // certificate text does not count, so chainWithKey with an empty key fails. A key must belong to
  // the first certificate: the intermediate's key is refused although its certificate is in the
  // text. The unusable name is an error for a database certificate but passes for a valid ACME
  // one.
  const struct {
    std::string name;
    CertificateTLS cert;
    std::string want;  // empty: passes
  } cases[] = {
      {"chain and key in one text", Database(m.chainWithKey), ""},
      {"separate EC key", Database(cf::CertPEM(m.ecLeaf), m.ecKeyPEM, true), ""},
      {"RSA PRIVATE KEY counts as the key", Database(m.leafPEM + cf::KeyPEM(m.leafKey, true)), ""},
      {"empty certificate", Database(""), "type: Database, must have accompanied certificate"},
      {"separate key missing", Database(m.chainWithKey, "", true),
       "type: Database and separatePrivateKey: true, must have an accompanied private key"},
      {"key given but not separate", Database(cf::CertPEM(m.ecLeaf), m.ecKeyPEM, false),
       "type: Database and separatePrivateKey: false, must not have an accompanied private key"},
      {"no PEM at all", Database("not pem"), "no PEM blocks in certificate"},
      {"only a key", Database(m.ecKeyPEM), "could not find any certificates block"},
      {"separate key not PEM", Database(m.leafPEM, "secret", true), "no PEM blocks in private key"},
      {"no key block", Database(m.leafPEM + m.caPEM), "could not find any private key"},
      {"two key blocks", Database(m.leafPEM + m.leafKeyPEM + m.ecKeyPEM), "expecting exactly one private key"},
      {"PKCS#8 and RSA PRIVATE KEY", Database(m.leafPEM + m.leafKeyPEM + cf::KeyPEM(m.leafKey, true)),
       "expecting exactly one private key"},
      {"truncated DER", Database(EncodePEM(truncated) + m.leafKeyPEM),
       "x509: malformed certificate: too long"},
      {"key of the second certificate", Database(m.leafPEM + m.caPEM + cf::KeyPEM(m.caKey)),
       "tls: private key does not match public key"},
      {"key block of bytes", Database(m.leafPEM + EncodePEM(PEMBlock{"PRIVATE KEY", {}, "\x30\x03junk"})),
       "tls: failed to parse private key"},
      {"key of an unsupported kind", Database(m.leafPEM + cf::KeyPEM(x25519)),
       "tls: unsupported private key type in PKCS#8 key"},
      {"expired", Database(cf::CertPEM(m.expired) + m.ecKeyPEM),
       "certificate is invalid, expired: 2029-12-31 00:00:00 +0000 UTC"},
      {"SAN with a blank", Database(cf::CertPEM(m.blankSAN) + m.ecKeyPEM),
       R"(certificate contains a subject alternative name that is not a usable hostname: "a b.example")"},
      {"same leaf in a valid ACME certificate", ACME(ValidACME(cf::CertPEM(m.blankSAN) + m.ecKeyPEM)), ""},
      {"unexpected location type", typeSeven, "unexpected locationType: 7"},
      {"disk without details", diskWithout, "Type: Disk, must have accompanied certificate details"},
      {"ACME holding disk details", acmeOnDisk, "wrong details type. Expected: ACME-DB, got: ds.DiskDetails"},
      {"ACME holding database details", acmeOnDatabase,
       "wrong details type. Expected: ACME-DB, got: ds.DatabaseDetails"},
      {"database holding disk details", databaseOnDisk, "details not of expected(Database) type"},
      {"disk", disk, ""},
  };
  for (const auto& c : cases) {
    const CertificateTLS before = c.cert;
    ExpectError(c.cert.Validate(), c.want, c.name);
    EXPECT_EQ(c.cert, before) << c.name << ": Validate changed the record";
  }
}

TEST_F(CertificateOps, ValidityEndingNowIsNotExpired) {
  const CertificateTLS c = Database(cf::CertPEM(M().expired) + M().ecKeyPEM);
  // The end of validity is inclusive. At exactly notAfter the certificate still passes, and a
  // single nanosecond later it is expired; the message prints the end date, not the current time.
  clock_.Set(Time::FromUnix(kT0 - kDay));
  EXPECT_FALSE(c.Validate()) << c.Validate().text();
  clock_.Set(Time::FromUnix(kT0 - kDay, 1));
  EXPECT_EQ(c.Validate().text(), "certificate is invalid, expired: 2029-12-31 00:00:00 +0000 UTC");
}

TEST_F(CertificateOps, ACMEAndDiskRules) {
  DatabaseACMEDetails noAccount = ValidACME(M().chainWithKey);
  noAccount.AcmeID = 0;
  DatabaseACMEDetails blankFQDN = ValidACME(M().chainWithKey);
  // The second entry is usable, yet the record must fail, which fixes the rule to the first entry
  // and not to whether some entry is filled.
  blankFQDN.FQDNs = std::vector<std::string>{"", "web.example"};
  DatabaseACMEDetails noFQDNs = ValidACME(M().chainWithKey);
  noFQDNs.FQDNs.reset();
  // An ACME record that is not yet valid passes without text, account or FQDNs, since those are
  // demanded once Valid is set. Disk rows concern the form of the paths alone: /certs/a.pem need
  // not exist for validation to succeed. A key path is an error while the separate flag is off,
  // just as a key text is for a database record.
  const struct {
    std::string name;
    CertificateTLS cert;
    std::string want;
  } cases[] = {
      {"ACME not valid, no text", ACME({}), ""},
      {"ACME valid", ACME(ValidACME(M().chainWithKey)), ""},
      {"ACME valid, no text", ACME(ValidACME("")), "type: ACME-DB, must have accompanied certificate"},
      {"ACME separate key missing", ACME(ValidACME(M().chainWithKey, "", true)),
       "type: ACME-DB and separatePrivateKey: true, must have an accompanied private key"},
      {"ACME account 0", ACME(noAccount), "ACME ID must be set"},
      {"ACME empty first FQDN", ACME(blankFQDN), "at least one fqdn must be set"},
      {"ACME no FQDNs", ACME(noFQDNs), "at least one fqdn must be set"},
      {"ACME expired", ACME(ValidACME(cf::CertPEM(M().expired) + M().ecKeyPEM)),
       "certificate is invalid, expired: 2029-12-31 00:00:00 +0000 UTC"},
      {"disk path", Disk("/certs/a_b-c.1.pem"), ""},
      {"disk paths with key", Disk("/certs/a.pem", "/keys/a.key", true), ""},
      {"relative path", Disk("rel/a.pem"), "path: rel/a.pem is not a valid absolute path for certificate"},
      {"blank in path", Disk("/a b.pem"), "path: /a b.pem is not a valid absolute path for certificate"},
      {"empty path", Disk(""), "path:  is not a valid absolute path for certificate"},
      {"bad key path", Disk("/certs/a.pem", "keys/a.key", true),
       "path: keys/a.key is not a valid absolute path for private key"},
      {"key path not expected", Disk("/certs/a.pem", "/keys/a.key", false),
       "private key path must not be set when private key is not expected"},
  };
  for (const auto& c : cases) ExpectError(c.cert.Validate(), c.want, c.name);
}

TEST_F(CertificateOps, PopulateFillsFromTheLeaf) {
  const Material& m = M();
  CertificateTLS db = Database(m.chainWithKey);
  db.CommonName = "replaced.example";
  ASSERT_FALSE(db.Populate());
  // A database certificate takes its common name from the leaf even when one was already set; the
  // ACME record below keeps a name it already has and takes the leaf's when its own is empty.
  EXPECT_EQ(db.CommonName, "web.example");
  EXPECT_EQ(db.Serial, "123456789012345678901234567890");
  EXPECT_EQ(db.SAN, (List<std::string>{{"web.example", "b.example"}}));  // the IP address is not taken
  EXPECT_EQ(db.NotBefore, Time::FromUnix(kT0));
  EXPECT_EQ(db.NotAfter, Time::FromUnix(kT0 + 90 * kDay));

  CertificateTLS acme = ACME(ValidACME(m.chainWithKey));
  acme.CommonName = "kept.example";
  ASSERT_FALSE(acme.Populate());
  EXPECT_EQ(acme.CommonName, "kept.example");
  EXPECT_EQ(acme.Serial, "123456789012345678901234567890");
  // Renewal starts after two thirds of the validity: 90 days from kT0 give kT0 + 60 days.
  EXPECT_EQ(acme.GetDatabaseACMEDetails()->RenewStart, Time::FromUnix(kT0 + 60 * kDay));

  // Two thirds of one second, truncated to the nanosecond.
  const cf::Cert brief = cf::MakeCert({.cn = "brief.example", .notBefore = kT0, .notAfter = kT0 + 1,
                                       .key = m.ecKey, .issuerKey = m.caKey, .issuer = m.ca});
  CertificateTLS shortLived = ACME(ValidACME(cf::CertPEM(brief) + m.ecKeyPEM));
  ASSERT_FALSE(shortLived.Populate());
  EXPECT_EQ(shortLived.CommonName, "brief.example");
  // This leaf has no alternative names, and its common name is not copied into the list in their
  // place.
  EXPECT_EQ(shortLived.SAN, List<std::string>());
  EXPECT_EQ(shortLived.GetDatabaseACMEDetails()->RenewStart, Time::FromUnix(kT0, 666666666));

  // A renewal start that is already set survives, even though the leaf would give kT0 + 60 days
  // instead of the 10 used here.
  DatabaseACMEDetails planned = ValidACME(m.chainWithKey);
  planned.RenewStart = Time::FromUnix(kT0 + 10 * kDay);
  CertificateTLS keeps = ACME(planned);
  ASSERT_FALSE(keeps.Populate());
  EXPECT_EQ(keeps.GetDatabaseACMEDetails()->RenewStart, Time::FromUnix(kT0 + 10 * kDay));
}

TEST_F(CertificateOps, PopulateThatDoesNothing) {
  const Material& m = M();
  CertificateTLS disk = Disk("/certs/a.pem");
  disk.CommonName = "disk.example";
  // The text is a complete, usable chain, so the one thing that holds Populate back is the missing
  // valid flag. It reports success and fills nothing.
  DatabaseACMEDetails pending;
  pending.Certificate = m.chainWithKey;
  CertificateTLS wrongDetails = Database("");
  wrongDetails.LocationDetails.Set(DiskDetails{});
  const struct {
    std::string name;
    CertificateTLS cert;
    std::string want;
  } cases[] = {
      {"disk", disk, ""},
      {"ACME not valid", ACME(pending), ""},
      {"database text not PEM", Database("garbage"), "no PEM blocks in certificate"},
      {"database text only a key", Database(m.ecKeyPEM), "could not find any public keys"},
      {"ACME text not PEM", ACME(ValidACME("garbage")), "no PEM blocks in certificate"},
      {"database details of the disk kind", wrongDetails, "LocationDetails does not match LocationType: Database"},
  };
  for (const auto& c : cases) {
    // Populate writes into its record, so it runs on a copy and the table row stays as the
    // reference. The comparison covers failures as well as no-ops: an error must not leave fields
    // half filled.
    CertificateTLS got = c.cert;
    ExpectError(got.Populate(), c.want, c.name);
    EXPECT_EQ(got, c.cert) << c.name << ": Populate changed the record";
  }
}

// A directory of its own under the test's temporary folder, removed after.
class CertificateMaterialFiles : public CertificateOps {
 protected:
  void SetUp() override {
    CertificateOps::SetUp();
    std::string tmpl = ::testing::TempDir() + "t76certXXXXXX";
    // mkdtemp replaces the six X characters in place, which is why it gets the string's writable
    // buffer and why the directory name is read from tmpl afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::system(("rm -rf '" + dir_ + "'").c_str());
    CertificateOps::TearDown();
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the text has been
    // flushed by the time the path is returned and the code under test opens the file.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(CertificateMaterialFiles, MaterialAndKeyPair) {
  const Material& m = M();
  // Chain and key in one text: a two-certificate chain, leaf first.
  auto pair = Database(m.chainWithKey).ToLoadableCertificate();
  ASSERT_TRUE(pair.ok()) << pair.err().text();
  EXPECT_EQ(pair->KeyPair.Chain, (std::vector<std::string>{DER(m.leaf), DER(m.ca)}));
  EXPECT_FALSE(pair->KeyPair.PrivateKey.empty());
  // The hash covers the whole text as stored, including the lines around the PEM blocks, and an
  // empty key text because the key sits inside the certificate text.
  EXPECT_EQ(pair->MaterialHash, generateCertificateHash(m.chainWithKey, "").value());

  // Without its key block the text still materialises: nothing is parsed.
  const CertificateTLS noKey = Database(m.leafPEM + m.caPEM);
  EXPECT_EQ(noKey.ToLoadableCertificate().err().text(), "Could not find private key block in PEM");
  // A failed result still carries a value, and it must not hold a hash that a caller could take
  // for that of a loaded certificate.
  EXPECT_TRUE(noKey.ToLoadableCertificate().partial().MaterialHash.empty());
  EXPECT_TRUE(noKey.Materialize().ok());
  EXPECT_EQ(Database(m.leafKeyPEM).ToLoadableCertificate().err().text(), "Could not find certificate block in PEM");

  // A separate key goes to the key-pair builder as it is.
  auto separate = Database(cf::CertPEM(m.ecLeaf), m.ecKeyPEM, true).ToLoadableCertificate();
  ASSERT_TRUE(separate.ok()) << separate.err().text();
  EXPECT_EQ(separate->MaterialHash, generateCertificateHash(cf::CertPEM(m.ecLeaf), m.ecKeyPEM).value());

  // Disk: the files are read; a missing key file names its path.
  const std::string certPath = Write("chain.pem", m.leafPEM + m.caPEM);
  const std::string keyPath = Write("key.pem", m.leafKeyPEM);
  const std::string missing = dir_ + "/missing.key";
  const CertificateTLS noKeyFile = Disk(certPath, missing, true);
  // The expected wording is obtained by reading the same missing path, so the test does not depend
  // on how the system phrases the error. Materialize and ValidateMaterial put the role and path in
  // front of it, while ToLoadableCertificate passes it on unchanged.
  const Error readErr = file::Read(missing).err();
  ASSERT_TRUE(readErr);
  EXPECT_EQ(noKeyFile.Materialize().err().text(), "reading private key " + missing + ": " + readErr.text());
  EXPECT_EQ(noKeyFile.Materialize().partial(), CertificateTLS{});
  EXPECT_EQ(noKeyFile.ToLoadableCertificate().err().text(), readErr.text());
  EXPECT_EQ(Disk(missing).ValidateMaterial().text(), "reading certificate " + missing + ": " + readErr.text());

  CertificateTLS onDisk = Disk(certPath, keyPath, true);
  // HashCode includes the location type, so recomputing it after the move from disk to database
  // would give another value. Storing it first lets the test show that Materialize carries the
  // disk record's SHA over.
  onDisk.SHA = onDisk.HashCode();
  onDisk.Extended = ExtendedInformation{};
  auto inline_ = onDisk.Materialize();
  ASSERT_TRUE(inline_.ok()) << inline_.err().text();
  EXPECT_EQ(inline_->LocationType, CertificateLocation::Database);
  EXPECT_EQ(inline_->ID, onDisk.ID);
  EXPECT_EQ(inline_->Name, onDisk.Name);
  EXPECT_EQ(inline_->SHA, onDisk.SHA);
  // Extended was set on the source just above, so its absence here means Materialize drops it on
  // purpose of the contract, unlike the ID, name and SHA.
  EXPECT_FALSE(inline_->Extended.has_value());
  EXPECT_EQ(inline_->GetDatabaseDetails().value(), (DatabaseDetails{m.leafPEM + m.caPEM, m.leafKeyPEM, true}));
  auto diskPair = onDisk.ToLoadableCertificate();
  ASSERT_TRUE(diskPair.ok()) << diskPair.err().text();
  EXPECT_EQ(diskPair->KeyPair.Chain.size(), 2u);
  // The hash is taken over the contents of the files, not their paths, so a disk certificate and a
  // database one with the same texts share a hash.
  EXPECT_EQ(diskPair->MaterialHash, generateCertificateHash(m.leafPEM + m.caPEM, m.leafKeyPEM).value());
}

TEST_F(CertificateOps, MaterialFailures) {
  CertificateTLS typeSeven;
  typeSeven.LocationType = CertificateLocation{7};
  CertificateTLS acmeNoDetails = ACME({});
  acmeNoDetails.LocationDetails.Clear();
  // The two columns differ because the steps differ. With the text "text" and an empty separate
  // key, the material check stops at the empty key, whereas the key-pair builder complains first
  // about the certificate input. For type 7 the material text prints the name Unknown, not the
  // number that Validate prints.
  const struct {
    std::string name;
    CertificateTLS cert;
    std::string material;  // of ValidateMaterial and Materialize
    std::string loadable;  // of ToLoadableCertificate
  } cases[] = {
      {"ACME read blank", ACME(ValidACME("")), "certificate is empty", "Could not find certificate block in PEM"},
      {"separate key empty", Database("text", "", true), "private key is empty",
       "tls: failed to find a CERTIFICATE block in the certificate input"},
      {"ACME without details", acmeNoDetails, "ACME details not set", "ACME details not set"},
      {"other location type", typeSeven, "unknown certificate location type: Unknown", "Could not parse certificate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cert.ValidateMaterial().text(), c.material) << c.name;
    EXPECT_EQ(c.cert.Materialize().err().text(), c.material) << c.name;
    EXPECT_EQ(c.cert.ToLoadableCertificate().err().text(), c.loadable) << c.name;
  }
}

TEST(CertificateFingerprint, HashCodeConcatenation) {
  CertificateTLS db = Database("PEMTEXT", "KEY", true);
  db.ID = 42;
  db.MinVersion = "TLSv1.2";
  db.MaxVersion = "TLSv1.3";
  db.CipherSuites = std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"};
  db.LoadAllSANs = true;
  db.Serial = "99";
  CertificateTLS disk = Disk("/certs/a.pem", "/certs/a.key", true);
  DatabaseACMEDetails ad;
  ad.Certificate = "CHAIN";
  ad.FQDNs = std::vector<std::string>{"a.example", "b.example"};
  ad.AcmeID = 3;
  ad.Valid = true;
  ad.RetryCount = 5;
  CertificateTLS acme = ACME(ad);
  acme.Name = "acme-cert";
  CertificateTLS other;
  other.ID = 1;
  other.LocationType = CertificateLocation{7};
  CertificateTLS dbNoDetails = Database("");
  dbNoDetails.LocationDetails.Clear();
  // The hashed text is ID, name, minimum and maximum version, suites joined by commas, location
  // name and LoadAllSANs, then the details. For the database row that ends in Database, true,
  // PEMTEXT, true, with the private key left out. Disk adds both paths and the separate flag; ACME
  // adds its text, the FQDNs with no separator and the account, but neither Valid nor RetryCount.
  // Missing database details count as empty ones, hence the second false.
  const struct {
    std::string name;
    CertificateTLS cert;
    std::string text;
  } cases[] = {
      {"database", db, "42edge-certTLSv1.2TLSv1.3TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384DatabasetruePEMTEXTtrue"},
      {"disk", disk, "13disk-certDiskfalse/certs/a.pem/certs/a.keytrue"},
      {"ACME", acme, "12acme-certACME-DBfalseCHAINa.exampleb.example3"},
      {"other type", other, "1Unknownfalse"},
      {"database without details", dbNoDetails, "11edge-certDatabasefalsefalse"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cert.HashCode(), SHA(c.text)) << c.name;

  // The record is taken by value, so each change starts from the unmodified original and the
  // comparisons do not build on one another.
  auto with = [](CertificateTLS c, auto change) {
    change(c);
    return c.HashCode();
  };
  // Replacing just the private key of a database certificate leaves the fingerprint as it was, and
  // so does a new serial below. A change to the suites or the certificate text must alter it.
  EXPECT_EQ(with(db, [](CertificateTLS& c) { c.LocationDetails.Set(DatabaseDetails{"PEMTEXT", "OTHER", true}); }),
            db.HashCode());
  EXPECT_EQ(with(db, [](CertificateTLS& c) { c.Serial = "100"; }), db.HashCode());
  EXPECT_NE(with(db, [](CertificateTLS& c) { c.CipherSuites->push_back("TLS_CHACHA20_POLY1305_SHA256"); }),
            db.HashCode());
  EXPECT_NE(with(db, [](CertificateTLS& c) { c.LocationDetails.Set(DatabaseDetails{"PEMTEXT2", "KEY", true}); }),
            db.HashCode());
  // The FQDNs are hashed in their stored order, so the same two names swapped give a different
  // fingerprint.
  EXPECT_NE(with(acme,
                 [&](CertificateTLS& c) {
                   DatabaseACMEDetails swapped = ad;
                   swapped.FQDNs = std::vector<std::string>{"b.example", "a.example"};
                   c.LocationDetails.Set(swapped);
                 }),
            acme.HashCode());
}

TEST(CertificateFingerprint, MaterialHashEscapesAsTheWriter) {
  EXPECT_EQ(generateCertificateHash("", "").value(), SHA(R"({"cpath":"","pkpath":""})"));
  EXPECT_EQ(generateCertificateHash("a<b>&c\n", "k\"").value(),
            SHA(R"({"cpath":"a\u003cb\u003e\u0026c\n","pkpath":"k\""})"));
}

TEST_F(CertificateOps, RecordQuestions) {
  CertificateTLS c;
  EXPECT_EQ(c.RemainingDays(), 0);
  c.NotAfter = Time();
  EXPECT_EQ(c.RemainingDays(), 0);
  // The distance is counted without its sign and cut to whole days: 36 hours are 1.5 days and give
  // 1, whether they lie in the past or ahead. A positive count therefore does not mean the
  // certificate is still valid. One minute short of 90 days gives 89.
  c.NotAfter = Time::FromUnix(kNow - 36 * 3600);
  EXPECT_EQ(c.RemainingDays(), 1);
  c.NotAfter = Time::FromUnix(kNow + 36 * 3600);
  EXPECT_EQ(c.RemainingDays(), 1);
  c.NotAfter = Time::FromUnix(kNow + 90 * kDay - 60);
  EXPECT_EQ(c.RemainingDays(), 89);

  // Names are trimmed and lowercased before duplicates are dropped, so " Web.Example " and the
  // first alternative name become one entry. The common name comes first and the blank entry
  // disappears.
  c.CommonName = " Web.Example ";
  c.SAN = std::vector<std::string>{"web.example", " ", "b.example"};
  EXPECT_EQ(c.SNINames(), (std::vector<std::string>{"web.example", "b.example"}));

  // A name that is not a known suite is skipped without an error, and the others keep their order.
  c.CipherSuites = std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_NOT_A_SUITE",
                                            "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"};
  EXPECT_EQ(c.GetCipherSuitesAsUint16(), (std::vector<uint16_t>{0x1301, 0xc02f}));
  c.CipherSuites.reset();
  EXPECT_TRUE(c.GetCipherSuitesAsUint16().empty());

  // An unrecognised version falls back to TLS 1.3, code 0x0304. The two functions treat case
  // differently: "tlsV1.2" counts as supported, yet its code is the fallback 0x0304 and not
  // 0x0303.
  const struct {
    std::string version;
    uint16_t code;
    bool supported;
  } versions[] = {
      {"", 0x0304, false},          {"TLSv1.1", 0x0302, true}, {"TLSv1.2", 0x0303, true},
      {"tlsV1.2", 0x0304, true},    {"TLSv1.3", 0x0304, true}, {"TLSv1.0", 0x0304, false},
  };
  for (const auto& v : versions) {
    c.MinVersion = v.version;
    c.MaxVersion = v.version;
    EXPECT_EQ(c.GetMinVersionAsUint16(), v.code) << v.version;
    EXPECT_EQ(c.GetMaxVersionAsUint16(), v.code) << v.version;
    EXPECT_EQ(SupportedTLSVersion(v.version), v.supported) << v.version;
  }

  const CipherSuitesVersions suites = GetCipherSuitesVersions();
  EXPECT_EQ(suites.TLS11.size(), 4u);
  EXPECT_EQ(suites.TLS12.size(), 10u);
  EXPECT_EQ(suites.TLS13, (std::vector<std::string>{"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                                    "TLS_CHACHA20_POLY1305_SHA256"}));
  EXPECT_EQ(suites.TLS11.front(), "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA");
  EXPECT_EQ(suites.TLS12.back(), "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256");

  auto domains = [](std::vector<std::string> fqdns) {
    // Starting from EmptyList gives a list that is present but has no elements, so domains({}) and
    // a default List<Domain>() test two different inputs. Both ask for nothing and are therefore
    // supported.
    List<Domain> out = EmptyList<Domain>();
    for (auto& f : fqdns) out->push_back(Domain{.FQDN = f});
    return out;
  };
  CertificateTLS wild;
  wild.SAN = std::vector<std::string>{"*.a.example", "web.example"};
  CertificateTLS named;
  named.SAN = std::vector<std::string>{"x.a.example"};
  EXPECT_TRUE(named.SupportDomains(domains({})));
  EXPECT_TRUE(named.SupportDomains(List<Domain>()));
  // A wildcard domain is covered by the same wildcard in the certificate. The reverse does not
  // hold: x.a.example does not cover *.a.example, and one uncovered domain fails the whole list.
  EXPECT_TRUE(wild.SupportDomains(domains({"*.a.example", "web.example"})));
  EXPECT_FALSE(named.SupportDomains(domains({"*.a.example"})));
  EXPECT_FALSE(wild.SupportDomains(domains({"web.example", "other.example"})));
  // Host names are matched without regard to case, and the wildcard needs a label in its place, so
  // the bare a.example does not match *.a.example.
  EXPECT_TRUE(wild.SupportHostname("X.a.example"));
  EXPECT_FALSE(wild.SupportHostname("a.example"));
  EXPECT_FALSE(CertificateTLS{}.SupportHostname("web.example"));
}

TEST(CertificateAccessors, TextsOfEachFailure) {
  // Unlike Holding, the type is passed apart from the details so that they can disagree. With
  // clear set, the details are stored and then removed.
  auto holding = [](CertificateLocation type, auto details, bool clear = false) {
    CertificateTLS c;
    c.LocationType = type;
    c.LocationDetails.Set(details);
    if (clear) c.LocationDetails.Clear();
    return c;
  };
  using L = CertificateLocation;
  // Each accessor checks the location type first, then whether details exist, then whether they
  // are of the right kind. An ACME record without details therefore gives "wrong locationType"
  // from the disk accessor and "ACME details not set" from its own.
  const struct {
    std::string name;
    CertificateTLS cert;
    std::string database, disk, acme;
  } cases[] = {
      {"database, database details", holding(L::Database, DatabaseDetails{"C", "", false}), "",
       "wrong locationType: Database", "wrong locationType: Database"},
      {"disk, no details", holding(L::Disk, DiskDetails{}, true), "wrong locationType: Disk", "disk details not set",
       "wrong locationType: Disk"},
      {"database, no details", holding(L::Database, DatabaseDetails{}, true), "database details not set",
       "wrong locationType: Database", "wrong locationType: Database"},
      {"ACME, no details", holding(L::ACMEDB, DatabaseACMEDetails{}, true), "wrong locationType: ACME-DB",
       "wrong locationType: ACME-DB", "ACME details not set"},
      {"ACME, disk details", holding(L::ACMEDB, DiskDetails{"/a", "", false}), "wrong locationType: ACME-DB",
       "wrong locationType: ACME-DB", "LocationDetails does not match LocationType: ACME-DB"},
      {"disk, database details", holding(L::Disk, DatabaseDetails{}), "wrong locationType: Disk",
       "LocationDetails does not match LocationType: Disk", "wrong locationType: Disk"},
      {"type 0", holding(L{0}, DatabaseDetails{}), "wrong locationType: Unknown", "wrong locationType: Unknown",
       "wrong locationType: Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.cert.GetDatabaseDetails().err().text(), c.database) << c.name;
    EXPECT_EQ(c.cert.GetDiskDetails().err().text(), c.disk) << c.name;
    EXPECT_EQ(c.cert.GetDatabaseACMEDetails().err().text(), c.acme) << c.name;
    // A failure carries the empty record.
    if (!c.cert.GetDiskDetails().ok()) {
      EXPECT_EQ(c.cert.GetDiskDetails().partial(), DiskDetails{}) << c.name;
    }
  }
  EXPECT_EQ(cases[0].cert.GetDatabaseDetails().value(), (DatabaseDetails{"C", "", false}));

  // Deployable: anything but ACME always; ACME by its valid flag.
  DatabaseACMEDetails valid;
  valid.Valid = true;
  EXPECT_TRUE(holding(L::Database, DatabaseDetails{}, true).IsDeployable().value());
  EXPECT_TRUE(holding(L::ACMEDB, valid).IsDeployable().value());
  // A pending ACME certificate is a successful answer of false, while one without details is a
  // failure. Both carry false, so a caller that reads the value alone cannot tell them apart and
  // must look at the error.
  auto pending = holding(L::ACMEDB, DatabaseACMEDetails{}).IsDeployable();
  EXPECT_TRUE(pending.ok());
  EXPECT_FALSE(pending.partial());
  auto none = holding(L::ACMEDB, DatabaseACMEDetails{}, true).IsDeployable();
  EXPECT_EQ(none.err().text(), "ACME details not set");
  EXPECT_FALSE(none.partial());
}

TEST(CertificatePEM, BlocksInOrderWithTextAround) {
  const std::string a = EncodePEM({"CERTIFICATE", {}, "first"});
  // The headers announce encryption, but the block reader just carries them along: the bytes come
  // back as they went in, without any decryption.
  const std::string b = EncodePEM({"EC PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC,00"}},
                                   "second"});
  // One hundred bytes become 136 base64 characters, more than one 64-character PEM line, so
  // decoding has to join lines.
  const std::string c = EncodePEM({"TRUSTED CERTIFICATE", {}, std::string(100, 'x')});
  // Two broken blocks sit among the good ones: one whose body is not base64 and one that has no
  // END line. Both must be skipped without swallowing the block that follows.
  const std::string text = "before\n" + a + "between\n-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n" +
                           "-----BEGIN X509 CRL-----\nAAAA\n" + b + c + "after";
  const std::vector<PEMBlock> blocks = getPEMBlocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], (PEMBlock{"CERTIFICATE", {}, "first"}));
  EXPECT_EQ(blocks[1].Type, "EC PRIVATE KEY");
  EXPECT_EQ(blocks[1].Headers.size(), 2u);
  EXPECT_EQ(blocks[1].Bytes, "second");
  EXPECT_EQ(blocks[2].Bytes, std::string(100, 'x'));
  // The type is matched in part, not as a whole: TRUSTED CERTIFICATE counts as a certificate and
  // EC PRIVATE KEY as a private key.
  EXPECT_EQ(getPEMBlockTypes(blocks, "CERTIFICATE").size(), 2u);
  EXPECT_EQ(getPEMBlockTypes(blocks, "PRIVATE KEY").size(), 1u);
  EXPECT_EQ(getPEMBlocks(EncodePEM(blocks[1])), (std::vector<PEMBlock>{blocks[1]}));
  EXPECT_TRUE(getPEMBlocks("").empty());
  EXPECT_EQ(getLeafCertificate({}).err().text(), "no PEM blocks provided");
  EXPECT_EQ(GetX509("").err().text(), "no PEM blocks in certificate");
  // The text has a block, but it is a key, so the error differs from that for a text without
  // blocks.
  EXPECT_EQ(GetX509(b).err().text(), "could not find any public keys");
}

// Every prefix of a real chain and bytes of every value: an error or a
// result, never a crash.
TEST_F(CertificateOps, ArbitraryBytesNeverCrash) {
  const Material& m = M();
  const std::string& text = m.chainWithKey;
  std::string noise;
  // The multiplier is odd, so the sequence takes 256 different byte values before it repeats, and
  // it is the same on every run, which keeps a failure reproducible.
  for (int i = 0; i < 600; ++i) noise.push_back(static_cast<char>((i * 131 + 7) % 256));
  for (size_t n = 0; n <= text.size(); n += 13) {
    // Lengths grow in steps of 13, and the tail adds n % 97 noise bytes, at most 96. At n = 104
    // that is a 104-byte prefix followed by 7 bytes, so cuts fall in different places within
    // lines, markers and base64 groups.
    const std::string prefix = text.substr(0, n) + noise.substr(0, n % 97);
    const CertificateTLS db = Database(prefix);
    (void)db.Validate();
    (void)db.ToLoadableCertificate();
    CertificateTLS populated = db;
    // Some prefixes may populate successfully once the leaf is complete, so the record is compared
    // just when an error came back; a failure must leave it unchanged.
    if (populated.Populate()) {
      EXPECT_EQ(populated, db);
    }
    (void)Database(m.leafPEM, prefix, true).Validate();
    (void)ACME(ValidACME(prefix)).Validate();
    (void)Disk(prefix, prefix, true).Validate();
  }
  // The loop can stop up to 12 bytes short of the end and adds noise to most prefixes, so the
  // untouched text is checked once to show that the input itself is good.
  EXPECT_TRUE(Database(text).ToLoadableCertificate().ok());
}

}  // namespace
}  // namespace tulmar::ds
