// The API envelope on the wire: key names and order, the quoted ids, the
// reply records, and what a decode failure and a log line may show.

#include "ds/api.h"

#include <gtest/gtest.h>

#include "ds/json.h"

namespace tulmar::ds {
namespace {

// Checks the API request and reply records against exact JSON, and the texts that may end up in a
// log. Requests go both ways, through Marshal and Unmarshal, with their ids carried as quoted
// decimals; replies and the login error are only written. The failure test relies on UnmarshalInto
// filling a request in place, so that what was read before the error can still be printed. It then
// searches both the error and the log line for the sensitive parts of the payload.
TEST(APIRequest, WritesEveryKeyInOrder) {
  Request r;
  // The seven bytes {"a":1} come out as the base64 text eyJhIjoxfQ==.
  r.Body = Bytes(std::string("{\"a\":1}"));
  r.Method = "GET";
  r.ClientIP = "10.0.0.1";
  r.TraceID = "t-1";
  // Set only to show that it is dropped: no key for it appears below, and after the round trip it
  // is absent.
  r.Perms = std::vector<Perm>{Perm{}};
  auto json = Marshal(r);
  ASSERT_TRUE(json.ok()) << json.err().text();
  EXPECT_EQ(*json,
            R"({"Body":"eyJhIjoxfQ==","apiVersion":"","headers":null,"apiMethod":"GET","id":"0","id2":"0",)"
            R"("aggr":"","query":null,"clientIP":"10.0.0.1","traceId":"t-1","trigger":0,"action":0,)"
            R"("sessionId":""})");

  r.ID = 42;
  r.ID2 = -7;
  auto back = Unmarshal<Request>(Marshal(r).value());
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back->ID, 42);
  EXPECT_EQ(back->ID2, -7);
  EXPECT_EQ(back->Body, r.Body);
  EXPECT_FALSE(back->Perms.has_value()) << "Perms has no JSON form";
}

TEST(APIRequest, ReadsIdsOnlyFromDecimalStrings) {
  // Null and a missing key both leave the id at 0, but an empty string is an error. Only the
  // shortest decimal form passes, so "05", "+5" and " 5" fail. INT64_MAX is accepted and the
  // number one above it is refused rather than wrapped. In the last row a good id does not make up
  // for a bad id2.
  const struct {
    std::string_view json;
    bool ok;
    int64_t id;
  } cases[] = {
      {R"({"id":"5"})", true, 5},
      {R"({"id":"-3"})", true, -3},
      {R"({"id":null})", true, 0},
      {R"({})", true, 0},
      {R"({"id":"9223372036854775807"})", true, INT64_MAX},
      {R"({"id":5})", false, 0},
      {R"({"id":""})", false, 0},
      {R"({"id":"x"})", false, 0},
      {R"({"id":"5.0"})", false, 0},
      {R"({"id":"+5"})", false, 0},
      {R"({"id":" 5"})", false, 0},
      {R"({"id":"05"})", false, 0},
      {R"({"id":"9223372036854775808"})", false, 0},
      {R"({"id":true})", false, 0},
      {R"({"id2":"x","id":"5"})", false, 0},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Request>(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    // The id can be read only when decoding succeeded; a failed result holds no request.
    if (c.ok) {
      EXPECT_EQ(r->ID, c.id) << c.json;
    }
  }
}

TEST(APIRequest, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
  // "APIMETHOD" still finds apiMethod, so keys match without regard to case, and the unknown key
  // is skipped together with its nested value.
  auto r = Unmarshal<Request>(
      R"({"sessionId":"s","unknown":{"x":[1]},"query":{"take":"10"},"headers":{"A":["1","2"]},)"
      R"("APIMETHOD":"PUT","action":3,"trigger":2,"Body":null})");
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(r->SessionID, "s");
  EXPECT_EQ(r->Method, "PUT");
  EXPECT_EQ(r->Action, 3);
  EXPECT_EQ(r->Trigger, DeploymentTrigger::ChangeTag);
  ASSERT_TRUE(r->Query.has_value());
  EXPECT_EQ(r->Query->at("take"), "10");
  ASSERT_TRUE(r->Headers.has_value());
  EXPECT_EQ(r->Headers->at("A"), (List<std::string>{{"1", "2"}}));
  EXPECT_TRUE(r->Body.is_null());
}

// A failed envelope may hold a password, a token and a session id: neither
// the decoder's text nor the request's log text may show them.
TEST(APIRequest, DecodeFailureAndLogTextHoldNoSecrets) {
  // The bad id stands last, so the other keys, sensitive ones included, have been read by the time
  // decoding fails.
  const std::string payload =
      R"({"Body":"eyJwYXNzd29yZCI6Imh1bnRlcjIifQ==","headers":{"Authorization":["Bearer tok-SECRET"]},)"
      R"("sessionId":"sess-SECRET","apiMethod":"POST","traceId":"tr-9","id":"id-SECRET"})";
  Request r;
  r.Action = 1;
  const helpers::Error err = UnmarshalInto(payload, r);
  ASSERT_TRUE(err);
  const std::string line = fmt::format("{} unmarshal of msg failed {}", r, err);
  // The body is looked for both as plain text and in its encoded form, since printing either would
  // give it away.
  for (std::string_view secret : {"SECRET", "hunter2", "eyMiHODcj17bNLC8", "Bearer"}) {
    EXPECT_EQ(err.text().find(secret), std::string::npos) << err.text();
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_NE(err.text().find("id"), std::string::npos) << "names the key: " << err.text();
  // What was decoded before the failure still shows.
  EXPECT_NE(line.find("POST"), std::string::npos) << line;

  // A payload that is not JSON: an offset, not the bytes.
  const helpers::Error syntax = UnmarshalInto(R"({"sessionId":"sess-SECRET" "x")", r);
  ASSERT_TRUE(syntax);
  EXPECT_EQ(syntax.text().find("SECRET"), std::string::npos) << syntax.text();
}

TEST(APIRequest, LogTextInFieldOrder) {
  Request r;
  r.Version = "v1";
  r.Method = "GET";
  r.ID = 3;
  r.Query = std::map<std::string, std::string>{{"take", "5"}, {"name", "x"}};
  r.ClientIP = "1.2.3.4";
  r.TraceID = "tr";
  r.Action = 2;
  // The two spaces after "3 0" enclose the empty aggr. Query keys are sorted, and the body,
  // headers and session id have no place in this text.
  EXPECT_EQ(RequestLogText(r), "{v1 GET 3 0  map[name:x take:5] 1.2.3.4 tr 0 2}");
}

TEST(APIResponse, ErrorReplyForms) {
  // Inside the error, empty text, code 0 and empty maps are left out. The envelope around it is
  // different: Count and RespData stay as null and Format as "".
  const struct {
    std::string_view name;
    ErrorMsg em;
    std::string_view want;
  } cases[] = {
      {"empty values left out", ErrorMsg{}, R"({})"},
      {"all set",
       ErrorMsg{"t", OAuthErrKey("access_denied"), "no", 403, std::nullopt,
                std::map<std::string, Any>{{"flag", Any::FromNormalizedJSON(R"("f")")}}},
       R"({"traceId":"t","oAuthErrorKey":"access_denied","errorMsg":"no","errorCode":403,"details":{"flag":"f"}})"},
      {"code 0 and empty details", ErrorMsg{"t", {}, "boom", 0, std::map<std::string, Any>{}, std::nullopt},
       R"({"traceId":"t","errorMsg":"boom"})"},
  };
  for (const auto& c : cases) {
    Response resp;
    resp.Error = c.em;
    auto json = Marshal(resp);
    ASSERT_TRUE(json.ok()) << c.name;
    EXPECT_EQ(*json, fmt::format(R"({{"Count":null,"Error":{},"Format":"","RespData":null}})", c.want)) << c.name;
  }

  Response ok;
  ok.Count = 2;
  ok.RespData = MakeAny(List<int64_t>{{1, 2}}).value();
  EXPECT_EQ(Marshal(ok).value(), R"({"Count":2,"Error":null,"Format":"","RespData":[1,2]})");
}

TEST(APIOAuthError, TextAndKeys) {
  const OAuthError oe{OAuthErrKey("inactive_org"), "org is locked"};
  EXPECT_EQ(Marshal(oe).value(), R"({"error":"inactive_org","error_description":"org is locked"})");
  const helpers::Error err = oe.AsError();
  EXPECT_EQ(err.text(), "org is locked");
  const helpers::Error wrapped = helpers::Errorf("login: {}", err);
  // The typed error must be found through the wrapping, so a caller can add context and still
  // recover the key. Fatal, as the next line dereferences it.
  ASSERT_NE(wrapped.As<OAuthError>(), nullptr);
  EXPECT_EQ(*wrapped.As<OAuthError>(), oe);
}

}  // namespace
}  // namespace tulmar::ds
