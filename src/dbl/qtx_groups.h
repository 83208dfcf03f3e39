#pragma once
// qtxGroups: the repository of table qtx_groups and its link tables
// (qtxgroup_domains, qtx_group_tags, qtxgroup_files, git_configs).
//
// Every group read is one statement that returns whole records: the group's
// columns with its routing rule, main file and includes, agent and router
// states, domains with their certificates, tag sets and git source. Reads
// differ only in the selection and in three switches: file sources,
// certificate SHAs ("with-sha") and certificate key material
// ("with-db-details"), each left blank unless the read asks for it.
//
// "org" is an organisation id; 0 reads every organisation, above 0 only
// the groups whose ownership row names it. Writes open no transaction:
// callers that change the group with its ownership and links run them on
// the repository of a transaction and roll back on failure. Nothing logs
// or wraps: database errors, the statement generators' errors and
// ErrNoRows of the single reads come back unchanged.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbl/args.h"
#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// A group beside the window count of a page read.
using qtxGroupsCount = counted<ds::QTXGroup>;

class qtxGroups : public base {
 public:
  // Lists, in the database's order.
  helpers::Res<ds::List<ds::QTXGroup>> GetAll() const;
  // The groups whose deployed flag is `deployed`; WithSHA adds the
  // certificate SHAs, the Certificate forms the key material too, and
  // GetByStatesWithCertificate the file sources.
  helpers::Res<ds::List<ds::QTXGroup>> GetByStates(int64_t orgID, bool deployed) const;
  helpers::Res<ds::List<ds::QTXGroup>> GetByStatesWithSHA(int64_t orgID, bool deployed) const;
  helpers::Res<ds::List<ds::QTXGroup>> GetByStatesWithCertificateNoSource(int64_t orgID, bool deployed) const;
  helpers::Res<ds::List<ds::QTXGroup>> GetByStatesWithCertificate(int64_t orgID, bool deployed) const;

  // One page of the caller's query (its own internal marks) and the number
  // of groups on all pages. A query that joins domains, qg_states or agents
  // still gives each group once. Failure: an empty page and the error.
  helpers::Res<Page<ds::QTXGroup>> GetByQuery(int64_t orgID, Query q) const;
  helpers::Res<Page<ds::QTXGroup>> GetByQueryWithSource(int64_t orgID, Query q) const;

  // One group; ErrNoRows when the id is unknown or the organisation does
  // not own it.
  helpers::Res<ds::QTXGroup> GetByID(int64_t orgID, int64_t id) const;
  helpers::Res<ds::QTXGroup> GetByIDWithSource(int64_t orgID, int64_t id) const;
  helpers::Res<ds::QTXGroup> GetByIDWithSourceCertificate(int64_t orgID, int64_t id) const;
  helpers::Res<ds::List<ds::QTXGroup>> GetByIDsWithSourceCertificate(int64_t orgID,
                                                                    const std::vector<int64_t>& ids) const;

  // The distinct (owner organisation, group, domain, FQDN) of every domain
  // of a deployed group owned by one of `orgIDs`, one row per group a
  // domain serves. No ids: an empty list, no statement.
  helpers::Res<ds::List<ds::QGDomains>> GetDeployedDomainsByOrgIDs(const std::vector<int64_t>& orgIDs) const;
  // The deployed groups linking the file (any version) or the file version,
  // one record with only ID per link row.
  helpers::Res<ds::List<ds::QTXGroup>> GetForFile(const ds::File& f) const;
  helpers::Res<ds::List<ds::QTXGroup>> GetForFileVersion(const ds::FileVersion& v) const;
  // The groups both deployed and tracking the latest versions, ID only.
  helpers::Res<ds::List<ds::QTXGroup>> GetDeployedAndTracking() const;
  // Id to name; unknown ids are absent.
  helpers::Res<std::map<int64_t, std::string>> GetNamesByIds(const std::vector<int64_t>& ids) const;

  // A record with ID 0 is inserted with an ownership row (account, org) and
  // its links (domains, tag sets, files), others are Update with every
  // field; the group as read back.
  helpers::Res<ds::QTXGroup> Upsert(int64_t accountID, int64_t orgID, const ds::QTXGroup& g) const;
  // Writes the named fields (none: Name, Root, TrackLatest, Deployed,
  // RoutingRulesID, Includes, Domains, TagSets, MainQTX) and updated_at;
  // Domains, Includes/MainQTX and TagSets rewrite their link tables. The
  // group as read back: with sources when g's main file carries one, and
  // then with key material when one of g's domains carries certificate
  // details. ID 0 gives ErrMissingPrimaryKey and an unknown field name
  // ErrStructFieldNotFound, both before any statement. Failure: an empty
  // record.
  helpers::Res<ds::QTXGroup> Update(const ds::QTXGroup& g, std::vector<std::string> fields = {}) const;
  // Links the domain; an existing link stays as it is.
  helpers::Error AddDomain(int64_t groupID, int64_t domainID) const;
  // The group, its ownership, links, states, deploy records and rolling
  // upgrade in one batch, then its statistics. Its deploy logs and
  // invalidations stay. ID 0 gives ErrMissingPrimaryKey and sends nothing.
  helpers::Error Delete(const ds::QTXGroup& g) const;

 private:
  // The joined read of Query q, scoped to orgID, with the window count
  // when `withCount`, the file sources when `withSource`.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q, bool withSource) const;
  helpers::Res<ds::List<ds::QTXGroup>> readList(int64_t orgID, Query q, bool withSource) const;
  helpers::Res<Page<ds::QTXGroup>> readPage(int64_t orgID, Query q, bool withSource) const;
  helpers::Res<ds::QTXGroup> readOne(int64_t orgID, int64_t id, bool withSource, bool insecure) const;
  helpers::Res<ds::List<ds::QTXGroup>> readByStates(int64_t orgID, bool deployed, bool withSource,
                                                    std::vector<InternalType> internal) const;
  helpers::Res<ds::List<ds::QTXGroup>> readIDs(std::string_view sql, const Args& args) const;

  helpers::Error syncDomains(const ds::QTXGroup& g) const;
  helpers::Error syncTagSets(const ds::QTXGroup& g) const;
  helpers::Error syncFiles(const ds::QTXGroup& g) const;
};

}  // namespace tulmar::dbl
