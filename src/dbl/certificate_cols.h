#pragma once
// How a certificate is read, by the certificate repository and embedded in
// another table's read (agents, routers, domains, QTX groups): the column
// lists of certificates_tls and of its two database location tables, with
// the secret material read blank unless the query carries the internal
// marks. The location sub-row that follows the certificate's columns is
// read by ds::CertificateLocationDetails::Scan.
//
//   ROW(<columnList(certificateCols(false, q))>, <location row>)
//
// The lists come from the column registry (loadFilters must have run) and
// keep the field order of the records, since nested rows decode by position.

#include <string>
#include <string_view>
#include <vector>

#include "dbl/sqlquery.h"
#include "ds/certificate.h"
#include "helpers/error.h"

namespace tulmar::dbl {

// The internal marks that lift the blanking: "with-sha" keeps the
// certificate's sha, "with-db-details" the PEM texts and the
// separate-key flag of the database locations. Insecure reads set both.
inline const InternalType kWithSHA = "with-sha";
inline const InternalType kWithDBDetails = "with-db-details";

// Whether `q` carries the internal mark.
bool hasInternal(const Query& q, const InternalType& mark);

// The certificates_tls columns in record order; without "with-sha" the sha
// entry is "''" (followed by " AS sha" when `alias` is set).
std::vector<std::string> certificateCols(bool alias, const Query& q);
// The certificates_location_db columns; without "with-db-details"
// certificate and private_key are "''" and separate_private_key "false".
std::vector<std::string> certificateLocationDBCols(const Query& q);
// The same for certificates_location_db_acme.
std::vector<std::string> certificateLocationAcmeCols(const Query& q);

// The location sub-row of the certificates_tls row in scope: the location
// type and the columns of that type's location table (the lists above), or
// the location type alone when the table has no row for the certificate.
std::string certificateLocationRow(const Query& q);

// The certificate linked to the row whose id is `ownerID` (an SQL
// expression, "agents.id") through certificates_resources under resource
// type `type`, as one nested row: certificateCols(false, q), then the
// location sub-row; the empty row ROW() without a link. `type` is written
// into the text and must be a fixed resource type.
std::string certificateSubRow(std::string_view ownerID, std::string_view type, const Query& q);

}  // namespace tulmar::dbl
