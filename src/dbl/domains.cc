/*
 * Keeps domains together with their ownership and certificate links. The full reads share
 * buildQuery, where an organisation id above 0 adds an ownership filter and 0 or less leaves it
 * out; the narrower lookups carry their own SQL. Saving a name takes several calls in one
 * transaction: LockFQDN first, then Validate to see who already uses the name, then Upsert. Upsert
 * makes no uniqueness check itself, and the lock ends with the transaction, so splitting these
 * calls over transactions lets two saves of one name both pass the check.
 */
#include "dbl/domains.h"

#include <fmt/format.h>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/locks.h"
#include "dbl/repository.h"
#include "helpers/text.h"
#include "helpers/validate.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The domain columns of a group's domains, with the empty certificate row.
constexpr std::string_view kDomainUsersGroups =
    "SELECT qtx_groups.id, qtx_groups.name, qtx_groups.deployed, "
    "COALESCE(ARRAY_AGG(ROW(domains.id, domains.fqdn, domains.created_at, domains.updated_at, ROW()) "
    "ORDER BY domains.id), '{}') AS domains "
    "FROM qtx_groups JOIN qtxgroup_domains ON qtxgroup_domains.qtx_group_id = qtx_groups.id "
    "JOIN domains ON domains.id = qtxgroup_domains.domain_id WHERE domains.fqdn = $1 "
    "GROUP BY qtx_groups.id ORDER BY qtx_groups.id";

}  // namespace

std::pair<std::string, Args> domains::buildQuery(int64_t orgID, bool withCount, Query q) const {
  if (orgID > 0) {
    // An inner join, so domains the organisation does not own drop out. Should a domain match
    // several ownership rows, the grouping by domains.id folds them back into one.
    q.Join("JOIN ownerships ON ownerships.resource_id = domains.id");
    q.Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, resourceType);
  }
  q.GroupBy("domains.id");
  // Joined only when q asks for the certificate table. Both joins are inner, so such a query
  // returns only domains with a linked certificate, while other reads also return domains without
  // one.
  if (q.ShouldJoin("certificate")) {
    q.Join("JOIN certificates_resources ON domains.id = certificates_resources.resource_id AND "
           "certificates_resources.resource_type = ?",
           resourceType);
    q.Join("JOIN certificates_tls AS certificate ON certificates_resources.certificate_id = certificate.id");
  }
  subRowSelect select("domains", withCount);
  component::SelectCertificate(select, "domains", resourceType, q);
  return q.ToSQL(select.Text());
}

Res<Page<ds::Domain>> domains::GetByQuery(int64_t orgID, Query q) const {
  // The page total is read from the count column, so this read needs withCount true; the list and
  // single-row reads pass false.
  auto [sql, args] = buildQuery(orgID, true, std::move(q));
  return queryCount<ds::Domain>(*db, sql, args);
}

Res<ds::List<ds::Domain>> domains::GetAll(int64_t orgID) const {
  auto [sql, args] = buildQuery(orgID, false, NewQuery());
  return query<ds::Domain>(*db, sql, args);
}

Res<ds::Domain> domains::GetByID(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, whereOne("domains.id = ?", id));
  return queryRow<ds::Domain>(*db, sql, args);
}

Res<ds::Domain> domains::GetByFQDN(int64_t orgID, std::string_view fqdn) const {
  // The name is compared exactly as given, without the lower-casing that LockFQDN applies to its
  // key.
  auto [sql, args] = buildQuery(orgID, false, whereOne("domains.fqdn = ?", std::string(fqdn)));
  return queryRow<ds::Domain>(*db, sql, args);
}

Res<ds::List<ds::Domain>> domains::GetByIDs(const std::vector<int64_t>& ids) const {
  Query q = NewQuery();
  q.Where("id = ANY(?)", ids);
  auto [sql, args] = buildQuery(0, false, std::move(q));
  return query<ds::Domain>(*db, sql, args);
}

Res<std::map<int64_t, std::string>> domains::GetNamesByIds(const std::vector<int64_t>& ids) const {
  return component::NamesByIds(*db, "domains", ids, "fqdn");
}

Res<DomainUsers> domains::Validate(int64_t domainID, const ds::Domain& d) const {
  // Both statements travel in one batch and their results come back in queue order, so the two
  // take calls below must follow the order of the Queue calls.
  Batch b;
  // ROW() stands in for the certificate as an empty row, because domains.* has no such column. The
  // id condition lets an existing domain be saved again without finding itself.
  if (domainID > 0)
    b.Queue("SELECT domains.*, ROW() AS certificate FROM domains WHERE domains.fqdn = $1 AND domains.id != $2",
            {d.FQDN, domainID});
  else
    b.Queue("SELECT domains.*, ROW() AS certificate FROM domains WHERE domains.fqdn = $1", {d.FQDN});
  // This statement matches on the FQDN alone, so groups that hold domainID itself are listed too.
  // Its WHERE also limits each group's domain array to domains of that name.
  b.Queue(std::string(kDomainUsersGroups), {d.FQDN});
  BatchResults results = db->SendBatch(Context::Background(), b);
  DomainUsers out;
  Error first;
  // Reads the next result of the batch into the given list. On failure the list stays as it was
  // and only the earliest error is kept, so the other list can still be filled.
  auto take = [&](auto& list) {
    auto rows = results.Query();
    if (!rows.ok()) {
      if (!first) first = rows.err();
      return;
    }
    detail::RowsCloser close(*rows);
    using T = typename std::decay_t<decltype(list)>::value_type::value_type;
    auto read = collectRows<T>(*rows);
    if (read.ok())
      list = std::move(*read);
    else if (!first)
      first = read.err();
  };
  take(out.Domains);
  take(out.QTXGroups);
  // Closing can report an error of its own; it counts only when neither result failed before.
  if (Error err = results.Close(); err && !first) first = err;
  return Res<DomainUsers>(std::move(out), std::move(first));
}

Res<ds::List<ds::Domain>> domains::GetForInvalidation(ds::List<ds::Domain> requested, int64_t orgID) const {
  if (!requested) return requested;
  std::vector<int64_t> ids;
  std::vector<std::string> fqdns, candidates;
  for (const ds::Domain& d : *requested) {
    // An id takes precedence: the name of such an entry is not searched for. An entry with neither
    // id nor name adds nothing to the search.
    if (d.ID > 0) {
      ids.push_back(d.ID);
    } else if (!d.FQDN.empty()) {
      fqdns.push_back(d.FQDN);
      // Candidates are fetched in the same query as the names, so the fallback below needs no
      // second trip to the database.
      if (auto c = helpers::WildcardCandidateForFQDN(d.FQDN)) candidates.push_back(*c);
    }
  }
  // Both forms return id and fqdn alone. The ownership form numbers its parameters from the
  // resource type, so its id and name arrays sit at $2 to $4 instead of $1 to $3.
  Res<ds::List<ds::Domain>> found =
      orgID > 0 ? query<ds::Domain>(*db,
                                    "SELECT domains.id, domains.fqdn FROM domains JOIN ownerships ON "
                                    "ownerships.resource_id = domains.id AND ownerships.resource_type = $1 WHERE "
                                    "(domains.id = ANY ($2) OR domains.fqdn = ANY ($3) OR domains.fqdn = ANY ($4)) "
                                    "AND ownerships.org_id = $5 GROUP BY domains.id",
                                    {resourceType, ids, fqdns, candidates, orgID})
                : query<ds::Domain>(*db,
                                    "SELECT id, fqdn FROM domains WHERE id = ANY ($1) OR fqdn = ANY ($2) OR fqdn = "
                                    "ANY ($3) GROUP BY id",
                                    {ids, fqdns, candidates});
  if (!found.ok()) return found.err();
  const std::vector<ds::Domain>& rows = found->value();
  auto byFQDN = [&](std::string_view fqdn) -> const ds::Domain* {
    for (const ds::Domain& r : rows)
      if (r.FQDN == fqdn) return &r;
    return nullptr;
  };
  for (ds::Domain& d : *requested) {
    if (d.ID <= 0) {
      // The exact name wins over the wildcard. For example, an entry with ID 0 and name x whose
      // candidate is c, when only c is stored with id 7, ends as ID 7 with name x. An entry that
      // matches nothing is returned unchanged.
      const ds::Domain* hit = byFQDN(d.FQDN);
      if (hit == nullptr) {
        if (auto c = helpers::WildcardCandidateForFQDN(d.FQDN)) hit = byFQDN(*c);
      }
      if (hit != nullptr) d.ID = hit->ID;
      continue;
    }
    for (const ds::Domain& r : rows)
      if (r.ID == d.ID) {
        d.FQDN = r.FQDN;
        break;
      }
  }
  return requested;
}

Res<ds::List<ds::QTXGroup>> domains::InUseByDeployedQG(const ds::Domain& d) const {
  return query<ds::QTXGroup>(*db,
                             "SELECT qtx_groups.id, qtx_groups.name FROM qtx_groups JOIN qtxgroup_domains ON "
                             "qtxgroup_domains.qtx_group_id = qtx_groups.id WHERE qtx_groups.deployed AND "
                             "qtxgroup_domains.domain_id = $1 GROUP BY qtx_groups.id ORDER BY qtx_groups.id",
                             {d.ID});
}

Error domains::LockFQDN(std::string_view fqdn) const {
  // Spellings that differ only in ASCII case give the same key, so their saves wait for each
  // other.
  const LockType key = LockDomainSave + GenerateAdvisoryLockID(helpers::AsciiLower(fqdn));
  return db->Exec(Context::Background(), "SELECT pg_advisory_xact_lock($1)", {key}).err();
}

Res<ds::Domain> domains::Upsert(const ds::Domain& d, int64_t accountID, int64_t orgID) const {
  int64_t id = d.ID;
  // Only a new domain gets an ownership row; an update ignores accountID and orgID.
  if (id != 0) {
    if (auto r = component::UpdateColumns(*db, "domains", d, {"FQDN"}); !r.ok()) return Res<ds::Domain>(d, r.err());
  } else {
    if (Error err = db->QueryRow(Context::Background(),
                                 "INSERT INTO domains (fqdn, created_at, updated_at) VALUES ($1, NOW(), NOW()) "
                                 "RETURNING id",
                                 {d.FQDN})
                        .Scan(&id))
      return Res<ds::Domain>(d, std::move(err));
    if (Error err = createOwnership(resourceType, id, accountID, orgID)) return Res<ds::Domain>(d, std::move(err));
  }
  // Uses the local id, since d.ID is still 0 after an insert.
  if (Error err = syncCertificate(resourceType, id, d.Certificate.ID)) return Res<ds::Domain>(d, std::move(err));
  // Organisation 0 reads the row back without the ownership filter.
  auto stored = GetByID(0, id);
  if (!stored.ok()) return Res<ds::Domain>(d, stored.err());
  return stored;
}

Error domains::Delete(const ds::Domain& d) const {
  if (d.ID == 0) return ErrMissingPrimaryKey;
  Batch b;
  // Group links go before the domain row they point to.
  b.Queue("DELETE FROM qtxgroup_domains WHERE domain_id = $1;", {d.ID});
  b.Queue("DELETE FROM domains WHERE id = $1;", {d.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {resourceType, d.ID});
  b.Queue("DELETE FROM certificates_resources WHERE resource_id = $1 AND resource_type = $2", {d.ID, resourceType});
  b.Queue("DELETE FROM routing_rule_exclude_domain WHERE domain_id = $1;", {d.ID});
  // The statistics are removed only once the batch has closed without error; a failure there is
  // returned although the batch has already run.
  if (Error err = db->SendBatch(Context::Background(), b).Close()) return err;
  return deleteStatistics(resourceType, d.ID);
}

TULMAR_DBL_REPOSITORY(domains);

}  // namespace tulmar::dbl
