#pragma once
// oidc: the server's client of an organisation's OpenID Connect identity
// provider (authorization code flow, token refresh and revocation, the
// back-channel logout). Every operation fetches the provider's discovery
// manifest afresh from the URL stored for it, exactly as stored; nothing is
// cached and nothing is retried. Failures come back as errors; the only log
// lines are the three debug lines of revocation and logout.
//
// All requests go through one process-wide HTTP client: a total time-out
// per request (5 s until SetHTTPTimeout), no cookies, no redirects, http and
// https only, peer and host name checked against the system CA store. The
// only header set is the content type of form posts, whose bodies hold the
// client id and secret. HTTP status codes are not examined.
//
// Errors never carry the client secret or a token.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ds/describe.h"
#include "ds/types.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::auth {

// The provider's discovery manifest; other keys are ignored.
struct OpenIDConfig {
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string JwksURI;
  std::string EndSessionEndpoint;
  std::string RevocationEndpoint;
  bool BackchannelLogoutSupported = false;

  static const ds::Description& Describe();
};

// One key of the provider's key set; only kid, n and e are used.
struct JWK {
  std::string Kid, Kty, Alg, Use, N, E;
  static const ds::Description& Describe();
};

struct Keys {
  ds::List<JWK> Entries;  // "keys"
  static const ds::Description& Describe();
};

// The token endpoint's reply. Email, Username and UIDs have no JSON key: an
// exchange fills them from the verified access token, a refresh leaves them
// empty.
struct OIDCToken {
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  int64_t RefreshExpiresIn = 0;  // seconds
  int64_t ExpiresIn = 0;         // seconds
  std::string Email;
  std::string Username;
  ds::List<std::string> UIDs;

  static const ds::Description& Describe();
};

// ---- The HTTP client. ----

// A duration above zero becomes the total time-out of every request;
// anything else leaves it. Called once at start-up, before any request.
void SetHTTPTimeout(helpers::Duration limit);
helpers::Duration HTTPTimeout();
// Trusts the CA certificates of a PEM file besides the system store; an
// empty path trusts the system store alone. Tests only, before any request.
void AddCAFileForTesting(std::string path);

// ---- The operations. ----

// The manifest must be reachable, parse, and name the token endpoint, the
// key set and the authorization endpoint (checked in that order).
helpers::Error ValidateOpenIDConfig(std::string_view manifestURL);

// The authorization endpoint, "?", and client_id, redirect_uri,
// response_type=code, scope ("openid profile email " and the extra scopes),
// state, in that order, form-encoded.
helpers::Res<std::string> GetAuthURL(std::string_view manifestURL, std::string_view clientID,
                                     std::string_view redirectURI, std::string_view scopes, std::string_view state);

// The token and the identity key (padded URL-safe base64 of the access
// token's iss followed by its sub).
struct Exchanged {
  OIDCToken token;
  std::string identity;
};
// Trades the code for tokens (manifest, token endpoint, key set, in that
// order) and verifies the access token. A non-empty `identifierClaim` names
// the claim whose text or texts become UIDs; it must be present.
helpers::Res<Exchanged> ExchangeToken(std::string_view code, std::string_view clientID, std::string_view clientSecret,
                                      std::string_view redirectURI, std::string_view manifestURL,
                                      std::string_view identifierClaim);

// New tokens for the provider's refresh token, not verified. A reply
// lacking one of the three tokens fails with "refresh failed (<reply>)",
// the values of the token members in it replaced by "[hidden]".
helpers::Res<OIDCToken> RefreshToken(std::string_view clientID, std::string_view clientSecret,
                                     std::string_view refreshToken, std::string_view manifestURL);

// Revokes the refresh token; without a revocation endpoint nothing is sent.
// Only a transport failure is an error.
helpers::Error RevokeToken(std::string_view clientID, std::string_view clientSecret, std::string_view refreshToken,
                           std::string_view manifestURL);

// Ends the provider's session, when the manifest says it supports that and
// names the end-session endpoint. Only a transport failure is an error.
helpers::Error BackChannelLogout(std::string_view clientID, std::string_view clientSecret,
                                 std::string_view refreshToken, std::string_view manifestURL);

// ---- The access-token check, on its own for tests. ----

// The claims of a verified access token that an exchange reads; a claim
// that is no JSON string is empty.
struct VerifiedClaims {
  std::string Issuer, Subject, Email, PreferredUsername;
  // The claim `identifierClaim` as texts; null when it is absent, no text
  // and no list holding one.
  ds::List<std::string> Identifiers;
};
// `token` must be a JWS of "alg" RS256, RS384 or RS512 whose signature
// verifies with the first key of `keys` whose kid equals the header's (a
// text, or a number written without fraction), and whose "exp" has not
// passed.
helpers::Res<VerifiedClaims> validateToken(std::string_view token, const Keys& keys,
                                           std::string_view identifierClaim = {});

// The reply text of a failed refresh with the values of "access_token",
// "refresh_token" and "id_token" (names in any letter case) as "[hidden]".
std::string hideTokens(std::string_view body);

// Form encoding: keys in byte order, values escaped, spaces as "+".
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace tulmar::auth
