/*
 * Reads whole group records with one SELECT and keeps a group's row in step with its link tables
 * on writes. A public read picks a selection, internal marks and the source switch, then passes
 * through readList, readPage or readOne to buildQuery, which adds the organisation filter and the
 * joins around the select list of qgSelect. An insert needs the new id first, since the ownership
 * row and the sync methods key on it. The sync methods delete the group's links and write them
 * anew from the record, so that record has to be complete for the parts it rewrites. Both write
 * paths end with a fresh read.
 */
#include "dbl/qtx_groups.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/certificate_cols.h"
#include "dbl/component_repo.h"
#include "dbl/file_sets.h"
#include "dbl/filters.h"
#include "dbl/repository.h"
#include "dbl/routing_rules.h"
#include "dbl/stmtgen.h"
#include "ds/tag.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// Resource type of the ownership rows. The insert, the organisation filter, the domain read and
// Delete share it; a different text in one of them would miss the rows the others wrote.
constexpr std::string_view kQGType = "qtxgroup";

// Used by the select list and by syncFiles, so files are read back through the same link table and
// group column they were written to.
const fileSetTable kQGFiles{"qtxgroup_files", "qtx_group_id", "qtx_groups.id"};

// The group's rule, NULL without one.
std::string qgRoutingRule() {
  return fmt::format("(SELECT {} FROM routing_rules WHERE routing_rules.id = qtx_groups.routing_rules_id)",
                     routingRuleRow());
}

// One tags row as the JSON object of a Tag, keys from its description.
std::string qgTagObject() {
  // A field with key k and column c adds 'k', tags.c to the argument list. Fields outside the
  // column list or not serialised are skipped, so the object follows ds::Tag when its description
  // changes.
  std::string pairs;
  for (const ds::Field& f : ds::Tag::Describe().fields()) {
    if (!f.InColumnList() || !f.serialised()) continue;
    if (!pairs.empty()) pairs += ", ";
    fmt::format_to(std::back_inserter(pairs), "'{}', tags.{}", f.key, getColumnName(f));
  }
  return fmt::format("json_build_object({})", pairs);
}

// The tag sets as JSON: each set's tags by id, the sets by their smallest
// tag, a set without any known tag ([]) after all others.
std::string qgTagSets() {
  // The inner aggregate has no GROUP BY and so gives one row even when no tag matches, which keeps
  // a set of unknown ids in the result. Stored sets {5,2} and {3,1,3} with known tags read back as
  // 1,3 and then 2,5: their smallest tags are 1 and 2, and ANY matches tag 3 once. The outer
  // COALESCE turns a group without sets into [] instead of NULL.
  return fmt::format(
      "COALESCE((SELECT json_agg(COALESCE(ts.tags, '[]'::json) ORDER BY ts.first NULLS LAST) FROM qtx_group_tags "
      "CROSS JOIN LATERAL (SELECT json_agg({} ORDER BY tags.id) AS tags, MIN(tags.id) AS first FROM tags WHERE "
      "tags.id = ANY(qtx_group_tags.tag_id)) ts WHERE qtx_group_tags.qtx_group_id = qtx_groups.id), '[]'::json)",
      qgTagObject());
}

// The parts with several rows per group are sub-selects tied to qtx_groups.id, so states, domains
// and tags do not multiply each other. The query is passed in because the certificate part is
// built from it; its marks have to be set before this call.
std::string qgSelect(bool withCount, bool withSource, const Query& q) {
  subRowSelect s("qtx_groups", withCount);
  s.Item(qgRoutingRule() + " AS routing_rules");
  selectFileSet(s, kQGFiles, withSource);
  s.Rows("agent_states", columnList(getCols("qg_states")), "qg_states", "qg_states.qtx_group_id = qtx_groups.id",
         "qg_states.agent_id");
  s.Rows("router_states", columnList(getCols("router_states")), "router_states",
         "router_states.qtx_group_id = qtx_groups.id", "router_states.router_id");
  s.Rows("domains", columnList(getCols("domains")) + ", " + certificateSubRow("domains.id", "domain", q),
         "domains JOIN qtxgroup_domains ON qtxgroup_domains.domain_id = domains.id",
         "qtxgroup_domains.qtx_group_id = qtx_groups.id", "domains.id");
  s.Item(qgTagSets() + " AS tag_sets");
  s.Row("git_config", columnList(getCols("git_configs")), "git_configs", "git_configs.qtx_group_id = qtx_groups.id");
  return s.Text();
}

// Adds to the marks already on the query instead of replacing them.
Query qgWithInternal(Query q, std::vector<InternalType> internal) {
  q.Internal.insert(q.Internal.end(), internal.begin(), internal.end());
  return q;
}

Query qgByStates(bool deployed) {
  Query q = NewQuery();
  q.Where("qtx_groups.deployed = ?", deployed);
  return q;
}

// The fields Update writes when given none.
const std::vector<std::string>& qgDefaultFields() {
  // The last four names except RoutingRulesID's neighbours are link data: Update takes Includes,
  // Domains, TagSets and MainQTX out of the list before it builds the column assignments.
  static const std::vector<std::string> f = {"Name",     "Root",    "TrackLatest", "Deployed", "RoutingRulesID",
                                             "Includes", "Domains", "TagSets",     "MainQTX"};
  return f;
}

// {3,1,3}: the ids as stored, in order, repeats kept.
std::string qgTagArray(const ds::List<ds::Tag>& set) {
  // A PostgreSQL array literal. A size above 1 means that an id already follows the brace, so a
  // comma is due. A null or empty set gives {}, which is still stored as a row and reads back as
  // an empty set.
  std::string out = "{";
  if (set)
    for (const ds::Tag& t : *set) {
      if (out.size() > 1) out += ',';
      out += std::to_string(t.ID);
    }
  return out + "}";
}

// One domain with details is enough. Update uses this to decide whether its read-back has to carry
// key material as well.
bool qgHasCertificateDetails(const ds::QTXGroup& g) {
  if (g.Domains)
    for (const ds::Domain& d : *g.Domains)
      if (d.Certificate.LocationDetails.HasDetails()) return true;
  return false;
}

}  // namespace

// Turns a query into the final SQL and its arguments. The query is taken by value because the
// filter, joins and grouping added here belong to this one statement.
std::pair<std::string, Args> qtxGroups::buildQuery(int64_t orgID, bool withCount, Query q, bool withSource) const {
  q.FilterByOrg(orgID, "qtx_groups.id", kQGType);
  const bool domains = q.ShouldJoin("domains"), agents = q.ShouldJoin("agents");
  // agents is reached through qg_states.agent_id, so a query that needs agents gets the states
  // join even when it does not name qg_states itself.
  const bool states = agents || q.ShouldJoin("qg_states");
  // The link table comes first because the second join refers to its domain_id. LEFT JOIN keeps
  // groups without a domain in the result unless the caller's conditions drop them.
  if (domains) {
    q.Join("LEFT JOIN qtxgroup_domains ON qtx_groups.id = qtxgroup_domains.qtx_group_id");
    q.Join("LEFT JOIN domains ON qtxgroup_domains.domain_id = domains.id");
  }
  if (states) q.Join("LEFT JOIN qg_states ON qtx_groups.id = qg_states.qtx_group_id");
  if (agents) q.Join("LEFT JOIN agents ON qg_states.agent_id=agents.id");
  // A group matched through several joined rows is one group, and the
  // window count counts groups.
  if (domains || states) q.GroupBy("qtx_groups.id");
  return q.ToSQL(qgSelect(withCount, withSource, q));
}

Res<ds::List<ds::QTXGroup>> qtxGroups::readList(int64_t orgID, Query q, bool withSource) const {
  const auto [sql, args] = buildQuery(orgID, false, std::move(q), withSource);
  return query<ds::QTXGroup>(*db, sql, args);
}

// The window count is computed after grouping and before a page limit cuts the rows, which is why
// it can give the number of groups over all pages.
Res<Page<ds::QTXGroup>> qtxGroups::readPage(int64_t orgID, Query q, bool withSource) const {
  const auto [sql, args] = buildQuery(orgID, true, std::move(q), withSource);
  return queryCount<ds::QTXGroup>(*db, sql, args);
}

// The insecure marks must be on the query before buildQuery runs, since the certificate columns
// are chosen while the select list is built. The organisation filter is part of the same
// statement, so a foreign group looks just like an unknown id.
Res<ds::QTXGroup> qtxGroups::readOne(int64_t orgID, int64_t id, bool withSource, bool insecure) const {
  Query q = whereOne("qtx_groups.id = ?", id);
  if (insecure) q = component::Insecure(std::move(q));
  const auto [sql, args] = buildQuery(orgID, false, std::move(q), withSource);
  return queryRow<ds::QTXGroup>(*db, sql, args);
}

// Common path of the four reads by deployed flag, which differ in the marks and the source switch
// they pass here.
Res<ds::List<ds::QTXGroup>> qtxGroups::readByStates(int64_t orgID, bool deployed, bool withSource,
                                                    std::vector<InternalType> internal) const {
  return readList(orgID, qgWithInternal(qgByStates(deployed), std::move(internal)), withSource);
}

// Organisation 0 and a query without marks: sources, certificate SHAs and key material stay blank.
Res<ds::List<ds::QTXGroup>> qtxGroups::GetAll() const { return readList(0, NewQuery(), false); }

Res<ds::List<ds::QTXGroup>> qtxGroups::GetByStates(int64_t orgID, bool deployed) const {
  return readByStates(orgID, deployed, false, {});
}

Res<ds::List<ds::QTXGroup>> qtxGroups::GetByStatesWithSHA(int64_t orgID, bool deployed) const {
  return readByStates(orgID, deployed, false, {kWithSHA});
}

Res<ds::List<ds::QTXGroup>> qtxGroups::GetByStatesWithCertificateNoSource(int64_t orgID, bool deployed) const {
  return readByStates(orgID, deployed, false, {kWithDBDetails, kWithSHA});
}

Res<ds::List<ds::QTXGroup>> qtxGroups::GetByStatesWithCertificate(int64_t orgID, bool deployed) const {
  return readByStates(orgID, deployed, true, {kWithDBDetails, kWithSHA});
}

Res<Page<ds::QTXGroup>> qtxGroups::GetByQuery(int64_t orgID, Query q) const {
  return readPage(orgID, std::move(q), false);
}

Res<Page<ds::QTXGroup>> qtxGroups::GetByQueryWithSource(int64_t orgID, Query q) const {
  return readPage(orgID, std::move(q), true);
}

Res<ds::QTXGroup> qtxGroups::GetByID(int64_t orgID, int64_t id) const { return readOne(orgID, id, false, false); }

Res<ds::QTXGroup> qtxGroups::GetByIDWithSource(int64_t orgID, int64_t id) const {
  return readOne(orgID, id, true, false);
}

Res<ds::QTXGroup> qtxGroups::GetByIDWithSourceCertificate(int64_t orgID, int64_t id) const {
  return readOne(orgID, id, true, true);
}

// Ids that are unknown or belong to another organisation are missing from the list and raise no
// error. The result order does not follow the order of the ids, so match the records by ID.
Res<ds::List<ds::QTXGroup>> qtxGroups::GetByIDsWithSourceCertificate(int64_t orgID,
                                                                    const std::vector<int64_t>& ids) const {
  Query q = NewQuery();
  q.Where("qtx_groups.id IN (?)", ids);
  return readList(orgID, component::Insecure(std::move(q)), true);
}

// Inner joins leave out groups without a domain or an ownership row. A deployed group 7 with
// domains 1 and 2, owned by organisations 3 and 4, gives four rows when both organisations are
// asked for.
Res<ds::List<ds::QGDomains>> qtxGroups::GetDeployedDomainsByOrgIDs(const std::vector<int64_t>& orgIDs) const {
  if (orgIDs.empty()) return ds::EmptyList<ds::QGDomains>();
  return query<ds::QGDomains>(
      *db,
      "SELECT DISTINCT ownerships.org_id, qtx_groups.id AS qg_id, domains.id AS dom_id, domains.fqdn AS dom_fqdn "
      "FROM qtxgroup_domains JOIN qtx_groups ON qtx_groups.id = qtxgroup_domains.qtx_group_id "
      "JOIN domains ON domains.id = qtxgroup_domains.domain_id "
      "JOIN ownerships ON ownerships.resource_id=qtx_groups.id AND ownerships.resource_type=$1 "
      "WHERE qtx_groups.deployed = true AND ownerships.org_id = ANY($2) "
      "ORDER BY ownerships.org_id, qg_id, dom_id",
      {kQGType, orgIDs});
}

// These statements select the id alone and apply no organisation filter. The other fields of the
// records keep their defaults, so read a group again by its ID before handing it to Update, which
// would otherwise write the blanks.
Res<ds::List<ds::QTXGroup>> qtxGroups::readIDs(std::string_view sql, const Args& args) const {
  return query<ds::QTXGroup>(*db, sql, args);
}

// The condition on file_id removes groups without a matching link row, so the LEFT JOIN acts as an
// inner join here.
Res<ds::List<ds::QTXGroup>> qtxGroups::GetForFile(const ds::File& f) const {
  return readIDs(
      "SELECT qtx_groups.id FROM qtx_groups LEFT JOIN qtxgroup_files ON qtxgroup_files.qtx_group_id = qtx_groups.id "
      "WHERE qtxgroup_files.file_id = $1 AND qtx_groups.deployed = true",
      {f.ID});
}

Res<ds::List<ds::QTXGroup>> qtxGroups::GetForFileVersion(const ds::FileVersion& v) const {
  return readIDs(
      "SELECT qtx_groups.id FROM qtx_groups LEFT JOIN qtxgroup_files ON qtxgroup_files.qtx_group_id = qtx_groups.id "
      "WHERE qtxgroup_files.file_id = $1 AND qtxgroup_files.file_version = $2 AND qtx_groups.deployed = true",
      {v.FileID, v.Version});
}

Res<ds::List<ds::QTXGroup>> qtxGroups::GetDeployedAndTracking() const {
  return readIDs("SELECT id FROM qtx_groups WHERE deployed = true AND track_latest = true", {});
}

Res<std::map<int64_t, std::string>> qtxGroups::GetNamesByIds(const std::vector<int64_t>& ids) const {
  return component::NamesByIds(*db, "qtx_groups", ids);
}

// With an ID set, the account and organisation are ignored and the ownership row is left alone.
Res<ds::QTXGroup> qtxGroups::Upsert(int64_t accountID, int64_t orgID, const ds::QTXGroup& g) const {
  if (g.ID != 0) return Update(g);
  auto fail = [](Error e) { return Res<ds::QTXGroup>(ds::QTXGroup{}, std::move(e)); };
  auto id = insertReturningID(*db, "qtx_groups", g, {"Name", "Root", "TrackLatest", "Deployed", "RoutingRulesID"});
  if (!id.ok()) return fail(id.err());
  // The sync methods take the group id from the record, so they need a copy that carries the id
  // just assigned. The ownership and links are written after the row because they refer to that
  // id.
  ds::QTXGroup stored = g;
  stored.ID = *id;
  if (Error e = createOwnership(kQGType, stored.ID, accountID, orgID)) return fail(std::move(e));
  if (Error e = syncDomains(stored)) return fail(std::move(e));
  if (Error e = syncTagSets(stored)) return fail(std::move(e));
  if (Error e = syncFiles(stored)) return fail(std::move(e));
  // Read with organisation 0, so no ownership filter applies. Unlike Update, this read-back leaves
  // the file sources blank even when the given record had them.
  return GetByID(0, stored.ID);
}

Res<ds::QTXGroup> qtxGroups::Update(const ds::QTXGroup& g, std::vector<std::string> fields) const {
  auto fail = [](Error e) { return Res<ds::QTXGroup>(ds::QTXGroup{}, std::move(e)); };
  // Links of group 0 would belong to no group.
  if (g.ID == 0) return fail(ErrMissingPrimaryKey);
  if (fields.empty()) fields = qgDefaultFields();
  // The link names have to leave the list before the statement is generated, as they are written
  // by the sync methods and not as columns.
  const bool domains = component::TakeField(fields, "Domains");
  const bool includes = component::TakeField(fields, "Includes");
  const bool main = component::TakeField(fields, "MainQTX");
  const bool tagSets = component::TakeField(fields, "TagSets");
  auto stmt = generateUpdateStmt(g, fields);
  if (!stmt.ok()) return fail(stmt.err());
  // This assignment has no argument, so it does not shift the numbering. The id is appended last
  // and its placeholder is the argument count: two fields with one value each use $1 and $2, and
  // the id becomes $3.
  stmt->assignments.emplace_back("updated_at = NOW()");
  stmt->values.emplace_back(g.ID);
  const std::string sql = fmt::format("UPDATE qtx_groups SET {} WHERE id = ${}", fmt::join(stmt->assignments, ", "),
                                      stmt->values.size());
  if (Error e = db->Exec(Context::Background(), sql, stmt->values).err()) return fail(std::move(e));
  if (domains)
    if (Error e = syncDomains(g)) return fail(std::move(e));
  // The main file and the includes share one link table that is rewritten as a whole. Naming
  // either field therefore needs both in the record, and its git source too, because syncFiles
  // removes the stored one when the record has none.
  if (includes || main)
    if (Error e = syncFiles(g)) return fail(std::move(e));
  if (tagSets)
    if (Error e = syncTagSets(g)) return fail(std::move(e));
  // An UPDATE that matches no row is no error by itself; for an unknown id it is this read that
  // gives ErrNoRows, unless a link write has failed before.
  Res<ds::QTXGroup> read = g.MainQTX.Source.empty() ? GetByID(0, g.ID)
                           : qgHasCertificateDetails(g) ? GetByIDWithSourceCertificate(0, g.ID)
                                                        : GetByIDWithSource(0, g.ID);
  if (!read.ok()) return fail(read.err());
  return read;
}

// Replaces the group's domain links. An empty or null list stops after the delete, since an INSERT
// without tuples is not valid SQL. ON CONFLICT lets a domain listed twice pass as one link.
Error qtxGroups::syncDomains(const ds::QTXGroup& g) const {
  const Context& ctx = Context::Background();
  if (Error e = db->Exec(ctx, "DELETE FROM qtxgroup_domains WHERE qtx_group_id = $1", {g.ID}).err()) return e;
  if (!g.Domains || g.Domains->empty()) return {};
  std::vector<std::string> pairs;
  Args args;
  for (const ds::Domain& d : *g.Domains) {
    // Numbers follow the arguments already collected: the first domain gets ($1, $2), the second
    // ($3, $4). The text must be built before the two arguments are added.
    pairs.push_back(fmt::format("(${}, ${})", args.size() + 1, args.size() + 2));
    args.emplace_back(g.ID);
    args.emplace_back(d.ID);
  }
  return db
      ->Exec(ctx,
             fmt::format("INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES {} ON CONFLICT "
                         "(qtx_group_id, domain_id) DO NOTHING",
                         fmt::join(pairs, ", ")),
             args)
      .err();
}

// One row and one statement per set. A null list leaves the group without sets, while an empty set
// inside the list is kept as a row.
Error qtxGroups::syncTagSets(const ds::QTXGroup& g) const {
  const Context& ctx = Context::Background();
  if (Error e = db->Exec(ctx, "DELETE FROM qtx_group_tags WHERE qtx_group_id = $1", {g.ID}).err()) return e;
  if (g.TagSets)
    for (const ds::List<ds::Tag>& set : *g.TagSets)
      if (Error e = db->Exec(ctx, "INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES($1, $2)",
                             {g.ID, qgTagArray(set)})
                        .err())
        return e;
  return {};
}

// Rewrites the file links from the main file and the includes, then brings the git source in line
// with the record. The conflict branch leaves created_at out, so a changed source keeps its
// creation time while updated_at moves.
Error qtxGroups::syncFiles(const ds::QTXGroup& g) const {
  const Context& ctx = Context::Background();
  if (Error e = db->Exec(ctx, "DELETE FROM qtxgroup_files WHERE qtx_group_id = $1", {g.ID}).err()) return e;
  if (Error e = insertFileSet(*db, kQGFiles, g.ID, g.MainQTX, g.Includes, minusOneVersion::kAsIs)) return e;
  if (!g.GitConfig) return db->Exec(ctx, "DELETE FROM git_configs WHERE qtx_group_id = $1", {g.ID}).err();
  const ds::GitConfig& c = *g.GitConfig;
  return db
      ->Exec(ctx,
             "INSERT INTO git_configs (git_repo_id, qtx_group_id, dir, branch, exclude, main_qtx, updated_at, "
             "created_at) VALUES ($1, $2, $3, $4, $5, $6, NOW(), NOW()) ON CONFLICT (qtx_group_id) DO UPDATE SET "
             "git_repo_id = EXCLUDED.git_repo_id, dir = EXCLUDED.dir, branch = EXCLUDED.branch, exclude = "
             "EXCLUDED.exclude, main_qtx = EXCLUDED.main_qtx, updated_at = EXCLUDED.updated_at",
             {c.GitRepoID, g.ID, c.Dir, c.Branch, c.Exclude, c.MainQTX})
      .err();
}

Error qtxGroups::AddDomain(int64_t groupID, int64_t domainID) const {
  return db
      ->Exec(Context::Background(),
             "INSERT INTO qtxgroup_domains (qtx_group_id,domain_id) VALUES ($1, $2) ON CONFLICT (qtx_group_id, "
             "domain_id) DO NOTHING",
             {groupID, domainID})
      .err();
}

// The listed tables are cleared through their qtx_group_id column, so a table added to the list
// needs a column of that name. The ownership row is matched by type and id together, because other
// resource types can use the same id.
Error qtxGroups::Delete(const ds::QTXGroup& g) const {
  if (g.ID == 0) return ErrMissingPrimaryKey;
  Batch b;
  b.Queue("DELETE FROM qtx_groups WHERE id = $1;", {g.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {kQGType, g.ID});
  for (std::string_view table :
       {"router_states", "qg_states", "qtxgroup_domains", "qtx_group_tags", "qtxgroup_files", "git_configs",
        "deploy_states", "deploy_files", "deploys", "deployment_histories", "rolling_upgrade_agents",
        "rolling_upgrade_files", "rolling_upgrades"})
    b.Queue(fmt::format("DELETE FROM {} WHERE qtx_group_id = $1;", table), {g.ID});
  return component::Delete(*this, kQGType, g.ID, {}, b, [] {});
}

TULMAR_DBL_REPOSITORY(qtxGroups);

}  // namespace tulmar::dbl
