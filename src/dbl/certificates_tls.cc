#include "dbl/certificates_tls.h"

#include <fmt/format.h>

#include "dbl/accounts_cols.h"
#include "dbl/certificate_cols.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/sqlquery.h"
#include "ds/json.h"

namespace tulmar::dbl {

helpers::Res<ds::CertificateTLS> certificatesTLS::GetByID(int64_t orgID, int64_t id) const {
  const std::string sql = fmt::format(
      "SELECT {} FROM certificates_tls WHERE certificates_tls.id = $1 AND ($2 <= 0 OR EXISTS (SELECT 1 FROM "
      "ownerships o WHERE o.resource_type = 'certificatetls' AND o.resource_id = certificates_tls.id AND "
      "o.org_id = $2)) LIMIT 1",
      columnList(certificateCols(true, NewQuery())));
  auto cert = queryRow<ds::CertificateTLS>(*db, sql, {id, orgID});
  if (!cert.ok() || cert->LocationType != ds::CertificateLocation::ACMEDB) return cert;
  // Only the flag: the material stays in its table.
  ds::DatabaseACMEDetails details;
  bool valid = false;
  helpers::Error err =
      db->QueryRow(Context::Background(),
                   "SELECT COALESCE(valid, false) FROM certificates_location_db_acme WHERE certificate_id = $1", {id})
          .Scan(&valid);
  if (err && !err.Is(ErrNoRows)) return err;
  details.Valid = valid;
  cert->LocationDetails.Set(details);
  return cert;
}

helpers::Res<std::map<std::string, std::vector<std::string>>> certificatesTLS::ExternalSolutionFQDNs() const {
  // Both arrays as JSON: one decoder for text arrays, whatever they hold.
  auto rows = db->Query(Context::Background(),
                        "SELECT array_to_json(details.fqdns)::text, array_to_json(certs.upstream_validations)::text "
                        "FROM certificates_location_db_acme details JOIN certificates_tls certs ON "
                        "details.certificate_id = certs.id WHERE array_length(certs.upstream_validations, 1) >= 1 "
                        "AND details.fqdns IS NOT NULL ORDER BY certs.id");
  if (!rows.ok()) return rows.err();
  std::map<std::string, std::vector<std::string>> out;
  while (rows->Next()) {
    auto fqdns = ds::Unmarshal<ds::List<std::string>>(rows->Value(0));
    if (!fqdns.ok()) return fqdns.err();
    auto names = ds::Unmarshal<ds::List<std::string>>(rows->Value(1));
    if (!names.ok()) return names.err();
    if (!*fqdns || !*names) continue;
    for (const std::string& fqdn : **fqdns) {
      std::vector<std::string>& entry = out[fqdn];
      entry.insert(entry.end(), (*names)->begin(), (*names)->end());
    }
  }
  return out;
}

TULMAR_DBL_REPOSITORY(certificatesTLS);

}  // namespace tulmar::dbl
