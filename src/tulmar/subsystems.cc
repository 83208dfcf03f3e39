/*
 * Expands one list of subsystem names twice, first into declarations of their Register functions
 * and then into calls, so a name in the list is both declared and called. RegisterAll makes those
 * calls against a Subsystem, whose constructor decides what is kept: API handlers in a Handlers,
 * or periodic tasks in a vector, with the other kind dropped. RegisterAPIHandlers makes the
 * handler pass each time it is called, while LoopTasks makes the task pass once and keeps the
 * result.
 */
#include "tulmar/subsystem.h"

// The subsystems, one line each: Register<name>, defined in the file named
// (the subsystem's folder, or the frame for apilog.cc).
// The main loop adds the periodic tasks in this order.
#define TULMAR_SUBSYSTEMS(SUBSYSTEM)                                 \
  SUBSYSTEM(APILog)                        /* calls/apilog.cc */               \
  SUBSYSTEM(Keys)                          /* auth/keys.cc */                  \
  SUBSYSTEM(IDPs)                          /* auth/idps.cc */                  \
  SUBSYSTEM(MFA)                           /* auth/mfa.cc */                   \
  SUBSYSTEM(PrivateTokens)                 /* tenancy/private_tokens.cc */     \
  SUBSYSTEM(SharedTokens)                  /* tenancy/shared_tokens.cc */      \
  SUBSYSTEM(Ownerships)                    /* tenancy/ownerships.cc */         \
  SUBSYSTEM(Accounts)                      /* tenancy/accounts.cc */           \
  SUBSYSTEM(Orgs)                          /* tenancy/orgs.cc */               \
  SUBSYSTEM(Agents)                        /* agents/agents.cc */              \
  SUBSYSTEM(AgentTransfer)                 /* agents/transfer.cc */            \
  SUBSYSTEM(AgentDiagnostics)              /* agents/debug.cc */               \
  SUBSYSTEM(Routers)                       /* routers/routers.cc */            \
  SUBSYSTEM(RouterDiagnostics)             /* routers/debug.cc */              \
  SUBSYSTEM(RouterAssignments)             /* routers/assign.cc */             \
  SUBSYSTEM(RouterTransfer)                /* routers/transfer.cc */           \
  SUBSYSTEM(SystemDebug)                   /* stats/system_debug.cc */         \
  SUBSYSTEM(Monitoring)                    /* stats/monitoring.cc */           \
  SUBSYSTEM(Tags)                          /* qtx/tags.cc */                   \
  SUBSYSTEM(Domains)                       /* qtx/domains.cc */                \
  SUBSYSTEM(Files)                         /* qtx/files.cc */                  \
  SUBSYSTEM(DeployLogs)                    /* deploy/logs.cc */                \
  SUBSYSTEM(QTXGroups)                     /* qtx/groups.cc */                 \
  SUBSYSTEM(Deploy)                        /* deploy/deploy_api.cc */          \
  SUBSYSTEM(QTXGroupUndeploy)              /* deploy/qtx_undeploy.cc */        \
  SUBSYSTEM(RollingUpgrades)               /* deploy/rolling_upgrades.cc */    \
  SUBSYSTEM(GitRepos)                      /* qtx/git_repos.cc */              \
  SUBSYSTEM(Roles)                         /* tenancy/roles.cc */              \
  SUBSYSTEM(Perms)                         /* tenancy/perms.cc */              \
  SUBSYSTEM(SessionTokens)                 /* auth/session_tokens.cc */        \
  SUBSYSTEM(Login)                         /* auth/login.cc */                 \
  SUBSYSTEM(Sessions)                      /* auth/sessions.cc */              \
  SUBSYSTEM(UIServerSSO)                   /* auth/uiserver_sso.cc */          \
  SUBSYSTEM(UIServerConfig)                /* config/uiserver_config.cc */     \
  SUBSYSTEM(Stats)                         /* stats/stats.cc */                \
  SUBSYSTEM(ResourceStats)                 /* stats/resource_stats.cc */       \
  SUBSYSTEM(Invalidations)                 /* invalidation/invalidations.cc */ \
  SUBSYSTEM(RoutingPlugins)                /* routes/routing_plugins.cc */     \
  SUBSYSTEM(PluginGRPCs)                   /* routes/grpc_plugins.cc */        \
  SUBSYSTEM(ExternalRoutes)                /* routes/external_routes.cc */     \
  SUBSYSTEM(RoutingRules)                  /* routes/routing_rules.cc */       \
  SUBSYSTEM(RejectRoutes)                  /* routes/reject_routes.cc */       \
  SUBSYSTEM(TagRoutes)                     /* routes/tag_routes.cc */          \
  SUBSYSTEM(ASNRoutes)                     /* routes/tagged_routes.cc */       \
  SUBSYSTEM(CIDRRoutes)                    /* routes/tagged_routes.cc */       \
  SUBSYSTEM(RegExpRoutes)                  /* routes/tagged_routes.cc */       \
  SUBSYSTEM(Config)                        /* config/config.cc */              \
  SUBSYSTEM(ConfigSets)                    /* config/configsets.cc */          \
  SUBSYSTEM(ACMEAccounts)                  /* certificates/acme_accounts.cc */ \
  SUBSYSTEM(Certificates)                  /* certificates/certificates.cc */  \
  SUBSYSTEM(GeolocationRoutes)             /* routes/geolocation_routes.cc */  \
  SUBSYSTEM(HandleStates)                  /* components/handle_states.cc */   \
  SUBSYSTEM(DeploymentUpdate)              /* deploy/update.cc */              \
  SUBSYSTEM(ReconcileRoutingGeneration)    /* routers/routing_generation.cc */ \
  SUBSYSTEM(RenewAcmeCertificates)         /* certificates/acme_renewal.cc */  \
  SUBSYSTEM(UpdateVersionTimestamp)        /* instances/version_refresh.cc */  \
  SUBSYSTEM(SendPing)                      /* instances/send_ping.cc */        \
  SUBSYSTEM(GenerateJWTKeys)               /* auth/key_rotation.cc */          \
  SUBSYSTEM(DeleteOldEntities)             /* retention/delete_old_entities.cc */ \
  SUBSYSTEM(RetryInvalidation)             /* invalidation/retry_invalidation.cc */ \
  SUBSYSTEM(CollectDataPoints)             /* stats/data_points.cc */          \
  SUBSYSTEM(HandleAutomaticDeploys)        /* deploy/automatic_deploys.cc */   \
  SUBSYSTEM(HandleRollingUpgrades)         /* deploy/rolling_upgrades_task.cc */ \
  SUBSYSTEM(ReconcileUIServerConfig)       /* config/uiserver_config_task.cc */ \
  SUBSYSTEM(AggregateStatistics)           /* stats/aggregate_statistics.cc */

namespace tulmar::tulmar {

// For the entry Stats this yields `void RegisterStats(Subsystem& s);`. The declarations have to
// stand in this namespace and outside the unnamed one below, because they must name the same
// functions that the subsystems' own files define. A listed name without such a definition
// compiles here and fails at link time.
#define TULMAR_SUBSYSTEM_DECLARE(name) void Register##name(Subsystem& s);
TULMAR_SUBSYSTEMS(TULMAR_SUBSYSTEM_DECLARE)
#undef TULMAR_SUBSYSTEM_DECLARE

namespace {

void RegisterAll(Subsystem& s) {
// The semicolon belongs to the macro because the list puts no separator between its entries: it
// expands to RegisterAPILog(s); RegisterKeys(s); and so on.
#define TULMAR_SUBSYSTEM_CALL(name) Register##name(s);
  TULMAR_SUBSYSTEMS(TULMAR_SUBSYSTEM_CALL)
#undef TULMAR_SUBSYSTEM_CALL
}

}  // namespace

// The Subsystem is needed only during this call: it holds pointers to `h` and `context` and passes
// each handler on to `h` at once. Its task list is null, so every s.Task call in this pass is
// ignored.
void api::RegisterAPIHandlers(Handlers& h, const apiHandler& context) {
  Subsystem s(h, context);
  RegisterAll(s);
}

// The list is built on the first call, and later calls return the same vector. C++ makes this
// initialisation safe when threads arrive together, but a Register function must not call
// LoopTasks itself, since re-entering the initialisation is undefined behaviour.
const std::vector<const PeriodicTask*>& LoopTasks() {
  static const auto* tasks = [] {
    // Allocated and never deleted, so the returned reference stays valid until the process ends,
    // even while other static objects are being destroyed. The vector holds only pointers, which
    // is why the tasks themselves need static storage duration.
    auto* out = new std::vector<const PeriodicTask*>;
    // This constructor leaves the handler pointer null, so s.Handler calls are ignored and no
    // apiHandler is needed to list the tasks.
    Subsystem s(*out);
    RegisterAll(s);
    return out;
  }();
  return *tasks;
}

}  // namespace tulmar::tulmar
