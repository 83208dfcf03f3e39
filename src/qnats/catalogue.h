#pragma once
// The subject catalogue: every message kind of the bus protocol, written
// once. The subject generator, the catalogue listing and the dispatch table
// all expand this list, so a subject is never spelled in a second place.
//
// TULMAR_QNATS_SUBJECTS(OP, ID, API, UNSERVED) calls, once per operation:
//   OP(Name, scope, task)               an operation without argument;
//   ID(Name, task)                      an operation whose scope is the
//                                       component identifier it is given;
//   API(Name, scope, task, Handler)     a management API call served by the
//                                       apiHandler method Handler;
//   UNSERVED(Name, scope, task)         an API call the server does not serve.
// API and UNSERVED rows are rendered on the server's own generator. A task
// may contain dots ("rollingupgrade.create"); it is part of the task.
// The private and shared token update operations deliberately share the
// subject of their create operation (task "create").

#define TULMAR_QNATS_SUBJECTS(OP, ID, API, UNSERVED) \
  /* Server, gateway, UI-server and broadcast subjects. */ \
  OP(AnyPing, "ping", "ping") \
  ID(TulmarDebug, "debug") \
  OP(TulmarDeploymentChange, "deployment", "change") \
  OP(TulmarAPILogEntry, "apilog", "create") \
  OP(APIGWKeyRequest, "keys", "all") \
  OP(APIGWKeyUpdate, "keys", "update") \
  OP(APIGWBasicInvalidationRequest, "invalidationbasic", "all") \
  OP(APIGWBasicInvalidationUpdate, "invalidationbasic", "update") \
  ID(APIGWDebug, "debug") \
  OP(UIServerConfigure, "uiserver", "configure") \
  OP(UIServerConfigRequest, "uiserver", "request") \
  OP(UIServerSSOStart, "uiserver", "sso") \
  OP(AcmeDeploySolution, "acmesolution", "deploy") \
  OP(AcmeUndeploySolution, "acmesolution", "undeploy") \
  /* Agent subjects: v1.agent.<agent>.<scope>.<task>. */ \
  OP(AgentHeartbeatUpdate, "agent", "hbupdate") \
  OP(AgentStatsUpdate, "agent", "statsupdate") \
  OP(AgentDeployed, "agent", "deployed") \
  OP(AgentUndeployed, "agent", "undeployed") \
  OP(AgentMaintenanceUpdate, "agent", "maintenanceupdate") \
  OP(AgentHeartbeat, "agent", "hb") \
  OP(AgentQuit, "agent", "quit") \
  OP(AgentSetUID, "agent", "setuid") \
  OP(AgentDeploy, "agent", "deploy") \
  OP(AgentUndeploy, "agent", "undeploy") \
  OP(AgentReload, "qtx", "reload") \
  OP(AgentCleanStaleQGs, "agent", "cleanstaleqgs") \
  OP(AgentMaintenance, "agent", "maintenance") \
  OP(AgentBaseURLCertificate, "certificate", "certificate") \
  OP(AgentInvalidation, "cache", "invalidation") \
  OP(AgentCommand, "agent", "cmd") \
  OP(AgentDebug, "agent", "debug") \
  OP(AgentFeatures, "agent", "features") \
  OP(AgentConfigure, "agent", "configure") \
  OP(AgentValidate, "agent", "validate") \
  OP(AgentCPU, "agent", "cpu") \
  OP(AgentMem, "agent", "mem") \
  OP(AgentNet, "agent", "net") \
  OP(AgentHTTPRequest, "http", "request") \
  OP(AgentBasicInvalidation, "invalidationbasic", "sync") \
  OP(AgentStatus, "agent", "status") \
  OP(AgentStatusUpdate, "agent", "statusupdate") \
  /* Router subjects: v1.router.<router>.<scope>.<task>. */ \
  OP(RouterHeartbeatUpdate, "router", "hbupdate") \
  OP(RouterStatsUpdate, "router", "statsupdate") \
  OP(RouterHeartbeat, "router", "hb") \
  OP(RouterStatus, "router", "status") \
  OP(RouterLock, "router", "lock") \
  OP(RouterSetUID, "router", "setuid") \
  OP(RouterDeploy, "router", "deploy") \
  OP(RouterConfigure, "router", "configure") \
  OP(RouterDebug, "router", "debug") \
  OP(RouterTrace, "router", "trace") \
  OP(RouterValidateRoutingRule, "router", "validate") \
  OP(RouterCPU, "router", "cpu") \
  OP(RouterMem, "router", "mem") \
  OP(RouterNet, "router", "net") \
  OP(RouterStatusUpdate, "router", "statusupdate") \
  /* API: v1.tulmar.command.<task>. */ \
  API(APICommand, "command", "exec", ExecuteCommand) \
  /* API: v1.tulmar.debug.<task>. */ \
  API(APIDebug, "debug", "all", Debug) \
  API(APIInternalMetrics, "debug", "internalmetrics", InternalMetrics) \
  /* API: v1.tulmar.agent.<task>. */ \
  API(APIAgentQuellorStats, "agent", "quellorstat", AgentQuellorStats) \
  API(APIAgentAll, "agent", "all", AllAgents) \
  API(APIAgentRead, "agent", "read", ReadAgent) \
  API(APIAgentDelete, "agent", "delete", DeleteAgent) \
  API(APICreateAgentTag, "agent", "create", AgentCreateTag) \
  API(APIAssignAgentCertificate, "agent", "certificate", AgentAssignCertificate) \
  API(APIAgentDebug, "agent", "debug", AgentDebug) \
  API(APIAgentFeatures, "agent", "features", AgentFeatures) \
  API(APIAgentCPU, "agent", "cpu", AgentCPU) \
  API(APIAgentMem, "agent", "mem", AgentMem) \
  API(APIAgentNet, "agent", "net", AgentNet) \
  API(APIAgentResumeRouting, "agent", "agentresumerouting", AgentsResumeRouting) \
  API(APIAgentStopRouting, "agent", "agentstoprouting", AgentsStopRouting) \
  API(APITransferAgent, "agent", "transfer", AgentTransfer) \
  /* API: v1.tulmar.apilog.<task>. */ \
  API(APILogEntries, "apilog", "log", APILogEntries) \
  /* API: v1.tulmar.tag.<task>. */ \
  API(APIAllTags, "tag", "all", AllTags) \
  API(APICreateTag, "tag", "create", CreateUpdateTag) \
  API(APIReadTag, "tag", "read", ReadTag) \
  API(APIDeleteTag, "tag", "delete", DeleteTag) \
  API(APIUpdateTag, "tag", "update", CreateUpdateTag) \
  API(APITagQuellorStats, "tag", "quellorstat", TagQuellorStats) \
  /* API: v1.tulmar.stats.<task>. */ \
  API(APIMemoryStats, "stats", "mem", MemoryStats) \
  API(APIDescrStats, "stats", "descr", DescrStats) \
  API(APICPUStats, "stats", "cpu", CPUStats) \
  API(APINetStats, "stats", "net", NetStats) \
  API(APIStats, "stats", "read", AllStats) \
  API(APIStatsDelete, "stats", "delete", DeleteStats) \
  /* API: v1.tulmar.qtxgroup.<task>. */ \
  API(APIQTXGroupValidateRouting, "qtxgroup", "validaterouting", QTXGroupValidateRouting) \
  UNSERVED(APIQTXGroupRelated, "qtxgroup", "related") \
  API(APIQTXGroupAvailableAgents, "qtxgroup", "agents", AvailableAgentsQTXGroups) \
  API(APIAddDomainToQTXGroup, "qtxgroup", "domaintask", AddDomain) \
  API(APIDeployQTXGroup, "qtxgroup", "deploy", DeployQTXGroup) \
  API(APIDeployStatusQTXGroup, "qtxgroup", "deploystatus", DeployStatusQTXGroup) \
  API(APIDeployLogQTXGroup, "qtxgroup", "deploylogs", DeployLogQTXGroup) \
  API(APIDeleteDeployLogQTXGroup, "qtxgroup", "deletedeploylogs", DeleteDeployLogQTXGroup) \
  API(APIRollbackQTXGroup, "qtxgroup", "rollback", RollbackQTXGroup) \
  API(APIReloadQTXGroup, "qtxgroup", "reload", ReloadQTXGroup) \
  API(APIValidateQTXGroup, "qtxgroup", "validate", ValidateQTXGroup) \
  API(APICompileQTXGroup, "qtxgroup", "compile", CompileQTXGroup) \
  API(APIUndeployQTXGroup, "qtxgroup", "undeploy", UndeployQTXGroup) \
  API(APIAllQTXGroups, "qtxgroup", "all", AllQTXGroups) \
  API(APIQTXGroupQuellorStats, "qtxgroup", "quellorstat", QTXGroupQuellorStats) \
  API(APICreateQTXGroup, "qtxgroup", "create", CreateUpdateQTXGroup) \
  API(APIReadQTXGroup, "qtxgroup", "read", ReadQTXGroup) \
  API(APIUpdateQTXGroup, "qtxgroup", "update", CreateUpdateQTXGroup) \
  API(APIDeleteQTXGroup, "qtxgroup", "delete", DeleteQTXGroup) \
  API(APIReadRollingUpgradeQTXGroup, "qtxgroup", "rollingupgrade", ReadRollingUpgradeQTXGroup) \
  API(APICreateRollingUpgradeQTXGroup, "qtxgroup", "rollingupgrade.create", CreateRollingUpgradeQTXGroup) \
  API(APIDeleteRollingUpgradeQTXGroup, "qtxgroup", "rollingupgrade.delete", DeleteRollingUpgradeQTXGroup) \
  API(APIApplyRollingUpgradeQTXGroup, "qtxgroup", "rollingupgrade.apply", ApplyRollingUpgradeQTXGroup) \
  API(APIPauseRollingUpgradeQTXGroup, "qtxgroup", "rollingupgrade.pause", PauseRollingUpgradeQTXGroup) \
  API(APIResumeRollingUpgradeQTXGroup, "qtxgroup", "rollingupgrade.resume", ResumeRollingUpgradeQTXGroup) \
  API(APINextRollingUpgradeQTXGroup, "qtxgroup", "rollingupgrade.next", ForceNextRollingUpgradeQTXGroup) \
  /* API: v1.tulmar.domain.<task>. */ \
  API(APICreateDomain, "domain", "create", CreateUpdateDomain) \
  API(APIDomainQuellorStats, "domain", "quellorstat", DomainQuellorStats) \
  API(APIReadDomain, "domain", "read", ReadDomain) \
  API(APIUpdateDomain, "domain", "update", CreateUpdateDomain) \
  API(APIDeleteDomain, "domain", "delete", DeleteDomain) \
  API(APIAllDomains, "domain", "all", AllDomains) \
  /* API: v1.tulmar.file.<task>. */ \
  API(APIAllFiles, "file", "all", AllFiles) \
  API(APICreateFile, "file", "create", CreateUpdateFile) \
  API(APIFileVersions, "file", "allversions", FileVersions) \
  API(APIFileVersionNew, "file", "newversion", NewFileVersion) \
  API(APIFileVersionDelete, "file", "deleteversion", DeleteFileVersion) \
  API(APIReadFile, "file", "read", ReadFile) \
  API(APIUpdateFile, "file", "update", CreateUpdateFile) \
  API(APIDeleteFile, "file", "delete", DeleteFile) \
  /* API: v1.tulmar.auth.<task>. */ \
  API(APIRefresh, "auth", "refresh", Refresh) \
  API(APIWhoAmI, "auth", "whoami", WhoAmI) \
  API(APILogin, "auth", "login", Login) \
  API(APILogout, "auth", "logout", Logout) \
  API(APIPasswordReset, "auth", "resetpass", PasswordReset) \
  API(APIImpersonateOrgStart, "auth", "impersonateorgstart", ImpersonateOrgStart) \
  API(APIImpersonateOrgStop, "auth", "impersonateorgstop", ImpersonateOrgStop) \
  API(APISelectOrg, "auth", "selectorg", SelectOrg) \
  /* API: v1.tulmar.mfa.<task>. */ \
  API(APISetupMFA, "mfa", "setup", SetupMFA) \
  API(APIVerifyAndEnableMFA, "mfa", "verification", VerifyAndEnableMFA) \
  API(APIDisableMFA, "mfa", "disable", DisableMFA) \
  /* API: v1.tulmar.invalidation.<task>. */ \
  API(APIAllInvalidation, "invalidation", "all", AllInvalidations) \
  API(APIReadInvalidation, "invalidation", "read", ReadInvalidation) \
  API(APIReadInvalidationErrors, "invalidation", "errors", ReadInvalidationErrors) \
  API(APIReadInvalidationErrorsGrouped, "invalidation", "errorsgrouped", ReadInvalidationErrorsGrouped) \
  API(APICreateInvalidation, "invalidation", "create", CreateInvalidation) \
  UNSERVED(APIBasicInvalidation, "invalidation", "basic") \
  API(APIExecInvalidation, "invalidation", "exec", ExecInvalidation) \
  API(APIDeleteInvalidation, "invalidation", "delete", DeleteInvalidation) \
  API(APIDeleteAllInvalidation, "invalidation", "deleteall", DeleteAllInvalidation) \
  /* API: v1.tulmar.account.<task>. */ \
  API(APIAllAccounts, "account", "all", AllAccounts) \
  API(APICreateAccount, "account", "create", CreateUpdateAccount) \
  API(APIUnlockAccount, "account", "unlock", UnlockAccount) \
  API(APILockAccount, "account", "lock", LockAccount) \
  API(APIUpdatePassword, "account", "passwordUpdate", UpdatePassword) \
  API(APIRetrieveAccountAttributes, "account", "retrieveattributes", RetrieveAttributes) \
  API(APIStoreAccountAttributes, "account", "storeattributes", StoreAttributes) \
  API(APIReadAccount, "account", "read", ReadAccount) \
  API(APIUpdateAccount, "account", "update", CreateUpdateAccount) \
  API(APIDeleteAccount, "account", "delete", DeleteAccount) \
  /* API: v1.tulmar.org.<task>. */ \
  API(APIAllOrgs, "org", "all", AllOrgs) \
  API(APICreateOrg, "org", "create", CreateUpdateOrg) \
  API(APIUnlockOrg, "org", "unlock", UnlockOrg) \
  API(APIOrgCallback, "org", "callback", OrgCallback) \
  API(APIEnableMFARequirement, "org", "requiremfa", EnableOrgMFA) \
  API(APIDisableMFARequirement, "org", "unrequiremfa", DisableOrgMFA) \
  API(APILockOrg, "org", "lock", LockOrg) \
  API(APIReadOrg, "org", "read", ReadOrg) \
  API(APIUpdateOrg, "org", "update", CreateUpdateOrg) \
  API(APIAssignOrgAccount, "org", "assign", AssignOrgAccount) \
  API(APIUnassignOrgAccount, "org", "unassign", UnassignOrgAccount) \
  API(APIDeleteOrg, "org", "delete", DeleteOrg) \
  /* API: v1.tulmar.session.<task>. */ \
  API(APIAllSessions, "session", "all", AllSessions) \
  API(APIReadSession, "session", "read", ReadSession) \
  API(APIRequestSession, "session", "create", RequestSession) \
  API(APICreateCustomSession, "session", "custom", CreateCustomSession) \
  API(APIDeleteSession, "session", "delete", DeleteSession) \
  /* API: v1.tulmar.ownership.<task>. */ \
  API(APIAllOwnerships, "ownership", "all", AllOwnerships) \
  /* API: v1.tulmar.perm.<task>. */ \
  API(APIAllPerms, "perm", "all", AllPerms) \
  API(APICreatePerm, "perm", "create", CreateUpdatePerm) \
  API(APIReadPerm, "perm", "read", ReadPerm) \
  API(APIUpdatePerm, "perm", "update", CreateUpdatePerm) \
  API(APIDeletePerm, "perm", "delete", DeletePerm) \
  API(APIRequirementsPerm, "perm", "requirements", RequirementsPerms) \
  /* API: v1.tulmar.role.<task>. */ \
  API(APIAllRoles, "role", "all", AllRoles) \
  API(APIReadRole, "role", "read", ReadRole) \
  API(APICreateRole, "role", "create", CreateUpdateRole) \
  API(APIUpdateRole, "role", "update", CreateUpdateRole) \
  API(APIDeleteRole, "role", "delete", DeleteRole) \
  API(APITemplateRoles, "role", "templates", TemplateRoles) \
  /* API: v1.tulmar.idp.<task>. */ \
  API(APIAllIDPs, "idp", "all", AllIDPs) \
  API(APICreateIDP, "idp", "create", CreateUpdateIDP) \
  API(APIReadIDP, "idp", "read", ReadIDP) \
  API(APIUpdateIDP, "idp", "update", CreateUpdateIDP) \
  API(APIDeleteIDP, "idp", "delete", DeleteIDP) \
  /* API: v1.tulmar.routingrule.<task>. */ \
  API(APIAllRoutingRules, "routingrule", "all", AllRoutingRules) \
  API(APICreateRoutingRule, "routingrule", "create", CreateUpdateRoutingRule) \
  API(APIReadRoutingRule, "routingrule", "read", ReadRoutingRule) \
  API(APIDeleteRoutingRule, "routingrule", "delete", DeleteRoutingRule) \
  API(APIUpdateRoutingRule, "routingrule", "update", CreateUpdateRoutingRule) \
  /* API: v1.tulmar.externalroute.<task>. */ \
  API(APIAllExternalRoutes, "externalroute", "all", AllExternalRoutes) \
  API(APICreateExternalRoute, "externalroute", "create", CreateUpdateExternalRoute) \
  API(APIReadExternalRoute, "externalroute", "read", ReadExternalRoute) \
  API(APIDeleteExternalRoute, "externalroute", "delete", DeleteExternalRoute) \
  API(APIUpdateExternalRoute, "externalroute", "update", CreateUpdateExternalRoute) \
  /* API: v1.tulmar.plugingrpc.<task>. */ \
  API(APIAllPluginGRPCs, "plugingrpc", "all", AllPluginGRPCs) \
  API(APICreatePluginGRPC, "plugingrpc", "create", CreateUpdatePluginGRPC) \
  API(APIReadPluginGRPC, "plugingrpc", "read", ReadPluginGRPC) \
  API(APIDeletePluginGRPC, "plugingrpc", "delete", DeletePluginGRPC) \
  API(APIUpdatePluginGRPC, "plugingrpc", "update", CreateUpdatePluginGRPC) \
  /* API: v1.tulmar.asnroute.<task>. */ \
  API(APIAllASNRoutes, "asnroute", "all", AllASNRoutes) \
  API(APICreateASNRoute, "asnroute", "create", CreateUpdateASNRoute) \
  API(APIReadASNRoute, "asnroute", "read", ReadASNRoute) \
  API(APIDeleteASNRoute, "asnroute", "delete", DeleteASNRoute) \
  API(APIUpdateASNRoute, "asnroute", "update", CreateUpdateASNRoute) \
  /* API: v1.tulmar.rejectroute.<task>. */ \
  API(APIAllRejectRoutes, "rejectroute", "all", AllRejectRoutes) \
  API(APICreateRejectRoute, "rejectroute", "create", CreateUpdateRejectRoute) \
  API(APIReadRejectRoute, "rejectroute", "read", ReadRejectRoute) \
  API(APIDeleteRejectRoute, "rejectroute", "delete", DeleteRejectRoute) \
  API(APIUpdateRejectRoute, "rejectroute", "update", CreateUpdateRejectRoute) \
  /* API: v1.tulmar.cidrroute.<task>. */ \
  API(APIAllCIDRRoutes, "cidrroute", "all", AllCIDRRoutes) \
  API(APICreateCIDRRoute, "cidrroute", "create", CreateUpdateCIDRRoute) \
  API(APIReadCIDRRoute, "cidrroute", "read", ReadCIDRRoute) \
  API(APIDeleteCIDRRoute, "cidrroute", "delete", DeleteCIDRRoute) \
  API(APIUpdateCIDRRoute, "cidrroute", "update", CreateUpdateCIDRRoute) \
  /* API: v1.tulmar.regexproute.<task>. */ \
  API(APIAllRegExpRoutes, "regexproute", "all", AllRegExpRoutes) \
  API(APICreateRegExpRoute, "regexproute", "create", CreateUpdateRegExpRoute) \
  API(APIReadRegExpRoute, "regexproute", "read", ReadRegExpRoute) \
  API(APIDeleteRegExpRoute, "regexproute", "delete", DeleteRegExpRoute) \
  API(APIUpdateRegExpRoute, "regexproute", "update", CreateUpdateRegExpRoute) \
  /* API: v1.tulmar.geolocationroute.<task>. */ \
  API(APIAllGeolocationRoutes, "geolocationroute", "all", AllGeolocationRoutes) \
  API(APICreateGeolocationRoute, "geolocationroute", "create", CreateUpdateGeolocationRoute) \
  API(APIReadGeolocationRoute, "geolocationroute", "read", ReadGeolocationRoute) \
  API(APIDeleteGeolocationRoute, "geolocationroute", "delete", DeleteGeolocationRoute) \
  API(APIUpdateGeolocationRoute, "geolocationroute", "update", CreateUpdateGeolocationRoute) \
  API(APIGeolocationLookup, "geolocationroute", "lookup", GeolocationLookup) \
  API(APIGeolocationSuggestions, "geolocationroute", "suggestions", GeolocationSuggestions) \
  /* API: v1.tulmar.router.<task>. */ \
  API(APIRouterRead, "router", "read", ReadRouter) \
  API(APIRouterAll, "router", "all", AllRouters) \
  API(APIRouterDelete, "router", "delete", DeleteRouter) \
  API(APIRouterCPU, "router", "cpu", RouterCPU) \
  API(APIRouterNet, "router", "net", RouterNet) \
  API(APIRouterMem, "router", "mem", RouterMem) \
  API(APIRouterDebug, "router", "debug", RouterDebug) \
  API(APICreateRouterTag, "router", "create", RouterCreateTag) \
  API(APIAssignRouterCertificate, "router", "certificate", RouterAssignCertificate) \
  API(APIRouterAddresses, "router", "ips", RouterAddresses) \
  API(APIRouterQuellorStats, "router", "quellorstat", RouterQuellorStats) \
  API(APIRouterTrace, "router", "trace", RouterTrace) \
  API(APITransferRouter, "router", "transfer", RouterTransfer) \
  /* API: v1.tulmar.plugin.<task>. */ \
  API(APIAllRoutingPlugins, "plugin", "all", AllRoutingPlugins) \
  API(APICreateRoutingPlugin, "plugin", "create", CreateUpdateRoutingPlugin) \
  API(APIReadRoutingPlugin, "plugin", "read", ReadRoutingPlugin) \
  API(APIDeleteRoutingPlugin, "plugin", "delete", DeleteRoutingPlugin) \
  API(APIUpdateRoutingPlugin, "plugin", "update", CreateUpdateRoutingPlugin) \
  /* API: v1.tulmar.privatetoken.<task>. */ \
  API(APIAllPrivateTokens, "privatetoken", "all", AllPrivateTokens) \
  API(APICreatePrivateToken, "privatetoken", "create", CreateUpdatePrivateToken) \
  API(APIUpdatePrivateToken, "privatetoken", "create", CreateUpdatePrivateToken) \
  API(APIReadPrivateToken, "privatetoken", "read", ReadPrivateToken) \
  API(APIDeletePrivateToken, "privatetoken", "delete", DeletePrivateToken) \
  /* API: v1.tulmar.sharedtoken.<task>. */ \
  API(APIAllSharedTokens, "sharedtoken", "all", AllSharedTokens) \
  API(APICreateSharedToken, "sharedtoken", "create", CreateUpdateSharedToken) \
  API(APIUpdateSharedToken, "sharedtoken", "create", CreateUpdateSharedToken) \
  API(APIUseSharedToken, "sharedtoken", "use", UseSharedToken) \
  API(APIReadSharedToken, "sharedtoken", "read", ReadSharedToken) \
  API(APIDeleteSharedToken, "sharedtoken", "delete", DeleteSharedToken) \
  /* API: v1.tulmar.config.<task>. */ \
  API(APIAllConfigs, "config", "all", AllConfigs) \
  UNSERVED(APICreateConfig, "config", "create") \
  API(APIDeleteConfig, "config", "delete", DeleteConfig) \
  API(APIUpdateConfig, "config", "update", CreateUpdateConfig) \
  /* API: v1.tulmar.configset.<task>. */ \
  API(APIAllConfigSets, "configset", "all", AllConfigSets) \
  API(APICreateConfigSet, "configset", "create", CreateUpdateConfigSet) \
  API(APIReadConfigSet, "configset", "read", ReadConfigSet) \
  API(APIDeleteConfigSet, "configset", "delete", DeleteConfigSet) \
  API(APIUpdateConfigSet, "configset", "update", CreateUpdateConfigSet) \
  API(APIConfigSetDefaults, "configset", "default", ConfigSetDefaults) \
  /* API: v1.tulmar.certificate.<task>. */ \
  API(APIAllCertificates, "certificate", "all", AllCertificatesTLS) \
  API(APICreateCertificate, "certificate", "create", CreateUpdateCertificateTLS) \
  API(APIReadCertificate, "certificate", "read", ReadCertificateTLS) \
  API(APIDeleteCertificate, "certificate", "delete", DeleteCertificateTLS) \
  API(APIUpdateCertificate, "certificate", "update", CreateUpdateCertificateTLS) \
  API(APICertificateCipherSuites, "certificate", "ciphersuites", CipherSuites) \
  API(APICertificateAcmeRetry, "certificate", "acmeretry", CertificateAcmeRetry) \
  API(APICertificateAcmeRevoke, "certificate", "acmerevoke", CertificateAcmeRevoke) \
  /* API: v1.tulmar.tagroute.<task>. */ \
  API(APIAllTagRoutes, "tagroute", "all", AllTagRoutes) \
  API(APICreateTagRoute, "tagroute", "create", CreateUpdateTagRoute) \
  API(APIReadTagRoute, "tagroute", "read", ReadTagRoute) \
  API(APIDeleteTagRoute, "tagroute", "delete", DeleteTagRoute) \
  API(APIUpdateTagRoute, "tagroute", "update", CreateUpdateTagRoute) \
  /* API: v1.tulmar.gitrepo.<task>. */ \
  API(APIAllGitRepos, "gitrepo", "all", AllGitRepos) \
  API(APICreateGitRepo, "gitrepo", "create", CreateUpdateGitRepo) \
  API(APIReadGitRepo, "gitrepo", "read", ReadGitRepo) \
  API(APIUpdateGitRepo, "gitrepo", "update", CreateUpdateGitRepo) \
  API(APIDeleteGitRepo, "gitrepo", "delete", DeleteGitRepo) \
  /* API: v1.tulmar.acmeaccount.<task>. */ \
  API(APIAllACMEAccounts, "acmeaccount", "all", AllACME) \
  API(APICreateACMEAccount, "acmeaccount", "create", CreateUpdateACME) \
  API(APIUpdateACMEAccount, "acmeaccount", "update", CreateUpdateACME) \
  API(APIReadACMEAccount, "acmeaccount", "read", ReadACME) \
  API(APIDeleteACMEAccount, "acmeaccount", "delete", DeleteACME) \
  API(APIValidateACMEDirectoryURL, "acmeaccount", "validate", ValidateACMEDirectory) \
  API(APILookupACMEDNSRecord, "acmeaccount", "dnslookup", DNSRecordLookup)
