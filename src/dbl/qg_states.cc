#include "dbl/qg_states.h"

#include "dbl/repository.h"

namespace tulmar::dbl {

helpers::Error qgStates::UpdateAgentState(bool deployed, int64_t agentID, std::string_view errorText) const {
  return db
      ->Exec(Context::Background(),
             "UPDATE qg_states SET error = $1, deployed = $2, last_failed = (CASE WHEN $2 THEN null  ELSE NOW() END), "
             "deployed_at = (CASE WHEN $2 THEN NOW() ELSE null  END) WHERE agent_id = $3;",
             {errorText, deployed, agentID})
      .err();
}

TULMAR_DBL_REPOSITORY(qgStates);

}  // namespace tulmar::dbl
