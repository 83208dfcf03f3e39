#pragma once
// The shell client of the management API: one call sent on the bus as an API
// gateway sends it, with the envelope records of ds/api.h and the subjects
// of the catalogue. scripts/call runs it.
//
//   tulmar-call login NAME [--body JSON]
//   tulmar-call RESOURCE.TASK [--id N] [--method M] [key=value ...] [--body JSON]
//
// The bus address and token come from the tulmar.ini of run-local's data
// folder, the session a login keeps from a file beside it (mode 0600).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ds/api.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::call {

// What the command line asks for.
struct Invocation {
  bool login = false;
  std::string user;     // login: the account's name
  std::string call;     // "account.all"; "auth.login" for a login
  std::string subject;  // the call's subject, from the catalogue
  std::string method;   // the HTTP method a gateway would pass on
  int64_t id = 0;
  std::map<std::string, std::string> query;
  std::optional<std::string> body;
};

// The usage text, for errors and for -h.
std::string_view Usage();

// Reads the arguments after the program name. Errors say which argument is
// wrong without quoting a --body value. The method is --method's, else by
// the task: "create" POST, "update" PUT, "delete" DELETE, any other GET.
helpers::Res<Invocation> ParseArgs(const std::vector<std::string>& args);

// The subject of a served API call "RESOURCE.TASK" (the task may hold dots);
// an unknown one fails and lists the tasks its resource has.
helpers::Res<std::string> SubjectOf(std::string_view call);

// The envelopes: a login carries the name and password as HTTP Basic
// credentials in headers.Authorization, a call the session id.
ds::Request LoginRequest(const Invocation& inv, std::string_view password);
ds::Request CallRequest(const Invocation& inv, const std::string& sessionID);

// The session id of a login's reply: the jti of its access token. An
// error reply, or one without an access token (a second factor asked for),
// fails with what the reply says.
helpers::Res<std::string> SessionOf(const ds::Response& reply);

// The bus of a server's INI file: [tulmar] nats-server and nats-token, the
// token put into the address as nats-server takes it.
helpers::Res<std::string> BusURLOf(const std::string& iniPath);

// The session file: written as a new file of mode 0600 that replaces the
// old one, read back without its line end.
helpers::Error WriteSession(const std::string& path, const std::string& sessionID);
helpers::Res<std::string> ReadSession(const std::string& path);

// What to tell the user beside an error reply, for mistakes whose reply
// does not say what to do; empty for the others.
std::string HintFor(const ds::Response& reply);

}  // namespace tulmar::call
