/*
 * Stores and reads TLS certificates whose material lives on disk, in a database row, or in an ACME
 * row that also carries renewal state. Reads go through buildQuery, which selects the
 * certificate's columns with a location sub-row and blanks secrets unless the query is marked
 * insecure. Upsert writes the certificate and its location row and then reads the result back, so
 * its steps depend on their order. The extended reads add the agents, routers and domains that
 * use, or could use, each certificate. The remaining methods move ACME rows through their states
 * and select those due for renewal.
 */
#include "dbl/certificates_tls.h"

#include <fmt/format.h>

#include <unordered_map>

#include "dbl/accounts_cols.h"
#include "dbl/certificate_cols.h"
#include "dbl/component_repo.h"
#include "dbl/domains.h"
#include "dbl/filters.h"
#include "dbl/repository.h"
#include "dbl/routing_repo.h"
#include "dbl/stmtgen.h"
#include "ds/describe.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

using Certificate = ds::CertificateTLS;

const std::vector<std::string>& certInsertFields() {
  static const std::vector<std::string> f = {
      "Name",      "Serial",   "CommonName",          "SAN",          "CipherSuites", "MinVersion", "MaxVersion", "SHA",
      "NotBefore", "NotAfter", "UpstreamValidations", "LocationType", "LoadAllSANs"};
  return f;
}

// Every column, after new material.
const std::vector<std::string>& certFullFields() {
  static const std::vector<std::string> f = {
      "Serial",     "CommonName", "SAN",          "NotBefore",    "NotAfter", "UpstreamValidations", "Name",
      "MinVersion", "MaxVersion", "CipherSuites", "LocationType", "SHA",      "LoadAllSANs"};
  return f;
}

// Without material: what was taken from it stays.
const std::vector<std::string>& certReducedFields() {
  static const std::vector<std::string> f = {"Name",         "MinVersion",   "MaxVersion", "UpstreamValidations",
                                             "CipherSuites", "LocationType", "SHA",        "LoadAllSANs"};
  return f;
}

// A disk certificate's material is read from its files when used, so
// nothing taken from it is stored.
const std::vector<std::string>& certDiskFields() {
  static const std::vector<std::string> f = {
      "Name", "MinVersion", "MaxVersion", "CipherSuites", "UpstreamValidations", "LocationType", "SHA", "LoadAllSANs"};
  return f;
}

// Ready SQL assignments for exactly the five columns that certDiskFields leaves out. A column must
// not be in both lists, since PostgreSQL rejects an UPDATE that assigns the same column twice.
const std::vector<std::string>& certDiskClears() {
  static const std::vector<std::string> f = {"serial = ''", "common_name = ''", "san = '{}'::text[]",
                                             "not_before = NULL", "not_after = NULL"};
  return f;
}

// The ACME row's values after certificate_id, in column order of the insert.
const std::vector<std::string>& acmeRowFields() {
  static const std::vector<std::string> f = {"AcmeID", "Certificate", "PrivateKey", "SeparatePrivateKey",
                                             "FQDNs",  "RenewCheck",  "RenewStart", "RetryCount",
                                             "HTTP",   "DNS",         "Error",      "Valid",
                                             "State",  "RenewedAt"};
  return f;
}

// Every column field of the detail record, in record order.
template <ds::CertificateDetails T>
const std::vector<std::string>& detailFields() {
  // Built once for each detail type from its description, so a column field added to the record
  // reaches the insert without a change here.
  static const std::vector<std::string> f = [] {
    std::vector<std::string> out;
    for (const ds::Field& field : T::Describe().fields())
      if (field.InColumnList()) out.emplace_back(field.name);
    return out;
  }();
  return f;
}

// The statement that replaces the location row of `table`: certificate_id
// ($1), then `fields` of `details`; on a conflict the columns of `fields`
// minus `keep` take the new values, followed by `extra`.
template <ds::CertificateDetails T>
Res<std::pair<std::string, Args>> locationUpsert(const T& details, int64_t id, const std::vector<std::string>& fields,
                                                 const std::vector<std::string>& keep, std::string_view extraColumn,
                                                 std::string_view extraValue) {
  // The 1 leaves $1 to certificate_id, so the placeholders of the fields start at $2; the
  // arguments below are put together in the same order.
  auto stmt = generateInsertStmt(details, 1, fields);
  if (!stmt.ok()) return stmt.err();
  std::vector<std::string> sets;
  // Columns in `keep` are still inserted with a new row; they are just not overwritten when the
  // certificate already has one.
  for (const std::string& col : stmt->columns)
    if (std::find(keep.begin(), keep.end(), col) == keep.end()) sets.push_back(fmt::format("{0} = EXCLUDED.{0}", col));
  // The extra value is SQL text, not an argument: "NOW()" is written into both the VALUES list and
  // the update, and takes no placeholder.
  if (!extraColumn.empty()) {
    stmt->columns.emplace_back(extraColumn);
    stmt->placeholders.emplace_back(extraValue);
    sets.push_back(fmt::format("{} = {}", extraColumn, extraValue));
  }
  Args args{id};
  args.insert(args.end(), stmt->values.begin(), stmt->values.end());
  return std::pair{fmt::format("INSERT INTO {} (certificate_id, {}) VALUES ($1, {}) ON CONFLICT (certificate_id) DO "
                               "UPDATE SET {}",
                               T::Table(), fmt::join(stmt->columns, ", "), fmt::join(stmt->placeholders, ", "),
                               fmt::join(sets, ", ")),
                   std::move(args)};
}

// A database or disk location: the other of the two rows goes, then the
// row of this one is written.
template <ds::CertificateDetails T>
Error writeLocation(Pgx& db, const Res<T>& details, int64_t id, std::string_view other) {
  if (!details.ok()) return details.err();
  // The statement is built before anything is deleted, so details that cannot be read or turned
  // into a statement leave the other table's row in place.
  auto stmt = locationUpsert(*details, id, detailFields<T>(), {}, {}, {});
  if (!stmt.ok()) return stmt.err();
  const Context ctx = Context::Background();
  if (Error e = db.Exec(ctx, fmt::format("DELETE FROM {} WHERE certificate_id = $1", other), {id}).err()) return e;
  return db.Exec(ctx, stmt->first, stmt->second).err();
}

// The current certificate of an ACME row in state Obtaining (a renewal of
// a certificate that had material is storing its result), with the stored
// not_after as its expiry; one copy per certificate, the latest.
constexpr std::string_view kKeepAcmeCertificate =
    "INSERT INTO certificates_location_db_acme_old (certificate_id, acme_id, certificate, private_key, "
    "separate_private_key, expires_at) SELECT a.certificate_id, a.acme_id, a.certificate, a.private_key, "
    "a.separate_private_key, t.not_after FROM certificates_location_db_acme a JOIN certificates_tls t ON t.id = "
    "a.certificate_id WHERE a.certificate_id = $1 AND a.state = $2 AND a.certificate != '' ON CONFLICT "
    "(certificate_id) DO UPDATE SET acme_id = EXCLUDED.acme_id, certificate = EXCLUDED.certificate, private_key = "
    "EXCLUDED.private_key, separate_private_key = EXCLUDED.separate_private_key, expires_at = EXCLUDED.expires_at";

// The single-row aggregate of the renewal selections.
struct acmeDueIDs {
  // Unset when nothing is due, because array_agg over no rows gives NULL and not an empty array.
  ds::List<int64_t> IDs;
  static const ds::Description& Describe() {
    using R = acmeDueIDs;
    static const ds::Description d = ds::MakeDescription<R>("acmeDueIDs", {DS_FIELD(IDs, "ids", ds::Col("ids"))});
    return d;
  }
};

struct acmeSolutionRow {
  ds::List<std::string> FQDNs;
  ds::List<std::string> UpstreamValidations;
  static const ds::Description& Describe() {
    using R = acmeSolutionRow;
    static const ds::Description d = ds::MakeDescription<R>(
        "acmeSolutionRow", {DS_FIELD(FQDNs, "fqdns", ds::Col("fqdns")),
                            DS_FIELD(UpstreamValidations, "upstreamValidations", ds::Col("upstream_validations"))});
    return d;
  }
};

// Reads the next result of a batch into `out`; the first error is kept.
template <class T>
void takeBatchRows(BatchResults& results, std::vector<T>& out, Error& first) {
  // The result is fetched even when an earlier one failed, so the calls stay in step with the
  // order of the queued statements. On failure `out` keeps what it had.
  auto rows = results.Query();
  if (!rows.ok()) {
    if (!first) first = rows.err();
    return;
  }
  // Closes the rows on each way out, before the caller asks the batch for its next result.
  detail::RowsCloser close(*rows);
  auto read = collectRows<T>(*rows);
  if (!read.ok()) {
    if (!first) first = read.err();
    return;
  }
  out = std::move(read->value());
}

// How many records of `all` each certificate id links.
template <class T>
std::unordered_map<int64_t, size_t> linkCounts(const std::vector<T>& all) {
  // Records without a link carry certificate id 0 and are counted under that key.
  std::unordered_map<int64_t, size_t> n;
  for (const T& r : all) ++n[r.Certificate.ID];
  return n;
}

// Sorts each record into one of two lists: linked when it uses certificate `id`, possible when it
// uses another one or none. With five agents of which two link certificate 9, matching 9 gives two
// linked and three possible. Lists that are already set are appended to, so matching the same
// certificate object twice would double its entries.
template <class T>
void splitByLink(const std::vector<T>& all, const std::unordered_map<int64_t, size_t>& counts, int64_t id,
                 ds::List<T>& linked, ds::List<T>& possible) {
  if (!linked) linked = std::vector<T>{};
  if (!possible) possible = std::vector<T>{};
  const auto it = counts.find(id);
  const size_t n = it == counts.end() ? 0 : it->second;
  linked->reserve(linked->size() + n);
  // The subtraction cannot wrap below zero, provided that `counts` was taken from this same `all`.
  possible->reserve(possible->size() + all.size() - n);
  for (const T& r : all) (r.Certificate.ID == id ? *linked : *possible).push_back(r);
}

}  // namespace

// The links are counted once here, so that matching many certificates does not recount them. The
// counts describe the users as they are now; a change to them afterwards would make the reserved
// sizes in splitByLink wrong.
certificateMatcher::certificateMatcher(const certificateUsers& users)
    : users_(users),
      agents_(linkCounts(users.Agents)),
      routers_(linkCounts(users.Routers)),
      domains_(linkCounts(users.Domains)) {}

// Afterwards all six lists are set, even if empty, so a reader can tell "no users" from "not
// loaded".
void certificateMatcher::Match(Certificate& c) const {
  if (!c.Extended) c.Extended = ds::ExtendedInformation{};
  ds::ExtendedInformation& e = *c.Extended;
  splitByLink(users_.Agents, agents_, c.ID, e.LinkedAgents, e.PossibleAgents);
  splitByLink(users_.Routers, routers_, c.ID, e.LinkedRouters, e.PossibleRouters);
  splitByLink(users_.Domains, domains_, c.ID, e.LinkedDomains, e.PossibleDomains);
}

// Common to all reads of certificates in this repository. The grouping keeps one row per
// certificate even where a filter's join yields several. GetAll and acmeDue pass organisation 0,
// as they read for no particular organisation.
std::pair<std::string, Args> certificatesTLS::buildQuery(int64_t orgID, bool withCount, Query q) const {
  q.FilterByOrg(orgID, "certificates_tls.id", resourceType);
  q.GroupBy("certificates_tls.id");
  subRowSelect select("certificates_tls", certificateCols(true, q), withCount);
  // The location comes after the certificate's own columns, under the name location_details.
  select.Item(certificateLocationRow(q) + " AS location_details");
  return q.ToSQL(select.Text());
}

Res<ds::List<Certificate>> certificatesTLS::GetAll() const {
  auto [sql, args] = buildQuery(0, false, NewQuery());
  return query<Certificate>(*db, sql, args);
}

Res<Page<Certificate>> certificatesTLS::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q));
  return queryCount<Certificate>(*db, sql, args);
}

Res<Page<Certificate>> certificatesTLS::GetByQueryExtended(int64_t orgID, Query q) const {
  auto page = GetByQuery(orgID, std::move(q));
  if (!page.ok()) return page;
  Error err = extended(orgID, page->Items.value());
  // When loading the users fails, the page is returned together with the error, so the caller
  // still has the plain certificates.
  return Res<Page<Certificate>>(std::move(page.value()), std::move(err));
}

Res<Certificate> certificatesTLS::GetByID(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, whereOne("certificates_tls.id = ?", id));
  return queryRow<Certificate>(*db, sql, args);
}

// Differs from GetByID in the internal marks alone: the sha and the key material come back as
// stored instead of blank.
Res<Certificate> certificatesTLS::GetByIDInsecure(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, component::Insecure(whereOne("certificates_tls.id = ?", id)));
  return queryRow<Certificate>(*db, sql, args);
}

Res<Certificate> certificatesTLS::GetByIDExtended(int64_t orgID, int64_t id) const {
  auto cert = GetByID(orgID, id);
  if (!cert.ok()) return cert;
  // Wrapped in a vector of one to share extended() with the page read; a certificate that was not
  // found has already returned above.
  std::vector<Certificate> one{std::move(cert.value())};
  Error err = extended(orgID, one);
  return Res<Certificate>(std::move(one.front()), std::move(err));
}

// Loads all candidate users once, in one batch, and then splits them per certificate in memory, so
// the number of statements does not grow with the number of certificates.
Error certificatesTLS::extended(int64_t orgID, std::vector<Certificate>& certs) const {
  // A nested row holding the certificate id alone, which is all the matching needs. An unlinked
  // component reads 0, an id that no stored certificate has, and so ends up among the possible
  // ones.
  const std::string linked = "ROW(COALESCE(certificates_resources.certificate_id, 0)) AS certificate";
  auto components = [&](std::string_view table) {
    return fmt::format(
        "SELECT {0}, {1} FROM {2} LEFT JOIN certificates_resources ON "
        "certificates_resources.resource_id = {2}.id AND certificates_resources.resource_type = $1",
        columnList(getCols(table)), linked, table);
  };
  domains domainRepo;
  // Copying the base hands over this repository's handle, so the domain query runs inside the same
  // transaction if there is one.
  static_cast<base&>(domainRepo) = static_cast<const base&>(*this);
  // The copy above also brought this repository's resource type; without the reset the domain
  // query would filter by the ownership of certificates.
  domainRepo.resourceType = "domain";
  auto [domainSQL, domainArgs] = domainRepo.buildQuery(orgID, false, NewQuery());

  Batch b;
  b.Queue(components("agents"), {"agent"});
  b.Queue(components("routers"), {"router"});
  b.Queue(std::move(domainSQL), std::move(domainArgs));
  BatchResults results = db->SendBatch(Context::Background(), b);
  certificateUsers users;
  Error first;
  // The three reads must follow the order in which the statements were queued, since results are
  // matched to record types by position alone.
  takeBatchRows(results, users.Agents, first);
  takeBatchRows(results, users.Routers, first);
  takeBatchRows(results, users.Domains, first);
  if (Error e = results.Close(); e && !first) first = e;
  // Any failure leaves the certificates untouched, so none is shown with only part of its users.
  if (first) return first;
  const certificateMatcher matcher(users);
  for (Certificate& c : certs) matcher.Match(c);
  return {};
}

Res<bool> certificatesTLS::InUse(const Certificate& c) const {
  return countAboveZero(*db, "SELECT COUNT(*) FROM certificates_resources WHERE certificate_id = $1", c.ID);
}

Res<bool> certificatesTLS::InUseByAcmeAccount(int64_t acmeID) const {
  return countAboveZero(*db, "SELECT COUNT(*) FROM certificates_location_db_acme WHERE acme_id = $1", acmeID);
}

// The location type decides which accessor is asked and which table is written. The certificate
// must already have its id, as the rows are keyed by it.
Error certificatesTLS::upsertLocationRows(const Certificate& c) const {
  switch (c.LocationType) {
    case ds::CertificateLocation::Database:
      return writeLocation(*db, c.GetDatabaseDetails(), c.ID, ds::DiskDetails::Table());
    case ds::CertificateLocation::Disk:
      return writeLocation(*db, c.GetDiskDetails(), c.ID, ds::DatabaseDetails::Table());
    case ds::CertificateLocation::ACMEDB: {
      auto details = c.GetDatabaseACMEDetails();
      if (!details.ok()) return details.err();
      // The account and the names stay those of the first insert.
      auto stmt = locationUpsert(*details, c.ID, acmeRowFields(), {"acme_id", "fqdns"}, "updated_at", "NOW()");
      if (!stmt.ok()) return stmt.err();
      const Context ctx = Context::Background();
      // Must run before the upsert, which overwrites the certificate and the state this copies
      // from. On a first issue the stored certificate is still empty, so nothing is copied.
      if (Error e = db->Exec(ctx, kKeepAcmeCertificate, {c.ID, ds::AcmeState::Obtaining}).err()) return e;
      return db->Exec(ctx, stmt->first, stmt->second).err();
    }
  }
  return Error::New("unknown location type");
}

// Id 0 inserts a new certificate, any other id updates one. The work is done on a copy, which is
// handed back with the error on failure; success returns the row as read again from the database,
// with its secrets blank.
Res<Certificate> certificatesTLS::Upsert(int64_t accountID, int64_t orgID, const Certificate& c) const {
  Certificate work = c;
  // Computed before any write, because the sha is in the insert list and in each of the update
  // lists.
  work.SHA = work.HashCode();
  // Moves `work` into the result, so it may be called only as the last step before returning.
  auto fail = [&work](Error e) { return Res<Certificate>(std::move(work), std::move(e)); };
  auto readBack = [&] {
    auto stored = GetByID(orgID, work.ID);
    if (!stored.ok()) return fail(stored.err());
    return stored;
  };
  if (work.ID == 0) {
    auto id = insertReturningID(*db, "certificates_tls", work, certInsertFields());
    if (!id.ok()) return fail(id.err());
    // The location row and the ownership below both need the new id.
    work.ID = *id;
    if (Error e = upsertLocationRows(work)) return fail(std::move(e));
    // Has to precede the read back, which filters by organisation and would not find a certificate
    // without an owner.
    if (Error e = createOwnership(resourceType, work.ID, accountID, orgID)) return fail(std::move(e));
    return readBack();
  }

  // Whether the details carry new material; an error of the accessor ends it.
  auto material = [&work](auto details) -> Res<bool> {
    // Checked before the accessor's result, so an update that carries no details counts as "no new
    // material" and not as an error.
    if (!work.HasDetails()) return false;
    if (!details.ok()) return details.err();
    return !details->Certificate.empty();
  };
  bool writeRows = false;
  const std::vector<std::string>* fields = &certReducedFields();
  std::vector<std::string> fixed;
  switch (work.LocationType) {
    case ds::CertificateLocation::Database:
    case ds::CertificateLocation::ACMEDB: {
      // Renaming a database certificate without sending a PEM gives false: no location row is
      // written, and the serial, names and dates stay. With a new PEM the location row is replaced
      // and the full field list is stored.
      auto fresh = work.LocationType == ds::CertificateLocation::Database ? material(work.GetDatabaseDetails())
                                                                          : material(work.GetDatabaseACMEDetails());
      if (!fresh.ok()) return fail(fresh.err());
      writeRows = *fresh;
      if (writeRows) fields = &certFullFields();
      break;
    }
    case ds::CertificateLocation::Disk:
      // For disk, having details is enough to write the row, as there is no PEM to look for. The
      // columns taken from material are cleared either way.
      writeRows = work.HasDetails();
      fields = &certDiskFields();
      fixed = certDiskClears();
      break;
    default:
      // An unknown location type ends here, before anything is written.
      return fail(Error::New("nothing to update, is the right location type configured?"));
  }
  // The location rows first: the kept copy of an ACME certificate takes
  // the not_after stored before this update.
  if (writeRows)
    if (Error e = upsertLocationRows(work)) return fail(std::move(e));
  // `fixed` is filled for disk certificates alone; for the other types just the listed fields
  // change.
  if (auto done = component::UpdateColumns(*db, "certificates_tls", work, *fields, fixed); !done.ok())
    return fail(done.err());
  return readBack();
}

// Clears all three location tables without looking at the location type; a delete that matches no
// row is no error. The statements go out as one batch, whose outcome is read from Close.
Error certificatesTLS::Delete(const Certificate& c) const {
  if (c.ID == 0) return ErrMissingPrimaryKey;
  Batch b;
  b.Queue("DELETE FROM certificates_tls WHERE id = $1;", {c.ID});
  b.Queue(std::string(kDeleteOwnership), {resourceType, c.ID});
  b.Queue("DELETE FROM certificates_location_disk WHERE certificate_id = $1", {c.ID});
  b.Queue("DELETE FROM certificates_location_db WHERE certificate_id = $1", {c.ID});
  b.Queue("DELETE FROM certificates_location_db_acme WHERE certificate_id = $1", {c.ID});
  return db->SendBatch(Context::Background(), b).Close();
}

// Overwrites all four values each time: without an error the stored text becomes empty, and an
// empty renewStart replaces the earlier time, so callers pass the values they want kept.
Error certificatesTLS::SetAcmeState(int64_t id, ds::AcmeState state, const Error& err, int64_t retryCount,
                                    std::optional<helpers::Time> renewStart) const {
  return db
      ->Exec(Context::Background(),
             "UPDATE certificates_location_db_acme SET state = $1, error = $2, retry_count = $3, renew_start = $4, "
             "updated_at = NOW() WHERE certificate_id = $5",
             {state, err ? err.text() : std::string(), retryCount, renewStart, id})
      .err();
}

Error certificatesTLS::SetAcmeChallenges(int64_t id, bool http, bool dns) const {
  return db
      ->Exec(
          Context::Background(),
          "UPDATE certificates_location_db_acme SET http = $1, dns = $2, updated_at = NOW() WHERE certificate_id = $3",
          {http, dns, id})
      .err();
}

// Takes just the two renewal times from `details`; state, error and retry count stay as stored.
Error certificatesTLS::SetAcmeRenewalInfo(int64_t id, const ds::DatabaseACMEDetails& details) const {
  return db
      ->Exec(Context::Background(),
             "UPDATE certificates_location_db_acme SET renew_check = $1, renew_start = $2, updated_at = NOW() WHERE "
             "certificate_id = $3",
             {details.RenewCheck, details.RenewStart, id})
      .err();
}

// Selects in two steps: first the ids of the ACME rows that meet the condition, then those
// certificates through the usual query. The condition is SQL text numbered from $1 to match
// `args`.
Res<ds::List<Certificate>> certificatesTLS::acmeDue(std::string_view condition, const Args& args) const {
  // An aggregate without GROUP BY returns exactly one row, so having nothing due is not a "no
  // rows" error here.
  auto due = queryRow<acmeDueIDs>(
      *db,
      fmt::format("SELECT array_agg(certificate_id) AS ids FROM certificates_location_db_acme WHERE {}", condition),
      args);
  if (!due.ok()) return due.err();
  // Marked insecure, so the certificates come back with their key material.
  Query q = component::Insecure(NewQuery());
  // With nothing due the array is NULL; comparing with it is never true, and the result is empty.
  q.Where("id = ANY(?)", due->IDs);
  auto [sql, qargs] = buildQuery(0, false, std::move(q));
  return query<Certificate>(*db, sql, qargs);
}

Res<ds::List<Certificate>> certificatesTLS::ForAcmeRenewalInfo(helpers::Time now) const {
  return acmeDue("renew_check < $1 AND state IN ($2, $3)", {now, ds::AcmeState::Obtained, ds::AcmeState::Failed});
}

// A row whose renew_start is NULL is not selected, as the comparison is then not true. With now at
// 12:00, a start of 11:59 is due and one of exactly 12:00 is not.
Res<ds::List<Certificate>> certificatesTLS::ForAcmeRenewal(helpers::Time now) const {
  return acmeDue("state IN ($1, $2) AND renew_start < $3", {ds::AcmeState::Obtained, ds::AcmeState::Failed, now});
}

// Maps each name to the upstream validations of all certificates that carry it. If certificate 3
// has names a and b with validation x, and certificate 5 has name b with validation y, the result
// is a: x and b: x, y. Validations shared by two certificates appear twice. Empty validation
// arrays drop out in the SQL, since array_length of an empty array is NULL.
Res<std::map<std::string, std::vector<std::string>>> certificatesTLS::ExternalSolutionFQDNs() const {
  // Ordered by certificate so that the merged names, and with them the
  // routers' configuration fingerprint, do not depend on the scan order.
  auto rows = query<acmeSolutionRow>(
      *db,
      "SELECT details.fqdns, certs.upstream_validations FROM certificates_location_db_acme details JOIN "
      "certificates_tls certs ON details.certificate_id = certs.id WHERE array_length(certs.upstream_validations, 1) "
      ">= 1 AND details.fqdns IS NOT NULL ORDER BY certs.id");
  if (!rows.ok()) return rows.err();
  std::map<std::string, std::vector<std::string>> out;
  for (const acmeSolutionRow& r : rows->value()) {
    const std::vector<std::string> names = r.UpstreamValidations.value_or(std::vector<std::string>{});
    for (const std::string& fqdn : r.FQDNs.value_or(std::vector<std::string>{})) {
      std::vector<std::string>& entry = out[fqdn];
      entry.insert(entry.end(), names.begin(), names.end());
    }
  }
  return out;
}

// First drops the kept copies of earlier certificates that have run out, then marks current ones
// as expired. The material itself stays in the row.
Error certificatesTLS::ExpireAcmeCertificates(helpers::Time now) const {
  const Context ctx = Context::Background();
  if (Error e = db->Exec(ctx, "DELETE FROM certificates_location_db_acme_old WHERE expires_at < $1", {now}).err())
    return e;
  // The expiry is the certificate's own not_after, so a row without that date does not expire. An
  // expired row is no longer picked by the two renewal selections, which ask for Obtained or
  // Failed.
  return db
      ->Exec(ctx,
             "UPDATE certificates_location_db_acme SET state = $1, valid = false, updated_at = now() FROM "
             "certificates_tls WHERE certificates_location_db_acme.certificate_id = certificates_tls.id AND "
             "certificates_tls.location_type = $2 AND certificates_tls.not_after < $3",
             {ds::AcmeState::Expired, ds::CertificateLocation::ACMEDB, now})
      .err();
}

TULMAR_DBL_REPOSITORY(certificatesTLS);

}  // namespace tulmar::dbl
