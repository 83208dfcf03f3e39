#pragma once
// TLS certificates and ACME accounts: the certificate record with the detail
// record of its location (PEM text in the database, two file paths on disk,
// or PEM obtained by ACME with the ACME bookkeeping), and the ACME account.
// ExtendedInformation, the links of a certificate shown by the certificate
// API, is in ds/certificate_extended.h; the PEM primitives in ds/pem.h.
//
// The operations are plain functions on values: only Materialize and
// ToLoadableCertificate read files, and only for disk certificates.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ds/description.h"
#include "ds/pem.h"
#include "ds/perms.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::ds {

// Where a certificate's material lives.
enum class CertificateLocation : int64_t { Database = 1, Disk = 2, ACMEDB = 3 };
// "Database", "Disk", "ACME-DB"; any other value "Unknown".
std::string_view String(CertificateLocation v);

// Life-cycle state of an ACME certificate.
enum class AcmeState : int64_t { PrepareCheck = 1, Obtaining = 2, Obtained = 3, Failed = 4, Revoked = 5, Expired = 6 };
// "Prepare check" ... "Expired"; any other value "Unknown".
std::string_view String(AcmeState v);

// An RFC 5280 revocation reason code.
enum class AcmeRevocationReason : int64_t {
  Unspecified = 0,
  KeyCompromised = 1,
  CACompromised = 2,
  AffiliationChanged = 3,
  Superseded = 4,
  CessationOfOperation = 5,
  CertificateHold = 6,
  RemoveFromCRL = 8,
  PrivilegeWithdrawn = 9,
  AACompromise = 10,
};
// "unspecified" ... "aACompromise"; 7 and any other value "Unknown".
std::string_view String(AcmeRevocationReason v);

// PEM text in the database (table "certificates_location_db"). Without a
// separate key the key is one of the PEM blocks of Certificate.
struct DatabaseDetails {
  std::string Certificate;
  std::string PrivateKey;
  bool SeparatePrivateKey = false;

  static constexpr CertificateLocation kLocation = CertificateLocation::Database;
  static constexpr std::string_view Table() { return "certificates_location_db"; }
  static const Description& Describe();
  friend bool operator==(const DatabaseDetails&, const DatabaseDetails&) = default;
};

// Absolute paths of PEM files on the server's host (table
// "certificates_location_disk").
struct DiskDetails {
  std::string CertificatePath;
  std::string PrivateKeyPath;
  bool SeparatePrivateKey = false;

  static constexpr CertificateLocation kLocation = CertificateLocation::Disk;
  static constexpr std::string_view Table() { return "certificates_location_disk"; }
  static const Description& Describe();
  friend bool operator==(const DiskDetails&, const DiskDetails&) = default;
};

// PEM obtained by ACME with its bookkeeping (table
// "certificates_location_db_acme"). Two keys, renewed_at and updated_at,
// are in snake case.
struct DatabaseACMEDetails {
  std::string Certificate;  // chain from the CA, leaf first
  std::string PrivateKey;
  bool SeparatePrivateKey = false;
  List<std::string> FQDNs;  // names to request; may begin with "*."
  int64_t AcmeID = 0;       // the ACMEAccount used
  std::optional<Time> RenewCheck;  // when to ask the CA for renewal information
  std::optional<Time> RenewStart;  // when renewal is due
  int64_t RetryCount = 0;          // failed attempts since the last success
  bool Valid = false;              // the stored material is usable
  AcmeState State{};
  std::string Error;  // text of the last failure
  bool HTTP = false;  // HTTP-01 challenge enabled
  bool DNS = false;   // DNS-01 challenge enabled
  std::optional<Time> RenewedAt;
  std::optional<Time> UpdatedAt;
  int64_t MaxRetries = 0;  // filled by the certificate API for display, not stored

  static constexpr CertificateLocation kLocation = CertificateLocation::ACMEDB;
  static constexpr std::string_view Table() { return "certificates_location_db_acme"; }
  static const Description& Describe();
  friend bool operator==(const DatabaseACMEDetails&, const DatabaseACMEDetails&) = default;
};

template <class T>
concept CertificateDetails =
    std::same_as<T, DatabaseDetails> || std::same_as<T, DiskDetails> || std::same_as<T, DatabaseACMEDetails>;

// The detail record of a certificate's location: none, or one of the three.
// JSON: {"details": <the record>}, "details" left out when there is none.
//
// The record is held as the JSON text the writer makes of it, with the
// location it is a record of; Get() reads it back. A value decoded as part
// of another record (a domain's certificate) holds the details as they came
// and no location: Get() then reads them as the type asked for.
class CertificateLocationDetails {
 public:
  CertificateLocationDetails() = default;
  template <CertificateDetails T>
  explicit CertificateLocationDetails(const T& details) {
    Set(details);
  }

  bool HasDetails() const { return !Details.is_null(); }
  // The location of the record held; 0 when none is held or the location is
  // not known (see above).
  CertificateLocation Location() const { return location_; }

  template <CertificateDetails T>
  void Set(const T& details) {
    SetRecord(*T::Describe().type(), &details, T::kLocation);
    if (HasDetails()) typed_ = std::make_shared<const Typed>(Typed{Details.json(), std::make_shared<const T>(details)});
  }
  void Clear() {
    Details = Any();
    location_ = {};
    typed_.reset();
  }

  // The record held read as T: an empty record when none is held; fails
  // when the JSON does not decode into T (the record held is of another
  // location and does not fit).
  template <CertificateDetails T>
  helpers::Res<T> Get() const {
    // The record last Set, while the JSON is still the one made of it.
    if (typed_ && location_ == T::kLocation && typed_->json == Details.json())
      return *static_cast<const T*>(typed_->record.get());
    T out{};
    if (helpers::Error err = GetRecord(*T::Describe().type(), &out)) return err;
    return out;
  }

  // How the database layer reads a composite value's text by position into
  // a record, after leaving out its first `skip` elements; elements past
  // the record's fields are ignored, a NULL leaves the zero value.
  using CompositeReader = helpers::Error (*)(const Description& d, std::string_view text, void* dst, size_t skip);

  // Reads the location-details column of a certificate query: the location
  // type followed by the fields of that type's detail record in order.
  // NULL (nullopt) leaves no details; type 0 fails with "no certificate
  // location type found", a type other than 1, 2, 3 with "unknown
  // certificate location type"; otherwise the details are set even when a
  // field fails to read, whose error is returned.
  helpers::Error Scan(std::optional<std::string_view> value, CompositeReader read);

  static const Description& Describe();
  friend bool operator==(const CertificateLocationDetails& a, const CertificateLocationDetails& b) {
    return a.Details == b.Details && a.location_ == b.location_;
  }

 private:
  friend struct CertificateTLS;
  // A decoded copy of the record held, so that readers of a record the
  // server made itself (fingerprints, key pairs) need not decode its JSON.
  struct Typed {
    std::string json;
    std::shared_ptr<const void> record;
  };

  void SetRecord(const TypeInfo& type, const void* record, CertificateLocation location);
  helpers::Error GetRecord(const TypeInfo& type, void* record) const;

  Any Details;
  CertificateLocation location_{};
  std::shared_ptr<const Typed> typed_;
};

struct ExtendedInformation;  // ds/certificate_extended.h
struct Domain;               // ds/groups.h

// A loadable key pair and the hash of the material it was built from.
struct LoadedCertificate {
  LoadableCertificate KeyPair;
  std::string MaterialHash;
};

// A TLS certificate (table "certificates_tls"). Its ID is a 64-bit
// integer.
struct CertificateTLS {
  int64_t ID = 0;
  std::string Name;
  std::string Serial;      // of the leaf, in decimal
  std::string CommonName;  // subject common name of the leaf
  List<std::string> SAN;   // DNS names of the leaf
  List<std::string> CipherSuites;
  std::string MinVersion;  // TLS version names
  std::string MaxVersion;
  std::string SHA;  // content fingerprint
  bool LoadAllSANs = false;
  std::optional<Time> NotBefore;
  std::optional<Time> NotAfter;
  List<std::string> UpstreamValidations;
  CertificateLocation LocationType{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  CertificateLocationDetails LocationDetails;  // lives in the location tables
  Ptr<ExtendedInformation> Extended;           // computed for API replies

  CertificateTLS();
  CertificateTLS(const CertificateTLS&);
  CertificateTLS(CertificateTLS&&) noexcept;
  CertificateTLS& operator=(const CertificateTLS&);
  CertificateTLS& operator=(CertificateTLS&&) noexcept;
  ~CertificateTLS();

  // Decodes the record from JSON. Every field but the details takes the
  // input's value, or its empty value when the key is absent. The details
  // are kept when "locationDetails" is absent; otherwise its "details"
  // (null or absent: an empty record) are read as the record of the input's
  // "locationType", and for any other location type left as they were. On
  // error, the reader's error, the record is unchanged.
  helpers::Error UnmarshalJSON(std::string_view json);

  // The details of the record's own location type. Fail, with an empty
  // record, when the location type is another ("wrong locationType: %s"),
  // there are no details ("database details not set", "disk details not
  // set", "ACME details not set") or they are of another kind
  // ("LocationDetails does not match LocationType: %s").
  helpers::Res<DatabaseDetails> GetDatabaseDetails() const;
  helpers::Res<DiskDetails> GetDiskDetails() const;
  helpers::Res<DatabaseACMEDetails> GetDatabaseACMEDetails() const;
  bool HasDetails() const { return LocationDetails.HasDetails(); }

  // Whether the certificate may be handed to a component: always for one
  // not held by ACME, else the valid flag of its ACME details; an error
  // when those details do not read.
  helpers::Res<bool> IsDeployable() const;

  // Whole days between now and NotAfter, either side of it; 0 without
  // NotAfter.
  int64_t RemainingDays() const;

  // The protocol code of MinVersion / MaxVersion: "TLSv1.1" 0x0302,
  // "TLSv1.2" 0x0303, anything else 0x0304.
  uint16_t GetMinVersionAsUint16() const;
  uint16_t GetMaxVersionAsUint16() const;
  // The codes of the known suites among CipherSuites, in order; unknown
  // names are dropped.
  std::vector<uint16_t> GetCipherSuitesAsUint16() const;

  // CommonName then the SAN entries, trimmed and lower-cased, empty ones
  // and repeats left out.
  std::vector<std::string> SNINames() const;
  // Whether some SAN entry matches the name (helpers::ValidFQDNMatch).
  bool SupportHostname(std::string_view name) const;
  // Whether every domain's FQDN is supported; true for none.
  bool SupportDomains(const List<Domain>& domains) const;

  // Whether the details fit the location type and, for PEM held in the
  // database, the PEM content: see certificate_validate.cc. Never changes
  // the record.
  helpers::Error Validate() const;
  // Fills Serial, CommonName, SAN and the validity from the leaf of a
  // database or valid ACME certificate (and an ACME renew start when unset);
  // disk certificates are left alone. On error nothing has changed.
  helpers::Error Populate();

  // The error of gathering the material; none when it can be gathered.
  helpers::Error ValidateMaterial() const;
  // A copy carrying the material as database details, Extended cleared; on
  // failure an empty record.
  helpers::Res<CertificateTLS> Materialize() const;
  // The key pair the certificate is served with and the hash of its
  // material; on failure both empty.
  helpers::Res<LoadedCertificate> ToLoadableCertificate() const;
  // The content fingerprint: SHA-256 in hex of the fields that make the
  // certificate what it is (never the private key nor derived fields).
  std::string HashCode() const;

  static constexpr std::string_view Table() { return "certificates_tls"; }
  static const Description& Describe();
  friend bool operator==(const CertificateTLS& a, const CertificateTLS& b);

 private:
  // The material of any location type; disk certificates read their files.
  helpers::Res<DatabaseDetails> pemMaterial() const;
};

// True for "TLSv1.1", "TLSv1.2" and "TLSv1.3" in any letter case.
bool SupportedTLSVersion(std::string_view name);

// The names of the known cipher suites for each TLS version, in table order.
struct CipherSuitesVersions {
  std::vector<std::string> TLS11;
  std::vector<std::string> TLS12;
  std::vector<std::string> TLS13;
};
CipherSuitesVersions GetCipherSuitesVersions();

// The reply of the cipher-suite list: GetCipherSuitesVersions under the
// version names.
struct CipherSuitesByVersion {
  List<std::string> TLS11;
  List<std::string> TLS12;
  List<std::string> TLS13;
  static const Description& Describe();
};

// The body of an ACME revocation; the permission check of bodies skips it.
struct ACMERevoke : ExcludePerm {
  AcmeRevocationReason Reason{};
  static const Description& Describe();
};

// The key pair of one PEM text holding the chain and the key: "Could not
// find certificate block in PEM" / "Could not find private key block in
// PEM" when either is missing; the first key block is used.
helpers::Res<LoadableCertificate> loadFromConcatenatedPEM(std::string_view text);

// The material hash: SHA-256 in hex of {"cpath":<certificate>,"pkpath":<key>}
// as the JSON writer escapes texts.
helpers::Res<std::string> generateCertificateHash(std::string_view certificate, std::string_view key);

// An account at an ACME certificate authority (table "acme").
struct ACMEAccount {
  int64_t ID = 0;
  int64_t AgentID = 0;  // the agent the CA is reached through; 0: any running one
  std::string Name;
  std::string DirUrl;  // ACME directory URL
  std::string Contact;
  std::string TOSurl;  // the CA's terms of service
  bool EABRequired = false;  // the CA demands external account binding
  std::string EABKey;   // key identifier of the binding
  std::string EABHmac;  // MAC key of the binding; never stored
  std::string CAStatus;
  bool CAACheck = false;  // run the CAA check before ordering
  std::string CAAIdent;   // issuer identity expected in CAA records
  std::string KID;        // the account URL the CA returned
  std::string KeyPair;    // the account's private key, PEM; a secret column
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view Table() { return "acme"; }
  static const Description& Describe();
  friend bool operator==(const ACMEAccount&, const ACMEAccount&) = default;
};

// The body of the ACME directory check; the permission check of bodies
// skips it.
struct ReqAcmeDirectoryURL : ExcludePerm {
  int64_t AgentID = 0;  // 0: any running agent of the organisation
  std::string DirUrl;   // empty: the default directory
  static const Description& Describe();
};

// The reply of a successful directory check.
struct RespAcmeDirectoryURL {
  bool Valid = false;
  std::string Error;
  std::string TOSurl;
  bool EABRequired = false;
  static const Description& Describe();
};

// The body of the DNS-01 challenge host look-up.
struct ReqAcmeDNSRecord {
  std::string Domain;
  static const Description& Describe();
};

struct RespAcmeDNSRecord {
  std::string DNSRecord;  // the name the challenge name leads to, no final dot
  static const Description& Describe();
};

}  // namespace tulmar::ds
