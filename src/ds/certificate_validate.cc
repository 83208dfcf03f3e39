// Validation of a certificate's details against its location type and its
// PEM content, and the fields derived from the leaf.

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <string_view>

#include "ds/certificate.h"
#include "ds/pem.h"
#include "helpers/patterns.h"
#include "helpers/quote.h"
#include "helpers/time.h"
#include "helpers/validate.h"

namespace tulmar::ds {

namespace {

using helpers::Error;
using helpers::Errorf;

// "2024-01-02 03:04:05 +0000 UTC", a fraction only when it is not zero:
// the RFC 3339 text with a blank for the "T" and the zone written out.
std::string validityEndText(const helpers::Time& t) {
  std::string out = t.RFC3339();
  // The date takes ten characters, as in 2024-01-02, which puts the "T" at index 10. The cut below
  // relies on the text ending in "Z", that is, on a UTC time.
  out[10] = ' ';
  out.pop_back();  // "Z"
  return out.append(" +0000 UTC");
}

// The separate-key flag against the key text.
Error validatePrivateKeyPresence(std::string_view type, const std::string& key, bool separate) {
  // Flag and key text must agree: a flag without a key fails here, a key without the flag fails
  // below, and the other two combinations pass.
  if (separate && key.empty())
    return Errorf("type: {} and separatePrivateKey: {}, must have an accompanied private key", type, separate);
  if (!separate && !key.empty())
    return Errorf("type: {} and separatePrivateKey: {}, must not have an accompanied private key", type, separate);
  return {};
}

// The PEM content: one key, belonging to the leaf, which has not expired.
// Gives the leaf for the checks that follow.
helpers::Res<LeafCertificate> validatePEMContent(const std::string& certificate, const std::string& key,
                                                 bool separate) {
  // The checks run from structure to meaning: blocks, certificate, key, leaf, pairing, expiry. The
  // first failure decides the message.
  const std::vector<PEMBlock> blocks = getPEMBlocks(certificate);
  if (blocks.empty()) return Error::New("no PEM blocks in certificate");
  const std::vector<PEMBlock> certs = getPEMBlockTypes(blocks, "CERTIFICATE");
  if (certs.empty()) return Error::New("could not find any certificates block");
  // Without a separate key, the key block is looked for among the blocks of the certificate text.
  std::vector<PEMBlock> keySource = blocks;
  if (separate) {
    keySource = getPEMBlocks(key);
    if (keySource.empty()) return Error::New("no PEM blocks in private key");
  }
  const std::vector<PEMBlock> keys = getPEMBlockTypes(keySource, "PRIVATE KEY");
  if (keys.empty()) return Error::New("could not find any private key");
  // Only the chosen source is counted, so two keys in a combined text fail.
  if (keys.size() > 1) return Error::New("expecting exactly one private key");
  auto leaf = getLeafCertificate(certs);
  if (!leaf.ok()) return leaf.err();
  // The key is tried against the first certificate block only, so the certificate it belongs to
  // has to come first in the text.
  if (auto pair = X509KeyPair(EncodePEM(certs.front()), EncodePEM(keys.front())); !pair.ok()) return pair.err();
  // The comparison is strict: a certificate whose NotAfter equals the current time still passes.
  if (helpers::CurrentClock().Now() > leaf->NotAfter)
    return Errorf("certificate is invalid, expired: {}", validityEndText(leaf->NotAfter));
  return leaf;
}

// Presence checks come before any parsing, so a missing text gets its own message instead of a PEM
// error. The host names of the leaf are checked last, a step that the ACME variant does not have.
Error validateDatabaseDetails(const std::string& certificate, const std::string& key, bool separate) {
  constexpr std::string_view kType = "Database";
  if (certificate.empty()) return Errorf("type: {}, must have accompanied certificate", kType);
  if (Error err = validatePrivateKeyPresence(kType, key, separate)) return err;
  auto leaf = validatePEMContent(certificate, key, separate);
  if (!leaf.ok()) return leaf.err();
  for (const std::string& name : leaf->DNSNames)
    if (!helpers::IsSafeSNI(name))
      return Errorf("certificate contains a subject alternative name that is not a usable hostname: {}",
                    helpers::quote(name));
  return {};
}

Error validateDatabaseACMEDetails(const DatabaseACMEDetails& d) {
  // Still being obtained: no material yet.
  if (!d.Valid) return {};
  constexpr std::string_view kType = "ACME-DB";
  if (d.Certificate.empty()) return Errorf("type: {}, must have accompanied certificate", kType);
  if (Error err = validatePrivateKeyPresence(kType, d.PrivateKey, d.SeparatePrivateKey)) return err;
  // The ID and the names are checked before the PEM content, so their errors win over an expired
  // or mismatched certificate.
  if (d.AcmeID == 0) return Error::New("ACME ID must be set");
  // A null list, an empty list and an empty first name are treated alike; names after the first
  // are not looked at.
  if (!d.FQDNs || d.FQDNs->empty() || d.FQDNs->front().empty()) return Error::New("at least one fqdn must be set");
  return validatePEMContent(d.Certificate, d.PrivateKey, d.SeparatePrivateKey).err();
}

bool certificatePathAcceptable(const std::string& path) {
  // The emptiness test has to come first, because front() on an empty string is undefined. The
  // pattern must match the whole path, not a part of it.
  return !path.empty() && path.front() == '/' && re2::RE2::FullMatch(path, helpers::AbsPathRegexp());
}

// Judges the paths alone and opens no file; ValidateMaterial is the call that reads them. A key
// path is required with the flag and must be empty without it.
Error validateDiskDetails(const std::string& certificatePath, const std::string& keyPath, bool separate) {
  if (!certificatePathAcceptable(certificatePath))
    return Errorf("path: {} is not a valid absolute path for certificate", certificatePath);
  if (separate && !certificatePathAcceptable(keyPath))
    return Errorf("path: {} is not a valid absolute path for private key", keyPath);
  if (!separate && !keyPath.empty()) return Error::New("private key path must not be set when private key is not expected");
  return {};
}

// The qualified name of the detail record held for a location.
std::string heldDetailsName(CertificateLocation held) {
  switch (held) {
    case CertificateLocation::Database: return fmt::format("ds.{}", DatabaseDetails::Describe().name());
    case CertificateLocation::Disk: return fmt::format("ds.{}", DiskDetails::Describe().name());
    case CertificateLocation::ACMEDB: return fmt::format("ds.{}", DatabaseACMEDetails::Describe().name());
  }
  return "ds.Unknown";
}

// Copies what both database kinds take from the leaf. CommonName is left to Populate, since the
// two kinds treat an existing name differently. A leaf without DNS names resets SAN to a
// default-constructed list, so earlier names do not linger.
void populateFromLeaf(CertificateTLS& c, const LeafCertificate& leaf) {
  c.NotBefore = leaf.NotBefore;
  c.NotAfter = leaf.NotAfter;
  c.Serial = leaf.Serial;
  c.SAN = leaf.DNSNames.empty() ? List<std::string>() : List<std::string>(leaf.DNSNames);
}

}  // namespace

// Narrows down step by step: a known type, details present, details of the matching kind, and then
// the checks for that kind. Nothing is modified.
Error CertificateTLS::Validate() const {
  const int64_t type = static_cast<int64_t>(LocationType);
  // The type is compared as a number, because a stored value may lie outside the enumerators; 0
  // and 4 both fail here.
  if (type < 1 || type > 3) return Errorf("unexpected locationType: {}", type);
  if (!HasDetails()) return Errorf("Type: {}, must have accompanied certificate details", String(LocationType));
  const CertificateLocation held = LocationDetails.Location();
  // Details that report the zero location are not judged here; the getter in the switch below
  // decides on them. Disk details under the Database type do fail here.
  if (held != CertificateLocation{} && held != LocationType) {
    if (LocationType == CertificateLocation::ACMEDB)
      return Errorf("wrong details type. Expected: {}, got: {}", String(LocationType), heldDetailsName(held));
    return Errorf("details not of expected({}) type", String(LocationType));
  }
  switch (LocationType) {
    case CertificateLocation::Database: {
      auto d = GetDatabaseDetails();
      if (!d.ok()) return d.err();
      return validateDatabaseDetails(d->Certificate, d->PrivateKey, d->SeparatePrivateKey);
    }
    case CertificateLocation::Disk: {
      auto d = GetDiskDetails();
      if (!d.ok()) return d.err();
      return validateDiskDetails(d->CertificatePath, d->PrivateKeyPath, d->SeparatePrivateKey);
    }
    case CertificateLocation::ACMEDB: {
      auto d = GetDatabaseACMEDetails();
      if (!d.ok()) return d.err();
      return validateDatabaseACMEDetails(*d);
    }
  }
  return {};
}

// Refreshes the derived fields from the certificate text. The leaf is parsed before anything is
// assigned, so a failure leaves the certificate as it was.
Error CertificateTLS::Populate() {
  switch (LocationType) {
    case CertificateLocation::Database: {
      auto d = GetDatabaseDetails();
      if (!d.ok()) return d.err();
      auto leaf = GetX509(d->Certificate);
      if (!leaf.ok()) return leaf.err();
      populateFromLeaf(*this, *leaf);
      // A Database certificate takes the leaf's name even over an existing one; an ACME
      // certificate below takes it only when it has none.
      CommonName = leaf->CommonName;
      return {};
    }
    case CertificateLocation::ACMEDB: {
      auto d = GetDatabaseACMEDetails();
      if (!d.ok()) return d.err();
      // No material yet, so the derived fields keep their values and the call succeeds.
      if (!d->Valid) return {};
      auto leaf = GetX509(d->Certificate);
      if (!leaf.ok()) return leaf.err();
      populateFromLeaf(*this, *leaf);
      if (CommonName.empty()) CommonName = leaf->CommonName;
      // A start that is already set is kept; only a missing or zero one is computed.
      if (!d->RenewStart || d->RenewStart->IsZero()) {
        // Two thirds of the validity, on whole nanoseconds; wide enough that
        // a validity of centuries cannot overflow.
        const __int128 span = leaf->NotAfter.Sub(leaf->NotBefore);
        // A validity of 90 days gives a start 60 days after NotBefore. Multiplying before dividing
        // rounds once: a span of 5 gives 3, where dividing first would give 2.
        d->RenewStart = leaf->NotBefore.Add(static_cast<int64_t>(2 * span / 3));
        // Stores the record with its new start back into the certificate's details.
        LocationDetails.Set(*d);
      }
      return {};
    }
    case CertificateLocation::Disk:
      break;  // disk certificates keep what they carry
  }
  return {};
}

}  // namespace tulmar::ds
