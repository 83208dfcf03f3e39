/*
 * Turns Query values into SQL over the agents table and maps the rows to ds::Agent records, and
 * writes records back. Full reads go through buildQuery, which scopes, groups and joins, and then
 * through finishRow, which folds the configuration and lays heartbeat data over it. Narrower reads
 * send their own statements and skip the parts they don't need. Writes store the agent's own
 * columns first and then the linked tables, which are keyed by the agent's id, so an insert must
 * have its new id before syncLinks runs.
 */
#include "dbl/agents.h"

#include <fmt/format.h>

#include "dbl/accounts_cols.h"
#include "dbl/certificate_cols.h"
#include "dbl/component_repo.h"
#include "dbl/config_fold.h"
#include "dbl/filters.h"
#include "dbl/locks.h"
#include "dbl/repository.h"
#include "ds/describe.h"
#include "ds/fingerprints.h"
#include "ds/perms.h"
#include "ds/tenancy.h"
#include "log/log.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The agent's resource type, token origin and component type alike.
constexpr std::string_view kAgentType = ds::kComponentAgent;

// One flag per AgentConfig field after AgentID, in field order.
constexpr configFlag kAgentConfigFlags[] = {
    {"base-url", "text", "''"},
    {"latitude", "numeric", "0.0"},
    {"longitude", "numeric", "0.0"},
    {"ipv4", "text", "''"},
    {"ipv6", "text", "''"},
    {"cname", "text", "''"},
    {"quellor-host", "text", "''"},
    {"quellor-port", "int", "0"},
    {"max-mbps-hard", "numeric", "0.0"},
    {"util-nics", "text", "''"},
    {"utilization-probe-url", "text", "''"},
    {"utilization-probe-method", "text", "''"},
    {"utilization-probe-timeout", "text", "'0s'"},
    {"utilization-probe-interval", "text", "'0s'"},
    {"utilization-probe-tls-verify", "boolean", "false"},
    {"secure-create-fs-perms", "boolean", "true"},
    {"secure-create-fs-group", "text", "'quellor'"},
};

// The select list and FROM of the full read, the sub-records blanked as
// q's Internal marks say; without `subRecords` the row columns alone.
std::string agentsSelect(bool withCount, bool subRecords, const Query& q) {
  // Without sub-records the select list holds only columns that ds::Agent itself takes, which is
  // why GetRowsByQuery can map the rows without agentRow.
  subRowSelect select("agents", withCount);
  if (!subRecords) return select.Text();
  component::SelectTags(select, "agents", kAgentType);
  select.Rows("loaded_qtxs", columnList(getCols("loaded_qtxs")), "loaded_qtxs", "loaded_qtxs.agent_id = agents.id",
              "loaded_qtxs.name");
  component::SelectCertificate(select, "agents", kAgentType, q);
  // The alias is the column name that agentRow ties FoldedConfig to, so the two must change
  // together. GetAllWithConfig uses the same alias for its own fold.
  select.Item(configFoldRow(kAgentConfigFlags, "agents.id", kAgentType) + " AS config");
  return select.Text();
}

// Shared by the secure and the insecure read by name, so those two differ only in their marks. The
// name alone does not identify an agent: two private tokens may each have an agent of the same
// name.
Query agentsByNamePrivate(std::string_view name, int64_t privateTokenID) {
  Query q = whereOne("agents.name = ?", name);
  q.Where("agents.private_token_id = ?", privateTokenID);
  return q;
}

// The fields stored in the agents row itself, in the order they are
// written.
const std::vector<std::string>& agentPlainFields() {
  // Upsert inserts exactly these fields and an Update without names starts from them, so a new
  // plain column has to be added here to be stored by either. Fields kept in other tables stay
  // out, because each name here is written as a column of agents.
  static const std::vector<std::string> f = {"Name",        "PrivateTokenID", "QuellorVersion", "QuellorState",
                                             "AgentVersion", "State",          "StopRouting",    "SHA",
                                             "ConfigSHA",    "LastStateChange"};
  return f;
}

// What Update writes when it is given no field names.
std::vector<std::string> agentDefaultFields() {
  // Works on a copy, since agentPlainFields hands out one shared list. The four added names must
  // match the strings that Update takes out again, or they would reach UpdateColumns as if they
  // were columns.
  std::vector<std::string> f = agentPlainFields();
  f.insert(f.end(), {"Tags", "StaticTags", "Certificate", "LoadedQTXs"});
  return f;
}

// "agent creation must run inside a transaction"
const Error& errAgentCreateOutsideTx() {
  static const Error e = Error::New("agent creation must run inside a transaction");
  return e;
}

}  // namespace

// A row of the full read: the agent, and its configuration as the folded
// texts, which take the config column from the agent's own Config.
struct agentRow : ds::Agent {
  // Lives only between the mapping of a row and foldRow; the ds::Agent handed to callers does not
  // contain it.
  foldedConfig FoldedConfig;

  static const ds::Description& Describe() {
    using R = agentRow;
    static const ds::Description d = ds::MakeDescription<R>(
        "Agent", {ds::MakeEmbeddedBase<R, ds::Agent>("Agent"), DS_FIELD(FoldedConfig, "-", ds::NoColumnAs("config"))});
    return d;
  }
};

ds::Agent agents::foldRow(agentRow& row) const {
  // Only the ds::Agent part is moved out. FoldedConfig belongs to the derived part and is still
  // whole when the next statement reads it, but the row's agent fields must not be used after
  // this.
  ds::Agent a = std::move(static_cast<ds::Agent&>(row));
  for (const foldFailure& bad :
       readConfigFold(kAgentConfigFlags, row.FoldedConfig, ds::AgentConfig::Describe(), &a.Config))
    log::Warning("agent {}: configuration {} does not convert, read as its zero value", a.ID, bad.flag);
  return a;
}

// Heartbeat data goes on last so that the live values replace the stored ones. Reads that want the
// stored values call foldRow alone, as GetAllWithConfig does.
ds::Agent agents::finishRow(agentRow& row) const {
  ds::Agent a = foldRow(row);
  applyHBData(a);
  return a;
}

// Takes q by value, so the scope, grouping and joins added here never show up in the caller's
// query.
std::pair<std::string, Args> agents::buildQuery(int64_t orgID, bool withCount, Query q, bool subRecords) const {
  component::ScopeToOrg(q, "agents", orgID);
  // The joins below can repeat an agent, for example three times when it holds three group states.
  // Grouping by the id folds those rows back into one and gives HAVING conditions, such as the one
  // in GetForInvalidation, a group per agent to count over.
  q.GroupBy("agents.id");

  // Domains are reached through groups, and groups through group states, so asking for a far table
  // brings in the nearer ones. With only "domains" requested, all the joins below are added; with
  // only "qg_states", just the first. Their order matters, because each ON clause names a table
  // joined before it.
  const bool groups = q.ShouldJoin("qtx_groups"), domains = q.ShouldJoin("domains");
  if (q.ShouldJoin("qg_states") || groups || domains) q.Join("LEFT JOIN qg_states ON qg_states.agent_id=agents.id");
  if (groups || domains) q.Join("LEFT JOIN qtx_groups ON qtx_groups.id=qg_states.qtx_group_id");
  if (domains)
    q.Join(
        "LEFT JOIN qtxgroup_domains ON qtx_groups.id = qtxgroup_domains.qtx_group_id LEFT JOIN domains ON "
        "qtxgroup_domains.domain_id = domains.id");
  component::JoinRequested(q, "agents", kAgentType);
  return q.ToSQL(agentsSelect(withCount, subRecords, q));
}

// The callback copies the three live figures and leaves State alone; the merge itself settles
// State from the heartbeat.
void agents::applyHBData(ds::Agent& a) const {
  component::MergeHeartbeat<ds::Agent>(heartbeats, &HeartbeatStore::AgentHeartbeat,
                                       [](ds::Agent& rec, const Heartbeat& hb) {
                                         rec.LastHB = hb.Last;
                                         rec.UptimeSeconds = hb.UptimeSeconds;
                                         rec.Mbps = hb.Mbps;
                                       })(a);
}

// Common end of the list reads: the callers differ only in the organisation and the conditions
// they put on q.
Res<std::vector<ds::Agent>> agents::readList(int64_t orgID, Query q) const {
  return component::ReadRows<agentRow, ds::Agent>(*db, buildQuery(orgID, false, std::move(q)),
                                                  [this](agentRow& row) { return finishRow(row); });
}

Res<ds::Agent> agents::readOne(int64_t orgID, Query q) const {
  return component::ReadRow<agentRow, ds::Agent>(*db, buildQuery(orgID, false, std::move(q)),
                                                 [this](agentRow& row) { return finishRow(row); });
}

Res<Page<ds::Agent>> agents::GetByQuery(int64_t orgID, Query q) const {
  // Rows of counted<agentRow>: the agent followed by Countable.
  return component::ReadPage<agentRow, ds::Agent>(*db, buildQuery(orgID, true, std::move(q)),
                                                  [this](agentRow& row) { return finishRow(row); });
}

Res<std::vector<ds::Agent>> agents::GetRowsByQuery(int64_t orgID, Query q) const {
  return component::ReadRows<ds::Agent, ds::Agent>(*db, buildQuery(orgID, false, std::move(q), false),
                                                   [this](ds::Agent& a) {
                                                     // Without folded texts to read there is nothing for
                                                     // foldRow to do, so the heartbeat data is applied
                                                     // straight to the mapped record.
                                                     applyHBData(a);
                                                     // The parameter is a reference, so without the move
                                                     // the whole record would be copied.
                                                     return std::move(a);
                                                   });
}

Res<std::vector<ds::Agent>> agents::GetAll() const {
  Query q = NewQuery();
  q.OrderBy("agents.id asc");
  return readList(0, std::move(q));
}

Res<std::vector<ds::Agent>> agents::GetAllWithConfig() const {
  // One row per agent: no GROUP BY, and the fold joined once for all.
  const configFoldJoin fold = configFoldAll(kAgentConfigFlags, "agents.id", kAgentType);
  Query q = NewQuery();
  // This query does not pass through buildQuery, so it gets no organisation scope and no grouping;
  // the joined fold must therefore give at most one row per agent.
  q.Join(fold.join);
  q.OrderBy("agents.id asc");
  return component::ReadRows<agentRow, ds::Agent>(
      *db, q.ToSQL(subRowSelect("agents", false).Item(fold.item + " AS config").Text()),
      [this](agentRow& row) { return foldRow(row); });
}

// The organisation is part of the statement, so an agent outside its scope gives the same
// ErrNoRows as an id that does not exist.
Res<ds::Agent> agents::GetByIDSecure(int64_t orgID, int64_t agentID) const {
  return readOne(orgID, whereOne("agents.id = ?", agentID));
}

Res<ds::Agent> agents::GetByIDInsecure(int64_t orgID, int64_t agentID) const {
  // The mark travels inside the query: buildQuery hands q to agentsSelect, and the certificate
  // part of the select list is chosen from it.
  return readOne(orgID, component::Insecure(whereOne("agents.id = ?", agentID)));
}

Res<std::vector<ds::Agent>> agents::GetByPrivateTokenID(int64_t privateTokenID) const {
  Query q = NewQuery();
  q.Where("agents.private_token_id = ?", privateTokenID);
  return readList(0, std::move(q));
}

Res<ds::Agent> agents::GetByNamePrivateInsecure(std::string_view name, int64_t privateTokenID) const {
  return readOne(0, component::Insecure(agentsByNamePrivate(name, privateTokenID)));
}

Res<ds::Agent> agents::GetByNamePrivateSecure(std::string_view name, int64_t privateTokenID) const {
  return readOne(0, agentsByNamePrivate(name, privateTokenID));
}

Res<std::vector<ds::Agent>> agents::GetPrivateForOrg(int64_t orgID) const {
  Query q = NewQuery();
  // The condition names ownerships without joining it here; it relies on the join that comes with
  // the organisation scope, hence the need for an org id above 0. It also narrows that scope,
  // dropping agents of the system token and of tokens merely shared with the organisation.
  q.Where("(ownerships.resource_type = ? AND ownerships.resource_id = agents.private_token_id)",
          component::PrivateTokenType());
  return readList(orgID, std::move(q));
}

Res<std::vector<ds::Agent>> agents::GetForInvalidation(int64_t qtxGroupID, const ds::QTXGroup* group,
                                                       const std::vector<ds::Tag>& tags,
                                                       const std::vector<ds::Domain>& domains) const {
  // The joins are spelled out because the groups are reached through deployment_histories here,
  // not through qg_states as in buildQuery. The query carries no filter keys, so buildQuery does
  // not join qtx_groups or domains a second time.
  Query q = NewQuery();
  q.Join("LEFT JOIN agent_tags ON agents.id = agent_tags.agent_id");
  q.Join("LEFT JOIN tags ON agent_tags.tag_id = tags.id");
  q.Join("LEFT JOIN deployment_histories ON deployment_histories.agent_id=agents.id");
  q.Join("LEFT JOIN qtx_groups ON qtx_groups.id=deployment_histories.qtx_group_id");
  q.Join("LEFT JOIN qtxgroup_domains ON qtx_groups.id = qtxgroup_domains.qtx_group_id");
  q.Join("LEFT JOIN domains ON qtxgroup_domains.domain_id = domains.id");
  if (qtxGroupID > 0) q.Where("qtx_groups.id = ?", qtxGroupID);
  // A missing group counts as one that is not root, so its domains still narrow the result.
  if (!domains.empty() && (group == nullptr || !group->Root)) {
    std::vector<int64_t> ids;
    for (const ds::Domain& d : domains)
      if (d.ID > 0) ids.push_back(d.ID);
    // With no id above 0 left, the condition is left out and the domains do not narrow the result.
    if (!ids.empty()) q.Where("domains.id IN (?)", ids);
  }
  if (!tags.empty()) {
    std::vector<int64_t> ids;
    ids.reserve(tags.size());
    for (const ds::Tag& t : tags) ids.push_back(t.ID);
    q.Where("tags.id IN (?)", ids);
    // IN keeps agents with at least one of the tags; this count demands them all. It must be
    // distinct, because the history and domain joins repeat tag rows. For tags 3 and 7, an agent
    // that has only tag 3 but four histories yields four rows and one distinct id, which is not 2.
    // The list must name each tag once, as 3 and 3 would ask for two distinct ids.
    q.Having("count(distinct tags.id) = ?", static_cast<int64_t>(tags.size()));
  }
  return readList(0, std::move(q));
}

// The empty callback leaves out the heartbeat data, so State is the stored one, unlike in
// GetAllDown.
Res<std::vector<ds::Agent>> agents::GetAllStates() const {
  return component::ReadAll<ds::Agent>(*db, "SELECT id, name, private_token_id, state FROM agents", {},
                                       [](ds::Agent&) {});
}

Error agents::GetStateByNamePrivToken(std::string_view name, int64_t privateTokenID, ds::Agent& into) const {
  auto row = queryRow<ds::Agent>(
      *db, "SELECT id, agent_version, state FROM agents WHERE name = $1 AND private_token_id = $2 LIMIT 1",
      {name, privateTokenID});
  // Returning before the assignments leaves `into` untouched when nothing matches or the read
  // fails. On success its other fields keep what the caller had in them.
  if (!row.ok()) return row.err();
  into.ID = row->ID;
  into.AgentVersion = std::move(row->AgentVersion);
  into.State = row->State;
  return {};
}

Res<std::vector<ds::Agent>> agents::GetAllDown() const {
  return component::ReadAll<ds::Agent>(*db, "SELECT * FROM agents WHERE agents.state = $1", {ds::NodeState::Down},
                                       [this](ds::Agent& a) { applyHBData(a); });
}

Res<int64_t> agents::CountExcludingState(ds::NodeState state) const {
  return component::CountExcludingState(*db, "agents", state);
}

// The joins are inner ones, so an agent with no deployed group, or whose deployed groups have no
// domains, is absent rather than listed with an empty array. If two of its groups share a domain,
// that name appears twice.
Res<std::vector<ds::BasicInvalidationDB>> agents::GetForBasicInvalidation() const {
  auto rows = query<ds::BasicInvalidationDB>(
      *db,
      "SELECT agents.id AS agent_id, agents.name AS agent_name, agents.private_token_id AS agent_private_token_id, "
      "ARRAY_AGG(domains.fqdn) AS domain_fqdns FROM qg_states "
      "JOIN qtx_groups ON qtx_groups.id = qg_states.qtx_group_id "
      "JOIN agents ON agents.id = qg_states.agent_id "
      "JOIN qtxgroup_domains ON qtxgroup_domains.qtx_group_id = qtx_groups.id "
      "JOIN domains ON domains.id = qtxgroup_domains.domain_id "
      "WHERE qtx_groups.deployed = true GROUP BY agents.id");
  if (!rows.ok()) return rows.err();
  return std::move(rows->value());
}

Res<std::map<int64_t, std::string>> agents::GetNamesByIds(const std::vector<int64_t>& ids) const {
  return component::NamesByIds(*db, "agents", ids);
}

Res<int64_t> agents::UpdateColumns(const ds::Agent& a, const std::vector<std::string>& fields) const {
  return component::UpdateColumns(*db, "agents", a, fields);
}

Error agents::syncTags(const ds::Agent& a) const {
  return component::SyncTags(*db, kAgentType, a.ID, a.Tags, a.StaticTags);
}

Error agents::syncLoadedQTXs(const ds::Agent& a) const {
  const Context ctx = Context::Background();
  // Deleting first makes the record's list the whole truth: entries it no longer names disappear.
  // An insert that fails afterwards leaves the rows deleted unless a transaction surrounds both
  // statements.
  if (Error e = db->Exec(ctx, "DELETE FROM loaded_qtxs WHERE agent_id = $1", {a.ID}).err()) return e;
  // An absent list and an empty one mean the same here: the agent ends up with no rows.
  if (!a.LoadedQTXs.has_value() || a.LoadedQTXs->empty()) return {};
  // Each entry's own AgentID is not trusted: the rows belong to a.ID.
  Args args{a.ID};
  // The agent id is the one shared first argument, followed by seven values per entry, so two
  // entries make 1 + 2 * 7 = 15 arguments. The order must follow the column list below, and the 7
  // given to LinkValues must change with it.
  for (const ds::LoadedQTX& l : *a.LoadedQTXs)
    args.insert(args.end(), {l.Name, l.Label, l.QTXName, l.Temp, l.Status, l.State, l.Busy});
  const std::string sql = fmt::format(
      "INSERT INTO loaded_qtxs (agent_id, name, label, qtx_name, temp, status ,state, busy) VALUES {} "
      "ON CONFLICT (agent_id, name) DO NOTHING",
      component::LinkValues(a.LoadedQTXs->size(), 7));
  return db->Exec(ctx, sql, args).err();
}

Error agents::syncLinks(const ds::Agent& a, bool certificate, bool tags, bool loaded) const {
  if (certificate)
    if (Error e = syncCertificate(resourceType, a.ID, a.Certificate.ID)) return e;
  if (tags)
    if (Error e = syncTags(a)) return e;
  if (loaded)
    if (Error e = syncLoadedQTXs(a)) return e;
  return {};
}

// The field list is taken by value because the link names are removed from it on the way.
Res<ds::Agent> agents::Update(const ds::Agent& a, std::vector<std::string> fields) const {
  if (a.ID == 0) return Res<ds::Agent>(a, ErrMissingPrimaryKey);
  // This has to come before the names are taken out. A list of just "Tags" is empty afterwards,
  // and that must mean no plain fields, not all of them.
  if (fields.empty()) fields = agentDefaultFields();
  // Both names, so both go: either one rewrites both link tables.
  const bool tags = component::TakeField(fields, "Tags") | component::TakeField(fields, "StaticTags");
  const bool certificate = component::TakeField(fields, "Certificate");
  const bool loaded = component::TakeField(fields, "LoadedQTXs");

  // Only the error is looked at, since zero changed rows is normal when the caller named links
  // alone: for "Tags" no UPDATE is sent and the work is left to syncLinks.
  if (auto n = component::UpdateColumns(*db, "agents", a, fields); !n.ok()) return Res<ds::Agent>(a, n.err());
  if (Error e = syncLinks(a, certificate, tags, loaded)) return Res<ds::Agent>(a, std::move(e));

  return component::ReadBack(*this, a);
}

// The links of a new agent are written from the record passed to the callback, which carries the
// new id, and not from `a`, whose ID is still 0.
Res<ds::Agent> agents::Upsert(const ds::Agent& a) const {
  // The empty list selects every field, so zero values in `a` overwrite what is stored.
  if (a.ID != 0) return Update(a, {});
  // An existing name and token return no id: ErrNoRows.
  return component::InsertNew(*this, "agents", a, agentPlainFields(),
                              [this](const ds::Agent& rec) { return syncLinks(rec, true, true, true); });
}

Res<ds::Agent> agents::CreateIfNotExists(const ds::Agent& a) const {
  return component::CreateIfNotExists(*this, LockAgentCreate, errAgentCreateOutsideTx(), a);
}

Error agents::Delete(const ds::Agent& a) const {
  if (a.ID == 0) return ErrMissingPrimaryKey;
  std::string name = a.Name;
  int64_t privateTokenID = a.PrivateTokenID;
  // The heartbeat entry is found by name and private token, not by id, and neither can be read
  // once the row is gone. When a name is given, the record's PrivateTokenID is used along with it,
  // so both must belong to this agent.
  if (name.empty())
    if (Error e = component::ReadIdentity(*db, "agents", a.ID, name, privateTokenID)) return e;

  Batch b;
  // Must stay ahead of the delete from agents: it looks up the agent's name through that row and
  // would match nothing once the row is gone.
  b.Queue("DELETE FROM old_tokens o USING agents a WHERE o.name = a.name AND o.token_origin = $1 AND a.id = $2;",
          {kAgentType, a.ID});
  b.Queue("DELETE FROM agents WHERE id = $1;", {a.ID});
  // Tables that several component types share are matched by type as well as id, because another
  // component may have the same number. Tables that belong to agents alone need only the agent id.
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {kAgentType, a.ID});
  b.Queue("DELETE FROM agent_tags WHERE agent_id = $1;", {a.ID});
  b.Queue("DELETE FROM agent_static_tags WHERE agent_id = $1;", {a.ID});
  b.Queue("DELETE FROM deployment_histories WHERE agent_id = $1;", {a.ID});
  b.Queue("DELETE FROM certificates_resources WHERE resource_type = $1 AND resource_id = $2;", {kAgentType, a.ID});
  b.Queue("DELETE FROM configs WHERE id = $1 AND type = $2;", {a.ID, kAgentType});
  // Nothing reads an agent's loaded configurations once its row is gone.
  b.Queue("DELETE FROM loaded_qtxs WHERE agent_id = $1;", {a.ID});
  return component::Delete(*this, kAgentType, a.ID, name, b, [&] {
    // A handle may have no heartbeat store, so the pointer is checked before use.
    if (heartbeats != nullptr) heartbeats->DeleteAgent(name, privateTokenID);
  });
}

Error agents::InsertToOldPrivToken(std::string_view name, std::string_view tokenText) const {
  return component::InsertToOldPrivToken(*db, kAgentType, name, tokenText);
}

// Old tokens are remembered by the hash of their text, so the id is first turned into the text it
// holds now, then hashed and counted. Rows remembered under an earlier text of the same token do
// not match.
Res<bool> agents::HasNameOldPrivToken(std::string_view name, int64_t privateTokenID) const {
  log::Debug("searching for old {} token, name: {} , PT ID: {}", kAgentType, name, privateTokenID);
  const Context ctx = Context::Background();
  std::string text;
  int64_t count = 0;
  Error err = db->QueryRow(ctx, "SELECT token FROM private_tokens WHERE id = $1", {privateTokenID}).Scan(&text);
  // A missing token is an answer, not a failure: count stays 0 and the result is false. Other
  // errors go back to the caller.
  if (err && !err.Is(ErrNoRows)) return Res<bool>(false, std::move(err));
  // A token that is not there has no old rows.
  if (!err)
    if (Error e = db->QueryRow(ctx,
                               "SELECT COUNT(*) FROM old_tokens WHERE name = $1 AND token_origin = $2 "
                               "AND private_token = $3",
                               {name, kAgentType, ds::SHA256Hex(text)})
                      .Scan(&count))
      return Res<bool>(false, std::move(e));
  log::Debug("number of old {} tokens found: {}", kAgentType, count);
  return count > 0;
}

Error agents::CleanOldPrivToken() const {
  log::Debug("cleaning old_tokens");
  return component::CleanOldPrivToken(*db);
}

TULMAR_DBL_REPOSITORY(agents);

}  // namespace tulmar::dbl
