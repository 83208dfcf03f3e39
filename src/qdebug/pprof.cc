/*
 * Serves a few debugging pages over HTTP: an index, the command line with sensitive values masked,
 * and the allocator's statistics. StartPprof creates a Listener, which registers its routes and
 * then binds and serves on a thread of its own. Requests reach PprofEndpoint, which picks the page
 * from the path after the prefix; the command line goes through HideArgs first. Running listeners
 * sit in one mutex-guarded list, which StopPprofForTesting empties.
 */
#include "qdebug/pprof.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "args/args.h"
#include "helpers/error.h"
#include "helpers/hide_password.h"
#include "helpers/listen.h"
#include "helpers/res.h"
#include "log/log.h"

namespace tulmar::qdebug {

using helpers::Error;

namespace {

constexpr std::string_view kHidden = "[hidden]";
constexpr std::string_view kPrefix = "/debug/pprof/";

// The named profiles this run time has, in index order.
const std::vector<std::string> kNamedProfiles = {"heap"};

// Collected once, on the first call, across all argument types; an option marked hideValue after
// that would not be masked. The transparent comparator lets HideArgs look up a string_view without
// making a string.
const std::set<std::string, std::less<>>& hiddenOptions() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& [type, byName] : args::argsByName())
      for (const auto& [name, arg] : byName)
        if (arg->hideValue) out.insert(name);
    return out;
  }();
  return names;
}

// Lists the pages that answer with content: cmdline and the named profiles.
std::string indexPage() {
  std::string rows = "<a href=\"cmdline\">cmdline</a><br>\n";
  for (const std::string& p : kNamedProfiles) rows += fmt::format("<a href=\"{0}\">{0}</a><br>\n", p);
  return fmt::format(
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "{}</body>\n</html>\n",
      rows);
}

// The allocator's own statistics as malloc_info(3) writes them (XML).
PprofPage heapPage() {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&data, &size);
  if (f == nullptr) return {500, "text/plain; charset=utf-8", "heap profile unavailable\n"};
  const int rc = ::malloc_info(0, f);
  // Closing the stream flushes it and settles data and size, so neither may be read earlier. The
  // buffer then belongs to the caller, hence the free after the copy.
  std::fclose(f);
  std::string body(data != nullptr ? data : "", size);
  std::free(data);
  if (rc != 0) return {500, "text/plain; charset=utf-8", "heap profile unavailable\n"};
  return {200, "application/xml", std::move(body)};
}

class Listener {
 public:
  explicit Listener(std::string address) : address_(std::move(address)) {
    // Two workers are plenty for a debugging aid.
    server_.new_task_queue = [] { return new httplib::ThreadPool(2); };
    server_.set_socket_options([](socket_t sock) { helpers::ReuseAddressOnly(sock); });
    server_.Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(std::string(kPrefix), 301);
    });
    server_.Get("/debug/pprof/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      // The route pattern guarantees the prefix, so substr cannot run past the end:
      // "/debug/pprof/heap" gives "heap", and "/debug/pprof/" gives the empty name of the index.
      PprofPage page = PprofEndpoint(std::string_view(req.path).substr(kPrefix.size()));
      res.status = page.status;
      if (page.status == 200 && page.contentType.starts_with("text/plain"))
        res.set_header("X-Content-Type-Options", "nosniff");
      res.set_content(std::move(page.body), page.contentType);
    });
    // Started last, since run() uses the server at once and the routes must be in place by then.
    task_ = std::thread([this] { run(); });
  }

  ~Listener() {
    // A stop that comes before the server runs is lost: repeat it.
    while (!done_.load()) {
      server_.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    task_.join();
  }

 private:
  void run() {
    log::Info("Starting pprof debug on {}", address_);
    if (Error err = serve()) log::Error("failed to start pprof listener: {}", err);
    // Set on every way out, a failed bind included; the destructor loops until it sees this.
    done_.store(true);
  }

  Error serve() {
    auto hp = helpers::SplitListenAddress(address_);
    if (!hp.ok()) return hp.err();
    if (!server_.bind_to_port(hp->host, hp->port)) return helpers::ListenError(address_, *hp);
    // Blocks until stop() is called, so an ordinary shutdown also ends in the error below and is
    // logged by run().
    server_.listen_after_bind();
    return Error::New("http: Server closed");
  }

  std::string address_;
  httplib::Server server_;
  std::atomic<bool> done_{false};
  std::thread task_;
};

std::mutex listenerMutex;
// Listeners live until the process ends (or a test stops them).
std::vector<Listener*>& listeners() {
  // Never deleted, so no static destructor takes the list away at process exit.
  static auto* all = new std::vector<Listener*>();
  return *all;
}

// "-name", "--name", "-name=value", "--name=value": the name and, after an
// equals sign, where the value starts.
bool flagName(std::string_view arg, std::string_view& name, size_t& valueAt) {
  // For "--user=x" start is 2 and the equals sign is at 6, giving name "user" and valueAt 7;
  // "--user" gives npos. "-", "--", "---x" and "-=x" are not flags. The name is a view into arg
  // and must not outlive it.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t start = arg[1] == '-' ? 2 : 1;
  if (start >= arg.size() || arg[start] == '-' || arg[start] == '=') return false;
  const size_t eq = arg.find('=', start);
  name = arg.substr(start, eq == std::string_view::npos ? std::string_view::npos : eq - start);
  valueAt = eq == std::string_view::npos ? std::string_view::npos : eq + 1;
  return true;
}

}  // namespace

PprofPage PprofEndpoint(std::string_view name) {
  if (name.empty()) return {200, "text/html; charset=utf-8", indexPage()};
  if (name == "cmdline") {
    std::string text;
    for (const std::string& a : HideArgs(args::ProcessArgs())) {
      if (!text.empty()) text += '\0';
      text += a;
    }
    return {200, "text/plain; charset=utf-8", std::move(text)};
  }
  if (name == "heap") return heapPage();
  return {501, "text/plain; charset=utf-8", fmt::format("profile {} is not available in this run time\n", name)};
}

const std::vector<std::string>& PprofProfiles() { return kNamedProfiles; }

// Keeps the number and order of arguments. The program name and anything that is not a flag are
// copied as they are.
std::vector<std::string> HideArgs(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    std::string_view name;
    size_t valueAt = 0;
    if (i == 0 || !flagName(a, name, valueAt)) {
      out.push_back(a);
      continue;
    }
    const bool hidden = hiddenOptions().contains(name);
    const bool servers = name == "nats-server";
    if (!hidden && !servers) {
      out.push_back(a);
      continue;
    }
    // Hiding replaces the whole value and wins over the server-list rule, which leaves the masking
    // to HidePassword.
    auto mask = [&](std::string_view value) {
      return hidden ? std::string(kHidden) : helpers::HidePassword(value);
    };
    if (valueAt != std::string_view::npos) {
      // The prefix up to valueAt includes the equals sign, so a hidden "--key=abc" becomes
      // "--key=[hidden]".
      out.push_back(a.substr(0, valueAt) + mask(std::string_view(a).substr(valueAt)));
    } else {
      out.push_back(a);
      // The value is the next argument.
      if (i + 1 < argv.size()) out.push_back(mask(argv[++i]));
    }
  }
  return out;
}

// An empty address means no listener. Binding happens on the listener's thread, so a failure is
// logged there and the caller does not learn of it.
void StartPprof(const std::string& address) {
  if (address.empty()) return;
  std::lock_guard lock(listenerMutex);
  listeners().push_back(new Listener(address));
}

void StopPprofForTesting() {
  std::vector<Listener*> all;
  {
    std::lock_guard lock(listenerMutex);
    // Swapped out under the lock but deleted after it, because each destructor waits for its
    // thread to finish.
    all.swap(listeners());
  }
  for (Listener* l : all) delete l;
}

}  // namespace tulmar::qdebug
