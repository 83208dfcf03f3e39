// The identity-provider client against the loopback provider of
// tests/support/idp_fixture.py: what goes on the wire, in which order, and
// which tokens the verifier refuses.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/oidc.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "httplib.h"
#include "helpers/duration.h"
#include "idp_fixture.h"
#include "log/log.h"

namespace tulmar::auth {
namespace {

using helpers::Duration;
using helpers::Error;
using helpers::Res;
using testsupport::IDPFixture;

// Holds a two-byte character, a space and '&', each of which changes under form encoding. A raw
// '&' would end the field and start another one.
constexpr std::string_view kOIDCSecret = "s3cr\xc3\xa9t x&y";
// The secret as a form carries it.
constexpr std::string_view kOIDCSecretForm = "s3cr%C3%A9t+x%26y";

// One provider serves the whole suite, and SetUp resets it before each test, so that a test sees
// only its own requests and switches. The static helpers read the provider's record of what the
// client sent.
class OIDCClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = IDPFixture::Start(false);
    if (!f.ok()) {
      // The failure is only noted here; the ASSERT in SetUp then fails each test with this text
      // instead of using a null provider.
      error_ = f.err().text();
      return;
    }
    idp_ = std::move(f).value();
  }
  static void TearDownTestSuite() { idp_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(idp_) << error_;
    ASSERT_FALSE(idp_->Reset());
  }

  static IDPFixture& idp() { return *idp_; }

  // The recorded provider requests.
  static nlohmann::json Requests() {
    auto r = idp_->Requests();
    // An unreadable record fails the test but still gives an array, so Trail() can walk it and
    // comes out empty.
    EXPECT_TRUE(r.ok()) << r.err().text();
    return r.ok() ? *r : nlohmann::json::array();
  }

  // "<method> <path>" of every recorded request.
  static std::vector<std::string> Trail() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }

  // Trades the fixed code "code-1" for tokens; only the name of the claim that lists the directory
  // identifiers varies.
  static Res<Exchanged> Exchange(std::string_view claim = "groups") {
    return ExchangeToken("code-1", "tulmar-ui", kOIDCSecret, "https://tulmar.test/v1/org/callback",
                         idp_->ManifestURL(), claim);
  }

 private:
  static std::unique_ptr<IDPFixture> idp_;
  static std::string error_;
};

std::unique_ptr<IDPFixture> OIDCClientTest::idp_;
std::string OIDCClientTest::error_;

// The log lines written while `fn` runs, at debug level.
template <class Fn>
std::vector<std::string> DebugLinesOf(Fn fn) {
  int fds[2];
  // With O_CLOEXEC a program started meanwhile does not keep the write end open, which would hold
  // back the end of file that the reader waits for.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string text;
  // The pipe is drained while `fn` runs, because a pipe holds a limited amount and a full one
  // would block the logger.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  });
  log::ResetForTesting();
  log::InitNewLogger(fds[1], log::kDebug);
  fn();
  // The logger lets go of the descriptor before it is closed.
  log::ResetForTesting();
  ::close(fds[1]);
  // The reader stops only at end of file, so the write end has to be closed before this join or it
  // would never return. After the join `text` belongs to this thread alone and needs no lock.
  reader.join();
  ::close(fds[0]);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    // A last line without a newline counts as well: "a\nb" gives two lines.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Exactly one line was logged, and it holds `text`.
bool OnlyLine(const std::vector<std::string>& lines, std::string_view text) {
  return lines.size() == 1 && lines[0].find(text) != std::string::npos;
}

TEST(IDPTimeoutTest, OnlyAPositiveDurationReplacesTheLimit) {
  // A first value of 3 s makes a refused change visible: after 0 and -1 the limit must still read
  // 3 s.
  SetHTTPTimeout(Duration{3 * Duration::kSecond});
  for (int64_t ns : {int64_t{0}, int64_t{-1}}) {
    SetHTTPTimeout(Duration{ns});
    EXPECT_EQ(HTTPTimeout(), Duration{3 * Duration::kSecond}) << ns;
  }
  SetHTTPTimeout(Duration{Duration::kSecond});
  EXPECT_EQ(HTTPTimeout(), Duration{Duration::kSecond});
  // The limit holds beyond this test, so it is set to 5 s again, as the slow manifest test also
  // does.
  SetHTTPTimeout(Duration{5 * Duration::kSecond});
}

TEST(OIDCFormTest, KeysInByteOrderValuesEscaped) {
  // Byte order puts capitals before small letters, so "Z" comes ahead of "client_id". A space
  // becomes '+', the characters "~._-" stay, and the two bytes of the last value are escaped one
  // by one.
  EXPECT_EQ(EncodeForm({{"state", "a b"}, {"code", "x/y?z=1&w"}, {"Z", "~._-"}, {"client_id", "\xc3\xbc"}}),
            "Z=~._-&client_id=%C3%BC&code=x%2Fy%3Fz%3D1%26w&state=a+b");
}

TEST(OIDCFormTest, RefreshReplyTokensHidden) {
  struct Case {
    std::string name, in, out;
  };
  const Case cases[] = {
      {"all three, rest kept", R"({"access_token":"at-1","expires_in":300,"refresh_token" : "rt-1","id_token":""})",
       R"({"access_token":"[hidden]","expires_in":300,"refresh_token" : "[hidden]","id_token":"[hidden]"})"},
      {"names in any case", R"({"Access_Token":"at-1"})", R"({"Access_Token":"[hidden]"})"},
      {"escaped quote inside the value", R"({"refresh_token":"a\"b","x":1})", R"({"refresh_token":"[hidden]","x":1})"},
      {"escaped name", R"({"id\u005ftoken":"t"})", R"({"id\u005ftoken":"[hidden]"})"},
      {"a value that reads like a name", R"({"error":"access_token","error_description":"bad"})",
       R"({"error":"access_token","error_description":"bad"})"},
      {"no JSON", "<html>gateway timeout</html>", "<html>gateway timeout</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hideTokens(c.in), c.out);
  }
}

TEST_F(OIDCClientTest, AuthURLAndRedirect) {
  // The target has a query and a space of its own, so its '?', '&' and '=' must be escaped to stay
  // inside redirect_uri.
  const std::string redirect = "https://tulmar.test:8443/v1/org/callback?org=acme&x=a b";
  struct Case {
    std::string scopes, scopeParam;
  };
  // The three fixed scopes are followed by a space and then the configured ones. With none
  // configured that space remains, which is why the first value ends in '+'.
  const Case cases[] = {{"", "openid+profile+email+"}, {"groups offline_access", "openid+profile+email+groups+offline_access"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scopes);
    auto url = GetAuthURL(idp().ManifestURL(), "tulmar-ui", redirect, c.scopes, "st-42");
    ASSERT_TRUE(url.ok()) << url.err().text();
    EXPECT_EQ(*url, idp().Base() +
                        "/idp/authorize?client_id=tulmar-ui&redirect_uri=https%3A%2F%2Ftulmar.test%3A8443%2Fv1%2Forg%"
                        "2Fcallback%3Forg%3Dacme%26x%3Da+b&response_type=code&scope=" +
                        c.scopeParam + "&state=st-42");
  }
  // The provider reads the redirect target back as given.
  const std::string target = "https://tulmar.test:8443/v1/org/callback?org=acme";
  auto url = GetAuthURL(idp().ManifestURL(), "tulmar-ui", target, "", "st-42");
  ASSERT_TRUE(url.ok()) << url.err().text();
  httplib::Client browser(idp().Base());
  // The client already holds the base address, so only path and query are passed. It does not
  // follow redirects by default, which leaves the 302 and its Location to be checked.
  auto r = browser.Get(url->substr(idp().Base().size()));
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 302);
  // The target already has a query, so the provider adds its parameters with '&' and not '?'.
  EXPECT_EQ(r->get_header_value("Location"), target + "&code=code-1&state=st-42");
}

TEST_F(OIDCClientTest, ManifestChecks) {
  struct Case {
    std::string name;
    nlohmann::json switches;
    std::string err;  // empty: valid
  };
  // The row that lacks two endpoints fixes the order of the checks: the token endpoint is reported
  // before the authorization endpoint. Revocation and end-session endpoints may be missing, since
  // the calls that need them cope on their own.
  const Case cases[] = {
      {"complete", nlohmann::json::object(), ""},
      {"optional endpoints missing", {{"omit", {"revocation_endpoint", "end_session_endpoint"}}}, ""},
      {"no token and no authorization endpoint",
       {{"omit", {"token_endpoint", "authorization_endpoint"}}},
       "invalid OpenID manifest, no valid token endpoint found"},
      {"no key set", {{"omit", {"jwks_uri"}}}, "invalid OpenID manifest, no valid certificate endpoint found"},
      {"no authorization endpoint",
       {{"omit", {"authorization_endpoint"}}},
       "invalid OpenID manifest, no valid authorization endpoint found"},
      {"an HTML page", {{"html", true}}, "failed to parse OpenID manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset clears the switches and requests of the previous row; without it the trail below would
    // grow with each row.
    ASSERT_FALSE(idp().Reset());
    ASSERT_FALSE(idp().Switch(c.switches));
    Error err = ValidateOpenIDConfig(idp().ManifestURL());
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(), c.err);
    }
    // Fetched exactly as stored, nothing appended.
    EXPECT_EQ(Trail(), std::vector<std::string>{"GET /idp/manifest.json"});
  }
  // Another path of the same provider is no manifest.
  EXPECT_EQ(ValidateOpenIDConfig(idp().Base() + "/idp").text(), "failed to parse OpenID manifest");
}

TEST_F(OIDCClientTest, SlowManifestEndsAtTheTimeOut) {
  // The provider answers after 20 s; the limit is 1 s.
  ASSERT_FALSE(idp().Switch({{"delay", 20}}));
  SetHTTPTimeout(Duration{Duration::kSecond});
  const auto start = std::chrono::steady_clock::now();
  Error err = ValidateOpenIDConfig(idp().ManifestURL());
  const auto took = std::chrono::steady_clock::now() - start;
  // Put back before the checks, so that the tests that follow do not run with the 1 s limit.
  SetHTTPTimeout(Duration{5 * Duration::kSecond});
  EXPECT_TRUE(err.text().starts_with("failed to retrieve OpenID manifest: ")) << err.text();
  // The lower bound rules out a failure at once for some other reason, and the upper one, below
  // the provider's 20 s, shows that the client did not wait for the answer.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(OIDCClientTest, HTTPSNeedsTheProvidersCA) {
  // A second provider of its own, speaking TLS. Its certificate is unknown to the client at first,
  // so the same call fails before the CA file is added and succeeds after it.
  auto tls = IDPFixture::Start(true);
  ASSERT_TRUE(tls.ok()) << tls.err().text();
  Error err = ValidateOpenIDConfig((*tls)->ManifestURL());
  EXPECT_TRUE(err.text().starts_with("failed to retrieve OpenID manifest: ")) << err.text();
  AddCAFileForTesting((*tls)->CAFile());
  err = ValidateOpenIDConfig((*tls)->ManifestURL());
  AddCAFileForTesting("");
  EXPECT_FALSE(err) << err.text();
}

TEST_F(OIDCClientTest, ExchangeOnTheWire) {
  // A subject that makes iss and sub one byte over a multiple of three, so
  // that the key ends in padding.
  const size_t iss = idp().Base().size() + 4;
  // "u-4711" has six characters and leaves the remainder of iss by three as it is; the zeros bring
  // it to 1. A remainder of 0 gets one zero, 1 gets none, and 2 gets two, as 2 + 2 = 4.
  ASSERT_FALSE(idp().Switch({{"sub", std::string("u-4711") + std::string((4 - iss % 3) % 3, '0')}}));
  auto got = Exchange();
  ASSERT_TRUE(got.ok()) << got.err().text();
  // The order follows from the data: the manifest names the endpoints, the code then buys the
  // tokens, and the keys are needed only once there is a token to verify.
  EXPECT_EQ(Trail(), (std::vector<std::string>{"GET /idp/manifest.json", "POST /idp/token", "GET /idp/jwks"}));
  const nlohmann::json reqs = Requests();
  const nlohmann::json& post = reqs.at(1);
  EXPECT_EQ(post["contentType"], "application/x-www-form-urlencoded");
  EXPECT_EQ(post["body"], "client_id=tulmar-ui&client_secret=" + std::string(kOIDCSecretForm) +
                              "&code=code-1&grant_type=authorization_code&redirect_uri=https%3A%2F%2Ftulmar.test%"
                              "2Fv1%2Forg%2Fcallback");
  for (const auto& r : reqs) {
    // The client's credentials travel in the form body alone, so no request may carry an
    // Authorization header or a cookie.
    EXPECT_EQ(r["authorization"], "");
    EXPECT_EQ(r["cookie"], "");
  }
  auto identity = idp().Identity();
  ASSERT_TRUE(identity.ok()) << identity.err().text();
  EXPECT_EQ(got->identity, *identity);
  // One byte left over after the groups of three is what makes base64 end in '='.
  EXPECT_TRUE(got->identity.ends_with("=")) << got->identity;
  EXPECT_EQ(got->token.Username, "carol");
  EXPECT_EQ(got->token.Email, "carol@acme.example");
  EXPECT_EQ(got->token.ExpiresIn, 300);
  EXPECT_EQ(got->token.RefreshExpiresIn, 1800);
  EXPECT_TRUE(got->token.RefreshToken.starts_with("rt-"));

  // Another subject at the same provider is another person.
  ASSERT_FALSE(idp().Switch({{"sub", "u-47111"}}));
  auto other = Exchange();
  ASSERT_TRUE(other.ok()) << other.err().text();
  EXPECT_NE(other->identity, got->identity);
}

TEST_F(OIDCClientTest, DirectoryIdentifiers) {
  struct Case {
    std::string name;
    nlohmann::json groups;  // null: no claim
    std::string claim;
    std::vector<std::string> uids;
    std::string err;
  };
  // Texts in a list are kept in order and other values skipped; if no text is left, that is the
  // same error as a missing claim. With an empty claim name nothing is looked up, so there is no
  // error even though the provider sends groups.
  const Case cases[] = {
      {"texts of a list, others skipped", {"admins", 5, "ops"}, "groups", {"admins", "ops"}, ""},
      {"one text", "admins", "groups", {"admins"}, ""},
      {"absent", nullptr, "groups", {}, "could not find the identifier: groups in the claims"},
      {"a list without texts", {5, true}, "groups", {}, "could not find the identifier: groups in the claims"},
      {"a number", 5, "groups", {}, "could not find the identifier: groups in the claims"},
      {"no claim name", {"admins"}, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row sets the same switch and so replaces the previous value; no Reset is needed in
    // between.
    ASSERT_FALSE(idp().Switch({{"groups", c.groups}}));
    auto got = Exchange(c.claim);
    if (!c.err.empty()) {
      EXPECT_EQ(got.err().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().text();
    // A token without the optional list counts as one with an empty list.
    EXPECT_EQ(got->token.UIDs.value_or(std::vector<std::string>{}), c.uids);
  }
}

TEST_F(OIDCClientTest, AccessTokenChecks) {
  struct Case {
    std::string name;
    nlohmann::json switches;
    std::string err;  // "": accepted; "*": refused with any text
  };
  // The HS256 row uses the public key as a shared secret: anyone can know that key, so such a
  // signature proves nothing and the algorithm must not be taken from the token alone. A token
  // without "exp" would never run out, so it is refused like an expired one.
  const Case cases[] = {
      {"RS256", nlohmann::json::object(), ""},
      {"RS384", {{"alg", "RS384"}}, ""},
      {"RS512", {{"alg", "RS512"}}, ""},
      {"the number 7 as kid", {{"kid", "numeric"}}, ""},
      {"first of two keys sharing a kid", {{"kid", "shared"}}, ""},
      {"HS256 keyed with the public key", {{"alg", "HS256"}}, "*"},
      {"none", {{"alg", "none"}}, "*"},
      {"no exp", {{"exp", "absent"}}, "*"},
      {"expired", {{"exp", "expired"}}, "*"},
      {"no kid", {{"kid", "absent"}}, "unknown type of kid"},
      {"unknown kid", {{"kid", "unknown"}}, "failed to find public key"},
      {"no id_token", {{"id_token", false}}, "access, refresh or ID Token is empty"},
      {"an error reply", {{"token_error", true}, {"token_status", 400}}, "access, refresh or ID Token is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(idp().Reset());
    ASSERT_FALSE(idp().Switch(c.switches));
    auto got = Exchange();
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << got.err().text();
    } else if (c.err == "*") {
      EXPECT_FALSE(got.ok());
    } else {
      EXPECT_EQ(got.err().text(), c.err);
    }
    // No error shows a token.
    EXPECT_EQ(got.err().text().find("live"), std::string::npos) << got.err().text();
    // A JWT opens with a JSON header, and the encoded form of its first characters is "eyJ", so
    // this finds any token in the text.
    EXPECT_EQ(got.err().text().find("eyJ"), std::string::npos) << got.err().text();
  }
}

TEST_F(OIDCClientTest, Refresh) {
  // The space in the old refresh token shows that its value is escaped too: it arrives as
  // "rt-old+1".
  auto got = RefreshToken("tulmar-ui", kOIDCSecret, "rt-old 1", idp().ManifestURL());
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_TRUE(got->AccessToken.starts_with("eyJ"));
  // A refresh returns tokens only. The name and the directory identifiers stay unset, and the
  // trail below shows no request for the key set.
  EXPECT_EQ(got->Username, "");
  EXPECT_FALSE(got->UIDs.has_value());
  EXPECT_EQ(Trail(), (std::vector<std::string>{"GET /idp/manifest.json", "POST /idp/token"}));
  // Entry 0 is the manifest request, so the post is entry 1.
  const nlohmann::json post = Requests().at(1);
  EXPECT_EQ(post["contentType"], "application/x-www-form-urlencoded");
  EXPECT_EQ(post["body"], "client_id=tulmar-ui&client_secret=" + std::string(kOIDCSecretForm) +
                              "&grant_type=refresh_token&refresh_token=rt-old+1");

  // A reply without id_token names the reply, its live tokens hidden.
  ASSERT_FALSE(idp().Switch({{"id_token", false}}));
  got = RefreshToken("tulmar-ui", kOIDCSecret, "rt-old", idp().ManifestURL());
  const std::string text = got.err().text();
  EXPECT_TRUE(text.starts_with("refresh failed ({")) << text;
  EXPECT_TRUE(text.ends_with("})")) << text;
  // The space after the colon comes from the provider: the reply is quoted as it was sent, with
  // only the token values replaced.
  EXPECT_NE(text.find(R"("access_token": "[hidden]")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("refresh_token": "[hidden]")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("expires_in": 300)"), std::string::npos) << text;
  EXPECT_EQ(text.find("live"), std::string::npos) << text;
  EXPECT_EQ(text.find("eyJ"), std::string::npos) << text;

  // The provider's own error text stays.
  ASSERT_FALSE(idp().Switch({{"token_error", true}, {"token_status", 400}}));
  got = RefreshToken("tulmar-ui", kOIDCSecret, "rt-old", idp().ManifestURL());
  // This reply holds no tokens, so it is quoted unchanged; its reason would be lost if only the
  // status 400 were reported.
  EXPECT_EQ(got.err().text(),
            R"(refresh failed ({"error": "invalid_grant", "error_description": "code not valid"}))");
}

TEST_F(OIDCClientTest, RevokeAndLogout) {
  // One row runs either RevokeToken or BackChannelLogout, as `logout` says, and lists the
  // requests, the posted form and the log line it expects.
  struct Case {
    std::string name;
    bool logout;
    nlohmann::json switches;
    std::vector<std::string> trail;
    std::string body;       // of the post; empty: none sent
    std::string debugLine;  // empty: none
  };
  const std::string revokeBody =
      "client_id=tulmar-ui&client_secret=" + std::string(kOIDCSecretForm) + "&token=rt-1&token_type_hint=refresh_token";
  const std::string logoutBody = "client_id=tulmar-ui&client_secret=" + std::string(kOIDCSecretForm) + "&refresh_token=rt-1";
  // Both calls are best effort once the manifest is read: an answer of 500 is neither an error nor
  // logged, and a missing or unsupported endpoint leaves one debug line and sends no post.
  const Case cases[] = {
      {"revoke", false, nlohmann::json::object(), {"GET /idp/manifest.json", "POST /idp/revoke"}, revokeBody, ""},
      {"revoke answered 500", false, {{"revoke_status", 500}}, {"GET /idp/manifest.json", "POST /idp/revoke"},
       revokeBody, ""},
      {"no revocation endpoint", false, {{"omit", {"revocation_endpoint"}}}, {"GET /idp/manifest.json"}, "",
       "[IDP] cannot revoke token, no revocation endpoint in manifest"},
      {"logout", true, nlohmann::json::object(), {"GET /idp/manifest.json", "POST /idp/logout"}, logoutBody, ""},
      {"logout answered 500", true, {{"logout_status", 500}}, {"GET /idp/manifest.json", "POST /idp/logout"},
       logoutBody, ""},
      {"back channel unsupported", true, {{"backchannel", false}}, {"GET /idp/manifest.json"}, "",
       "[IDP] cannot send logout request to IDP, back channel logout unsupported"},
      {"no end session endpoint", true, {{"omit", {"end_session_endpoint"}}}, {"GET /idp/manifest.json"}, "",
       "[IDP] cannot send logout request to IDP, no end session endpoint in manifest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(idp().Reset());
    ASSERT_FALSE(idp().Switch(c.switches));
    Error err;
    // Only the one call runs under the captured logger; its error leaves the lambda through the
    // reference to `err`.
    const auto lines = DebugLinesOf([&] {
      err = c.logout ? BackChannelLogout("tulmar-ui", kOIDCSecret, "rt-1", idp().ManifestURL())
                     : RevokeToken("tulmar-ui", kOIDCSecret, "rt-1", idp().ManifestURL());
    });
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(Trail(), c.trail);
    // Rows without a post have just the manifest request on record, so there is no entry 1 to
    // read.
    if (!c.body.empty()) {
      const nlohmann::json post = Requests().at(1);
      EXPECT_EQ(post["body"], c.body);
      EXPECT_EQ(post["contentType"], "application/x-www-form-urlencoded");
    }
    // An empty text demands silence: no line at all may be logged, not just none that matches.
    if (c.debugLine.empty()) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    } else {
      EXPECT_TRUE(OnlyLine(lines, c.debugLine)) << c.debugLine << " in\n" << ::testing::PrintToString(lines);
    }
  }
  // A provider that cannot be reached is an error.
  const std::string closed = "http://127.0.0.1:1/idp/manifest.json";
  EXPECT_TRUE(RevokeToken("tulmar-ui", kOIDCSecret, "rt-1", closed).text().starts_with("failed to retrieve"));
  EXPECT_TRUE(BackChannelLogout("tulmar-ui", kOIDCSecret, "rt-1", closed).text().starts_with("failed to retrieve"));
}

}  // namespace
}  // namespace tulmar::auth
