/*
 * Turns a command line into a request envelope and reads the replies and files around it, without
 * sending anything itself. ParseArgs fills an Invocation, resolving the call through SubjectOf,
 * and LoginRequest or CallRequest wraps it for the bus that BusURLOf names. After a login,
 * SessionOf takes the session id from the reply and WriteSession stores it; ReadSession returns it
 * for later calls. That file is the state carried from one run to the next, so a login has to come
 * before the calls that need its session.
 */
#include "call/call.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ds/api.h"
#include "ds/auth.h"
#include "ds/json.h"
#include "ds/types.h"
#include "file/file.h"
#include "helpers/base64url.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "ini/ini.h"
#include "qnats/nuid.h"
#include "qnats/subject.h"

namespace tulmar::call {

using helpers::Error;

namespace {

constexpr std::string_view kUsage =
    "usage: scripts/call login NAME [--body JSON]\n"
    "       scripts/call RESOURCE.TASK [--id N] [--method M] [key=value ...] [--body JSON]\n";

Error usageError(std::string text) { return Error::New(text + "\n" + std::string(kUsage)); }

// ParseArgs passes everything after the first dot, and the whole of it is compared: "x.create"
// gives POST, "x.y.create" gives GET.
std::string methodOf(std::string_view task) {
  if (task == "create") return "POST";
  if (task == "update") return "PUT";
  if (task == "delete") return "DELETE";
  return "GET";
}

// Standard padded base64, as HTTP Basic credentials are written.
std::string basicBase64(std::string_view bytes) {
  // Maps the two characters in which the URL alphabet differs, then pads to a multiple of four:
  // one byte encodes to 2 characters and gets "==". The outer % 4 turns a padding of 4 into none.
  std::string out = helpers::Base64URL(bytes);
  for (char& c : out) c = c == '-' ? '+' : c == '_' ? '/' : c;
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

// The part that logins and calls share; the callers add the credentials or the session id. Each
// envelope gets a fresh trace id.
ds::Request envelope(const Invocation& inv) {
  ds::Request req;
  req.Version = "v1";
  req.Method = inv.method;
  req.ID = inv.id;
  // Query and Body stay unset when not given, so an absent body remains distinct from an empty one
  // passed with --body.
  if (!inv.query.empty()) req.Query = std::map<std::string, std::string>(inv.query.begin(), inv.query.end());
  if (inv.body) req.Body = ds::Bytes(*inv.body);
  req.ClientIP = "127.0.0.1";
  req.TraceID = qnats::NextNUID();
  return req;
}

}  // namespace

std::string_view Usage() { return kUsage; }

helpers::Res<std::string> SubjectOf(std::string_view call) {
  // Splits at the first dot, so "a.b.c" is resource "a" with task "b.c". An empty half is a usage
  // error.
  const size_t dot = call.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == call.size())
    return usageError("a call is RESOURCE.TASK, such as account.all");
  const std::string_view scope = call.substr(0, dot), task = call.substr(dot + 1);
  auto gen = qnats::New("tulmar", "");
  if (!gen.ok()) return gen.err();
  std::vector<std::string_view> tasks;
  for (const qnats::Operation& op : qnats::Catalogue()) {
    if (op.kind != qnats::Operation::Kind::kAPI || op.scope != scope) continue;
    // The catalogue entry holds a pointer to a member function of the subject generator, called
    // here on the generator made above.
    if (op.task == task) return ((**gen).*op.render)();
    // Collected for the error text alone: an empty list at the end means the resource is unknown,
    // otherwise its tasks are offered in sorted order, as in "x.a, x.b".
    tasks.push_back(op.task);
  }
  if (tasks.empty()) return Error::New("no API call has the resource given before the dot");
  std::sort(tasks.begin(), tasks.end());
  std::string list;
  for (std::string_view t : tasks) list += fmt::format("{}{}.{}", list.empty() ? "" : ", ", scope, t);
  return Error::New(fmt::format("no such call; {} has: {}", scope, list));
}

helpers::Res<Invocation> ParseArgs(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("no call given");
  Invocation inv;
  size_t i = 1;
  if (args[0] == "login") {
    // A name starting with "-" is refused so that "login --body ..." does not take the option for
    // the account.
    if (args.size() < 2 || args[1].empty() || args[1].starts_with("-")) return usageError("login needs the account's name");
    inv.login = true;
    inv.user = args[1];
    inv.call = "auth.login";
    i = 2;
  } else {
    inv.call = args[0];
  }
  // Resolved before the options are read, so an unknown call is reported ahead of a bad option.
  // Success also guarantees a dot in inv.call, which the default method below relies on.
  auto subject = SubjectOf(inv.call);
  if (!subject.ok()) return subject.err();
  inv.subject = std::move(*subject);
  std::optional<std::string> method;
  // Options with a value take the next argument through ++i, whatever it looks like. A repeated
  // option or key keeps its last value.
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--body") {
      if (!hasValue) return usageError("--body needs a JSON value");
      inv.body = args[++i];
    } else if (a == "--id" && !inv.login) {
      if (!hasValue) return usageError("--id needs a number");
      const std::string& v = args[++i];
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole argument must be a number in range: "12x" stops early, an empty text and an
      // overflow set ec. A leading "-" is accepted, a "+" is not.
      if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return usageError("--id needs a number");
      inv.id = n;
    } else if (a == "--method" && !inv.login) {
      if (!hasValue || args[i + 1].empty()) return usageError("--method needs an HTTP method");
      method = args[++i];
      // The parameter is unsigned char because toupper is undefined for negative char values.
      std::transform(method->begin(), method->end(), method->begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    } else if (const size_t eq = a.find('='); eq != std::string::npos && eq > 0 && !a.starts_with("-") &&
                                              !inv.login) {
      // Only the first "=" separates: "q=a=b" sets q to "a=b" and "q=" sets it to an empty text,
      // while "=x" is not understood.
      inv.query[a.substr(0, eq)] = a.substr(eq + 1);
    } else {
      // Names the argument by its position counted from 1, not by its text, which might be a
      // misplaced body.
      return usageError(fmt::format("argument {} not understood", i + 1));
    }
  }
  inv.method = method ? *method : inv.login ? std::string("POST") : methodOf(inv.call.substr(inv.call.find('.') + 1));
  return inv;
}

// The session id is left unset, and a body from --body still travels along, which is how a TOTP
// code reaches the login.
ds::Request LoginRequest(const Invocation& inv, std::string_view password) {
  ds::Request req = envelope(inv);
  req.Headers = std::map<std::string, ds::List<std::string>>{
      {"Authorization", std::vector<std::string>{"Basic " + basicBase64(inv.user + ":" + std::string(password))}}};
  return req;
}

ds::Request CallRequest(const Invocation& inv, const std::string& sessionID) {
  ds::Request req = envelope(inv);
  req.SessionID = sessionID;
  return req;
}

// Checks the reply from the outside in: error, missing or unreadable data, then an empty access
// token, where the MFA flags choose the message.
helpers::Res<std::string> SessionOf(const ds::Response& reply) {
  if (reply.Error) return Error::New(fmt::format("login refused: {}", reply.Error->ErrorMsg));
  ds::JWTSet set;
  if (reply.RespData.is_null() || ds::UnmarshalInto(reply.RespData.json(), set))
    return Error::New("the login's reply holds no tokens");
  if (set.AccessToken.empty()) {
    if (set.MFARequired) return Error::New("the account needs its TOTP code: add --body '{\"totpCode\":\"CODE\"}'");
    if (set.MFASetupRequired) return Error::New("the organization requires MFA: set it up first");
    return Error::New("the login's reply holds no access token");
  }
  // The claims are the middle segment: in "aa.bb.cc" the dots are at 2 and 5, so 2 characters are
  // taken from position 3.
  const size_t a = set.AccessToken.find('.');
  const size_t b = a == std::string::npos ? a : set.AccessToken.find('.', a + 1);
  if (b == std::string::npos) return Error::New("the access token is not a JWT");
  auto claims = helpers::DecodeBase64URL(std::string_view(set.AccessToken).substr(a + 1, b - a - 1));
  if (!claims.ok()) return Error::Wrap("the access token's claims", claims.err());
  ds::JWTClaims parsed;
  if (Error err = ds::UnmarshalInto(*claims, parsed)) return Error::Wrap("the access token's claims", err);
  if (parsed.ID.empty()) return Error::New("the access token has no jti");
  return parsed.ID;
}

helpers::Res<std::string> BusURLOf(const std::string& iniPath) {
  ini::Reader r;
  if (Error err = r.Load(iniPath)) return err;
  auto server = r.GetItem("tulmar", "nats-server");
  if (!server.ok() || server->Value.empty()) return Error::New(fmt::format("{} names no nats-server", iniPath));
  auto token = r.GetItem("tulmar", "nats-token");
  std::string url = server->Value;
  // The token is optional; without one the address is returned as written.
  if (!token.ok() || token->Value.empty()) return url;
  const size_t scheme = url.find("://");
  const size_t at = scheme == std::string::npos ? 0 : scheme + 3;
  return url.substr(0, at) + token->Value + "@" + url.substr(at);
}

helpers::Error WriteSession(const std::string& path, const std::string& sessionID) {
  // The new file lies beside the target because rename replaces atomically only within one file
  // system; a reader sees the old session or the new one, never half a line. A leftover from an
  // interrupted run is removed first, since O_EXCL would fail on it.
  const std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return file::OsError("open", tmp, errno);
  const std::string line = sessionID + "\n";
  // The umask can take bits away from the mode given to open, so fchmod sets it exactly, before
  // the id is written. A short write counts as a failure.
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  // Saved before close can overwrite it. The error reported below is this one when chmod or write
  // failed, and close's own otherwise.
  const int werr = errno;
  if (::close(fd) != 0 || !written) {
    ::unlink(tmp.c_str());
    return file::OsError("write", tmp, written ? errno : werr);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because the unlink that follows may change errno.
    const int rerr = errno;
    ::unlink(tmp.c_str());
    return file::OsError("rename", path, rerr);
  }
  return {};
}

helpers::Res<std::string> ReadSession(const std::string& path) {
  auto text = file::Read(path);
  if (!text.ok()) return text.err();
  // Strips line feeds and carriage returns at the end, however many, but no other white space. A
  // file of line ends alone counts as empty.
  std::string id = std::move(*text);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  if (id.empty()) return Error::New(fmt::format("{} is empty", path));
  return id;
}

std::string HintFor(const ds::Response& reply) {
  // A 401 is the one code with a hint; other errors and successful replies give an empty text.
  if (reply.Error && reply.Error->ErrorCode == 401)
    return "the session is not valid (expired or logged out): log in again: scripts/call login NAME";
  return {};
}

}  // namespace tulmar::call
