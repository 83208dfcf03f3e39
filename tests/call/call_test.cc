/*
 * Pins down the command-line side of an API call. ParseArgs turns words into an invocation,
 * LoginRequest or CallRequest turns that into a ds::Request, SessionOf takes the session id out of
 * a login's reply, and WriteSession and ReadSession keep it between runs. BusURLOf supplies the
 * address from an ini file, and HintFor turns a reply with an invalid session into advice. The
 * tests feed these functions directly with literals and files in a temporary directory, so no bus
 * or server has to run.
 */
#include "call/call.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ds/json.h"
#include "file/file.h"
#include "helpers/base64url.h"

namespace tulmar::call {
namespace {

// A row that leaves out its last fields still checks them: the defaults expect id 0, an empty
// query and no body, so an argument that leaks into the wrong field fails the row.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;  // the error's first line; empty: parses
  std::string subject, method;
  int64_t id = 0;
  std::map<std::string, std::string> query;
  std::optional<std::string> body;
};

TEST(CallArgs, Cases) {
  // The method follows from the task unless --method is given: read, all and exec become GET,
  // create POST, update PUT, delete DELETE, and login POST. So tag.update with --id 4 expects PUT
  // and id 4.
  const std::vector<ArgsCase> cases = {
      {"a list", {"account.all"}, "", "v1.tulmar.account.all", "GET"},
      {"a read with id and query", {"account.read", "--id", "12", "org=3"}, "", "v1.tulmar.account.read", "GET", 12,
       {{"org", "3"}}},
      {"create posts its body", {"tag.create", "--body", R"({"name":"edge"})"}, "", "v1.tulmar.tag.create", "POST", 0,
       {}, R"({"name":"edge"})"},
      {"update puts", {"tag.update", "--id", "4"}, "", "v1.tulmar.tag.update", "PUT", 4},
      {"delete deletes", {"tag.delete", "--id", "4"}, "", "v1.tulmar.tag.delete", "DELETE", 4},
      {"a method given wins", {"tag.read", "--method", "post"}, "", "v1.tulmar.tag.read", "POST"},
      {"a task with dots", {"command.exec"}, "", "v1.tulmar.command.exec", "GET"},
      {"login", {"login", "admin"}, "", "v1.tulmar.auth.login", "POST"},
      {"login with a body", {"login", "alice", "--body", R"({"org":"acme"})"}, "", "v1.tulmar.auth.login", "POST", 0,
       {}, R"({"org":"acme"})"},
      {"nothing", {}, "no call given"},
      {"login without a name", {"login"}, "login needs the account's name"},
      {"login with an option for a name", {"login", "--body"}, "login needs the account's name"},
      {"login takes no query", {"login", "admin", "org=3"}, "argument 3 not understood"},
      {"no dot", {"accounts"}, "a call is RESOURCE.TASK, such as account.all"},
      {"unknown resource", {"nosuch.all"}, "no API call has the resource given before the dot"},
      {"unknown task names its resource's", {"auth.nosuch"},
       "no such call; auth has: auth.impersonateorgstart, auth.impersonateorgstop, auth.login, auth.logout, "
       "auth.refresh, auth.resetpass, auth.selectorg, auth.whoami"},
      {"id not a number", {"tag.read", "--id", "x1"}, "--id needs a number"},
      {"id missing", {"tag.read", "--id"}, "--id needs a number"},
      {"body missing", {"tag.create", "--body"}, "--body needs a JSON value"},
      {"a stray word is not echoed", {"tag.all", "s3cret"}, "argument 2 not understood"},
  };
  for (const ArgsCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseArgs(c.args);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      const std::string text = got.err().text();
      // An error may go on after its first line; that part is left free here. Without a newline,
      // find gives npos and substr keeps the whole text.
      EXPECT_EQ(text.substr(0, text.find('\n')), c.err);
      // Searches the whole text, later lines included: a word that was not understood is reported
      // by its position, here 2, and not by its content.
      EXPECT_EQ(text.find("s3cret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->subject, c.subject);
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->query, c.query);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(CallEnvelope, LoginCarriesBasicCredentials) {
  auto inv = ParseArgs({"login", "admin"});
  ASSERT_TRUE(inv.ok());
  const ds::Request req = LoginRequest(*inv, "first-pw");
  ASSERT_TRUE(req.Headers);
  // "admin:first-pw" in standard base64, with its padding.
  EXPECT_EQ(req.Headers->at("Authorization"), std::vector<std::string>{"Basic YWRtaW46Zmlyc3QtcHc="});
  EXPECT_TRUE(req.SessionID.empty());
  EXPECT_FALSE(req.Body.data);
  EXPECT_EQ(req.Method, "POST");
  EXPECT_FALSE(req.TraceID.empty());
}

TEST(CallEnvelope, CallCarriesSessionAndArguments) {
  auto inv = ParseArgs({"account.read", "--id", "12", "org=3", "--body", "{}"});
  ASSERT_TRUE(inv.ok());
  const ds::Request req = CallRequest(*inv, "sid-1");
  // The request goes through JSON and back, so the checks below cover what a receiver would decode
  // and not merely what was set in memory.
  auto json = ds::Marshal(req);
  ASSERT_TRUE(json.ok());
  ds::Request back;
  ASSERT_FALSE(ds::UnmarshalInto(*json, back));
  EXPECT_EQ(back.SessionID, "sid-1");
  EXPECT_EQ(back.ID, 12);
  EXPECT_EQ(back.Method, "GET");
  ASSERT_TRUE(back.Query);
  EXPECT_EQ(back.Query->at("org"), "3");
  ASSERT_TRUE(back.Body.data);
  EXPECT_EQ(*back.Body.data, "{}");
  // The two kinds of request identify the caller differently: a login has the Authorization header
  // and no session id, a call has the session id and no headers.
  EXPECT_FALSE(back.Headers);
}

ds::Response replyWith(const std::string& respData) {
  ds::Response r;
  r.RespData = ds::Any::FromNormalizedJSON(respData);
  return r;
}

// Builds the three dot-separated parts of a JWT. The header and the third part are fixed; the
// tests vary the claims alone.
std::string tokenWith(const std::string& claims) {
  return helpers::Base64URL(R"({"alg":"RS256","kid":3,"typ":"JWT"})") + "." + helpers::Base64URL(claims) + ".sig";
}

TEST(CallSession, FromTheAccessTokensJti) {
  const std::string access = tokenWith(R"({"exp":1900000000,"jti":"a1b2c3","typ":"Bearer","accountType":1})");
  auto id = SessionOf(replyWith(R"({"accessToken":")" + access + R"(","refreshToken":"r"})"));
  ASSERT_TRUE(id.ok()) << id.err().text();
  EXPECT_EQ(*id, "a1b2c3");

  struct Case {
    const char* name;
    ds::Response reply;
    std::string err;
  };
  ds::Response refused;
  refused.Error = ds::ErrorMsg{.ErrorMsg = "wrong user or password", .ErrorCode = 400};
  const std::vector<Case> cases = {
      {"an error reply", refused, "login refused: wrong user or password"},
      {"no data", ds::Response{}, "the login's reply holds no tokens"},
      {"a second factor", replyWith(R"({"mfaRequired":true})"),
       R"(the account needs its TOTP code: add --body '{"totpCode":"CODE"}')"},
      {"not a JWT", replyWith(R"({"accessToken":"abc"})"), "the access token is not a JWT"},
      {"no jti", replyWith(R"({"accessToken":")" + tokenWith(R"({"typ":"Bearer"})") + R"("})"),
       "the access token has no jti"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SessionOf(c.reply);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().text(), c.err);
  }
}

TEST(CallSession, HintOnlyForAnInvalidSession) {
  ds::Response gone;
  // The code decides, not the text: 401 gives the hint, while 404 and a reply without an error
  // give an empty string.
  gone.Error = ds::ErrorMsg{.ErrorMsg = "no rows in result set", .ErrorCode = 401};
  EXPECT_EQ(HintFor(gone), "the session is not valid (expired or logged out): log in again: scripts/call login NAME");
  ds::Response missing;
  missing.Error = ds::ErrorMsg{.ErrorMsg = "id 3 not found", .ErrorCode = 404};
  EXPECT_EQ(HintFor(missing), "");
  EXPECT_EQ(HintFor(ds::Response{}), "");
}

class CallFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/call_test.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(CallFiles, SessionFileIsPrivateAndReplaced) {
  const std::string path = dir_ + "/call-session";
  // An old file anyone could read is replaced by a private one.
  ASSERT_FALSE(file::Create(path, "old\n"));
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // With umask 0 the mode must come from WriteSession itself. Under a umask of 077, a file created
  // with 0666 would also end up as 0600 and the check would prove nothing. The umask belongs to
  // the whole process, so it is put back before the first ASSERT that could leave the test.
  const mode_t old = umask(0);
  helpers::Error err = WriteSession(path, "sid-2");
  umask(old);
  ASSERT_FALSE(err) << err.text();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadSession(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "sid-2");
  // The neighbouring name with .new must not be left behind after a successful write.
  EXPECT_FALSE(file::Exists(path + ".new"));
  EXPECT_FALSE(ReadSession(dir_ + "/none").ok());
}

TEST_F(CallFiles, BusFromTheIni) {
  const std::string path = dir_ + "/tulmar.ini";
  ASSERT_FALSE(file::Create(path, "[tulmar]\nnats-server = nats://127.0.0.1:4222\nnats-token = tok1\n"));
  auto url = BusURLOf(path);
  ASSERT_TRUE(url.ok()) << url.err().text();
  // The token goes in front of the host as the URL's user part. The next case has no nats-token
  // and expects the server's URL unchanged.
  EXPECT_EQ(*url, "nats://tok1@127.0.0.1:4222");
  ASSERT_FALSE(file::Create(path, "[tulmar]\nnats-server = nats://127.0.0.1:4222\n"));
  EXPECT_EQ(*BusURLOf(path), "nats://127.0.0.1:4222");
  ASSERT_FALSE(file::Create(path, "[tulmar]\ndb-port = 5432\n"));
  EXPECT_EQ(BusURLOf(path).err().text(), path + " names no nats-server");
}

}  // namespace
}  // namespace tulmar::call
