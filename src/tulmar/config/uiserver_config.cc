/*
 * Turns the UI-server rows of the database into the payload the UI servers run on, and sends it as
 * a broadcast or as the answer to a request. Both ways go through uiServerConfigPayload, which
 * reads the override rows, takes the certificate ids out of them and resolves those ids to
 * deployable certificates. The id list is also stored on the server object, where the handling of
 * a single changed certificate looks up whether a broadcast is due. Seeding and validation stand
 * beside that path: one fills in missing rows, the other checks a certificate list with the same
 * parser the payload uses.
 */
#include "tulmar/config/uiserver_config.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "args/args.h"
#include "dbl/certificates_tls.h"
#include "dbl/config.h"
#include "dbl/dbl.h"
#include "ds/describe.h"
#include "ds/enums.h"
#include "helpers/quote.h"
#include "helpers/time.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

constexpr std::string_view kCertificatesFlag = "certificates";

// The payload carries the key material, so certificates are read with it.
CertificateLoader insecureLoader(const Tulmar& t) {
  // The lambda holds its own copy of the database pointer, so it does not refer to `t` once this
  // function has returned.
  return [db = t.dbl](int64_t id) { return db->CertificatesTLS.GetByIDInsecure(0, id); };
}

void storeCertIDs(Tulmar& t, std::vector<int64_t> ids) {
  // A reader that loaded the previous pointer keeps the old list alive through its own shared_ptr,
  // so a swap never pulls the list from under it.
  t.uiServerCertIDs.store(std::make_shared<const std::vector<int64_t>>(std::move(ids)));
}

}  // namespace

const ds::Description& UIServerConfig::Describe() {
  using R = UIServerConfig;
  static const ds::Description d = ds::MakeDescription<R>("UIServerConfig", {
                                                                                DS_FIELD(Configs, "configs"),
                                                                                DS_FIELD(Certificates, "certificates"),
                                                                            });
  return d;
}

Error seedUIServerConfig(dbl::DBL& db) {
  auto existing = db.Configs.GetByIDType(0, ds::kComponentUIServer);
  if (!existing.ok()) return Errorf("reading existing ui-server config: {}", existing.err());
  std::set<std::string, std::less<>> present;
  // Rows count as present with or without an override, so a row that merely holds a default is not
  // written again.
  for (const ds::Config& row : existing->value_or(std::vector<ds::Config>{})) present.insert(row.Flag);

  std::vector<ds::Config> missing;
  for (const ds::ConfigSet& set : args::GetAllDefaults()) {
    if (set.Type != ds::kComponentUIServer) continue;
    for (const ds::ConfigValue& v : set.Configs.value_or(std::vector<ds::ConfigValue>{})) {
      // With a stored row for option A and defaults for A and B, only B is collected.
      if (present.contains(v.Flag)) continue;
      ds::Config row;
      row.Type = ds::kComponentUIServer;
      row.Flag = v.Flag;
      row.Value = v.Value;
      row.Overridable = v.Overridable;
      row.SetFrom = ds::kFlagFromDefault;
      missing.push_back(std::move(row));
    }
  }
  if (missing.empty()) return {};
  // One order for every instance, so that two seeding together take the
  // row locks in the same order and never deadlock.
  std::sort(missing.begin(), missing.end(), [](const ds::Config& a, const ds::Config& b) { return a.Flag < b.Flag; });
  if (Error err = db.Configs.Upsert(missing)) return Errorf("seeding ui-server config: {}", err);
  log::Info("Seeded {} UI server config defaults", missing.size());
  return {};
}

Res<std::vector<ds::Config>> uiServerOverrides(const Tulmar& t) {
  auto rows = t.dbl->Configs.GetByIDType(0, ds::kComponentUIServer);
  if (!rows.ok()) return rows.err();
  // value_or hands the loop a copy of the list, which is why its rows can be moved out.
  std::vector<ds::Config> out;
  for (ds::Config& row : rows->value_or(std::vector<ds::Config>{}))
    if (row.HasOverride) out.push_back(std::move(row));
  return out;
}

std::vector<int64_t> uiServerCertIDs(const std::vector<ds::Config>& rows) {
  auto row = std::find_if(rows.begin(), rows.end(), [](const ds::Config& c) { return c.Flag == kCertificatesFlag; });
  if (row == rows.end()) return {};
  auto ids = args::ParseCertificateIDs(row->Override);
  // A list that does not parse counts as empty, so the payload still goes out with its rows and
  // with null certificates.
  if (!ids.ok()) {
    log::Error("Invalid ui-server certificate list {}: {}", helpers::quote(row->Override), ids.err());
    return {};
  }
  return std::move(ids).value();
}

Error Tulmar::refreshUIServerCertIDs() {
  auto rows = uiServerOverrides(*this);
  // A failed read leaves the previously stored id list in place.
  if (!rows.ok()) return rows.err();
  // The qualified name is needed: inside this member function the plain name means the data
  // member, not the free function.
  storeCertIDs(*this, tulmar::uiServerCertIDs(*rows));
  return {};
}

Res<UIServerConfig> uiServerConfigPayload(Tulmar& t) {
  auto rows = uiServerOverrides(t);
  if (!rows.ok()) return Errorf("loading ui-server overrides: {}", rows.err());
  // The ids must be taken before the rows are moved into the payload below. storeCertIDs gets a
  // copy because the same list is resolved afterwards.
  std::vector<int64_t> ids = uiServerCertIDs(*rows);
  storeCertIDs(t, ids);
  UIServerConfig out;
  out.Certificates = resolveUIServerCertificates(insecureLoader(t), ids);
  out.Configs = std::move(rows).value();
  return out;
}

ds::List<ds::CertificateTLS> resolveUIServerCertificates(const CertificateLoader& load,
                                                         const std::vector<int64_t>& ids) {
  // Null and [] differ for the receiver. If 4 resolves and 9 does not, {4, 9} gives [4], {9} gives
  // [] and {} gives null.
  if (ids.empty()) return std::nullopt;
  std::vector<ds::CertificateTLS> out;
  const helpers::Time now = helpers::Now();
  for (int64_t id : ids) {
    auto cert = load(id);
    if (!cert.ok()) {
      log::Error("Skipping ui-server certificate {}: {}", id, cert.err());
      continue;
    }
    // An error and a plain false are separate outcomes, logged at different levels; either way
    // only this certificate is dropped and the loop goes on.
    auto deployable = cert->IsDeployable();
    if (!deployable.ok()) {
      log::Error("Skipping ui-server certificate {} ({}): {}", id, cert->Name, deployable.err());
      continue;
    }
    if (!*deployable) {
      log::Warning("Skipping ui-server certificate {} ({}): not obtained yet", id, cert->Name);
      continue;
    }
    auto materialized = cert->Materialize();
    if (!materialized.ok()) {
      log::Error("Skipping ui-server certificate {} ({}): {}", id, cert->Name, materialized.err());
      continue;
    }
    // A null or zero NotAfter says nothing about expiry, so it raises no warning; the null test
    // must come before the dereferences.
    if (cert->NotAfter && !cert->NotAfter->IsZero() && *cert->NotAfter < now)
      log::Warning("UI server certificate {} ({}) expired {} day(s) ago, sending it anyway", id, cert->Name,
                   cert->RemainingDays());
    out.push_back(std::move(materialized).value());
  }
  return out;
}

Error validateUIServerCertificates(const CertificateLoader& load, std::string_view text) {
  // This is the parser uiServerCertIDs applies to the stored override, so a text refused here
  // would count there as an empty list.
  auto ids = args::ParseCertificateIDs(text);
  if (!ids.ok()) return ids.err();
  for (int64_t id : *ids)
    if (!load(id).ok()) return Errorf("certificate with ID {} does not exist", id);
  return {};
}

Error broadcastUIServerConfig(Tulmar& t) {
  auto payload = uiServerConfigPayload(t);
  if (!payload.ok()) return payload.err();
  auto gen = qnats::New("any", "");
  if (!gen.ok()) return gen.err();
  if (Error err = t.nc->Publish((*gen)->UIServerConfigure(), *payload))
    return Errorf("broadcasting ui-server config: {}", err);
  // NATS clients buffer published messages; without the flush, success could be reported while the
  // message has not left the process.
  return t.nc->Flush();
}

void broadcastUIServerCertificate(Tulmar& t, int64_t id) {
  if (id == 0) return;
  // The list is read again first because another instance may have changed the override since this
  // one last stored it.
  if (Error err = t.refreshUIServerCertIDs()) {
    log::Error("Failed to read ui-server certificate configuration: {}", err);
    return;
  }
  // The local shared_ptr keeps this list alive during the search even if another thread swaps in a
  // new one.
  const std::shared_ptr<const std::vector<int64_t>> ids = t.uiServerCertIDs.load();
  if (ids == nullptr || std::find(ids->begin(), ids->end(), id) == ids->end()) return;
  log::Debug("Certificate {} changed, re-broadcasting ui-server configuration", id);
  if (Error err = broadcastUIServerConfig(t))
    log::Error("Failed to broadcast ui-server config after certificate {} changed: {}", id, err);
}

void reconcileUIServerConfig(Tulmar& t) {
  if (Error err = broadcastUIServerConfig(t))
    log::Error("Failed to re-send the ui-server configuration to the fleet: {}", err);
}

void UIServerConfigRequest(const apiHandler& h, const std::string&, const std::string& reply, EmptyPayload) {
  // A missing server object is made an ordinary error, so it takes the same path as a failed build
  // and the requester still gets an answer.
  Res<UIServerConfig> payload = h.Server() != nullptr ? uiServerConfigPayload(*h.Server())
                                                      : Res<UIServerConfig>(Error::New("no server object"));
  if (!payload.ok()) {
    log::Error("Failed to load ui-server config for request: {}", payload.err());
    payload = UIServerConfig{.Configs = std::vector<ds::Config>{}, .Certificates = std::nullopt};
  }
  h.HandleNatsError(h.NC().Publish(reply, *payload));
}

void RegisterUIServerConfig(Subsystem& s) { s.Handler("apiHandler.UIServerConfigRequest", &UIServerConfigRequest); }

}  // namespace tulmar::tulmar
