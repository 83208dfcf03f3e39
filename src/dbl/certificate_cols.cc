#include "dbl/certificate_cols.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "dbl/accounts_cols.h"
#include "dbl/base.h"
#include "dbl/filters.h"
#include "dbl/rowmap.h"
#include "ds/describe.h"

namespace tulmar::dbl {

using helpers::Error;

namespace {

// The first field of a location sub-row, read on its own.
struct certificateLocationTypeRow {
  ds::CertificateLocation LocationType{};

  static const ds::Description& Describe() {
    using R = certificateLocationTypeRow;
    static const ds::Description d =
        ds::MakeDescription<R>("CertificateLocationType", {
                                                              DS_FIELD(LocationType, "locationType"),
                                                          });
    return d;
  }
};

// The database location columns, blank without "with-db-details".
std::vector<std::string> certificateDetailCols(std::string_view table, const Query& q) {
  if (hasInternal(q, kWithDBDetails)) return getCols(table);
  return excludeColumns(table, {{"certificate", "''"}, {"private_key", "''"}, {"separate_private_key", "false"}});
}

template <ds::CertificateDetails T>
Error scanCertificateDetails(std::string_view text, ds::CertificateLocationDetails& out) {
  T details{};
  Error err = rowmap::DecodeCompositeLenient(T::Describe(), text, &details, 1);
  out.Set(details);
  return err;
}

}  // namespace

bool hasInternal(const Query& q, const InternalType& mark) {
  return std::find(q.Internal.begin(), q.Internal.end(), mark) != q.Internal.end();
}

std::vector<std::string> certificateCols(bool alias, const Query& q) {
  if (hasInternal(q, kWithSHA)) return getCols("certificates_tls");
  return excludeColumns("certificates_tls", {{"sha", alias ? "'' AS sha" : "''"}});
}

std::vector<std::string> certificateLocationDBCols(const Query& q) {
  return certificateDetailCols("certificates_location_db", q);
}

std::vector<std::string> certificateLocationAcmeCols(const Query& q) {
  return certificateDetailCols("certificates_location_db_acme", q);
}

std::string certificateLocationRow(const Query& q) {
  // The location values are CertificateLocation's, as integers.
  auto located = [](ds::CertificateLocation type, std::string_view table, const std::vector<std::string>& cols) {
    return fmt::format(
        " WHEN {} THEN (SELECT ROW(certificates_tls.location_type, {}) FROM {} WHERE {}.certificate_id = "
        "certificates_tls.id)",
        static_cast<int64_t>(type), columnList(cols), table, table);
  };
  return fmt::format(
      "COALESCE(CASE certificates_tls.location_type{}{}{} END, ROW(certificates_tls.location_type))",
      located(ds::CertificateLocation::Disk, "certificates_location_disk", getCols("certificates_location_disk")),
      located(ds::CertificateLocation::Database, "certificates_location_db", certificateLocationDBCols(q)),
      located(ds::CertificateLocation::ACMEDB, "certificates_location_db_acme", certificateLocationAcmeCols(q)));
}

Error ScanCertificateLocationDetails(std::string_view text, ds::CertificateLocationDetails& out) {
  certificateLocationTypeRow type;
  if (Error e = rowmap::DecodeCompositeLenient(certificateLocationTypeRow::Describe(), text, &type, 0)) return e;
  switch (type.LocationType) {
    case ds::CertificateLocation::Database: return scanCertificateDetails<ds::DatabaseDetails>(text, out);
    case ds::CertificateLocation::Disk: return scanCertificateDetails<ds::DiskDetails>(text, out);
    case ds::CertificateLocation::ACMEDB: return scanCertificateDetails<ds::DatabaseACMEDetails>(text, out);
  }
  if (static_cast<int64_t>(type.LocationType) == 0) return Error::New("no certificate location type found");
  return Error::New("unknown certificate location type");
}

}  // namespace tulmar::dbl
