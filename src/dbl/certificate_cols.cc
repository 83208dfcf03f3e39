/*
 * Builds the SQL text that reads a certificate and its location as rows decoded by position. The
 * internal marks on the query decide whether secret columns are selected or replaced by constants
 * that hold their place. The resulting lists feed the location expression, which is either
 * selected beside the certificate's columns or nested with them in one sub-row.
 */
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

// The database location columns, blank without "with-db-details".
std::vector<std::string> certificateDetailCols(std::string_view table, const Query& q) {
  if (hasInternal(q, kWithDBDetails)) return getCols(table);
  // The flag becomes false, not an empty text, so that the value still reads as a boolean.
  return excludeColumns(table, {{"certificate", "''"}, {"private_key", "''"}, {"separate_private_key", "false"}});
}

}  // namespace

bool hasInternal(const Query& q, const InternalType& mark) {
  return std::find(q.Internal.begin(), q.Internal.end(), mark) != q.Internal.end();
}

std::vector<std::string> certificateCols(bool alias, const Query& q) {
  if (hasInternal(q, kWithSHA)) return getCols("certificates_tls");
  // The alias names the column in a top-level select; inside ROW(...) an AS would be a syntax
  // error.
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
    // Without a matching row the subselect is NULL, which the COALESCE below turns into the row
    // holding the location type alone.
    return fmt::format(
        " WHEN {} THEN (SELECT ROW(certificates_tls.location_type, {}) FROM {} WHERE {}.certificate_id = "
        "certificates_tls.id)",
        static_cast<int64_t>(type), columnList(cols), table, table);
  };
  // A location type that fits none of the three branches also gives NULL and ends in the same
  // short row.
  return fmt::format(
      "COALESCE(CASE certificates_tls.location_type{}{}{} END, ROW(certificates_tls.location_type))",
      located(ds::CertificateLocation::Disk, "certificates_location_disk", getCols("certificates_location_disk")),
      located(ds::CertificateLocation::Database, "certificates_location_db", certificateLocationDBCols(q)),
      located(ds::CertificateLocation::ACMEDB, "certificates_location_db_acme", certificateLocationAcmeCols(q)));
}

std::string certificateSubRow(std::string_view ownerID, std::string_view type, const Query& q) {
  return subRow(columnList(certificateCols(false, q)) + ", " + certificateLocationRow(q),
                "certificates_resources cr JOIN certificates_tls ON cr.certificate_id = certificates_tls.id",
                fmt::format("cr.resource_id = {} AND cr.resource_type = '{}'", ownerID, type));
}

}  // namespace tulmar::dbl
