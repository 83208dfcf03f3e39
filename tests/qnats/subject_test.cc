/*
 * Checks the text of bus subjects from both sides: how generators build them and how subjects are
 * validated and taken apart. Generators come from New, which picks the form of the subject by
 * service and name. The largest part holds a table of expected subjects against the operation
 * catalogue: RenderAll renders each row through the generator that the row's prefix calls for, and
 * two tests build on its result. The remaining tests cover extracting a component key, token and
 * subject checks, and reply addresses, including their uniqueness when drawn from several threads.
 */
#include "qnats/subject.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tulmar::qnats {
namespace {

// Builds a generator for a service and name that New is expected to accept, and puts New's error
// text into the failure message. The result is a shared pointer, so a caller that passes on a raw
// pointer from get() has to keep the returned object alive meanwhile.
std::shared_ptr<const SubjectGenerator> MustNew(std::string_view service, std::string_view name) {
  auto g = New(service, name);
  EXPECT_TRUE(g.ok()) << g.err().text();
  return *g;
}

// New refuses an empty service, whatever the name. An agent or router also needs a name, which
// must be a valid token; a lone "*" is accepted for an agent as the wildcard for all agents, but a
// star inside a name, as in "5-edge*", is not. For tulmar the name isn't checked at all, so
// "ignored name" passes despite its space.
TEST(SubjectTest, New) {
  struct Case {
    // An empty error means that New must succeed.
    std::string service, name, error;
  };
  const Case cases[] = {
      {"", "", "Service name cannot be empty, subject text will be invalid"},
      {"", "x", "Service name cannot be empty, subject text will be invalid"},
      {"agent", "", "Agent name cannot be empty, subject text will be invalid"},
      {"router", "", "Router name cannot be empty, subject text will be invalid"},
      {"tulmar", "", ""},
      {"apigw", "", ""},
      {"any", "", ""},
      {"uiserver", "", ""},
      {"agent", "*", ""},
      {"agent", "70-bad name", "Agent name \"70-bad name\" is not a valid subject token"},
      {"agent", "70-bad.name", "Agent name \"70-bad.name\" is not a valid subject token"},
      {"router", "5-edge*", "Router name \"5-edge*\" is not a valid subject token"},
      {"router", ">", "Router name \">\" is not a valid subject token"},
      {"tulmar", "ignored name", ""},
  };
  for (const auto& c : cases) {
    auto g = New(c.service, c.name);
    EXPECT_EQ(g.err() ? g.err().text() : "", c.error) << c.service << "/" << c.name;
    // The generator pointer must be null exactly when an error is expected, so a failed call can't
    // hand out a half-built generator.
    EXPECT_EQ(g.partial() == nullptr, !c.error.empty());
  }
}

// Render joins the version, the service, the name, the scope and the task with dots, and trailing
// dots are dropped. With service "x", name "a b", scope "s." and task "t..", the joined text
// "v1.x.a b.s..t.." becomes "v1.x.a b.s..t": the empty part in the middle stays and the dots at
// the end go. That trimming also turns an empty scope and task into plain "v1.tulmar".
TEST(SubjectTest, Forms) {
  struct Case {
    std::string service, name, scope, task, want;
  };
  // Services differ in which parts they show. "any" leaves out both service and name, tulmar and
  // apigw leave out the name even when one is given, and the others show it. That is why uiserver
  // without a name yields an empty part, "v1.uiserver..s.t", which CheckSubject refuses in the
  // Tokens test.
  const Case cases[] = {
      {"agent", "12-edge1", "agent", "hb", "v1.agent.12-edge1.agent.hb"},
      {"agent", "*", "agent", "hb", "v1.agent.*.agent.hb"},
      {"any", "", "ping", "ping", "v1.ping.ping"},
      {"tulmar", "", "ping", "ping", "v1.tulmar.ping.ping"},
      {"tulmar", "ignored", "tag", "read", "v1.tulmar.tag.read"},
      {"apigw", "", "keys", "update", "v1.apigw.keys.update"},
      {"uiserver", "", "s", "t", "v1.uiserver..s.t"},
      {"tulmar", "", "qtxgroup", "rollingupgrade.create",
       "v1.tulmar.qtxgroup.rollingupgrade.create"},
      {"tulmar", "", "", "", "v1.tulmar"},
      {"router", "5-r", "", "", "v1.router.5-r"},
      {"x", "a b", "s.", "t..", "v1.x.a b.s..t"},
  };
  for (const auto& c : cases) {
    auto g = MustNew(c.service, c.name);
    // Render is reached through the concrete Subject type, as the test feeds it scopes and tasks
    // that no named operation would. The cast to a reference throws std::bad_cast if New ever
    // returns another type, which fails the test.
    EXPECT_EQ(dynamic_cast<const Subject&>(*g).Render(c.scope, c.task), c.want);
  }
  auto own = MustNew("tulmar", "");
  EXPECT_EQ(own->TulmarDebug("X"), "v1.tulmar.X.debug");
  // An empty component id isn't trimmed, because it sits in the middle: the result keeps two dots
  // in a row.
  EXPECT_EQ(own->TulmarDebug(""), "v1.tulmar..debug");
  EXPECT_EQ(MustNew("apigw", "")->APIGWDebug("X"), "v1.apigw.X.debug");
  // The same operation gives different subjects depending on the generator it is called on, so a
  // sender and a receiver have to use the same kind of generator to meet.
  EXPECT_EQ(MustNew("any", "")->AnyPing(), "v1.ping.ping");
  EXPECT_EQ(own->AnyPing(), "v1.tulmar.ping.ping");
}

// Transcribed from the protocol's subject tables; <agent>, <router> and
// <component id> are placeholders filled by the test.
struct Row {
  // The operation's name, used as the key into the catalogue. An "API" prefix, unless it is
  // "APIGW", marks an API operation and decides which kinds RenderAll accepts.
  const char* op;
  // The expected subject, whose beginning also tells RenderAll which generator to render with.
  const char* subject;
  const char* handler;  // API rows: the handler, empty when not served
};
// One row stands for one operation on one kind of generator. The two Acme operations therefore
// take three rows each, for the plain, agent and router forms, and the number of rows is larger
// than the number of operations. A new catalogue operation needs a row here as well as new totals
// in CatalogueTest.EveryOperation. Create and update rows often name the same handler while their
// subjects differ; the private and shared token rows are the exception, where the subject is the
// same too.
const Row kExpected[] = {
    {"AnyPing", "v1.ping.ping", ""},
    {"TulmarDebug", "v1.tulmar.<component id>.debug", ""},
    {"TulmarDeploymentChange", "v1.tulmar.deployment.change", ""},
    {"TulmarAPILogEntry", "v1.tulmar.apilog.create", ""},
    {"APIGWKeyRequest", "v1.tulmar.keys.all", ""},
    {"APIGWKeyUpdate", "v1.apigw.keys.update", ""},
    {"APIGWBasicInvalidationRequest", "v1.tulmar.invalidationbasic.all", ""},
    {"APIGWBasicInvalidationUpdate", "v1.apigw.invalidationbasic.update", ""},
    {"APIGWDebug", "v1.apigw.<component id>.debug", ""},
    {"UIServerConfigure", "v1.uiserver.configure", ""},
    {"UIServerConfigRequest", "v1.uiserver.request", ""},
    {"UIServerSSOStart", "v1.uiserver.sso", ""},
    {"AcmeDeploySolution", "v1.acmesolution.deploy", ""},
    {"AcmeDeploySolution", "v1.agent.<agent>.acmesolution.deploy", ""},
    {"AcmeDeploySolution", "v1.router.<router>.acmesolution.deploy", ""},
    {"AcmeUndeploySolution", "v1.acmesolution.undeploy", ""},
    {"AcmeUndeploySolution", "v1.agent.<agent>.acmesolution.undeploy", ""},
    {"AcmeUndeploySolution", "v1.router.<router>.acmesolution.undeploy", ""},
    {"AgentHeartbeatUpdate", "v1.agent.<agent>.agent.hbupdate", ""},
    {"AgentStatsUpdate", "v1.agent.<agent>.agent.statsupdate", ""},
    {"AgentDeployed", "v1.agent.<agent>.agent.deployed", ""},
    {"AgentUndeployed", "v1.agent.<agent>.agent.undeployed", ""},
    {"AgentMaintenanceUpdate", "v1.agent.<agent>.agent.maintenanceupdate", ""},
    {"AgentHeartbeat", "v1.agent.<agent>.agent.hb", ""},
    {"AgentQuit", "v1.agent.<agent>.agent.quit", ""},
    {"AgentSetUID", "v1.agent.<agent>.agent.setuid", ""},
    {"AgentDeploy", "v1.agent.<agent>.agent.deploy", ""},
    {"AgentUndeploy", "v1.agent.<agent>.agent.undeploy", ""},
    {"AgentReload", "v1.agent.<agent>.qtx.reload", ""},
    {"AgentCleanStaleQGs", "v1.agent.<agent>.agent.cleanstaleqgs", ""},
    {"AgentMaintenance", "v1.agent.<agent>.agent.maintenance", ""},
    {"AgentBaseURLCertificate", "v1.agent.<agent>.certificate.certificate", ""},
    {"AgentInvalidation", "v1.agent.<agent>.cache.invalidation", ""},
    {"AgentCommand", "v1.agent.<agent>.agent.cmd", ""},
    {"AgentDebug", "v1.agent.<agent>.agent.debug", ""},
    {"AgentFeatures", "v1.agent.<agent>.agent.features", ""},
    {"AgentConfigure", "v1.agent.<agent>.agent.configure", ""},
    {"AgentValidate", "v1.agent.<agent>.agent.validate", ""},
    {"AgentCPU", "v1.agent.<agent>.agent.cpu", ""},
    {"AgentMem", "v1.agent.<agent>.agent.mem", ""},
    {"AgentNet", "v1.agent.<agent>.agent.net", ""},
    {"AgentHTTPRequest", "v1.agent.<agent>.http.request", ""},
    {"AgentBasicInvalidation", "v1.agent.<agent>.invalidationbasic.sync", ""},
    {"AgentStatus", "v1.agent.<agent>.agent.status", ""},
    {"AgentStatusUpdate", "v1.agent.<agent>.agent.statusupdate", ""},
    {"RouterHeartbeatUpdate", "v1.router.<router>.router.hbupdate", ""},
    {"RouterStatsUpdate", "v1.router.<router>.router.statsupdate", ""},
    {"RouterHeartbeat", "v1.router.<router>.router.hb", ""},
    {"RouterStatus", "v1.router.<router>.router.status", ""},
    {"RouterLock", "v1.router.<router>.router.lock", ""},
    {"RouterSetUID", "v1.router.<router>.router.setuid", ""},
    {"RouterDeploy", "v1.router.<router>.router.deploy", ""},
    {"RouterConfigure", "v1.router.<router>.router.configure", ""},
    {"RouterDebug", "v1.router.<router>.router.debug", ""},
    {"RouterTrace", "v1.router.<router>.router.trace", ""},
    {"RouterValidateRoutingRule", "v1.router.<router>.router.validate", ""},
    {"RouterCPU", "v1.router.<router>.router.cpu", ""},
    {"RouterMem", "v1.router.<router>.router.mem", ""},
    {"RouterNet", "v1.router.<router>.router.net", ""},
    {"RouterStatusUpdate", "v1.router.<router>.router.statusupdate", ""},
    {"APICommand", "v1.tulmar.command.exec", "ExecuteCommand"},
    {"APIDebug", "v1.tulmar.debug.all", "Debug"},
    {"APIInternalMetrics", "v1.tulmar.debug.internalmetrics", "InternalMetrics"},
    {"APIAgentQuellorStats", "v1.tulmar.agent.quellorstat", "AgentQuellorStats"},
    {"APIAgentAll", "v1.tulmar.agent.all", "AllAgents"},
    {"APIAgentRead", "v1.tulmar.agent.read", "ReadAgent"},
    {"APIAgentDelete", "v1.tulmar.agent.delete", "DeleteAgent"},
    {"APICreateAgentTag", "v1.tulmar.agent.create", "AgentCreateTag"},
    {"APIAssignAgentCertificate", "v1.tulmar.agent.certificate", "AgentAssignCertificate"},
    {"APIAgentDebug", "v1.tulmar.agent.debug", "AgentDebug"},
    {"APIAgentFeatures", "v1.tulmar.agent.features", "AgentFeatures"},
    {"APIAgentCPU", "v1.tulmar.agent.cpu", "AgentCPU"},
    {"APIAgentMem", "v1.tulmar.agent.mem", "AgentMem"},
    {"APIAgentNet", "v1.tulmar.agent.net", "AgentNet"},
    {"APIAgentResumeRouting", "v1.tulmar.agent.agentresumerouting", "AgentsResumeRouting"},
    {"APIAgentStopRouting", "v1.tulmar.agent.agentstoprouting", "AgentsStopRouting"},
    {"APITransferAgent", "v1.tulmar.agent.transfer", "AgentTransfer"},
    {"APILogEntries", "v1.tulmar.apilog.log", "APILogEntries"},
    {"APIAllTags", "v1.tulmar.tag.all", "AllTags"},
    {"APICreateTag", "v1.tulmar.tag.create", "CreateUpdateTag"},
    {"APIReadTag", "v1.tulmar.tag.read", "ReadTag"},
    {"APIDeleteTag", "v1.tulmar.tag.delete", "DeleteTag"},
    {"APIUpdateTag", "v1.tulmar.tag.update", "CreateUpdateTag"},
    {"APITagQuellorStats", "v1.tulmar.tag.quellorstat", "TagQuellorStats"},
    {"APIMemoryStats", "v1.tulmar.stats.mem", "MemoryStats"},
    {"APIDescrStats", "v1.tulmar.stats.descr", "DescrStats"},
    {"APICPUStats", "v1.tulmar.stats.cpu", "CPUStats"},
    {"APINetStats", "v1.tulmar.stats.net", "NetStats"},
    {"APIStats", "v1.tulmar.stats.read", "AllStats"},
    {"APIStatsDelete", "v1.tulmar.stats.delete", "DeleteStats"},
    {"APIQTXGroupValidateRouting", "v1.tulmar.qtxgroup.validaterouting", "QTXGroupValidateRouting"},
    {"APIQTXGroupRelated", "v1.tulmar.qtxgroup.related", ""},
    {"APIQTXGroupAvailableAgents", "v1.tulmar.qtxgroup.agents", "AvailableAgentsQTXGroups"},
    {"APIAddDomainToQTXGroup", "v1.tulmar.qtxgroup.domaintask", "AddDomain"},
    {"APIDeployQTXGroup", "v1.tulmar.qtxgroup.deploy", "DeployQTXGroup"},
    {"APIDeployStatusQTXGroup", "v1.tulmar.qtxgroup.deploystatus", "DeployStatusQTXGroup"},
    {"APIDeployLogQTXGroup", "v1.tulmar.qtxgroup.deploylogs", "DeployLogQTXGroup"},
    {"APIDeleteDeployLogQTXGroup", "v1.tulmar.qtxgroup.deletedeploylogs",
     "DeleteDeployLogQTXGroup"},
    {"APIRollbackQTXGroup", "v1.tulmar.qtxgroup.rollback", "RollbackQTXGroup"},
    {"APIReloadQTXGroup", "v1.tulmar.qtxgroup.reload", "ReloadQTXGroup"},
    {"APIValidateQTXGroup", "v1.tulmar.qtxgroup.validate", "ValidateQTXGroup"},
    {"APICompileQTXGroup", "v1.tulmar.qtxgroup.compile", "CompileQTXGroup"},
    {"APIUndeployQTXGroup", "v1.tulmar.qtxgroup.undeploy", "UndeployQTXGroup"},
    {"APIAllQTXGroups", "v1.tulmar.qtxgroup.all", "AllQTXGroups"},
    {"APIQTXGroupQuellorStats", "v1.tulmar.qtxgroup.quellorstat", "QTXGroupQuellorStats"},
    {"APICreateQTXGroup", "v1.tulmar.qtxgroup.create", "CreateUpdateQTXGroup"},
    {"APIReadQTXGroup", "v1.tulmar.qtxgroup.read", "ReadQTXGroup"},
    {"APIUpdateQTXGroup", "v1.tulmar.qtxgroup.update", "CreateUpdateQTXGroup"},
    {"APIDeleteQTXGroup", "v1.tulmar.qtxgroup.delete", "DeleteQTXGroup"},
    {"APIReadRollingUpgradeQTXGroup", "v1.tulmar.qtxgroup.rollingupgrade",
     "ReadRollingUpgradeQTXGroup"},
    {"APICreateRollingUpgradeQTXGroup", "v1.tulmar.qtxgroup.rollingupgrade.create",
     "CreateRollingUpgradeQTXGroup"},
    {"APIDeleteRollingUpgradeQTXGroup", "v1.tulmar.qtxgroup.rollingupgrade.delete",
     "DeleteRollingUpgradeQTXGroup"},
    {"APIApplyRollingUpgradeQTXGroup", "v1.tulmar.qtxgroup.rollingupgrade.apply",
     "ApplyRollingUpgradeQTXGroup"},
    {"APIPauseRollingUpgradeQTXGroup", "v1.tulmar.qtxgroup.rollingupgrade.pause",
     "PauseRollingUpgradeQTXGroup"},
    {"APIResumeRollingUpgradeQTXGroup", "v1.tulmar.qtxgroup.rollingupgrade.resume",
     "ResumeRollingUpgradeQTXGroup"},
    {"APINextRollingUpgradeQTXGroup", "v1.tulmar.qtxgroup.rollingupgrade.next",
     "ForceNextRollingUpgradeQTXGroup"},
    {"APICreateDomain", "v1.tulmar.domain.create", "CreateUpdateDomain"},
    {"APIDomainQuellorStats", "v1.tulmar.domain.quellorstat", "DomainQuellorStats"},
    {"APIReadDomain", "v1.tulmar.domain.read", "ReadDomain"},
    {"APIUpdateDomain", "v1.tulmar.domain.update", "CreateUpdateDomain"},
    {"APIDeleteDomain", "v1.tulmar.domain.delete", "DeleteDomain"},
    {"APIAllDomains", "v1.tulmar.domain.all", "AllDomains"},
    {"APIAllFiles", "v1.tulmar.file.all", "AllFiles"},
    {"APICreateFile", "v1.tulmar.file.create", "CreateUpdateFile"},
    {"APIFileVersions", "v1.tulmar.file.allversions", "FileVersions"},
    {"APIFileVersionNew", "v1.tulmar.file.newversion", "NewFileVersion"},
    {"APIFileVersionDelete", "v1.tulmar.file.deleteversion", "DeleteFileVersion"},
    {"APIReadFile", "v1.tulmar.file.read", "ReadFile"},
    {"APIUpdateFile", "v1.tulmar.file.update", "CreateUpdateFile"},
    {"APIDeleteFile", "v1.tulmar.file.delete", "DeleteFile"},
    {"APIRefresh", "v1.tulmar.auth.refresh", "Refresh"},
    {"APIWhoAmI", "v1.tulmar.auth.whoami", "WhoAmI"},
    {"APILogin", "v1.tulmar.auth.login", "Login"},
    {"APILogout", "v1.tulmar.auth.logout", "Logout"},
    {"APIPasswordReset", "v1.tulmar.auth.resetpass", "PasswordReset"},
    {"APIImpersonateOrgStart", "v1.tulmar.auth.impersonateorgstart", "ImpersonateOrgStart"},
    {"APIImpersonateOrgStop", "v1.tulmar.auth.impersonateorgstop", "ImpersonateOrgStop"},
    {"APISelectOrg", "v1.tulmar.auth.selectorg", "SelectOrg"},
    {"APISetupMFA", "v1.tulmar.mfa.setup", "SetupMFA"},
    {"APIVerifyAndEnableMFA", "v1.tulmar.mfa.verification", "VerifyAndEnableMFA"},
    {"APIDisableMFA", "v1.tulmar.mfa.disable", "DisableMFA"},
    {"APIAllInvalidation", "v1.tulmar.invalidation.all", "AllInvalidations"},
    {"APIReadInvalidation", "v1.tulmar.invalidation.read", "ReadInvalidation"},
    {"APIReadInvalidationErrors", "v1.tulmar.invalidation.errors", "ReadInvalidationErrors"},
    {"APIReadInvalidationErrorsGrouped", "v1.tulmar.invalidation.errorsgrouped",
     "ReadInvalidationErrorsGrouped"},
    {"APICreateInvalidation", "v1.tulmar.invalidation.create", "CreateInvalidation"},
    {"APIBasicInvalidation", "v1.tulmar.invalidation.basic", ""},
    {"APIExecInvalidation", "v1.tulmar.invalidation.exec", "ExecInvalidation"},
    {"APIDeleteInvalidation", "v1.tulmar.invalidation.delete", "DeleteInvalidation"},
    {"APIDeleteAllInvalidation", "v1.tulmar.invalidation.deleteall", "DeleteAllInvalidation"},
    {"APIAllAccounts", "v1.tulmar.account.all", "AllAccounts"},
    {"APICreateAccount", "v1.tulmar.account.create", "CreateUpdateAccount"},
    {"APIUnlockAccount", "v1.tulmar.account.unlock", "UnlockAccount"},
    {"APILockAccount", "v1.tulmar.account.lock", "LockAccount"},
    {"APIUpdatePassword", "v1.tulmar.account.passwordUpdate", "UpdatePassword"},
    {"APIRetrieveAccountAttributes", "v1.tulmar.account.retrieveattributes", "RetrieveAttributes"},
    {"APIStoreAccountAttributes", "v1.tulmar.account.storeattributes", "StoreAttributes"},
    {"APIReadAccount", "v1.tulmar.account.read", "ReadAccount"},
    {"APIUpdateAccount", "v1.tulmar.account.update", "CreateUpdateAccount"},
    {"APIDeleteAccount", "v1.tulmar.account.delete", "DeleteAccount"},
    {"APIAllOrgs", "v1.tulmar.org.all", "AllOrgs"},
    {"APICreateOrg", "v1.tulmar.org.create", "CreateUpdateOrg"},
    {"APIUnlockOrg", "v1.tulmar.org.unlock", "UnlockOrg"},
    {"APIOrgCallback", "v1.tulmar.org.callback", "OrgCallback"},
    {"APIEnableMFARequirement", "v1.tulmar.org.requiremfa", "EnableOrgMFA"},
    {"APIDisableMFARequirement", "v1.tulmar.org.unrequiremfa", "DisableOrgMFA"},
    {"APILockOrg", "v1.tulmar.org.lock", "LockOrg"},
    {"APIReadOrg", "v1.tulmar.org.read", "ReadOrg"},
    {"APIUpdateOrg", "v1.tulmar.org.update", "CreateUpdateOrg"},
    {"APIAssignOrgAccount", "v1.tulmar.org.assign", "AssignOrgAccount"},
    {"APIUnassignOrgAccount", "v1.tulmar.org.unassign", "UnassignOrgAccount"},
    {"APIDeleteOrg", "v1.tulmar.org.delete", "DeleteOrg"},
    {"APIAllSessions", "v1.tulmar.session.all", "AllSessions"},
    {"APIReadSession", "v1.tulmar.session.read", "ReadSession"},
    {"APIRequestSession", "v1.tulmar.session.create", "RequestSession"},
    {"APICreateCustomSession", "v1.tulmar.session.custom", "CreateCustomSession"},
    {"APIDeleteSession", "v1.tulmar.session.delete", "DeleteSession"},
    {"APIAllOwnerships", "v1.tulmar.ownership.all", "AllOwnerships"},
    {"APIAllPerms", "v1.tulmar.perm.all", "AllPerms"},
    {"APICreatePerm", "v1.tulmar.perm.create", "CreateUpdatePerm"},
    {"APIReadPerm", "v1.tulmar.perm.read", "ReadPerm"},
    {"APIUpdatePerm", "v1.tulmar.perm.update", "CreateUpdatePerm"},
    {"APIDeletePerm", "v1.tulmar.perm.delete", "DeletePerm"},
    {"APIRequirementsPerm", "v1.tulmar.perm.requirements", "RequirementsPerms"},
    {"APIAllRoles", "v1.tulmar.role.all", "AllRoles"},
    {"APIReadRole", "v1.tulmar.role.read", "ReadRole"},
    {"APICreateRole", "v1.tulmar.role.create", "CreateUpdateRole"},
    {"APIUpdateRole", "v1.tulmar.role.update", "CreateUpdateRole"},
    {"APIDeleteRole", "v1.tulmar.role.delete", "DeleteRole"},
    {"APITemplateRoles", "v1.tulmar.role.templates", "TemplateRoles"},
    {"APIAllIDPs", "v1.tulmar.idp.all", "AllIDPs"},
    {"APICreateIDP", "v1.tulmar.idp.create", "CreateUpdateIDP"},
    {"APIReadIDP", "v1.tulmar.idp.read", "ReadIDP"},
    {"APIUpdateIDP", "v1.tulmar.idp.update", "CreateUpdateIDP"},
    {"APIDeleteIDP", "v1.tulmar.idp.delete", "DeleteIDP"},
    {"APIAllRoutingRules", "v1.tulmar.routingrule.all", "AllRoutingRules"},
    {"APICreateRoutingRule", "v1.tulmar.routingrule.create", "CreateUpdateRoutingRule"},
    {"APIReadRoutingRule", "v1.tulmar.routingrule.read", "ReadRoutingRule"},
    {"APIDeleteRoutingRule", "v1.tulmar.routingrule.delete", "DeleteRoutingRule"},
    {"APIUpdateRoutingRule", "v1.tulmar.routingrule.update", "CreateUpdateRoutingRule"},
    {"APIAllExternalRoutes", "v1.tulmar.externalroute.all", "AllExternalRoutes"},
    {"APICreateExternalRoute", "v1.tulmar.externalroute.create", "CreateUpdateExternalRoute"},
    {"APIReadExternalRoute", "v1.tulmar.externalroute.read", "ReadExternalRoute"},
    {"APIDeleteExternalRoute", "v1.tulmar.externalroute.delete", "DeleteExternalRoute"},
    {"APIUpdateExternalRoute", "v1.tulmar.externalroute.update", "CreateUpdateExternalRoute"},
    {"APIAllPluginGRPCs", "v1.tulmar.plugingrpc.all", "AllPluginGRPCs"},
    {"APICreatePluginGRPC", "v1.tulmar.plugingrpc.create", "CreateUpdatePluginGRPC"},
    {"APIReadPluginGRPC", "v1.tulmar.plugingrpc.read", "ReadPluginGRPC"},
    {"APIDeletePluginGRPC", "v1.tulmar.plugingrpc.delete", "DeletePluginGRPC"},
    {"APIUpdatePluginGRPC", "v1.tulmar.plugingrpc.update", "CreateUpdatePluginGRPC"},
    {"APIAllASNRoutes", "v1.tulmar.asnroute.all", "AllASNRoutes"},
    {"APICreateASNRoute", "v1.tulmar.asnroute.create", "CreateUpdateASNRoute"},
    {"APIReadASNRoute", "v1.tulmar.asnroute.read", "ReadASNRoute"},
    {"APIDeleteASNRoute", "v1.tulmar.asnroute.delete", "DeleteASNRoute"},
    {"APIUpdateASNRoute", "v1.tulmar.asnroute.update", "CreateUpdateASNRoute"},
    {"APIAllRejectRoutes", "v1.tulmar.rejectroute.all", "AllRejectRoutes"},
    {"APICreateRejectRoute", "v1.tulmar.rejectroute.create", "CreateUpdateRejectRoute"},
    {"APIReadRejectRoute", "v1.tulmar.rejectroute.read", "ReadRejectRoute"},
    {"APIDeleteRejectRoute", "v1.tulmar.rejectroute.delete", "DeleteRejectRoute"},
    {"APIUpdateRejectRoute", "v1.tulmar.rejectroute.update", "CreateUpdateRejectRoute"},
    {"APIAllCIDRRoutes", "v1.tulmar.cidrroute.all", "AllCIDRRoutes"},
    {"APICreateCIDRRoute", "v1.tulmar.cidrroute.create", "CreateUpdateCIDRRoute"},
    {"APIReadCIDRRoute", "v1.tulmar.cidrroute.read", "ReadCIDRRoute"},
    {"APIDeleteCIDRRoute", "v1.tulmar.cidrroute.delete", "DeleteCIDRRoute"},
    {"APIUpdateCIDRRoute", "v1.tulmar.cidrroute.update", "CreateUpdateCIDRRoute"},
    {"APIAllRegExpRoutes", "v1.tulmar.regexproute.all", "AllRegExpRoutes"},
    {"APICreateRegExpRoute", "v1.tulmar.regexproute.create", "CreateUpdateRegExpRoute"},
    {"APIReadRegExpRoute", "v1.tulmar.regexproute.read", "ReadRegExpRoute"},
    {"APIDeleteRegExpRoute", "v1.tulmar.regexproute.delete", "DeleteRegExpRoute"},
    {"APIUpdateRegExpRoute", "v1.tulmar.regexproute.update", "CreateUpdateRegExpRoute"},
    {"APIAllGeolocationRoutes", "v1.tulmar.geolocationroute.all", "AllGeolocationRoutes"},
    {"APICreateGeolocationRoute", "v1.tulmar.geolocationroute.create",
     "CreateUpdateGeolocationRoute"},
    {"APIReadGeolocationRoute", "v1.tulmar.geolocationroute.read", "ReadGeolocationRoute"},
    {"APIDeleteGeolocationRoute", "v1.tulmar.geolocationroute.delete", "DeleteGeolocationRoute"},
    {"APIUpdateGeolocationRoute", "v1.tulmar.geolocationroute.update",
     "CreateUpdateGeolocationRoute"},
    {"APIGeolocationLookup", "v1.tulmar.geolocationroute.lookup", "GeolocationLookup"},
    {"APIGeolocationSuggestions", "v1.tulmar.geolocationroute.suggestions",
     "GeolocationSuggestions"},
    {"APIRouterRead", "v1.tulmar.router.read", "ReadRouter"},
    {"APIRouterAll", "v1.tulmar.router.all", "AllRouters"},
    {"APIRouterDelete", "v1.tulmar.router.delete", "DeleteRouter"},
    {"APIRouterCPU", "v1.tulmar.router.cpu", "RouterCPU"},
    {"APIRouterNet", "v1.tulmar.router.net", "RouterNet"},
    {"APIRouterMem", "v1.tulmar.router.mem", "RouterMem"},
    {"APIRouterDebug", "v1.tulmar.router.debug", "RouterDebug"},
    {"APICreateRouterTag", "v1.tulmar.router.create", "RouterCreateTag"},
    {"APIAssignRouterCertificate", "v1.tulmar.router.certificate", "RouterAssignCertificate"},
    {"APIRouterAddresses", "v1.tulmar.router.ips", "RouterAddresses"},
    {"APIRouterQuellorStats", "v1.tulmar.router.quellorstat", "RouterQuellorStats"},
    {"APIRouterTrace", "v1.tulmar.router.trace", "RouterTrace"},
    {"APITransferRouter", "v1.tulmar.router.transfer", "RouterTransfer"},
    {"APIAllRoutingPlugins", "v1.tulmar.plugin.all", "AllRoutingPlugins"},
    {"APICreateRoutingPlugin", "v1.tulmar.plugin.create", "CreateUpdateRoutingPlugin"},
    {"APIReadRoutingPlugin", "v1.tulmar.plugin.read", "ReadRoutingPlugin"},
    {"APIDeleteRoutingPlugin", "v1.tulmar.plugin.delete", "DeleteRoutingPlugin"},
    {"APIUpdateRoutingPlugin", "v1.tulmar.plugin.update", "CreateUpdateRoutingPlugin"},
    {"APIAllPrivateTokens", "v1.tulmar.privatetoken.all", "AllPrivateTokens"},
    {"APICreatePrivateToken", "v1.tulmar.privatetoken.create", "CreateUpdatePrivateToken"},
    {"APIUpdatePrivateToken", "v1.tulmar.privatetoken.create", "CreateUpdatePrivateToken"},
    {"APIReadPrivateToken", "v1.tulmar.privatetoken.read", "ReadPrivateToken"},
    {"APIDeletePrivateToken", "v1.tulmar.privatetoken.delete", "DeletePrivateToken"},
    {"APIAllSharedTokens", "v1.tulmar.sharedtoken.all", "AllSharedTokens"},
    {"APICreateSharedToken", "v1.tulmar.sharedtoken.create", "CreateUpdateSharedToken"},
    {"APIUpdateSharedToken", "v1.tulmar.sharedtoken.create", "CreateUpdateSharedToken"},
    {"APIUseSharedToken", "v1.tulmar.sharedtoken.use", "UseSharedToken"},
    {"APIReadSharedToken", "v1.tulmar.sharedtoken.read", "ReadSharedToken"},
    {"APIDeleteSharedToken", "v1.tulmar.sharedtoken.delete", "DeleteSharedToken"},
    {"APIAllConfigs", "v1.tulmar.config.all", "AllConfigs"},
    {"APICreateConfig", "v1.tulmar.config.create", ""},
    {"APIDeleteConfig", "v1.tulmar.config.delete", "DeleteConfig"},
    {"APIUpdateConfig", "v1.tulmar.config.update", "CreateUpdateConfig"},
    {"APIAllConfigSets", "v1.tulmar.configset.all", "AllConfigSets"},
    {"APICreateConfigSet", "v1.tulmar.configset.create", "CreateUpdateConfigSet"},
    {"APIReadConfigSet", "v1.tulmar.configset.read", "ReadConfigSet"},
    {"APIDeleteConfigSet", "v1.tulmar.configset.delete", "DeleteConfigSet"},
    {"APIUpdateConfigSet", "v1.tulmar.configset.update", "CreateUpdateConfigSet"},
    {"APIConfigSetDefaults", "v1.tulmar.configset.default", "ConfigSetDefaults"},
    {"APIAllCertificates", "v1.tulmar.certificate.all", "AllCertificatesTLS"},
    {"APICreateCertificate", "v1.tulmar.certificate.create", "CreateUpdateCertificateTLS"},
    {"APIReadCertificate", "v1.tulmar.certificate.read", "ReadCertificateTLS"},
    {"APIDeleteCertificate", "v1.tulmar.certificate.delete", "DeleteCertificateTLS"},
    {"APIUpdateCertificate", "v1.tulmar.certificate.update", "CreateUpdateCertificateTLS"},
    {"APICertificateCipherSuites", "v1.tulmar.certificate.ciphersuites", "CipherSuites"},
    {"APICertificateAcmeRetry", "v1.tulmar.certificate.acmeretry", "CertificateAcmeRetry"},
    {"APICertificateAcmeRevoke", "v1.tulmar.certificate.acmerevoke", "CertificateAcmeRevoke"},
    {"APIAllTagRoutes", "v1.tulmar.tagroute.all", "AllTagRoutes"},
    {"APICreateTagRoute", "v1.tulmar.tagroute.create", "CreateUpdateTagRoute"},
    {"APIReadTagRoute", "v1.tulmar.tagroute.read", "ReadTagRoute"},
    {"APIDeleteTagRoute", "v1.tulmar.tagroute.delete", "DeleteTagRoute"},
    {"APIUpdateTagRoute", "v1.tulmar.tagroute.update", "CreateUpdateTagRoute"},
    {"APIAllGitRepos", "v1.tulmar.gitrepo.all", "AllGitRepos"},
    {"APICreateGitRepo", "v1.tulmar.gitrepo.create", "CreateUpdateGitRepo"},
    {"APIReadGitRepo", "v1.tulmar.gitrepo.read", "ReadGitRepo"},
    {"APIUpdateGitRepo", "v1.tulmar.gitrepo.update", "CreateUpdateGitRepo"},
    {"APIDeleteGitRepo", "v1.tulmar.gitrepo.delete", "DeleteGitRepo"},
    {"APIAllACMEAccounts", "v1.tulmar.acmeaccount.all", "AllACME"},
    {"APICreateACMEAccount", "v1.tulmar.acmeaccount.create", "CreateUpdateACME"},
    {"APIUpdateACMEAccount", "v1.tulmar.acmeaccount.update", "CreateUpdateACME"},
    {"APIReadACMEAccount", "v1.tulmar.acmeaccount.read", "ReadACME"},
    {"APIDeleteACMEAccount", "v1.tulmar.acmeaccount.delete", "DeleteACME"},
    {"APIValidateACMEDirectoryURL", "v1.tulmar.acmeaccount.validate", "ValidateACMEDirectory"},
    {"APILookupACMEDNSRecord", "v1.tulmar.acmeaccount.dnslookup", "DNSRecordLookup"},
};

// One operation name with the subject it actually produced, so that a later test can look for
// collisions among real output rather than among the table's expectations.
struct Rendered {
  std::string op, subject;
};

// Renders every expected row through the catalogue and checks it.
std::vector<Rendered> RenderAll() {
  // Goes from the table to the catalogue; the opposite direction, a catalogue entry without a row,
  // is left to EveryOperation. Failed checks here are non-fatal, so one run reports all mismatches
  // together.
  std::map<std::string, const Operation*> byName;
  // A second entry with the same name makes emplace return false, which fails the check. op has to
  // be a reference, because the map keeps its address beyond the iteration.
  for (const auto& op : Catalogue()) EXPECT_TRUE(byName.emplace(op.name, &op).second) << op.name;
  // One generator for each form of subject. The shared pointers stay in scope for the whole loop,
  // which keeps the raw pointer gen valid.
  auto agent = MustNew("agent", "12-edge1");
  auto router = MustNew("router", "5-r");
  auto own = MustNew("tulmar", "");
  auto apigw = MustNew("apigw", "");
  auto any = MustNew("any", "");
  std::vector<Rendered> out;
  for (const auto& row : kExpected) {
    auto it = byName.find(row.op);
    // A row without an operation is reported and skipped, so the rows after it are still checked.
    if (it == byName.end()) {
      ADD_FAILURE() << "missing operation " << row.op;
      continue;
    }
    const Operation& op = *it->second;
    std::string want = row.subject;
    // Rows that match none of the prefixes below, such as "v1.ping.ping" or
    // "v1.uiserver.configure", are rendered by the "any" generator. It adds no service of its own,
    // so "uiserver" in the latter has to come from the operation itself.
    const SubjectGenerator* gen = any.get();
    // Replace edits want in place and returns whether it found the pattern, so a single call both
    // fills in the placeholder and selects the generator. "v1.agent.<agent>.agent.hb" becomes
    // "v1.agent.12-edge1.agent.hb", matching the name given to the agent generator above. Change
    // one of the two names and the other must follow.
    if (RE2::Replace(&want, R"(^v1\.agent\.<agent>)", "v1.agent.12-edge1")) {
      gen = agent.get();
    } else if (RE2::Replace(&want, R"(^v1\.router\.<router>)", "v1.router.5-r")) {
      gen = router.get();
    } else if (want.starts_with("v1.tulmar.")) {
      gen = own.get();
    } else if (want.starts_with("v1.apigw.")) {
      gen = apigw.get();
    }
    std::string got;
    // Again the replacement doubles as the test: a row with this placeholder needs an operation
    // that takes an id, and the same "cid-1" goes into both the expectation and the call.
    if (RE2::Replace(&want, "<component id>", "cid-1")) {
      EXPECT_EQ(op.kind, Operation::Kind::kComponentID) << row.op;
      // The kind check above doesn't stop the loop, and calling through a null member pointer is
      // undefined, so a row without render_id is left here. It is then missing from the result as
      // well.
      if (op.render_id == nullptr) continue;
      // render_id and render are pointers to member functions, called on the generator chosen
      // above. This way the table drives the operations by name without a hand-written call for
      // each.
      got = (gen->*op.render_id)("cid-1");
    } else {
      EXPECT_NE(op.kind, Operation::Kind::kComponentID) << row.op;
      got = (gen->*op.render)();
    }
    EXPECT_EQ(got, want) << row.op;
    // Wrapping the handler in std::string makes this a comparison of contents and not of pointers.
    EXPECT_EQ(std::string(op.handler), row.handler) << row.op;
    // The names beginning with "APIGW" also begin with "API", but belong to another group:
    // APIGWDebug, for example, is a component id operation. They have to be excluded explicitly.
    const bool api = std::string_view(row.op).starts_with("API") &&
                     !std::string_view(row.op).starts_with("APIGW");
    if (api) {
      // The first character of the handler is zero when the string is empty, so an API row without
      // a handler, such as APICreateConfig, must be kUnserved and one with a handler must be kAPI.
      EXPECT_EQ(op.kind, *row.handler ? Operation::Kind::kAPI : Operation::Kind::kUnserved)
          << row.op;
    } else {
      // Outside the API group neither kAPI nor kUnserved may occur. Which of the two remaining
      // kinds is right was settled above by the placeholder check.
      EXPECT_TRUE(op.kind == Operation::Kind::kPlain || op.kind == Operation::Kind::kComponentID)
          << row.op;
    }
    // An operation with several rows is added once for each, with a different subject every time.
    out.push_back({row.op, got});
  }
  return out;
}

// RenderAll verifies subject, handler and kind row by row. Comparing the two sets of names adds
// what it can't see: a catalogue operation that has no row in the table.
TEST(CatalogueTest, EveryOperation) {
  auto rendered = RenderAll();
  std::set<std::string> expectedOps;
  // The set folds the repeated Acme rows into one name each, which makes it comparable with the
  // catalogue, where names are unique.
  for (const auto& row : kExpected) expectedOps.insert(row.op);
  std::set<std::string> catalogueOps;
  for (const auto& op : Catalogue()) catalogueOps.insert(std::string(op.name));
  EXPECT_EQ(catalogueOps, expectedOps);
  // The fixed totals catch an operation that was added to or removed from both the table and the
  // catalogue, a change that the set comparison accepts. Here 297 is made up of 241 API operations
  // and 56 others.
  EXPECT_EQ(Catalogue().size(), 297u);
  size_t api = 0, served = 0;
  for (const auto& op : Catalogue()) {
    // Each comparison yields a bool that is added as 0 or 1. Unserved operations count as API but
    // not as served.
    api += op.kind == Operation::Kind::kAPI || op.kind == Operation::Kind::kUnserved;
    served += op.kind == Operation::Kind::kAPI;
  }
  EXPECT_EQ(api, 241u);
  // The gap of three to the API total is APIQTXGroupRelated, APIBasicInvalidation and
  // APICreateConfig, the API rows with an empty handler.
  EXPECT_EQ(served, 238u);
}

// Two operations on one subject would receive each other's messages, so a collision has to be
// deliberate. Creating and updating a token is the one accepted case, for private and for shared
// tokens; a new pair fails this test until it is listed here.
TEST(CatalogueTest, OnlyTokenCreateAndUpdateShareASubject) {
  // Maps each rendered subject to the names that produced it. As the names form a set, an
  // operation rendered to the same subject twice would not count as sharing.
  std::map<std::string, std::set<std::string>> bySubject;
  for (const auto& r : RenderAll()) bySubject[r.subject].insert(r.op);
  std::map<std::string, std::set<std::string>> shared;
  for (const auto& [subject, ops] : bySubject)
    if (ops.size() > 1) shared[subject] = ops;
  // The whole map is compared, so the test fails for an unexpected collision and equally when one
  // of these two pairs stops sharing its subject.
  const std::map<std::string, std::set<std::string>> want = {
      {"v1.tulmar.privatetoken.create", {"APICreatePrivateToken", "APIUpdatePrivateToken"}},
      {"v1.tulmar.sharedtoken.create", {"APICreateSharedToken", "APIUpdateSharedToken"}},
  };
  EXPECT_EQ(shared, want);
}

// Agent and Router both return the third part of a subject and need at least four parts.
// "v1.agent.12-edge1" has three and is refused, while "v1.agent.12-edge1.agent" has four and gives
// "12-edge1"; further parts are ignored. The key must then be a valid token, so wildcards and
// spaces are errors.
TEST(SubjectTest, ComponentKey) {
  struct Case {
    std::string subject, want, error;
  };
  // The text "..." splits into four empty parts. It passes the count and fails on the empty key,
  // which shows that the two checks are separate and run in this order.
  const Case cases[] = {
      {"", "", "Empty subject text"},
      {"v1.agent.12-edge1", "", "invalid subject format, too few subject parts"},
      {"v1", "", "invalid subject format, too few subject parts"},
      {"v1.agent.12-edge1.agent.hb.extra", "12-edge1", ""},
      {"v1.agent.12-edge1.agent", "12-edge1", ""},
      {"v1.agent.5-r.router.hbupdate", "5-r", ""},
      {"...", "", "invalid subject format, component key is not a valid subject token"},
      {"v1.agent.*.agent.hb", "", "invalid subject format, component key is not a valid subject token"},
      {"v1.agent.12-edge>.agent.hb", "", "invalid subject format, component key is not a valid subject token"},
      {"v1.agent.12-bad name.agent.hb", "", "invalid subject format, component key is not a valid subject token"},
  };
  for (const auto& c : cases) {
    // Both functions get the same cases and must give the same answers. Neither looks at the
    // service or the scope: Router takes the key from an agent subject, and Agent takes "5-r" from
    // one whose fourth part is "router".
    for (auto f : {&Agent, &Router}) {
      auto got = f(c.subject);
      EXPECT_EQ(got.err() ? got.err().text() : "", c.error) << c.subject;
      if (c.error.empty()) {
        EXPECT_EQ(*got, c.want) << c.subject;
      }
    }
  }
}

// A token is one part between dots, a subject is a dotted row of them. Hence "12-edge1" passes as
// both, and "v1.agent.12-edge1.agent.hb" as a subject alone. CheckSubject refuses wildcards, empty
// parts, white space and control characters, so a pattern fit for subscribing does not pass it.
TEST(SubjectTest, Tokens) {
  struct Case {
    // Held as std::string so that a case can contain a zero byte. The last one gives its length,
    // 6, because a bare literal would end at "v1.a", which is a valid subject.
    std::string text;
    bool token;  // ValidToken
    bool subject;  // CheckSubject passes
  };
  const Case cases[] = {
      {"12-edge1", true, true},
      {"v1.agent.12-edge1.agent.hb", false, true},
      {"_INBOX.zaruzivara.agent.12-edge1.AbC09", false, true},
      {"", false, false},
      {"12-bad name", false, false},
      {"v1.agent.12-bad name.agent.hb", false, false},
      {"v1.agent.12-tab\there.agent.hb", false, false},
      {"v1.agent.12-nl\r\n.agent.hb", false, false},
      {"v1.agent.12-bad.name.agent.hb", false, true},  // the dot splits it into valid tokens
      {"v1.agent.*.agent.hb", false, false},
      {"v1.agent.12-edge*.agent.hb", false, false},
      {"v1.agent.>", false, false},
      {"v1.uiserver..s.t", false, false},
      {"v1.tulmar.", false, false},
      {".v1", false, false},
      {std::string("v1.a\0b", 6), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidToken(c.text), c.token) << c.text;
    // An Error converts to true when it holds an error, so !e means that the subject passed.
    const helpers::Error e = CheckSubject(c.text);
    EXPECT_EQ(!e, c.subject) << c.text;
    if (e) {
      // The message has to quote the subject as it was given, including any tab or line break in
      // it.
      EXPECT_NE(e.text().find(fmt::format("invalid subject \"{}\"", c.text)), std::string::npos) << e.text();
    }
  }
  // A reply subject can go wrong on its own: here a space in the agent's name spoils an inbox
  // subject while the publish subject is fine.
  const std::string bad = "_INBOX.zaruzivara.agent.12-bad name.x";
  // The reply is passed as a pointer, and null stands for a message without a reply subject, which
  // is no error.
  EXPECT_FALSE(CheckPublish("v1.agent.1-a.agent.hb", nullptr));
  EXPECT_TRUE(CheckPublish("v1.agent.1-a.agent.hb", &bad));
  // Even when the reply is at fault, the message names the subject being published to, so that the
  // log shows which message was refused.
  EXPECT_NE(CheckPublish("v1.agent.1-a.agent.hb", &bad).text().find("v1.agent.1-a.agent.hb"), std::string::npos);
}

// An agent or router with a name gets both put into its reply address. In the other cases they are
// left out, so {"agent", ""} leads to a shorter address instead of one with an empty part, and
// {"tulmar", "x"} drops the name.
TEST(ReplyAddressTest, Forms) {
  struct Case {
    ReplyAddress addr;
    // A regular expression, because the last part differs with each call. The dots are escaped to
    // match literally.
    std::string pattern;
  };
  const Case cases[] = {
      {{"agent", "12-edge1"}, R"(_INBOX\.zaruzivara\.agent\.12-edge1\.[A-Za-z0-9]{22})"},
      {{"router", "5-r"}, R"(_INBOX\.zaruzivara\.router\.5-r\.[A-Za-z0-9]{22})"},
      {{"agent", ""}, R"(_INBOX\.zaruzivara\.[A-Za-z0-9]{22})"},
      {{"tulmar", "x"}, R"(_INBOX\.zaruzivara\.[A-Za-z0-9]{22})"},
      {{"", ""}, R"(_INBOX\.zaruzivara\.[A-Za-z0-9]{22})"},
  };
  for (const auto& c : cases) {
    const std::string got = c.addr.Generate();
    // FullMatch covers the whole text, so a longer suffix or an extra part fails as well. Exactly
    // 22 letters and digits are required at the end.
    EXPECT_TRUE(RE2::FullMatch(got, c.pattern)) << got;
  }
}

// Replies are told apart by their address, so a repeated one could deliver an answer to the wrong
// request. Eight threads draw 100000 addresses each, and all 800000 must differ.
TEST(ReplyAddressTest, NeverRepeatsAcrossThreads) {
  constexpr int kThreads = 8, kDraws = 100000;
  // Sized before the threads start, with one inner vector for each, so that a thread writes to its
  // own slot and no lock is needed. A lock would also make the threads take turns and hide races
  // inside Generate.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      drawn[t].reserve(kDraws);
      // Each thread has its own object with equal contents, so uniqueness can't rest on state kept
      // in one shared ReplyAddress.
      const ReplyAddress addr{"tulmar", ""};
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(addr.Generate());
    });
  // Joining comes before reading drawn: it is what makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  std::unordered_set<std::string> seen;
  // Room for the full number up front avoids rehashing while the set grows.
  seen.reserve(kThreads * kDraws);
  for (const auto& d : drawn)
    for (const auto& s : d) ASSERT_TRUE(seen.insert(s).second) << "repeated " << s;
  // Without repeats the set holds one entry for each draw, so this confirms that all threads
  // delivered their full share.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kDraws));
}

}  // namespace
}  // namespace tulmar::qnats
