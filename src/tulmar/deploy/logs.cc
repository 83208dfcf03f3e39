// A QTX group's deploy history and current deploy: v1.tulmar.qtxgroup.
// deploylogs (list, one entry, or the previous one), .deletedeploylogs and
// .deploystatus. While a group is deployed its newest two entries are what
// a rollback goes back to, so they are kept.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dbl/deploy_logs.h"
#include "dbl/deploys.h"
#include "dbl/qtx_groups.h"
#include "dbl/rows.h"
#include "dbl/sqlquery.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

using GroupCall = Parsed<ds::QTXGroup, ds::QTXGroup>;

Getter<ds::QTXGroup> deployLogGroupGetter() { return GetterOf(&dbl::qtxGroups::GetByID); }

// id2 above 0: that entry of the group, if the organisation sees it; -1:
// the previous entry; otherwise the page the query parameters ask for.
dbl::Outcome readDeployLogs(dbl::DBL& db, GroupCall& p, ReadResult& out) {
  const ds::QTXGroup& g = p.record;
  log::Debug("{} api req: DeployLogs for QTXGroup: {}", p.req.TraceID, g.ID);
  helpers::Res<dbl::Page<ds::DeployLog>> page = dbl::Page<ds::DeployLog>{};
  if (p.req.ID2 > 0) {
    // Qualified: the organisation's join brings another id column.
    dbl::Query q = dbl::NewQuery();
    q.Where("deploy_logs.id = ?", p.req.ID2);
    q.Where("deploy_logs.qtx_group_id = ?", g.ID);
    page = db.DeployLogs.GetByQuery(p.session->OrgID, std::move(q));
  } else if (p.req.ID2 == -1) {
    auto previous = db.DeployLogs.GetPreviousForQG(g.ID);
    if (previous.ok())
      page = dbl::Page<ds::DeployLog>{1, std::vector<ds::DeployLog>{std::move(*previous)}};
    else
      page = previous.err();
  } else {
    auto q = QueryFromRequest<ds::DeployLog>(p.req);
    if (!q.ok()) return {400, g, helpers::Errorf("query failed: {}", q.err().text())};
    page = db.DeployLogs.GetAllForQG(g.ID, std::move(*q));
  }
  if (!page.ok()) return {500, g, helpers::Errorf("failed to get deploy logs for QG: {}, {}", g.ID, page.err())};
  if (!page->Items) page->Items.emplace();
  out.count = page->Total;
  out.data = std::move(page->Items);
  return {};
}

void DeployLogQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // The debug line names the group too: it is the answer's.
  ServeRead<ds::QTXGroup>(h, reply, payload,
                          {.getter = deployLogGroupGetter(), .logLine = "", .answer = readDeployLogs});
}

dbl::Outcome deleteDeployLog(dbl::DBL& tx, GroupCall& p, WriteResult& out) {
  const ds::QTXGroup& g = p.record;
  const int64_t id = p.req.ID2;
  log::Debug("{} api req: DeployLogs for QTXGroup", p.req.TraceID);
  if (id <= 0) return {400, g, Error::New("invalid deploy log ID")};
  if (g.Deployed) {
    auto previous = tx.DeployLogs.GetPreviousForQG(g.ID);
    if (!previous.ok())
      return {500, g,
              helpers::Errorf("failed to find previous deploy log for qg({}), {}. Removing current/previous deploylog "
                              "for a QTXGroup is not allowed when it's deployed.",
                              g.ID, previous.err())};
    if (id >= previous->ID)
      return {400, g, Error::New("removing current or previous deploylog for a QTXGroup is not allowed.")};
  }
  auto entry = tx.DeployLogs.GetByID(p.session->OrgID, id);
  if (!entry.ok() && !entry.err().Is(dbl::ErrNoRows)) return {500, g, entry.err()};
  if (!entry.ok() || entry->QTXGroupID != g.ID) return {404, g, helpers::Errorf("id {} not found", id)};
  CallStatus d = Delete(*entry, p.req, [&tx](const ds::DeployLog& l) { return tx.DeployLogs.Delete(l); });
  if (d.err) return {d.status, g, helpers::Errorf("failed to delete deploy log with id {}, {}", id, d.err)};
  out.data = std::string();
  return {};
}

void DeleteDeployLogQTXGroup(const apiHandler& h, const std::string&, const std::string& reply,
                             qnats::Bytes payload) {
  ServeWrite<ds::QTXGroup>(h, reply, payload, {.getter = deployLogGroupGetter(), .work = deleteDeployLog});
}

// A group that was never deployed has no stored deploy: that is the
// caller's mistake; a deployed one without it is ours.
dbl::Outcome readDeployStatus(dbl::DBL& db, GroupCall& p, ReadResult& out) {
  const ds::QTXGroup& g = p.record;
  auto deploy = db.Deploys.GetDeploy(g.ID);
  if (!deploy.ok()) {
    if (deploy.err().Is(dbl::ErrNoRows) && !g.Deployed) return {400, g, Error::New("QG is not deployed.")};
    return {500, g, deploy.err()};
  }
  out.data = std::move(*deploy);
  return {};
}

void DeployStatusQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::QTXGroup>(h, reply, payload,
                          {.getter = deployLogGroupGetter(),
                           .logLine = "{} api req: deploy status for QTXGroup",
                           .answer = readDeployStatus});
}

}  // namespace
}  // namespace api

void RegisterDeployLogs(Subsystem& s) {
  s.Handler("apiHandler.DeployLogQTXGroup", &api::DeployLogQTXGroup);
  s.Handler("apiHandler.DeleteDeployLogQTXGroup", &api::DeleteDeployLogQTXGroup);
  s.Handler("apiHandler.DeployStatusQTXGroup", &api::DeployStatusQTXGroup);
}

}  // namespace tulmar::tulmar
