// The start of a single sign-on for a UI server, v1.uiserver.sso: the
// organisation's provider login URL and a pending session row whose state
// token the login completes with. The reply carries no status code, and no
// audit entry is written.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "auth/auth.h"
#include "auth/oidc.h"
#include "dbl/orgs.h"
#include "dbl/sessions.h"
#include "ds/tenancy.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/quote.h"
#include "helpers/res.h"
#include "helpers/time.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

// A pending provider login lives this long.
constexpr helpers::Duration kSSOPendingLifetime{5 * helpers::Duration::kMinute};

helpers::Res<ds::UIServerSSOResponse> ssoStart(const apiHandler& h, const std::string& orgName,
                                               const std::string& callback) {
  if (orgName.empty()) return Error::New("no organization given");
  if (callback.empty()) return Error::New("no callback url given");
  ds::Org org;
  std::string state;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    auto read = tx.Orgs.GetByNameInsecure(orgName);
    if (!read.ok()) return {0, nullptr, Error::New(fmt::format("organization {} not found", orgName))};
    org = std::move(read).value();
    if (org.Locked) return {0, nullptr, Error::New(fmt::format("organization {}({}) is locked", org.Name, org.ID))};
    if (org.IDP.ID == 0) return {};
    auto token = auth::GenerateToken(org.IDP.BaseURL + org.Name);
    Error err = token.ok() ? Error() : token.err();
    if (!err) {
      ds::Session pending;
      pending.OrgID = org.ID;
      pending.StateToken = *token;
      pending.Kind = ds::SessionKind::UserLogin;
      pending.Expire = helpers::Now().Add(kSSOPendingLifetime.ns);
      if (auto written = tx.Sessions.Upsert(std::move(pending)); !written.ok()) err = written.err();
    }
    if (err) {
      log::Error("Failed to create a session for SSO: {}", err);
      return {0, nullptr, Error::New("failed to create a session")};
    }
    state = *token;
    return {};
  });
  if (o.err) return o.err;

  ds::UIServerSSOResponse out;
  out.OrgID = org.ID;
  if (org.IDP.ID == 0) return out;
  const ds::IDP& idp = org.IDP;
  auto url = auth::GetAuthURL(idp.BaseURL, idp.ClientID, callback, idp.Scopes, state);
  if (!url.ok()) {
    // The pending row stays; the clean-up of expired sessions takes it.
    log::Error("Failed to read the OpenID manifest for org {}({}): {}", org.Name, org.ID, url.err());
    return Error::New("failed to read OpenID manifest");
  }
  out.HasIDP = true;
  out.LoginURL = std::move(url).value();
  out.StateToken = std::move(state);
  return out;
}

void UIServerSSOStart(const apiHandler& h, const std::string&, const std::string& reply,
                      ds::UIServerSSORequest req) {
  auto started = ssoStart(h, req.Org, req.Callback);
  ds::UIServerSSOResponse resp;
  if (started.ok()) {
    resp = std::move(started).value();
  } else {
    log::Info("Rejected UI server SSO request for org {}: {}", helpers::quote(req.Org), started.err().text());
    resp.Error = started.err().text();
  }
  h.HandleNatsError(h.NC().Publish(reply, resp));
}

}  // namespace
}  // namespace api

void RegisterUIServerSSO(Subsystem& s) { s.Handler("apiHandler.UIServerSSOStart", &api::UIServerSSOStart); }

}  // namespace tulmar::tulmar
