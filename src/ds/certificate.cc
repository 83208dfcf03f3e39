/*
 * Decodes, stores, compares and describes TLS certificate records and the ACME account and request
 * records around them. A certificate's location type says which of three detail records goes with
 * it, and that choice drives JSON decoding, the database scan and the typed getters alike. Details
 * pass through CertificateLocationDetails, which keeps them as JSON together with the location
 * they belong to, so a record set as one kind is not handed out as another. The static field
 * descriptions steer the readers and writers, and two reduced ones are derived from the
 * certificate's own for decoding. The rest answers questions about a certificate, such as days to
 * expiry, names covered and protocol codes, from its fields and one fixed cipher-suite table.
 */
#include "ds/certificate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <vector>

#include "ds/certificate_extended.h"
#include "ds/describe.h"
#include "ds/groups.h"
#include "ds/json.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "helpers/validate.h"

namespace tulmar::ds {

namespace {

using helpers::Error;


// UnmarshalJSON reads the input twice: once for every field but the
// details, once for the location type and the raw details. Both readings
// are derived from the certificate's own description.

const Description& WithoutDetails();
// The type and its description refer to each other, hence the declaration ahead of both. The type
// holds the function rather than its result, so the description is built at first use and not
// during static initialisation.
const TypeInfo kWithoutDetailsType{.kind = Kind::kRecord, .name = "CertificateTLS", .record = &WithoutDetails};

const Description& WithoutDetails() {
  // The fields are copied with their offsets unchanged, so this description can only be used on a
  // whole CertificateTLS. A field added to CertificateTLS::Describe joins this reading by itself.
  static const Description d(
      CertificateTLS::Describe().name(), CertificateTLS::Describe().table(),
      [] {
        std::vector<Field> fields;
        // The filter goes by member name, not by JSON key: renaming the member means changing this
        // text too, or the details would be decoded here before their type is known.
        for (const Field& f : CertificateTLS::Describe().fields())
          if (f.name != "LocationDetails") fields.push_back(f);
        return fields;
      }(),
      &kWithoutDetailsType);
  return d;
}

// Target of the second reading. The details stay as text because their record type depends on
// locationType, which may come after them in the input.
struct LocationPart {
  CertificateLocation LocationType{};
  RawJSON LocationDetails;  // empty when the key is absent
};

const Description& LocationPartDescription();
const TypeInfo kLocationPartType{.kind = Kind::kRecord, .name = "CertificateTLS", .record = &LocationPartDescription};

const Description& LocationPartDescription() {
  static const Description d(
      CertificateTLS::Describe().name(), {},
      [] {
        const Description& c = CertificateTLS::Describe();
        // FindField is dereferenced unchecked, so both names must stay fields of
        // CertificateTLS::Describe.
        Field type = *c.FindField("LocationType");
        // The copied field still holds its offset within CertificateTLS. It must be replaced by
        // the one within LocationPart, or the decoder would write outside the small struct.
        type.offset = offsetof(LocationPart, LocationType);
        Field details = *c.FindField("LocationDetails");
        details.offset = offsetof(LocationPart, LocationDetails);
        // Swapping the type makes the decoder keep the value's text instead of building a
        // CertificateLocationDetails from it.
        details.type = TypeOf<RawJSON>();
        return std::vector<Field>{type, details};
      }(),
      &kLocationPartType);
  return d;
}

// The "details" of a raw "locationDetails" read as T, as the peers read
// them: through a dynamic value.
template <CertificateDetails T>
Error ReadDetails(const RawJSON& raw, CertificateLocationDetails& out) {
  // The holder takes the details untyped and has no location, so Get decodes its JSON as T;
  // without details it yields an empty T. Set then writes the record anew through T's description
  // and attaches T's location, which the holder lacks. An error at either step leaves out
  // untouched.
  CertificateLocationDetails holder;
  if (Error err = UnmarshalInto(raw.text, holder)) return err;
  auto record = holder.Get<T>();
  if (!record.ok()) return record.err();
  out.Set(*record);
  return {};
}

}  // namespace

std::string_view String(CertificateLocation v) {
  // The value is the index, so the empty slot at 0 is needed to put Database, which is 1, on its
  // own name.
  static constexpr std::string_view kNames[] = {"", "Database", "Disk", "ACME-DB"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "Unknown");
}

std::string_view String(AcmeState v) {
  // Index 0 is no state; Prepare check starts at 1, as in the enumeration.
  static constexpr std::string_view kNames[] = {"",       "Prepare check", "Obtaining", "Obtained",
                                                "Failed", "Revoked",       "Expired"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "Unknown");
}

std::string_view String(AcmeRevocationReason v) {
  // Codes start at 0 here. The empty text fills the unassigned code 7; without it removeFromCRL,
  // code 8, and the names after it would each move down by one.
  static constexpr std::string_view kNames[] = {
      "unspecified",     "keyCompromised", "cACompromised",      "affiliationChanged", "superseded",
      "cessationOfOperation", "certificateHold", "", "removeFromCRL", "privilegeWithdrawn", "aACompromise"};
  return helpers::NameAt(static_cast<int64_t>(v), kNames, "Unknown");
}

void CertificateLocationDetails::SetRecord(const TypeInfo& type, const void* record, CertificateLocation location) {
  // The text is built aside first, so the members change only once its outcome is known.
  std::string json;
  // Detail records hold only texts, integers, booleans and times, which
  // always encode; a failure leaves no details rather than half of them.
  if (AppendJSON(json, type, record)) {
    Clear();
    return;
  }
  Details = Any::FromNormalizedJSON(std::move(json));
  // The location has to change together with the JSON, since Get and the certificate's getters
  // judge by it what the JSON is. The typed copy is renewed afterwards by Set; until then Get
  // passes over an old one whose text differs.
  location_ = location;
}

Error CertificateLocationDetails::GetRecord(const TypeInfo& type, void* record) const {
  // Without details the record stays as the caller made it, which is how Get comes to return an
  // empty T without an error.
  if (Details.is_null()) return {};
  return DecodeJSON(Details.json(), type, record);
}

// The special members are defaulted here because the header only declares ExtendedInformation,
// while this file includes its full definition.
CertificateTLS::CertificateTLS() = default;
CertificateTLS::CertificateTLS(const CertificateTLS&) = default;
CertificateTLS::CertificateTLS(CertificateTLS&&) noexcept = default;
CertificateTLS& CertificateTLS::operator=(const CertificateTLS&) = default;
CertificateTLS& CertificateTLS::operator=(CertificateTLS&&) noexcept = default;
CertificateTLS::~CertificateTLS() = default;

bool operator==(const CertificateTLS& a, const CertificateTLS& b) {
  // Extended is compared by content, and only after both sides are known to agree on having one,
  // so neither is dereferenced when absent.
  const bool same_extended =
      a.Extended.has_value() == b.Extended.has_value() && (!a.Extended || *a.Extended == *b.Extended);
  // A new member must be added here by hand, as nothing ties this list to the description.
  // LocationDetails also compares its location: equal JSON set for a type and decoded without one
  // is unequal.
  return same_extended && a.ID == b.ID && a.Name == b.Name && a.Serial == b.Serial && a.CommonName == b.CommonName &&
         a.SAN == b.SAN && a.CipherSuites == b.CipherSuites && a.MinVersion == b.MinVersion &&
         a.MaxVersion == b.MaxVersion && a.SHA == b.SHA && a.LoadAllSANs == b.LoadAllSANs &&
         a.NotBefore == b.NotBefore && a.NotAfter == b.NotAfter && a.UpstreamValidations == b.UpstreamValidations &&
         a.LocationType == b.LocationType && a.CreatedAt == b.CreatedAt && a.UpdatedAt == b.UpdatedAt &&
         a.LocationDetails == b.LocationDetails;
}

Error CertificateTLS::UnmarshalJSON(std::string_view json) {
  // Everything is decoded into a new record, so absent keys end up empty and an error on the way
  // out leaves this record as it was.
  CertificateTLS fresh;
  if (Error err = DecodeJSON(json, kWithoutDetailsType, &fresh)) return err;
  LocationPart part;
  if (Error err = DecodeJSON(json, kLocationPartType, &part)) return err;
  // The present details are the starting point. They survive when the key is absent or the
  // location type has no detail record; otherwise ReadDetails replaces them.
  fresh.LocationDetails = LocationDetails;
  if (!part.LocationDetails.text.empty()) {
    Error err;
    // The type comes from this input, not from the record being updated. With locationType 2 and
    // details holding only certificatePath, the result is a DiskDetails with that path, an empty
    // key path and location Disk.
    switch (part.LocationType) {
      case CertificateLocation::Database:
        err = ReadDetails<DatabaseDetails>(part.LocationDetails, fresh.LocationDetails);
        break;
      case CertificateLocation::Disk:
        err = ReadDetails<DiskDetails>(part.LocationDetails, fresh.LocationDetails);
        break;
      case CertificateLocation::ACMEDB:
        err = ReadDetails<DatabaseACMEDetails>(part.LocationDetails, fresh.LocationDetails);
        break;
      default:
        break;  // no detail record for other types: the details stay
    }
    // This check must come before the move below, which is the only step that changes the record.
    if (err) return err;
  }
  *this = std::move(fresh);
  return {};
}

const Description& DatabaseDetails::Describe() {
  using R = DatabaseDetails;
  // Field order matters in the detail records: Scan fills them by position. After the leading
  // location type, element 1 goes to Certificate, 2 to PrivateKey and 3 to SeparatePrivateKey.
  static const Description d = MakeDescription<R>({
      DS_FIELD(Certificate, "certificate"),
      DS_FIELD(PrivateKey, "privateKey"),
      DS_FIELD(SeparatePrivateKey, "separatePrivateKey"),
  });
  return d;
}

const Description& DiskDetails::Describe() {
  using R = DiskDetails;
  // Filled by position as well, so the order here must match the order in which the query lists
  // the columns.
  static const Description d = MakeDescription<R>({
      DS_FIELD(CertificatePath, "certificatePath"),
      DS_FIELD(PrivateKeyPath, "privateKeyPath"),
      DS_FIELD(SeparatePrivateKey, "separatePrivateKey"),
  });
  return d;
}

const Description& DatabaseACMEDetails::Describe() {
  using R = DatabaseACMEDetails;
  // New stored fields must take the same place here as in the query. MaxRetries has no column and
  // stands last, where it shifts no stored field.
  static const Description d = MakeDescription<R>({
      DS_FIELD(Certificate, "certificate"),
      DS_FIELD(PrivateKey, "privateKey"),
      DS_FIELD(SeparatePrivateKey, "separatePrivateKey"),
      DS_FIELD(FQDNs, "fqdns", Col("fqdns")),
      DS_FIELD(AcmeID, "acmeId", Sized64),
      DS_FIELD(RenewCheck, "renewCheck"),
      DS_FIELD(RenewStart, "renewStart"),
      DS_FIELD(RetryCount, "retryCount"),
      DS_FIELD(Valid, "valid"),
      DS_FIELD(State, "state"),
      DS_FIELD(Error, "error"),
      DS_FIELD(HTTP, "httpChallenge"),
      DS_FIELD(DNS, "dnsChallenge"),
      DS_FIELD(RenewedAt, "renewed_at"),
      DS_FIELD(UpdatedAt, "updated_at"),
      DS_FIELD(MaxRetries, "maxRetries", NoColumn),
  });
  return d;
}

const Description& CertificateLocationDetails::Describe() {
  using R = CertificateLocationDetails;
  // Only the JSON is described. The location and the typed copy are not written out, so details
  // decoded inside another record arrive without a location.
  static const Description d = MakeDescription<R>({
      DS_FIELD(Details, "details", OmitEmpty),
  });
  return d;
}

const Description& ExtendedInformation::Describe() {
  using R = ExtendedInformation;
  static const Description d = MakeDescription<R>({
      DS_FIELD(LinkedAgents, "linkedAgents"),
      DS_FIELD(PossibleAgents, "possibleAgents"),
      DS_FIELD(LinkedRouters, "linkedRouters"),
      DS_FIELD(PossibleRouters, "possibleRouters"),
      DS_FIELD(LinkedDomains, "linkedDomains"),
      DS_FIELD(PossibleDomains, "possibleDomains"),
      DS_FIELD(PossibleFQDNs, "possibleFQDNs"),
  });
  return d;
}

const Description& CertificateTLS::Describe() {
  using R = CertificateTLS;
  // Both readings of UnmarshalJSON are derived from this list, by the member names LocationType
  // and LocationDetails. The declared order is also the order of the canonical bytes, so moving a
  // field changes any hash taken over them.
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id", Sized64),
      DS_FIELD(Name, "name"),
      DS_FIELD(Serial, "serial"),
      DS_FIELD(CommonName, "commonName"),
      DS_FIELD(SAN, "san"),
      DS_FIELD(CipherSuites, "cipherSuites"),
      DS_FIELD(MinVersion, "minVersion"),
      DS_FIELD(MaxVersion, "maxVersion"),
      DS_FIELD(SHA, "sha", OmitEmpty),
      DS_FIELD(LoadAllSANs, "loadAllSans", Col("load_all_sans")),
      DS_FIELD(NotBefore, "notBefore"),
      DS_FIELD(NotAfter, "notAfter"),
      DS_FIELD(UpstreamValidations, "upstreamValidations"),
      DS_FIELD(LocationType, "locationType"),
      DS_FIELD(CreatedAt, "createdAt", OmitEmpty),
      DS_FIELD(UpdatedAt, "updatedAt", OmitEmpty),
      DS_FIELD(LocationDetails, "locationDetails", NoColumn),
      DS_FIELD(Extended, "extended", OmitEmpty | NoColumn),
  });
  return d;
}

// acme rows may be restored or written by hand: a NULL text is empty.
const Description& ACMEAccount::Describe() {
  using R = ACMEAccount;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(Name, "name", NullAsEmpty),
      DS_FIELD(DirUrl, "dirUrl", NullAsEmpty),
      DS_FIELD(Contact, "contact", NullAsEmpty),
      DS_FIELD(TOSurl, "tosUrl", Col("tos_url") | NullAsEmpty),
      DS_FIELD(EABRequired, "eabRequired"),
      DS_FIELD(EABKey, "eabKey", NullAsEmpty),
      DS_FIELD(EABHmac, "eabHmac", OmitEmpty | ColDash),
      DS_FIELD(CAStatus, "caStatus", NullAsEmpty),
      DS_FIELD(CAACheck, "caaCheck"),
      DS_FIELD(CAAIdent, "caaIdent", NullAsEmpty),
      DS_FIELD(KID, "kid", NullAsEmpty),
      DS_FIELD(KeyPair, "keyPair", NullAsEmpty),
      DS_FIELD(CreatedAt, "createdAt", OmitEmpty),
      DS_FIELD(UpdatedAt, "updatedAt", OmitEmpty),
  });
  return d;
}

const Description& ReqAcmeDirectoryURL::Describe() {
  using R = ReqAcmeDirectoryURL;
  // ExcludePerm is a base class and not a member, so it is described as an embedded record instead
  // of through DS_FIELD.
  static const Description d = MakeDescription<R>({
      MakeEmbeddedBase<R, ExcludePerm>("ExcludePerm"),
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(DirUrl, "dirUrl"),
  });
  return d;
}

const Description& RespAcmeDirectoryURL::Describe() {
  using R = RespAcmeDirectoryURL;
  static const Description d = MakeDescription<R>({
      DS_FIELD(Valid, "valid"),
      DS_FIELD(Error, "error"),
      DS_FIELD(TOSurl, "tosUrl"),
      DS_FIELD(EABRequired, "eabRequired"),
  });
  return d;
}

const Description& CipherSuitesByVersion::Describe() {
  using R = CipherSuitesByVersion;
  // The keys are the TLS version names themselves, which differ from the member names.
  static const Description d = MakeDescription<R>({
      DS_FIELD(TLS11, "TLSv1.1"),
      DS_FIELD(TLS12, "TLSv1.2"),
      DS_FIELD(TLS13, "TLSv1.3"),
  });
  return d;
}

const Description& ACMERevoke::Describe() {
  using R = ACMERevoke;
  static const Description d = MakeDescription<R>({
      MakeEmbeddedBase<R, ExcludePerm>("ExcludePerm"),
      DS_FIELD(Reason, "reason"),
  });
  return d;
}

const Description& ReqAcmeDNSRecord::Describe() {
  using R = ReqAcmeDNSRecord;
  static const Description d = MakeDescription<R>({DS_FIELD(Domain, "domain")});
  return d;
}

const Description& RespAcmeDNSRecord::Describe() {
  using R = RespAcmeDNSRecord;
  static const Description d = MakeDescription<R>({DS_FIELD(DNSRecord, "dnsRecord")});
  return d;
}

}  // namespace tulmar::ds

namespace tulmar::ds {

namespace {

// The first element of a location sub-row, read on its own.
struct certificateLocationTypeRow {
  // Starts at 0, and a NULL element leaves it there, so Scan reports a NULL type the same way as a
  // type of 0.
  CertificateLocation LocationType{};

  static const Description& Describe() {
    using R = certificateLocationTypeRow;
    static const Description d =
        MakeDescription<R>("CertificateLocationType", {DS_FIELD(LocationType, "locationType")});
    return d;
  }
};

// Skips the leading location type and reads the remaining elements into T. The details are set
// before the error is returned, so fields that could be read are kept, the others at their zero
// values.
template <CertificateDetails T>
Error scanCertificateDetailsAs(std::string_view text, CertificateLocationDetails::CompositeReader read,
                               CertificateLocationDetails& out) {
  T details{};
  Error err = read(T::Describe(), text, &details, 1);
  out.Set(details);
  return err;
}

// Shared by the three getters. The checks run from the certificate's own location type, through
// the presence of details, to the kind of details held, so the first mismatch decides the message.
// Each failure comes with an empty T.
template <CertificateDetails T>
helpers::Res<T> certificateDetailsOf(const CertificateTLS& c, std::string_view notSet) {
  if (c.LocationType != T::kLocation)
    return {T{}, helpers::Errorf("wrong locationType: {}", String(c.LocationType))};
  if (!c.LocationDetails.HasDetails()) return {T{}, Error::New(std::string(notSet))};
  // Details decoded inside another record carry no location: read as asked.
  const CertificateLocation held = c.LocationDetails.Location();
  // This catches a LocationType changed without new details, for example set to Disk while a
  // Database record is still held. Location 0 passes, and Get then decides by decoding.
  if (held != CertificateLocation{} && held != T::kLocation)
    return {T{}, helpers::Errorf("LocationDetails does not match LocationType: {}", String(c.LocationType))};
  auto details = c.LocationDetails.Get<T>();
  if (!details.ok()) return {T{}, details.err()};
  return details;
}

// One known suite: its name, its protocol code and the TLS versions it can be used with.
struct certificateCipherSuite {
  std::string_view name;
  uint16_t code;
  std::vector<uint16_t> versions;
};

// The version numbers as TLS itself encodes them. 1.0 serves only to complete the table below; no
// version name maps to it and no list is made for it.
constexpr uint16_t kCertTLS10 = 0x0301;
constexpr uint16_t kCertTLS11 = 0x0302;
constexpr uint16_t kCertTLS12 = 0x0303;
constexpr uint16_t kCertTLS13 = 0x0304;

// The single source for both the code look-up and the lists per version, whose order follows this
// one. Each name must appear once, or GetCipherSuitesAsUint16 would return its code twice.
const std::vector<certificateCipherSuite>& certificateCipherSuites() {
  static const std::vector<certificateCipherSuite> kSuites = {
      {"TLS_AES_128_GCM_SHA256", 0x1301, {kCertTLS13}},
      {"TLS_AES_256_GCM_SHA384", 0x1302, {kCertTLS13}},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303, {kCertTLS13}},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009, {kCertTLS10, kCertTLS11, kCertTLS12}},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a, {kCertTLS10, kCertTLS11, kCertTLS12}},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013, {kCertTLS10, kCertTLS11, kCertTLS12}},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014, {kCertTLS10, kCertTLS11, kCertTLS12}},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b, {kCertTLS12}},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c, {kCertTLS12}},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f, {kCertTLS12}},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030, {kCertTLS12}},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8, {kCertTLS12}},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9, {kCertTLS12}},
  };
  return kSuites;
}

// Exact comparison, letter case included. An unset name falls through to TLS 1.3 like any unknown
// one.
uint16_t certificateVersionCode(std::string_view name) {
  if (name == "TLSv1.1") return kCertTLS11;
  if (name == "TLSv1.2") return kCertTLS12;
  return kCertTLS13;
}

}  // namespace

Error CertificateLocationDetails::Scan(std::optional<std::string_view> value, CompositeReader read) {
  if (!value) {
    Clear();
    return {};
  }
  certificateLocationTypeRow type;
  // The text is read twice: here for its first element alone, then in full by the chosen record,
  // which skips that element. With elements 2, a certificate path, a key path and true, this reads
  // Disk and the second pass fills the three DiskDetails fields. If this read fails, the present
  // details stay.
  if (Error err = read(certificateLocationTypeRow::Describe(), *value, &type, 0)) return err;
  // Each known type returns from the switch, so only 0 and unknown numbers get past it. They leave
  // the present details in place.
  switch (type.LocationType) {
    case CertificateLocation::Database: return scanCertificateDetailsAs<DatabaseDetails>(*value, read, *this);
    case CertificateLocation::Disk: return scanCertificateDetailsAs<DiskDetails>(*value, read, *this);
    case CertificateLocation::ACMEDB: return scanCertificateDetailsAs<DatabaseACMEDetails>(*value, read, *this);
  }
  if (static_cast<int64_t>(type.LocationType) == 0) return Error::New("no certificate location type found");
  return Error::New("unknown certificate location type");
}

helpers::Res<DatabaseDetails> CertificateTLS::GetDatabaseDetails() const {
  return certificateDetailsOf<DatabaseDetails>(*this, "database details not set");
}

helpers::Res<DiskDetails> CertificateTLS::GetDiskDetails() const {
  return certificateDetailsOf<DiskDetails>(*this, "disk details not set");
}

helpers::Res<DatabaseACMEDetails> CertificateTLS::GetDatabaseACMEDetails() const {
  return certificateDetailsOf<DatabaseACMEDetails>(*this, "ACME details not set");
}

helpers::Res<bool> CertificateTLS::IsDeployable() const {
  // Only ACME certificates can exist before their material does, so other types are deployable
  // without a look at their details.
  if (LocationType != CertificateLocation::ACMEDB) return true;
  auto details = GetDatabaseACMEDetails();
  if (!details.ok()) return {false, details.err()};
  return details->Valid;
}

int64_t CertificateTLS::RemainingDays() const {
  if (!NotAfter || NotAfter->IsZero()) return 0;
  // A difference in nanoseconds, negative while the certificate has yet to expire.
  int64_t d = helpers::CurrentClock().Now().Sub(*NotAfter);
  // The smallest int64 has no positive counterpart, and std::abs on it is undefined, so it is
  // replaced by the largest value.
  d = d == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : std::abs(d);
  const double hours = static_cast<double>(d) / 3600e9;
  // Part days are dropped: 36 hours is 1.296e14 ns, thus 36.0 hours, 1.5 days and a result of 1.
  // Since the sign is gone, expiry 36 hours ago gives 1 too, and callers must look at NotAfter to
  // tell the two apart.
  return static_cast<int64_t>(std::floor(hours / 24));
}

uint16_t CertificateTLS::GetMinVersionAsUint16() const { return certificateVersionCode(MinVersion); }

uint16_t CertificateTLS::GetMaxVersionAsUint16() const { return certificateVersionCode(MaxVersion); }

std::vector<uint16_t> CertificateTLS::GetCipherSuitesAsUint16() const {
  std::vector<uint16_t> out;
  // An absent list counts as empty. Names must match the table exactly, and a name listed twice
  // yields its code twice.
  for (const std::string& name : CipherSuites.value_or(std::vector<std::string>{}))
    for (const certificateCipherSuite& s : certificateCipherSuites())
      if (s.name == name) out.push_back(s.code);
  return out;
}

std::vector<std::string> CertificateTLS::SNINames() const {
  std::vector<std::string> out;
  auto add = [&out](std::string_view raw) {
    while (!raw.empty() && helpers::IsAsciiSpace(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && helpers::IsAsciiSpace(raw.back())) raw.remove_suffix(1);
    std::string name = helpers::AsciiLower(raw);
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) return;
    out.push_back(std::move(name));
  };
  // Added first, so a non-empty common name leads the result and an equal SAN entry is the one
  // dropped.
  add(CommonName);
  if (SAN)
    for (const std::string& s : *SAN) add(s);
  return out;
}

bool CertificateTLS::SupportHostname(std::string_view name) const {
  // Only SAN entries count: a certificate whose name stands in CommonName alone supports no host.
  if (!SAN) return false;
  return std::any_of(SAN->begin(), SAN->end(),
                     [name](const std::string& entry) { return helpers::ValidFQDNMatch(entry, name); });
}

bool CertificateTLS::SupportDomains(const List<Domain>& domains) const {
  // An absent list asks for nothing, and all_of is likewise true for an empty one. With at least
  // one domain and no SAN the answer is false.
  if (!domains) return true;
  return std::all_of(domains->begin(), domains->end(), [this](const Domain& d) { return SupportHostname(d.FQDN); });
}

bool SupportedTLSVersion(std::string_view name) {
  // Letter case is ignored here, unlike in certificateVersionCode.
  return helpers::AsciiEqualFold(name, "TLSv1.1") || helpers::AsciiEqualFold(name, "TLSv1.2") ||
         helpers::AsciiEqualFold(name, "TLSv1.3");
}

CipherSuitesVersions GetCipherSuitesVersions() {
  CipherSuitesVersions out;
  for (const certificateCipherSuite& s : certificateCipherSuites()) {
    // A suite enters the list of each version it names: 0xc013 goes to both TLS11 and TLS12, and
    // its 1.0 entry matches no list. The present table gives 4, 10 and 3 names for 1.1, 1.2 and
    // 1.3.
    for (uint16_t v : s.versions) {
      if (v == kCertTLS11) out.TLS11.emplace_back(s.name);
      if (v == kCertTLS12) out.TLS12.emplace_back(s.name);
      if (v == kCertTLS13) out.TLS13.emplace_back(s.name);
    }
  }
  return out;
}

}  // namespace tulmar::ds
