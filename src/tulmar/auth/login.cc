// Getting the first token pair: v1.tulmar.auth.login (HTTP Basic, OAuth
// client credentials or the organisation's identity provider), the choice
// of an organisation, v1.tulmar.auth.selectorg, and .resetpass, which does
// nothing. Each call's checks and writes run in one transaction; a reply
// that the body decides on (MFA wanted, enrolment, provider redirect) goes
// out only once that transaction has committed, so the client never holds
// a secret or a state that was rolled back. No reply, log line or audit
// entry carries a password, a hash, the Basic value or a code.

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/args.h"
#include "auth/auth.h"
#include "auth/oidc.h"
#include "dbl/accounts.h"
#include "dbl/mfa_settings.h"
#include "dbl/orgs.h"
#include "dbl/sessions.h"
#include "ds/auth.h"
#include "ds/enums.h"
#include "ds/json.h"
#include "ds/tenancy.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "helpers/time.h"
#include "log/log.h"
#include "mfa/totp.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/calls/parse_request.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

using LoginForm = std::map<std::string, std::vector<std::string>, std::less<>>;

// An x-www-form-urlencoded body: pairs split at "&", key and value at the
// first "=", "+" a space, %XX a byte. A malformed escape fails the whole
// form, naming its offset and never the bytes around it (a secret may be
// next to it).
helpers::Res<LoginForm> ParseLoginForm(std::string_view body);

namespace {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;

using LoginParsed = Parsed<ds::Credentials, dbl::Object>;

// A provider login's state row, and the tokens of a login without an
// organisation, live this long.
constexpr Duration kLoginOutcomeLifetime{5 * Duration::kMinute};
// An enrolment offered at login can be confirmed for this long.
constexpr Duration kLoginPendingMaxAge{10 * Duration::kMinute};

// Gives 0 to 15 for a hex digit of either case, so 'B' is 'B' - 'A' + 10 = 11. Any other byte
// gives -1, which loginFormUnescape uses as its sign of a broken escape.
int loginHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// s[from, to) unescaped; `base` is the offset of s in the whole form.
helpers::Res<std::string> loginFormUnescape(std::string_view s, size_t base) {
  // One pass that never rescans its output, so a decoded byte keeps its plain meaning: "a%2Bb"
  // becomes "a+b", and that "+" is not turned into a space afterwards.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      // A digit past the end counts as -1, so "%" or "%4" at the end of s fails like "%zz" does,
      // without reading beyond the view. For "%2B" hi is 2 and lo is 11, giving byte 43.
      const int hi = i + 1 < s.size() ? loginHexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? loginHexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Error::New(fmt::format("invalid URL escape at offset {}", base + i));
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits just used; the loop's own ++i steps over the "%".
      i += 2;
    }
  }
  return out;
}

// The first value of `key`; empty when absent.
std::string loginFirstOf(const LoginForm& form, std::string_view key) {
  // The map's transparent std::less<> lets a string_view be looked up without building a
  // std::string first.
  auto it = form.find(key);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

// The "Authorization" values exactly under that key.
const std::vector<std::string>* loginAuthorization(const ds::Request& req) {
  // Null means that the header is absent, which run uses to choose between password and provider
  // login. A header that is present with an empty list is not null, so it still leads to the
  // password path and is refused there.
  if (!req.Headers) return nullptr;
  auto it = req.Headers->find("Authorization");
  if (it == req.Headers->end() || !it->second) return nullptr;
  return &*it->second;
}

// Folds ASCII letters only and ignores the locale, which is enough for a scheme name: "BASIC"
// equals "basic", while bytes outside A to Z must match exactly.
bool loginEqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool loginIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of white space and yields no empty fields: "  Basic   abc " gives "Basic" and
// "abc". The results are views into s, so the header value must outlive them.
std::vector<std::string_view> loginFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && loginIsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !loginIsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// What the login body leaves for the steps after the commit.
struct LoginOutcome {
  // Set first in run; from then on it selects the form of the errors and, in Login, the form of
  // the token reply.
  bool oauth = false;
  dbl::Object credentials;             // the audit object of most failures
  std::optional<IssuedSession> issued;  // a session this call made
  Duration access{};                   // the access lifetime chosen; 0 for none
};

// The body of one login transaction. It keeps only references, so it must not outlive the handler
// call that built it. A step ends in one of three ways: an outcome with an error, a session left
// in st_.issued, or a reply queued with replyAfterCommit and nothing issued. Login tells these
// apart by looking at the error first and at st.issued second.
class loginSteps {
 public:
  loginSteps(const apiHandler& h, const std::string& reply, LoginOutcome& st) : h_(h), reply_(reply), st_(st) {}

  dbl::Outcome run(dbl::DBL& tx, LoginParsed& p) {
    const ds::Request& req = p.req;
    // With oauth=true the body is a form and not JSON, so the organisation comes from the query
    // and passwordPath parses the body later. No other field of creds is filled then, the TOTP
    // code included.
    st_.oauth = QueryValue(req, "oauth") == "true";
    ds::Credentials creds;
    if (st_.oauth) {
      log::Debug("{} oauth token request", req.TraceID);
      creds.Org = QueryValue(req, "org");
    } else if (Error err = ds::DecodeJSON(bodyText(req), *ds::TypeOf<ds::Credentials>(), &creds)) {
      // Starts again from empty, so that fields filled before the decoder failed are not used. A
      // missing or unreadable body is no error here, since a Basic login can do without one.
      creds = ds::Credentials{};
      log::Debug("{} request w/o credential body.", req.TraceID);
    }
    log::Debug("{} api req: login", req.TraceID);
    // Must come before either path is taken, because fail puts this object into the outcome it
    // returns.
    st_.credentials = dbl::Object(creds);
    // An OAuth request takes the password path even without an Authorization header. What remains,
    // a request with neither, can only be a provider login.
    if (loginAuthorization(req) != nullptr || st_.oauth) return passwordPath(tx, req, creds);
    return providerPath(tx, req, creds);
  }

 private:
  // A view into the request, empty when there is no body; it is valid only as long as req is.
  static std::string_view bodyText(const ds::Request& req) {
    return req.Body.data ? std::string_view(*req.Body.data) : std::string_view();
  }

  dbl::Outcome fail(int status, std::string_view key, Error err) const {
    return {status, st_.credentials, apiHandler::generateLoginError(st_.oauth, ds::OAuthErrKey(key), err)};
  }
  dbl::Outcome fail(int status, std::string_view key, std::string text) const {
    return fail(status, key, Error::New(std::move(text)));
  }
  // The refusal's reply waits, after the transaction, on the pool's timer.
  dbl::Outcome wrongAttempt(std::string text) const {
    apiHandler::markFailedAttempt(500, 1000, Duration{Duration::kMillisecond});
    return fail(400, ds::kOAuthAccessDenied, std::move(text));
  }
  // The body's own reply, sent once the transaction has committed.
  void replyAfterCommit(dbl::DBL& tx, ds::JWTSet data) const {
    // Runs after the transaction, when this loginSteps is already gone. The reply subject and the
    // data are therefore held by value, and h is bound to the handler itself and not to the member
    // h_.
    tx.AfterCommit([&h = h_, reply = reply_, data = dbl::Object(std::move(data))] { PublishReply(h, reply, data); });
  }

  // Collects a user and a password from the form or the Basic header, checks them, and passes an
  // unlocked account on to secondFactor. In OAuth mode only the form counts; an Authorization
  // header is not read.
  dbl::Outcome passwordPath(dbl::DBL& tx, const ds::Request& req, const ds::Credentials& creds) {
    std::string user, password;
    if (st_.oauth) {
      auto form = ParseLoginForm(bodyText(req));
      if (!form.ok()) return fail(400, ds::kOAuthServerError, form.err());
      user = loginFirstOf(*form, "client_id");
      password = loginFirstOf(*form, "client_secret");
    } else if (const auto* values = loginAuthorization(req); values != nullptr && values->size() == 1) {
      // Only a single header value made of exactly two fields, the first being "basic" in any
      // case, is unpacked. Anything else, such as two header values or another scheme, leaves user
      // and password empty and meets the 401 below.
      const auto fields = loginFields(values->front());
      if (fields.size() == 2 && loginEqualsFold(fields[0], "basic")) {
        auto basic = auth::UnpackBasicAuth(fields[1]);
        if (!basic.ok()) return fail(502, ds::kOAuthServerError, basic.err());
        user = std::move(basic->user);
        password = std::move(basic->password);
      }
    }
    if (user.empty() || password.empty()) return fail(401, ds::kOAuthAccessDenied, "invalid login");

    auto found = tx.Accounts.GetByNameInsecure(user);
    if (!found.ok()) {
      // The same bcrypt work as for a known name.
      (void)auth::CompareHashAndPassword(auth::DummyHash(), password);
      return wrongAttempt("wrong user or password");
    }
    ds::Account account = std::move(found).value();
    // The stored hash covers the password followed by the account's salt, so the two must be
    // joined in this order.
    if (!auth::CompareHashAndPassword(account.Password, password + account.Salt))
      return wrongAttempt("wrong user or password");
    // Neither value is needed after the comparison, and the account travels on into session
    // creation. From here on this copy must not be written back as a whole, since both fields
    // would be stored empty.
    account.Password.clear();
    account.Salt.clear();
    // Tested only after the password has matched, so a caller without the password gets the same
    // answer for a locked account as for an unknown one.
    if (account.Locked)
      return fail(401, ds::kOAuthInactiveUser, fmt::format("account {}({}) is locked", account.Name, account.ID));
    return secondFactor(tx, creds, account);
  }

  // Borrowed from the server, and null without a server object or service. verify then returns
  // false, so a code that cannot be checked is refused and not waved through.
  const mfa::TOTP* totp() const { return h_.Server() != nullptr ? h_.Server()->mfaService.get() : nullptr; }

  bool verify(const ds::Account& account, const std::string& secret, const std::string& code, dbl::DBL& tx) const {
    const mfa::TOTP* service = totp();
    return service != nullptr && service->Verify(account.ID, secret, code, tx.MFASettings);
  }

  // Decides what a correct password is worth: a request for a code, an intermediate session, an
  // enrolment offer or a full session. The code is checked before the organisation is looked up,
  // so replies about names, membership and locks reach only callers who have passed the second
  // factor the account has.
  dbl::Outcome secondFactor(dbl::DBL& tx, const ds::Credentials& creds, ds::Account& account) {
    auto settings = tx.MFASettings.GetSettings(account.ID);
    if (!settings.ok()) return fail(500, ds::kOAuthServerError, Errorf("failed to check MFA status: {}", settings.err()));
    if (settings->MFASecret) {
      if (creds.TOTPCode.empty()) {
        // An OAuth request has no field from which a code is read, so an account with a secret is
        // refused here on every such login.
        if (st_.oauth) return fail(400, ds::kOAuthAccessDenied, "MFA required");
        replyAfterCommit(tx, ds::JWTSet{.MFARequired = true});
        // Success without an issued session: the transaction commits, the queued reply goes out,
        // and Login stops without writing a login entry.
        return {};
      }
      if (!verify(account, *settings->MFASecret, creds.TOTPCode, tx)) return wrongAttempt("invalid TOTP code");
    }

    // A system administrator needs no organisation: org stays empty, the organisation's MFA rule
    // is not applied, and the lifetimes come from the server's settings. An administrator's own
    // TOTP secret has still been checked above.
    const bool admin = account.AccountType == ds::AccountType::SystemAdmin;
    std::optional<ds::Org> org;
    if (!admin) {
      if (creds.Org.empty()) {
        // Without a named organisation the caller gets a session that SelectOrg later trades for a
        // full one. st_.access is left at 0 on this branch.
        auto made = h_.createIntermediateSession(tx, account, creds);
        if (!made.ok()) return {500, nullptr, generated(ds::kOAuthServerError, Errorf("failed to create session: {}", made.err()))};
        st_.issued = std::move(made).value();
        return {};
      }
      auto loaded = tx.Orgs.GetByNameSecure(creds.Org);
      if (!loaded.ok()) return fail(400, ds::kOAuthInvalidRequest, fmt::format("organization {} not found", creds.Org));
      if (!loaded->IsMember(account.ID))
        return fail(401, ds::kOAuthAccessDenied, fmt::format("{} not member of organization {}", account.Name, creds.Org));
      if (loaded->Locked)
        return fail(401, ds::kOAuthInactiveOrg, fmt::format("organization {}({}) is locked", loaded->Name, loaded->ID));
      org = std::move(loaded).value();

      // Concerns only accounts without a secret; an account that has one already gave a valid code
      // further up.
      if (org->RequireMFA && !settings->MFASecret) {
        // enrolment succeeds in two ways, and the secret tells them apart. If it is still missing,
        // an offer has been queued and the login ends; if it is set, the code has just enabled MFA
        // and the same call goes on to issue tokens.
        if (dbl::Outcome o = enrolment(tx, creds, account, *settings); o.err) return o;
        if (!settings->MFASecret) return {};  // the offer is the reply
      }
    }

    // org is empty for an administrator, so admin has to be tested before org is dereferenced.
    // Everyone else who gets this far has one loaded.
    Duration refresh = admin ? args::GetTulmarAdminRefreshExpire() : org->RefreshTTL;
    st_.access = admin ? args::GetTulmarAdminAccessExpire() : org->AccessTTL;
    auto made = h_.createJWTSession(tx, nullptr, org, account, creds, refresh, st_.access);
    if (!made.ok())
      return {500, nullptr, generated(ds::kOAuthServerError, Errorf("failed to create JWT tokens, {}", made.err()))};
    st_.issued = std::move(made).value();
    return {};
  }

  Error generated(std::string_view key, const Error& err) const {
    return apiHandler::generateLoginError(st_.oauth, ds::OAuthErrKey(key), err);
  }

  // An organisation that requires MFA, an account without a secret: offers
  // a new secret, or enables the pending one with a valid code. After an
  // enabling run `settings` holds the secret.
  dbl::Outcome enrolment(dbl::DBL& tx, const ds::Credentials& creds, ds::Account& account, ds::MFASettings& settings) {
    // Both pending fields must be set, and the limit is inclusive: an offer made at 12:00:00 can
    // be confirmed up to and including 12:10:00.
    const bool usable = settings.MFAPendingSecret && settings.MFAPendingSince &&
                        helpers::Now().Sub(*settings.MFAPendingSince) <= kLoginPendingMaxAge.ns;
    // A code sent for an expired or missing offer is not checked. The caller gets a fresh secret
    // instead, which replaces the pending one, so an authenticator set up from the earlier offer
    // no longer matches.
    if (!usable || creds.TOTPCode.empty()) {
      if (st_.oauth) return fail(400, ds::kOAuthAccessDenied, "MFA setup required");
      const mfa::TOTP* service = totp();
      if (service == nullptr) return fail(500, ds::kOAuthServerError, "failed to create MFA secret: MFA service not available");
      auto enrolled = service->Enroll(account.Name);
      if (!enrolled.ok()) return fail(500, ds::kOAuthServerError, Errorf("failed to create MFA secret: {}", enrolled.err()));
      settings.AccountID = account.ID;
      settings.MFAPendingSecret = enrolled->secret;
      settings.MFAPendingSince = helpers::Now();
      // Saved as pending only; MFASecret stays empty, so the account does not count as enrolled
      // until a code proves that the client holds the secret.
      if (Error err = tx.MFASettings.UpsertSettings(settings))
        return fail(500, ds::kOAuthServerError, Errorf("failed to save pending MFA secret: {}", err));
      replyAfterCommit(tx, ds::JWTSet{.MFASetupRequired = true,
                                      .MFASetupURL = std::move(enrolled->qrCodeURL),
                                      .MFASetupOTPAuthURL = std::move(enrolled->otpauthURL)});
      return {};
    }
    if (!verify(account, *settings.MFAPendingSecret, creds.TOTPCode, tx)) return wrongAttempt("invalid TOTP code");
    settings.MFASecret = std::move(settings.MFAPendingSecret);
    // Moving out of an optional leaves it engaged, so without this reset the row would still claim
    // to have a pending secret.
    settings.MFAPendingSecret.reset();
    settings.MFAPendingSince.reset();
    if (Error err = tx.MFASettings.UpsertSettings(settings))
      return fail(500, ds::kOAuthServerError, Errorf("failed to enable MFA: {}", err));
    account.MFAEnabled = true;
    // The flag on the account repeats what the settings row says, so both are written in this
    // transaction. Naming the single field matters, because passwordPath has emptied Password and
    // Salt in this copy.
    if (auto r = tx.Accounts.Update(account, {"MFAEnabled"}); !r.ok())
      return fail(500, ds::kOAuthServerError, Errorf("failed to update account MFA status: {}", r.err()));
    return {};
  }

  // Starts a login at the organisation's identity provider: stores a short-lived session row with
  // a fresh state token, then replies with that token and the provider's URL. Errors are built
  // directly and not through fail, since run never sends an OAuth request here.
  dbl::Outcome providerPath(dbl::DBL& tx, const ds::Request& req, const ds::Credentials& creds) {
    log::Debug("check if IDP login");
    auto org = tx.Orgs.GetByNameInsecure(creds.Org);
    if (!org.ok()) return {400, st_.credentials, Error::New(fmt::format("organization {} not found", creds.Org))};
    // An ID of 0 stands for an organisation without a provider. Such a login would have needed a
    // password.
    if (org->IDP.ID == 0) return {400, st_.credentials, Error::New("invalid login request")};
    const ds::IDP& idp = org->IDP;
    // The audit object: its key only, never the secret.
    ds::IDP object = idp;
    object.ClientSecret.clear();

    std::string callback = QueryValue(req, "callback");
    const std::string id = std::to_string(org->ID);
    // Puts the organisation's ID in place of each "_ID_". For organisation 42, "/o/_ID_/cb"
    // becomes "/o/42/cb": the match is at 3, and the search goes on at 3 + 2 = 5, just behind the
    // inserted digits.
    for (size_t at = callback.find("_ID_"); at != std::string::npos; at = callback.find("_ID_", at + id.size()))
      callback.replace(at, 4, id);

    auto state = auth::GenerateToken(idp.BaseURL + org->Name);
    if (!state.ok()) {
      log::Error("failed to get a new session {}", state.err());
      return {500, object, Error::New("failed to get a new session")};
    }
    ds::Session pending;
    pending.OrgID = org->ID;
    pending.Label = creds.Label;
    // The same token goes into this row, the provider's URL and the reply, which is what ties the
    // three together. The row expires after five minutes.
    pending.StateToken = *state;
    pending.Expire = helpers::Now().Add(kLoginOutcomeLifetime.ns);
    pending.Kind = ds::SessionKind::UserLogin;
    if (auto written = tx.Sessions.Upsert(std::move(pending)); !written.ok()) {
      log::Error("failed to get a new session {}", written.err());
      return {500, object, Error::New("failed to get a new session")};
    }
    // Written through tx and not after the commit, so if the URL cannot be built below, this entry
    // is rolled back together with the session row.
    h_.LogRequest(tx, req, nullptr, object, "requested IDP login");

    auto url = ::tulmar::auth::GetAuthURL(idp.BaseURL, idp.ClientID, callback, idp.Scopes, *state);
    if (!url.ok()) {
      log::Error("failed to read OpenID manifest {}", url.err());
      return {500, object, Error::New("failed to read OpenID manifest")};
    }
    replyAfterCommit(tx, ds::JWTSet{.StateToken = *state, .LoginURL = std::move(url).value()});
    return {};
  }

  const apiHandler& h_;
  const std::string& reply_;
  LoginOutcome& st_;
};

// Runs the login in one transaction and then acts on what it left behind. p and st live outside
// the lambda because the error reply, the token reply and the audit entry need them after the
// commit.
void Login(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  std::optional<LoginParsed> p;
  LoginOutcome st;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<ds::Credentials, dbl::Object>(tx, ds::RequestAction::None, PermLevel::kNone,
                                                   detail::payloadText(payload));
    if (!p->ok()) return {p->status, nullptr, p->err};
    return loginSteps(h, reply, st).run(tx, *p);
  });
  // The session known so far: one this call issued, else the caller's.
  const ds::Session* known = st.issued ? &st.issued->session : (p && p->session ? &*p->session : nullptr);
  if (o.err) {
    // An error that carries no status of its own is reported as 500.
    const int status = o.status == 0 ? 500 : o.status;
    return h.HandleErrorLogin(known, o.object, p ? &p->req : nullptr, o.err.text(), status, reply, o.err);
  }
  // A body that replied by itself is done, also for a caller who came with
  // a session of its own: one reply per request, no login entry.
  if (!st.issued) return;

  // Comes after the commit, so that nobody is told about a session that could still be rolled
  // back.
  h.BroadcastSessions();
  const ds::Session& session = st.issued->session;
  const ds::JWTSet& tokens = st.issued->tokens;
  if (st.oauth) {
    // An intermediate session has no chosen access lifetime, so it reports 0. Otherwise
    // nanoseconds are divided down to whole seconds: 15 minutes is 900,000,000,000 ns and gives
    // 900.
    const bool intermediate = session.Kind == ds::SessionKind::IntermediateLogin;
    PublishReply(h, reply,
                 ds::OAuthJWTSet{.AccessToken = tokens.AccessToken,
                                 .RefreshToken = tokens.RefreshToken,
                                 .TokenType = "Bearer",
                                 .ExpiresIn = intermediate ? 0 : st.access.ns / Duration::kSecond});
  } else {
    PublishReply(h, reply, tokens);
  }
  std::string msg = fmt::format("{}({}) logged in", session.Account.Name, session.AccountID);
  if (!session.Label.empty()) msg = fmt::format("{}, with label: {}", msg, session.Label);
  h.LogRequest(p->req, session, session, msg);
}

void PasswordReset(const apiHandler&, const std::string&, const std::string&, qnats::Bytes) {}

using SelectOrgParsed = Parsed<ds::SelectOrgRequest, dbl::Object>;

dbl::Outcome selectOrgRefused(int status, std::string text) { return {status, nullptr, Error::New(std::move(text))}; }

// Trades the caller's session for one in another organisation. The old session is deleted and the
// new one created in the same transaction, so a failure in between leaves the caller with the old
// one. Intermediate sessions from a login without an organisation are accepted too.
void SelectOrg(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  std::optional<SelectOrgParsed> p;
  std::optional<IssuedSession> issued;
  ds::JWTSet enrolmentOffer;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<ds::SelectOrgRequest, dbl::Object>(tx, ds::RequestAction::Intermediate, PermLevel::kNone,
                                                        detail::payloadText(payload));
    if (!p->ok()) return {p->status, nullptr, p->err};
    log::Debug("{} api req: select-org", p->req.TraceID);
    // Both references point into p, which outlives the transaction, so they stay usable after the
    // row has been deleted below.
    const ds::Session& session = *p->session;
    const ds::Account& account = session.Account;
    const int64_t target = p->body.OrgID;
    if (target == 0) return selectOrgRefused(400, "orgId is required");
    if (target == session.OrgID) return selectOrgRefused(400, "already in the selected organization");
    if (session.Kind == ds::SessionKind::APIToken)
      return selectOrgRefused(403, "API token sessions cannot switch organizations");
    if (account.AccountType == ds::AccountType::IdentityProvider)
      return selectOrgRefused(403, "IDP users cannot switch organizations");
    auto org = tx.Orgs.GetByIDInsecure(target);
    // Missing, locked or not the caller's: told apart nowhere.
    if (!org.ok() || org->Locked || !org->IsMember(session.AccountID))
      return selectOrgRefused(403, "organization not available");

    const bool admin = account.AccountType == ds::AccountType::SystemAdmin;
    if (org->RequireMFA && !admin) {
      auto settings = tx.MFASettings.GetSettings(session.AccountID);
      if (!settings.ok()) return {500, nullptr, Errorf("failed to check MFA status: {}", settings.err())};
      // Unlike Login, this call never takes a code. It offers a secret and keeps the old session,
      // with which the caller can confirm through VerifyAndEnableMFA and then select the
      // organisation again.
      if (!settings->MFASecret) {
        const mfa::TOTP* totp = h.Server() != nullptr ? h.Server()->mfaService.get() : nullptr;
        if (totp == nullptr) return selectOrgRefused(500, "failed to create MFA secret: MFA service not available");
        auto enrolled = totp->Enroll(account.Name);
        if (!enrolled.ok()) return {500, nullptr, Errorf("failed to create MFA secret: {}", enrolled.err())};
        // Each attempt replaces the pending secret and restarts its clock, so only the latest
        // offer can be confirmed.
        settings->MFAPendingSecret = enrolled->secret;
        settings->MFAPendingSince = helpers::Now();
        if (Error err = tx.MFASettings.UpsertSettings(*settings))
          return {500, nullptr, Errorf("failed to save pending MFA secret: {}", err)};
        enrolmentOffer = ds::JWTSet{.MFASetupRequired = true,
                                    .MFASetupURL = std::move(enrolled->qrCodeURL),
                                    .MFASetupOTPAuthURL = std::move(enrolled->otpauthURL)};
        return {};
      }
    }

    if (Error err = tx.Sessions.Delete(session)) return {500, nullptr, Errorf("failed to remove old session: {}", err)};
    const Duration refresh = admin ? args::GetTulmarAdminRefreshExpire() : org->RefreshTTL;
    const Duration access = admin ? args::GetTulmarAdminAccessExpire() : org->AccessTTL;
    auto made = h.createJWTSession(tx, nullptr, *org, account, nullptr, refresh, access);
    if (!made.ok()) return {500, nullptr, Errorf("failed to create new session: {}", made.err())};
    issued = std::move(made).value();
    return {};
  });
  if (o.err) {
    const int status = o.status == 0 ? 500 : o.status;
    return h.HandleError(p ? maybe<ds::Session>(p->session) : nullptr, nullptr, p ? &p->req : nullptr, o.err.text(),
                         status, reply, o.err);
  }
  // No error and no new session leaves one case, the enrolment offer, which is sent only now that
  // its secret is committed.
  if (!issued) return PublishReply(h, reply, enrolmentOffer);

  h.BroadcastSessions();
  // The copy in memory of the session just deleted; the audit entry shows it beside the new one.
  const ds::Session& old = *p->session;
  h.LogRequest(p->req, old, issued->session,
               fmt::format("{}({}) switched to org {}({})", old.Account.Name, old.AccountID,
                           issued->session.Org.Name, issued->session.OrgID));
  PublishReply(h, reply, issued->tokens);
}

}  // namespace

helpers::Res<LoginForm> ParseLoginForm(std::string_view body) {
  LoginForm form;
  size_t at = 0;
  // at moves to one past each "&", so it ends at size() + 1. With "<=", an empty body or a
  // trailing "&" gives one more empty pair, which is skipped; an empty body is thus an empty form
  // and no error.
  while (at <= body.size()) {
    size_t end = body.find('&', at);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(at, end - at);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // Unescaping comes after splitting, so a "%26" or "%3D" inside a secret cannot cut the pair.
      // Without "=", eq is npos and the whole pair becomes a key with an empty value.
      auto key = loginFormUnescape(pair.substr(0, eq), at);
      if (!key.ok()) return key.err();
      std::string value;
      if (eq != std::string_view::npos) {
        // The base keeps error offsets relative to the whole form: in "a=1&b=%zz" the second pair
        // has at 4 and eq 1, so its value starts at 6, the offset that the error names.
        auto v = loginFormUnescape(pair.substr(eq + 1), at + eq + 1);
        if (!v.ok()) return v.err();
        value = std::move(v).value();
      }
      // Repeated keys keep their values in the order they were sent; loginFirstOf then takes the
      // first.
      form[std::move(key).value()].push_back(std::move(value));
    }
    at = end + 1;
  }
  return form;
}

}  // namespace api

void RegisterLogin(Subsystem& s) {
  s.Handler("apiHandler.Login", &api::Login);
  s.Handler("apiHandler.PasswordReset", &api::PasswordReset);
  s.Handler("apiHandler.SelectOrg", &api::SelectOrg);
}

}  // namespace tulmar::tulmar
