#include "tulmar/configuration.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/config.h"
#include "ds/config.h"
#include "ds/describe.h"
#include "qnats/subject.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

namespace {

// An agent's answer to a configure request.
struct configurationResp {
  std::string ErrorMsg;
  ds::List<ds::Config> Configs;

  static const ds::Description& Describe() {
    using R = configurationResp;
    static const ds::Description d =
        ds::MakeDescription<R>("ConfigResp", {DS_FIELD(ErrorMsg, ""), DS_FIELD(Configs, "")});
    return d;
  }
};

}  // namespace

helpers::Error SyncConfiguration(Tulmar& s, dbl::DBL& db, ds::Agent& agent) {
  auto gen = qnats::New("agent", fmt::format("{}-{}", agent.PrivateTokenID, agent.Name));
  if (!gen.ok()) return gen.err();
  auto rows = db.Configs.GetByIDType(agent.ID, "agent");
  if (!rows.ok()) return rows.err();
  const ds::List<ds::Config> sent(rows->value_or(std::vector<ds::Config>{}));
  configurationResp resp;
  const std::string reply = qnats::ReplyAddress{}.Generate();
  if (helpers::Error err = s.nc->Request((*gen)->AgentConfigure(), sent, &resp, reply, args::GetNatsTimeout()))
    return err;
  if (!resp.ErrorMsg.empty()) return helpers::Error::New(resp.ErrorMsg);
  return {};
}

}  // namespace tulmar::tulmar
