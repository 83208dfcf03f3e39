// A certificate's material (PEM text inline or in files), the loadable key
// pair it is served with, and its two fingerprints.

#include <string>
#include <string_view>

#include "ds/certificate.h"
#include "ds/certificate_extended.h"
#include "ds/json.h"
#include "ds/pem.h"
#include "file/file.h"

namespace tulmar::ds {

namespace {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

// The PEM fields of the two database kinds.
struct inlineMaterial {
  std::string Certificate;
  std::string PrivateKey;
  bool SeparatePrivateKey = false;
};

// Both detail kinds carry the same three PEM fields, so one template reduces either getter's
// result to a common record. A failed lookup passes its error on; other fields, such as the FQDNs
// or the ACME ID, are dropped here.
template <class T>
Res<inlineMaterial> inlineMaterialOf(const Res<T>& details) {
  if (!details.ok()) return details.err();
  return inlineMaterial{details->Certificate, details->PrivateKey, details->SeparatePrivateKey};
}

// With separate false the key argument is ignored and the certificate text has to contain the key
// as well.
Res<LoadableCertificate> materialKeyPair(const std::string& certificate, const std::string& key, bool separate) {
  return separate ? X509KeyPair(certificate, key) : loadFromConcatenatedPEM(certificate);
}

}  // namespace

// Brings the three location types down to one inline record for ValidateMaterial and Materialize.
// On success the certificate text is not empty, and neither is the key text when it is flagged as
// separate. The PEM itself is not parsed here, and a disk certificate is read again on every call.
Res<DatabaseDetails> CertificateTLS::pemMaterial() const {
  DatabaseDetails m;
  switch (LocationType) {
    case CertificateLocation::Database:
    case CertificateLocation::ACMEDB: {
      auto inl = LocationType == CertificateLocation::Database ? inlineMaterialOf(GetDatabaseDetails())
                                                               : inlineMaterialOf(GetDatabaseACMEDetails());
      if (!inl.ok()) return inl.err();
      m = DatabaseDetails{inl->Certificate, inl->PrivateKey, inl->SeparatePrivateKey};
      break;
    }
    case CertificateLocation::Disk: {
      auto d = GetDiskDetails();
      if (!d.ok()) return d.err();
      auto cert = file::Read(d->CertificatePath);
      if (!cert.ok()) return Errorf("reading certificate {}: {}", d->CertificatePath, cert.err());
      m.Certificate = std::move(*cert);
      // Without the flag PrivateKey stays empty, and the key is expected inside the certificate
      // file.
      m.SeparatePrivateKey = d->SeparatePrivateKey;
      if (d->SeparatePrivateKey) {
        auto key = file::Read(d->PrivateKeyPath);
        if (!key.ok()) return Errorf("reading private key {}: {}", d->PrivateKeyPath, key.err());
        m.PrivateKey = std::move(*key);
      }
      break;
    }
    default:
      return Errorf("unknown certificate location type: {}", String(LocationType));
  }
  // Checked after the switch so that it covers an empty file as well as an empty inline field.
  if (m.Certificate.empty()) return Error::New("certificate is empty");
  if (m.SeparatePrivateKey && m.PrivateKey.empty()) return Error::New("private key is empty");
  return m;
}

// For a disk certificate this reads the files, unlike Validate, which looks only at the paths.
Error CertificateTLS::ValidateMaterial() const { return pemMaterial().err(); }

// Gives a self-contained copy: whatever the source location, the PEM text ends up inline under the
// Database type. This certificate is not changed, and the copy keeps its ID, name and other
// settings.
Res<CertificateTLS> CertificateTLS::Materialize() const {
  auto m = pemMaterial();
  if (!m.ok()) return {CertificateTLS{}, m.err()};
  CertificateTLS copy = *this;
  // Type and details have to change together, since Validate refuses details of a kind other than
  // LocationType.
  copy.LocationType = CertificateLocation::Database;
  copy.LocationDetails.Set(*m);
  copy.Extended = {};
  return copy;
}

// Collects the text by location as pemMaterial does, but without its emptiness checks and with
// file errors returned as they come. Every failure pairs the error with an empty
// LoadedCertificate.
Res<LoadedCertificate> CertificateTLS::ToLoadableCertificate() const {
  std::string certificate;
  std::string key;
  bool separate = false;
  switch (LocationType) {
    case CertificateLocation::Database:
    case CertificateLocation::ACMEDB: {
      auto inl = LocationType == CertificateLocation::Database ? inlineMaterialOf(GetDatabaseDetails())
                                                               : inlineMaterialOf(GetDatabaseACMEDetails());
      if (!inl.ok()) return {LoadedCertificate{}, inl.err()};
      certificate = std::move(inl->Certificate);
      key = std::move(inl->PrivateKey);
      separate = inl->SeparatePrivateKey;
      break;
    }
    case CertificateLocation::Disk: {
      auto d = GetDiskDetails();
      if (!d.ok()) return {LoadedCertificate{}, d.err()};
      auto cert = file::Read(d->CertificatePath);
      if (!cert.ok()) return {LoadedCertificate{}, cert.err()};
      certificate = std::move(*cert);
      separate = d->SeparatePrivateKey;
      if (separate) {
        auto k = file::Read(d->PrivateKeyPath);
        if (!k.ok()) return {LoadedCertificate{}, k.err()};
        key = std::move(*k);
      }
      break;
    }
    default:
      return {LoadedCertificate{}, Error::New("Could not parse certificate")};
  }
  auto pair = materialKeyPair(certificate, key, separate);
  if (!pair.ok()) return {LoadedCertificate{}, pair.err()};
  // The fingerprint covers the text and not the paths, so replacing a file's content under the
  // same path changes it. It is taken only once the pair has loaded.
  auto hash = generateCertificateHash(certificate, key);
  if (!hash.ok()) return {LoadedCertificate{}, hash.err()};
  return LoadedCertificate{std::move(*pair), std::move(*hash)};
}

// Splits one text into the two sides of a key pair. The whole text serves as the certificate side,
// so certificates after the first stay in it; the first private key block is encoded again as the
// key side, and later key blocks are ignored.
Res<LoadableCertificate> loadFromConcatenatedPEM(std::string_view text) {
  const std::vector<PEMBlock> blocks = getPEMBlocks(text);
  if (getPEMBlockTypes(blocks, "CERTIFICATE").empty()) return Error::New("Could not find certificate block in PEM");
  const std::vector<PEMBlock> keys = getPEMBlockTypes(blocks, "PRIVATE KEY");
  if (keys.empty()) return Error::New("Could not find private key block in PEM");
  return X509KeyPair(text, EncodePEM(keys.front()));
}

// Hashes a small JSON object, so that the border between the two texts counts: "A" and "B" give
// {"cpath":"A","pkpath":"B"}, which differs from "AB" with an empty key. Field names and order are
// part of the hashed bytes; changing them changes every fingerprint.
Res<std::string> generateCertificateHash(std::string_view certificate, std::string_view key) {
  std::string json = R"({"cpath":)";
  AppendJSONString(json, certificate);
  json.append(R"(,"pkpath":)");
  AppendJSONString(json, key);
  json.push_back('}');
  return file::SHABuf(json);
}

// Fingerprint of the settings and the stored details, with no error to return. Disk certificates
// contribute their paths, so no file is read, and inline private keys are not part of it. The
// order of the pieces is part of the result.
std::string CertificateTLS::HashCode() const {
  // The text is hashed piece by piece: the certificate text is most of it
  // and need not be copied once more.
  std::string head = std::to_string(ID);
  head.append(Name).append(MinVersion).append(MaxVersion);
  // A null list and an empty one add the same nothing; the suites "A" and "B" add "A,B".
  if (CipherSuites) {
    for (size_t i = 0; i < CipherSuites->size(); ++i) {
      if (i > 0) head.push_back(',');
      head.append((*CipherSuites)[i]);
    }
  }
  head.append(String(LocationType)).append(LoadAllSANs ? "true" : "false");
  std::string certificate;  // the large piece, between head and tail
  std::string tail;
  // Missing details or details of another kind count as their empty values.
  switch (LocationType) {
    case CertificateLocation::Database: {
      DatabaseDetails d = GetDatabaseDetails().partial();
      certificate = std::move(d.Certificate);
      tail = d.SeparatePrivateKey ? "true" : "false";
      break;
    }
    case CertificateLocation::Disk: {
      const DiskDetails d = GetDiskDetails().partial();
      head.append(d.CertificatePath).append(d.PrivateKeyPath).append(d.SeparatePrivateKey ? "true" : "false");
      break;
    }
    case CertificateLocation::ACMEDB: {
      DatabaseACMEDetails d = GetDatabaseACMEDetails().partial();
      certificate = std::move(d.Certificate);
      // The names are joined without a separator and followed by the ID: "a", "b" and ID 5 give
      // "ab5".
      if (d.FQDNs)
        for (const std::string& f : *d.FQDNs) tail.append(f);
      tail.append(std::to_string(d.AcmeID));
      break;
    }
  }
  return file::SHABuf({head, certificate, tail});
}

}  // namespace tulmar::ds
