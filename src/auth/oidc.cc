// The identity-provider operations over the process-wide HTTP client.

#include "auth/oidc.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "ds/json.h"
#include "log/log.h"

namespace tulmar::auth {

using helpers::Duration;
using helpers::Error;
using helpers::Res;

const ds::Description& OpenIDConfig::Describe() {
  using R = OpenIDConfig;
  static const ds::Description d = ds::MakeDescription<R>("OpenIDConfig", {
      DS_FIELD(AuthorizationEndpoint, "authorization_endpoint"),
      DS_FIELD(TokenEndpoint, "token_endpoint"),
      DS_FIELD(JwksURI, "jwks_uri"),
      DS_FIELD(EndSessionEndpoint, "end_session_endpoint"),
      DS_FIELD(RevocationEndpoint, "revocation_endpoint"),
      DS_FIELD(BackchannelLogoutSupported, "backchannel_logout_supported"),
  });
  return d;
}

const ds::Description& JWK::Describe() {
  using R = JWK;
  static const ds::Description d = ds::MakeDescription<R>("JWK", {
      DS_FIELD(Kid, "kid"),
      DS_FIELD(Kty, "kty"),
      DS_FIELD(Alg, "alg"),
      DS_FIELD(Use, "use"),
      DS_FIELD(N, "n"),
      DS_FIELD(E, "e"),
  });
  return d;
}

const ds::Description& Keys::Describe() {
  using R = Keys;
  static const ds::Description d = ds::MakeDescription<R>("Keys", {DS_FIELD(Entries, "keys")});
  return d;
}

// Email, Username and UIDs are not taken from the token endpoint's reply: ExchangeToken fills them
// from the validated claims.
const ds::Description& OIDCToken::Describe() {
  using R = OIDCToken;
  static const ds::Description d = ds::MakeDescription<R>("OIDCToken", {
      DS_FIELD(AccessToken, "access_token"),
      DS_FIELD(RefreshToken, "refresh_token"),
      DS_FIELD(IDToken, "id_token"),
      DS_FIELD(RefreshExpiresIn, "refresh_expires_in", ds::Sized64),
      DS_FIELD(ExpiresIn, "expires_in", ds::Sized64),
      DS_FIELD(Email, "-"),
      DS_FIELD(Username, "-"),
      DS_FIELD(UIDs, "-"),
  });
  return d;
}

namespace {

// The process-wide client: its settings, read by every request.
struct oidcHTTPClient {
  // Atomic because SetHTTPTimeout may change it while requests on other threads read it.
  std::atomic<int64_t> timeoutNs{5 * Duration::kSecond};
  std::string caFile;  // set before any request
};

// The first call sets up libcurl, and the static's initialisation makes that happen once even with
// several threads arriving together. The object is never deleted, so it stays usable while the
// process shuts down.
oidcHTTPClient& oidcClient() {
  static oidcHTTPClient* c = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new oidcHTTPClient;
  }();
  return *c;
}

// libcurl calls this once for each chunk of the body, so it appends. Returning any count other
// than the bytes offered would abort the transfer.
size_t oidcCollect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One request; `form` set makes it a form POST. The whole reply body, any
// status. A transport failure (the time-out included) is the error.
Res<std::string> oidcRequest(const std::string& url, const std::optional<std::string>& form) {
  // Must come before curl_easy_init, since the first call performs libcurl's global set-up.
  oidcHTTPClient& client = oidcClient();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Error::New("could not make an HTTP request");
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Endpoint addresses come out of a downloaded manifest, so other schemes that libcurl knows,
  // such as file, are refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed; its own body is returned. A form holding a client secret or a
  // token thus goes to the given address only.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Nanoseconds to milliseconds: 5 s is 5000000000 / 1000000 = 5000. A limit under 1 ms would
  // divide to 0, which libcurl takes as no limit at all, so 1 is the least value passed.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, client.timeoutNs.load() / 1000000)));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host asked for; the option above checks the
  // chain of issuers.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  if (!client.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &oidcCollect);
  // body and errbuf are written during the transfer, so both must outlive curl_easy_perform.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  struct curl_slist* headers = nullptr;
  if (form) {
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // Also turns the request into a POST. libcurl keeps the pointer without copying the data, so
    // the caller's form must stay unchanged until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  // The list is needed until the transfer is over. Freeing it before looking at the result covers
  // success and failure alike, and a GET passes null, which is allowed.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // libcurl doesn't fill the buffer for every failure; the general text for the code stands in
    // when it is empty.
    const std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Error::New(fmt::format("{} request failed: {}", form ? "POST" : "GET", why));
  }
  return body;
}

// retrieveOpenIDConfig
Res<OpenIDConfig> retrieveOpenIDConfig(std::string_view manifestURL) {
  // The manifest is fetched anew on each call, so every operation below costs at least this one
  // request, and a change at the provider is seen at once.
  auto body = oidcRequest(std::string(manifestURL), std::nullopt);
  if (!body.ok()) return Error::Wrap("failed to retrieve OpenID manifest: " + body.err().text(), body.err());
  OpenIDConfig cfg;
  // The decoder's own message is dropped in favour of a fixed text, unlike in getPublicKey, which
  // passes it on.
  if (ds::UnmarshalInto(*body, cfg)) return Error::New("failed to parse OpenID manifest");
  return cfg;
}

// getPublicKey
Res<Keys> getPublicKey(const std::string& jwksURI) {
  auto body = oidcRequest(jwksURI, std::nullopt);
  if (!body.ok()) return body.err();
  Keys keys;
  if (Error e = ds::UnmarshalInto(*body, keys)) return e;
  return keys;
}

// Posts the form and decodes the reply; the body is kept for the refresh
// error.
struct oidcTokenReply {
  OIDCToken token;
  std::string body;
};
Res<oidcTokenReply> postForToken(const std::string& endpoint, const std::vector<std::pair<std::string, std::string>>& form) {
  // The HTTP status isn't visible here. A reply that decodes but lacks tokens comes back as a
  // success, so callers must test it with oidcComplete.
  auto body = oidcRequest(endpoint, EncodeForm(form));
  if (!body.ok()) return body.err();
  oidcTokenReply out;
  if (Error e = ds::UnmarshalInto(*body, out.token)) return e;
  // Moved only after decoding, which still reads the body.
  out.body = std::move(body).value();
  return out;
}

// All three tokens are required, on a refresh as well as on the first exchange.
bool oidcComplete(const OIDCToken& t) {
  return !t.AccessToken.empty() && !t.RefreshToken.empty() && !t.IDToken.empty();
}

// The text of a JSON string starting at s[i] (a quote): its raw end (one
// past the closing quote) and its value with the simple escapes and ASCII
// \u escapes undone, enough to compare member names.
size_t oidcStringEnd(std::string_view s, size_t i, std::string* value) {
  for (size_t j = i + 1; j < s.size(); ++j) {
    const char ch = s[j];
    if (ch == '"') return j + 1;
    // An ordinary character, or a lone backslash at the very end of the text, is taken as it is.
    if (ch != '\\' || j + 1 >= s.size()) {
      if (value) *value += ch;
      continue;
    }
    // Steps over the escaped character, so that an escaped quote doesn't end the string.
    const char esc = s[++j];
    if (esc == 'u' && j + 4 < s.size()) {
      const unsigned long cp = std::strtoul(std::string(s.substr(j + 1, 4)).c_str(), nullptr, 16);
      if (value) *value += cp < 0x80 ? static_cast<char>(cp) : '?';
      j += 4;
    } else if (value) {
      *value += esc;
    }
  }
  // No closing quote: the string runs to the end of the text. In hideTokens a token value that was
  // cut off is then hidden to its last character.
  return s.size();
}

// Padded URL-safe base64 (RFC 4648 section 5).
std::string oidcURLBase64(std::string_view s) {
  // Room for the padded text and the NUL that EVP_EncodeBlock adds; the resize removes the NUL.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  for (char& ch : out) {
    // The two alphabets differ in these two characters only, so the swap is done in place. The '='
    // padding stays.
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return out;
}

}  // namespace

// The reply text with the values of the token members hidden, the rest as
// it came. Member names match ignoring letter case, as the decoder does.
std::string hideTokens(std::string_view body) {
  // Scans the raw text instead of decoding it, so a reply that isn't valid JSON is handled too.
  // For example {"id_token" : "abc"} becomes {"id_token" : "[hidden]"}, spacing included.
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] != '"') {
      out += body[i++];
      continue;
    }
    std::string name;
    const size_t end = oidcStringEnd(body, i, &name);
    // The name is copied in its raw form; the unescaped, lower-cased copy serves only the
    // comparison.
    out.append(body.substr(i, end - i));
    i = end;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (name != "access_token" && name != "refresh_token" && name != "id_token") continue;
    size_t j = i;
    while (j < body.size() && std::isspace(static_cast<unsigned char>(body[j]))) ++j;
    // Without a colon the string was a value that merely reads like a member name. Since i still
    // stands right after it, the main loop copies what follows.
    if (j >= body.size() || body[j] != ':') continue;
    ++j;
    while (j < body.size() && std::isspace(static_cast<unsigned char>(body[j]))) ++j;
    // A value that is not a string, such as null, is left to the main loop, which copies it
    // unchanged.
    if (j >= body.size() || body[j] != '"') continue;
    out.append(body.substr(i, j - i));
    out += "\"[hidden]\"";
    // Jumps past the closing quote of the token, so none of its characters reach the output.
    i = oidcStringEnd(body, j, nullptr);
  }
  return out;
}

// Writes key=value pairs joined by '&', sorted by key. The pair "q" and "a b/c" becomes q=a+b%2Fc.
// Escaping works byte by byte, so a UTF-8 character turns into several % groups.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& values) {
  auto escape = [](std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The unsigned type matters: a negative char would be invalid for isalnum and would index
    // outside kHex.
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        out += static_cast<char>(ch);
      } else if (ch == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
      }
    }
  };
  std::vector<std::pair<std::string, std::string>> sorted = values;
  // A stable sort keeps pairs with the same key in the order the caller gave them.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    // Each pair writes at least its '=', so an empty output means that this is the first pair,
    // even when a key is empty.
    if (!out.empty()) out += '&';
    escape(out, k);
    out += '=';
    escape(out, v);
  }
  return out;
}

void SetHTTPTimeout(Duration limit) {
  // Zero and negative limits are ignored and the former limit stays. Requests already running keep
  // the time-out they started with.
  if (limit.ns > 0) oidcClient().timeoutNs.store(limit.ns);
}

Duration HTTPTimeout() { return Duration{oidcClient().timeoutNs.load()}; }

void AddCAFileForTesting(std::string path) { oidcClient().caFile = std::move(path); }

// Demands the three endpoints that a login uses. The revocation and end-session endpoints may be
// absent, as RevokeToken and BackChannelLogout cope without them.
Error ValidateOpenIDConfig(std::string_view manifestURL) {
  auto cfg = retrieveOpenIDConfig(manifestURL);
  if (!cfg.ok()) return cfg.err();
  if (cfg->TokenEndpoint.empty()) return Error::New("invalid OpenID manifest, no valid token endpoint found");
  if (cfg->JwksURI.empty()) return Error::New("invalid OpenID manifest, no valid certificate endpoint found");
  if (cfg->AuthorizationEndpoint.empty())
    return Error::New("invalid OpenID manifest, no valid authorization endpoint found");
  return {};
}

Res<std::string> GetAuthURL(std::string_view manifestURL, std::string_view clientID, std::string_view redirectURI,
                            std::string_view scopes, std::string_view state) {
  auto cfg = retrieveOpenIDConfig(manifestURL);
  if (!cfg.ok()) return cfg.err();
  // Only builds the address for the user's browser; nothing is requested from the authorization
  // endpoint here.
  return cfg->AuthorizationEndpoint + "?" +
         EncodeForm({{"client_id", std::string(clientID)},
                     {"redirect_uri", std::string(redirectURI)},
                     {"response_type", "code"},
                     {"scope", fmt::format("openid profile email {}", scopes)},
                     {"state", std::string(state)}});
}

Res<Exchanged> ExchangeToken(std::string_view code, std::string_view clientID, std::string_view clientSecret,
                             std::string_view redirectURI, std::string_view manifestURL,
                             std::string_view identifierClaim) {
  auto cfg = retrieveOpenIDConfig(manifestURL);
  if (!cfg.ok()) return cfg.err();
  auto reply = postForToken(cfg->TokenEndpoint, {{"code", std::string(code)},
                                                 {"client_id", std::string(clientID)},
                                                 {"client_secret", std::string(clientSecret)},
                                                 {"redirect_uri", std::string(redirectURI)},
                                                 {"grant_type", "authorization_code"}});
  if (!reply.ok()) return reply.err();
  // Checked before the provider's keys are fetched, so an incomplete reply costs no further
  // request.
  if (!oidcComplete(reply->token)) return Error::New("access, refresh or ID Token is empty");
  auto keys = getPublicKey(cfg->JwksURI);
  if (!keys.ok()) return keys.err();
  // Must precede the moves below: it still reads the access token from the reply, and no identity
  // may be derived from claims that failed validation.
  auto claims = validateToken(reply->token.AccessToken, *keys, identifierClaim);
  if (!claims.ok()) return claims.err();

  Exchanged out;
  out.token = std::move(reply->token);
  // Issuer and subject, joined in this order, identify the account. Changing the order or the
  // encoding would change the identity of every existing user. Issuer "ab" with subject "c" gives
  // "abc", encoded as "YWJj".
  const std::string key = claims->Issuer + claims->Subject;
  out.identity = oidcURLBase64(key);
  // UIDs are wanted only when the caller names a claim; then a missing claim fails the whole
  // exchange.
  if (!identifierClaim.empty()) {
    if (!claims->Identifiers)
      return Error::New(fmt::format("could not find the identifier: {} in the claims", identifierClaim));
    out.token.UIDs = std::move(claims->Identifiers);
  }
  out.token.Username = std::move(claims->PreferredUsername);
  out.token.Email = std::move(claims->Email);
  return out;
}

// Trades a refresh token for a new set. Unlike ExchangeToken it derives no identity, and Username,
// Email and UIDs are not filled in.
Res<OIDCToken> RefreshToken(std::string_view clientID, std::string_view clientSecret, std::string_view refreshToken,
                            std::string_view manifestURL) {
  auto cfg = retrieveOpenIDConfig(manifestURL);
  if (!cfg.ok()) return cfg.err();
  auto reply = postForToken(cfg->TokenEndpoint, {{"client_id", std::string(clientID)},
                                                 {"client_secret", std::string(clientSecret)},
                                                 {"grant_type", "refresh_token"},
                                                 {"refresh_token", std::string(refreshToken)}});
  if (!reply.ok()) return reply.err();
  // The reply goes into an error that is answered and audited: its live
  // tokens must not.
  if (!oidcComplete(reply->token)) return Error::New(fmt::format("refresh failed ({})", hideTokens(reply->body)));
  return std::move(reply->token);
}

Error RevokeToken(std::string_view clientID, std::string_view clientSecret, std::string_view refreshToken,
                  std::string_view manifestURL) {
  auto cfg = retrieveOpenIDConfig(manifestURL);
  if (!cfg.ok()) return cfg.err();
  // Revocation is optional for a provider: without an endpoint this logs and reports success, so a
  // logout can go on.
  if (cfg->RevocationEndpoint.empty()) {
    log::Debug("[IDP] cannot revoke token, no revocation endpoint in manifest");
    return {};
  }
  // Only a failed transfer is reported; the reply body is dropped.
  return oidcRequest(cfg->RevocationEndpoint, EncodeForm({{"client_id", std::string(clientID)},
                                                          {"client_secret", std::string(clientSecret)},
                                                          {"token", std::string(refreshToken)},
                                                          {"token_type_hint", "refresh_token"}}))
      .err();
}

Error BackChannelLogout(std::string_view clientID, std::string_view clientSecret, std::string_view refreshToken,
                        std::string_view manifestURL) {
  auto cfg = retrieveOpenIDConfig(manifestURL);
  if (!cfg.ok()) return cfg.err();
  // Both the flag and the endpoint are needed. If either is missing, nothing is sent and the call
  // still counts as a success.
  if (!cfg->BackchannelLogoutSupported) {
    log::Debug("[IDP] cannot send logout request to IDP, back channel logout unsupported");
    return {};
  }
  if (cfg->EndSessionEndpoint.empty()) {
    log::Debug("[IDP] cannot send logout request to IDP, no end session endpoint in manifest");
    return {};
  }
  return oidcRequest(cfg->EndSessionEndpoint, EncodeForm({{"client_id", std::string(clientID)},
                                                          {"client_secret", std::string(clientSecret)},
                                                          {"refresh_token", std::string(refreshToken)}}))
      .err();
}

}  // namespace tulmar::auth
