#include "tulmar/subsystem.h"

// The subsystems, one line each: Register<name>, defined in the file named.
// The main loop adds the periodic tasks in this order.
#define TULMAR_SUBSYSTEMS(SUBSYSTEM)                                 \
  SUBSYSTEM(APILog)                        /* api/apilog.cc */           \
  SUBSYSTEM(Keys)                          /* api/keys.cc */             \
  SUBSYSTEM(IDPs)                          /* api/idps.cc */             \
  SUBSYSTEM(MFA)                           /* api/mfa.cc */              \
  SUBSYSTEM(PrivateTokens)                 /* api/private_tokens.cc */   \
  SUBSYSTEM(SharedTokens)                  /* api/shared_tokens.cc */    \
  SUBSYSTEM(Ownerships)                    /* api/ownerships.cc */       \
  SUBSYSTEM(Accounts)                      /* api/accounts.cc */         \
  SUBSYSTEM(Orgs)                          /* api/orgs.cc */             \
  SUBSYSTEM(Agents)                        /* api/agents.cc */           \
  SUBSYSTEM(AgentTransfer)                 /* api/agent_transfer.cc */   \
  SUBSYSTEM(AgentDiagnostics)              /* api/agent_debug.cc */      \
  SUBSYSTEM(Routers)                       /* api/routers.cc */          \
  SUBSYSTEM(RouterDiagnostics)             /* api/router_debug.cc */     \
  SUBSYSTEM(RouterAssignments)             /* api/router_assign.cc */    \
  SUBSYSTEM(RouterTransfer)                /* api/router_transfer.cc */  \
  SUBSYSTEM(SystemDebug)                   /* api/system_debug.cc */     \
  SUBSYSTEM(Monitoring)                    /* monitoring.cc */           \
  SUBSYSTEM(Tags)                          /* api/tags.cc */             \
  SUBSYSTEM(Domains)                       /* api/domains.cc */          \
  SUBSYSTEM(Files)                         /* api/files.cc */            \
  SUBSYSTEM(DeployLogs)                    /* api/deploy_logs.cc */      \
  SUBSYSTEM(QTXGroups)                     /* api/qtx_groups.cc */       \
  SUBSYSTEM(Deploy)                        /* api/deploy.cc */           \
  SUBSYSTEM(QTXGroupUndeploy)              /* api/qtx_undeploy.cc */     \
  SUBSYSTEM(RollingUpgrades)               /* api/rolling_upgrades.cc */ \
  SUBSYSTEM(GitRepos)                      /* api/git_repos.cc */        \
  SUBSYSTEM(Roles)                         /* api/roles.cc */            \
  SUBSYSTEM(Perms)                         /* api/perms.cc */            \
  SUBSYSTEM(SessionTokens)                 /* api/session_tokens.cc */   \
  SUBSYSTEM(Login)                         /* api/login.cc */            \
  SUBSYSTEM(Sessions)                      /* api/sessions.cc */         \
  SUBSYSTEM(UIServerSSO)                   /* api/uiserver_sso.cc */     \
  SUBSYSTEM(UIServerConfig)                /* uiserver_config.cc */      \
  SUBSYSTEM(Stats)                         /* api/stats.cc */            \
  SUBSYSTEM(ResourceStats)                 /* api/resource_stats.cc */   \
  SUBSYSTEM(Invalidations)                 /* api/invalidations.cc */    \
  SUBSYSTEM(RoutingPlugins)                /* api/routing_plugins.cc */  \
  SUBSYSTEM(PluginGRPCs)                   /* api/grpc_plugins.cc */     \
  SUBSYSTEM(ExternalRoutes)                /* api/external_routes.cc */  \
  SUBSYSTEM(RoutingRules)                  /* api/routing_rules.cc */    \
  SUBSYSTEM(RejectRoutes)                  /* api/reject_routes.cc */    \
  SUBSYSTEM(TagRoutes)                     /* api/tag_routes.cc */       \
  SUBSYSTEM(ASNRoutes)                     /* api/tagged_routes.cc */    \
  SUBSYSTEM(CIDRRoutes)                    /* api/tagged_routes.cc */    \
  SUBSYSTEM(RegExpRoutes)                  /* api/tagged_routes.cc */    \
  SUBSYSTEM(Config)                        /* api/config.cc */           \
  SUBSYSTEM(ConfigSets)                    /* api/configsets.cc */       \
  SUBSYSTEM(ACMEAccounts)                  /* api/acme_accounts.cc */    \
  SUBSYSTEM(Certificates)                  /* api/certificates.cc */     \
  SUBSYSTEM(GeolocationRoutes)             /* api/geolocation_routes.cc */ \
  SUBSYSTEM(HandleStates)                  /* tasks/handle_states.cc */  \
  SUBSYSTEM(DeploymentUpdate)              /* tasks/deployment_update.cc */ \
  SUBSYSTEM(ReconcileRoutingGeneration)    /* tasks/routing_generation.cc */ \
  SUBSYSTEM(RenewAcmeCertificates)         /* tasks/acme_renewal.cc */   \
  SUBSYSTEM(UpdateVersionTimestamp)        /* tasks/version_refresh.cc */ \
  SUBSYSTEM(SendPing)                      /* tasks/send_ping.cc */      \
  SUBSYSTEM(GenerateJWTKeys)               /* tasks/key_rotation.cc */   \
  SUBSYSTEM(DeleteOldEntities)             /* tasks/delete_old_entities.cc */ \
  SUBSYSTEM(RetryInvalidation)             /* tasks/retry_invalidation.cc */ \
  SUBSYSTEM(CollectDataPoints)             /* tasks/data_points.cc */    \
  SUBSYSTEM(HandleAutomaticDeploys)        /* tasks/automatic_deploys.cc */ \
  SUBSYSTEM(HandleRollingUpgrades)         /* tasks/rolling_upgrades.cc */ \
  SUBSYSTEM(ReconcileUIServerConfig)       /* tasks/uiserver_config.cc */ \
  SUBSYSTEM(AggregateStatistics)           /* tasks/aggregate_statistics.cc */

namespace tulmar::tulmar {

#define TULMAR_SUBSYSTEM_DECLARE(name) void Register##name(Subsystem& s);
TULMAR_SUBSYSTEMS(TULMAR_SUBSYSTEM_DECLARE)
#undef TULMAR_SUBSYSTEM_DECLARE

namespace {

void RegisterAll(Subsystem& s) {
#define TULMAR_SUBSYSTEM_CALL(name) Register##name(s);
  TULMAR_SUBSYSTEMS(TULMAR_SUBSYSTEM_CALL)
#undef TULMAR_SUBSYSTEM_CALL
}

}  // namespace

void api::RegisterAPIHandlers(Handlers& h, const apiHandler& context) {
  Subsystem s(h, context);
  RegisterAll(s);
}

const std::vector<const PeriodicTask*>& LoopTasks() {
  static const auto* tasks = [] {
    auto* out = new std::vector<const PeriodicTask*>;
    Subsystem s(*out);
    RegisterAll(s);
    return out;
  }();
  return *tasks;
}

}  // namespace tulmar::tulmar
