// tulmar-call: one API call from the shell, as a gateway sends it. Exit
// status 0 for a reply without error, 1 for an error reply (or a refused
// login), 2 when nothing could be asked (usage, no session, no bus, no
// reply).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "call/call.h"
#include "ds/api.h"
#include "ds/json.h"
#include "helpers/duration.h"
#include "helpers/terminal.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/subject.h"

namespace {

namespace call = tulmar::call;
namespace ds = tulmar::ds;
namespace helpers = tulmar::helpers;
namespace qnats = tulmar::qnats;

// Read only for a login; a plain call takes the session from its file and leaves this variable
// alone.
constexpr const char* kPassEnv = "TULMAR_CALL_PASS";
// A loaded machine may take a while for a first call; a login costs a bcrypt.
constexpr helpers::Duration kReplyWait{30 * helpers::Duration::kSecond};

// Only prints and hands `status` back; it does not end the program, so an error path reads `return
// fail(2, ...)`.
int fail(int status, const std::string& text) {
  std::fprintf(stderr, "call: %s\n", text.c_str());
  return status;
}

// An empty TULMAR_DATA counts as unset; otherwise the paths built from it would start at the root,
// as in "/call-session".
std::string dataDir() {
  const char* d = std::getenv("TULMAR_DATA");
  return d != nullptr && *d != '\0' ? d : "/var/lib/quellor-zaruzivara-local";
}

int run(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "-help")) {
    std::fputs(std::string(call::Usage()).c_str(), stdout);
    return 0;
  }
  auto inv = call::ParseArgs(args);
  if (!inv.ok()) return fail(2, inv.err().text());

  const std::string dir = dataDir();
  const std::string sessionFile = dir + "/call-session";
  auto url = call::BusURLOf(dir + "/tulmar.ini");
  if (!url.ok())
    return fail(2, fmt::format("{} (is TULMAR_DATA the folder of scripts/run-local?)", url.err().text()));
  std::string password, session;
  if (inv->login) {
    // getenv gives a pointer into the environment, so the text is copied into `password` before
    // ForgetEnv is called on the variable.
    if (const char* p = std::getenv(kPassEnv); p != nullptr && *p != '\0') password = p;
    helpers::ForgetEnv(kPassEnv);
    if (password.empty()) {
      auto typed = helpers::ReadPassword("Password: ");
      helpers::Say("\n");
      if (!typed || typed->empty())
        return fail(2, fmt::format("no password: type it at a terminal or set {}", kPassEnv));
      password = std::move(*typed);
    }
  } else {
    auto s = call::ReadSession(sessionFile);
    // Whatever made the read fail, the user gets the same advice, since a new login writes the
    // file again.
    if (!s.ok()) return fail(2, "no session: log in first: scripts/call login NAME");
    session = std::move(*s);
  }

  auto opts = qnats::ClientOpts(helpers::Duration{5 * helpers::Duration::kSecond},
                                helpers::Duration{helpers::Duration::kSecond},
                                helpers::Duration{2 * helpers::Duration::kMinute}, "", "", "", "", "tulmar-call",
                                false, 2);
  if (!opts.ok()) return fail(2, opts.err().text());
  auto bus = qnats::Connect(*url, *opts);
  if (!bus.ok()) return fail(2, fmt::format("no bus: {} (is scripts/run-local running?)", bus.err().text()));

  const ds::Request req = inv->login ? call::LoginRequest(*inv, password) : call::CallRequest(*inv, session);
  ds::Response reply;
  // `err` means that no usable reply came and ends in status 2. An error the server sent back is
  // in reply.Error and is judged further down. Close comes before the check so that both outcomes
  // pass through it.
  helpers::Error err = (*bus)->Request(inv->subject, req, &reply, qnats::ReplyAddress{}.Generate(), kReplyWait);
  (*bus)->Close();
  if (err) return fail(2, fmt::format("{} (is the server running?)", err.text()));

  if (inv->login) {
    auto id = call::SessionOf(reply);
    if (!id.ok()) return fail(1, id.err().text());
    // Without the file the next call would find no session, so a failed write ends in status 2
    // although the server accepted the login.
    if (helpers::Error w = call::WriteSession(sessionFile, *id)) return fail(2, w.text());
    std::printf("logged in as %s; session kept in %s\n", inv->user.c_str(), sessionFile.c_str());
    return 0;
  }
  // An error reply is printed in full as well, so a script can read it from stdout; the exit
  // status tells the two apart.
  auto text = ds::Marshal(reply);
  if (!text.ok()) return fail(2, text.err().text());
  std::printf("%s\n", text->c_str());
  // stdout may be buffered while stderr is not; without the flush the hint could appear ahead of
  // the reply it explains.
  std::fflush(stdout);
  if (!reply.Error) return 0;
  // fail is called for its printing alone; the status is 1 with or without a hint.
  if (std::string hint = call::HintFor(reply); !hint.empty()) fail(1, hint);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Logging goes to stderr, which keeps stdout free for the reply.
  tulmar::log::InitNewLogger(STDERR_FILENO, tulmar::log::kError);
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
