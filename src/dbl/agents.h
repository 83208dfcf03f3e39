#pragma once
// agents: the repository of table agents and the rows that hang off an
// agent (tags, ownership, deployment histories, certificate links,
// configuration rows, remembered old tokens, statistics).
//
// A full read is one statement however many agents it returns: the row
// columns, the tags (by tag id), static tags, loaded configurations (by
// name), the linked certificate with its location details, and the
// configuration folded from the agent's configs rows (the zero AgentConfig
// when it has none; a value that does not convert reads as its field's zero
// value and logs a warning naming the agent and the flag). Secure reads
// return the certificate's sha and database-held key material blank;
// insecure reads (the Internal marks kWithSHA and kWithDBDetails,
// dbl/certificate_cols.h) return them as stored.
//
// A read limited to an organisation (org id > 0) keeps the agents of the
// private tokens it owns, of the system token (id 0) and of the private
// tokens shared with it through a shared token; org id 0 sees every agent.
//
// After the rows are mapped, every full read (and GetAllDown) fills LastHB,
// UptimeSeconds and Mbps from the handle's heartbeat store
// (dbl/heartbeats.h), and the State from it when the store knows a
// heartbeat time: Down when that heartbeat is older than the heartbeat
// timeout or its state is 0. Database errors come back unchanged; single
// reads give ErrNoRows (matched with Is) when nothing matches, and a failed
// read gets no heartbeat data.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/args.h"
#include "dbl/base.h"
#include "dbl/keys.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/agents.h"
#include "ds/groups.h"
#include "ds/invalidations.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

struct agentRow;

class agents : public base {
 public:
  // The caller's query (filters, sort, paging) over the agents the
  // organisation sees, with the total before paging. API queries carry no
  // Internal marks, so they read securely.
  helpers::Res<Page<ds::Agent>> GetByQuery(int64_t orgID, Query q) const;
  // The agents GetByQuery finds for the same organisation and query (same
  // scope, filters, joins, order and paging), with their row columns and
  // heartbeat data only: no sub-records, no total. For callers that address
  // agents rather than show them; the sub-records are most of a full read's
  // cost.
  helpers::Res<std::vector<ds::Agent>> GetRowsByQuery(int64_t orgID, Query q) const;
  // Every agent by id ascending, secure.
  helpers::Res<std::vector<ds::Agent>> GetAll() const;
  // Every agent by id ascending with its row columns and configuration
  // only: no tags, loaded configurations, certificate or heartbeat data.
  // For callers that ask agents by name and show their stored
  // configuration; the other sub-records are most of GetAll's cost.
  helpers::Res<std::vector<ds::Agent>> GetAllWithConfig() const;
  // One agent by id among those the organisation sees.
  helpers::Res<ds::Agent> GetByIDSecure(int64_t orgID, int64_t agentID) const;
  helpers::Res<ds::Agent> GetByIDInsecure(int64_t orgID, int64_t agentID) const;
  // Every agent registered with the private token, secure.
  helpers::Res<std::vector<ds::Agent>> GetByPrivateTokenID(int64_t privateTokenID) const;
  // One agent by name and private token, in every organisation.
  helpers::Res<ds::Agent> GetByNamePrivateInsecure(std::string_view name, int64_t privateTokenID) const;
  // As GetByNamePrivateInsecure, but secure: no read called secure hands
  // out key material.
  helpers::Res<ds::Agent> GetByNamePrivateSecure(std::string_view name, int64_t privateTokenID) const;
  // The agents of the private tokens the organisation owns. Needs an org id
  // above 0: with 0 the database refuses the statement.
  helpers::Res<std::vector<ds::Agent>> GetPrivateForOrg(int64_t orgID) const;
  // The agents with a deployment history of the group (qtxGroupID > 0), that
  // hold one of the domains through it (not for a root group, and only
  // domains with an id above 0 count) and carry every one of the tags.
  helpers::Res<std::vector<ds::Agent>> GetForInvalidation(int64_t qtxGroupID, const ds::QTXGroup* group,
                                                          const std::vector<ds::Tag>& tags,
                                                          const std::vector<ds::Domain>& domains) const;

  // Every agent with only ID, Name, PrivateTokenID and State filled.
  helpers::Res<std::vector<ds::Agent>> GetAllStates() const;
  // Fills ID, AgentVersion and State of `into` from the agent with that name
  // and private token; ErrNoRows (matched with Is) when there is none.
  helpers::Error GetStateByNamePrivToken(std::string_view name, int64_t privateTokenID, ds::Agent& into) const;
  // Every agent stored as Down (row columns only), heartbeat data applied:
  // an agent may come back Running.
  helpers::Res<std::vector<ds::Agent>> GetAllDown() const;
  // The agents whose stored state is not `state`.
  helpers::Res<int64_t> CountExcludingState(ds::NodeState state) const;
  // The agents holding a group state of a deployed group, each with the
  // FQDNs of those groups' domains (unsorted, repeats kept).
  helpers::Res<std::vector<ds::BasicInvalidationDB>> GetForBasicInvalidation() const;
  // Agent id to name; ids without a row are absent.
  helpers::Res<std::map<int64_t, std::string>> GetNamesByIds(const std::vector<int64_t>& ids) const;

  // Writes the listed fields (names as the record declares them: "State",
  // "QuellorState", "LastStateChange") and updated_at of the agent's row;
  // returns the rows changed. ID 0 gives ErrMissingPrimaryKey, an empty list
  // 0 without a statement, an unknown field ErrStructFieldNotFound.
  helpers::Res<int64_t> UpdateColumns(const ds::Agent& a, const std::vector<std::string>& fields) const;
  // Writes the listed fields of the agent (none: every plain field and every
  // link) and returns the agent as read back: with key material when the
  // given certificate carries location details, else securely. Plain fields
  // go in one UPDATE (with updated_at), then the certificate link, the tag
  // links (Tags or StaticTags rewrites both tables from the record) and the
  // loaded configurations, each only when named. ID 0 gives
  // ErrMissingPrimaryKey and writes nothing. The first failing step ends
  // the write and comes back with the given record; the steps before it
  // stay, so callers that need all or nothing run it inside Tx.Run.
  helpers::Res<ds::Agent> Update(const ds::Agent& a, std::vector<std::string> fields) const;
  // ID 0: inserts the agent with its links and, for a private token above
  // 0, the token's ownership (account and organisation) for the new agent;
  // returns it as read back securely. An existing name and private token
  // inserts nothing and gives ErrNoRows. Other IDs: Update of every field.
  // A failure returns the record as far as it was filled (the new ID once
  // the row is in).
  helpers::Res<ds::Agent> Upsert(const ds::Agent& a) const;
  // The agent of a.Name and a.PrivateTokenID, inserted from `a` when there
  // is none, read back securely. Only inside a transaction: it waits for the
  // creation lock of that name and token, which the transaction holds to
  // its end, so concurrent creators find the first one's row. On a handle
  // that is no transaction it fails and sends nothing.
  helpers::Res<ds::Agent> CreateIfNotExists(const ds::Agent& a) const;
  // Removes the agent's row and the rows that hang off it in one batch,
  // then its heartbeat entry and its statistics. ID 0 gives
  // ErrMissingPrimaryKey; an empty Name is read from the row first (a row
  // already gone is no error). The first error is returned.
  helpers::Error Delete(const ds::Agent& a) const;

  // Remembers that the agent `name` left the private token of `tokenText`
  // (by the text's SHA-256, never the text), once per name and token.
  helpers::Error InsertToOldPrivToken(std::string_view name, std::string_view tokenText) const;
  // Whether the agent `name` left the private token that now has this id
  // (false for an id without a token row).
  helpers::Res<bool> HasNameOldPrivToken(std::string_view name, int64_t privateTokenID) const;
  // Forgets remembered old component tokens after 24 hours.
  helpers::Error CleanOldPrivToken() const;

 private:
  // The full read's statement for `q`: scope (orgID > 0), grouping by agent,
  // the window count when `withCount`, the sub-records (unless not
  // `subRecords`) and the joins that q's filter keys request.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q, bool subRecords = true) const;
  helpers::Res<std::vector<ds::Agent>> readList(int64_t orgID, Query q) const;
  helpers::Res<ds::Agent> readOne(int64_t orgID, Query q) const;
  // The heartbeat store's data on the record.
  void applyHBData(ds::Agent& a) const;
  // The record of a mapped row with its configuration read from the folded
  // texts.
  ds::Agent foldRow(agentRow& row) const;
  // foldRow, then the heartbeat data.
  ds::Agent finishRow(agentRow& row) const;
  // Both tag link tables rewritten from a.Tags and a.StaticTags.
  helpers::Error syncTags(const ds::Agent& a) const;
  // The loaded_qtxs rows rewritten from a.LoadedQTXs (the first of a name
  // wins).
  helpers::Error syncLoadedQTXs(const ds::Agent& a) const;
  // The certificate link, tag links and loaded configurations of the agent.
  helpers::Error syncLinks(const ds::Agent& a, bool certificate, bool tags, bool loaded) const;
};

}  // namespace tulmar::dbl
