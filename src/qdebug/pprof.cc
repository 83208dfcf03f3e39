#include "qdebug/pprof.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "args/args.h"
#include "helpers/error.h"
#include "helpers/hide_password.h"
#include "helpers/res.h"
#include "log/log.h"

namespace tulmar::qdebug {

using helpers::Error;

namespace {

constexpr std::string_view kHidden = "[hidden]";
constexpr std::string_view kPrefix = "/debug/pprof/";

// The endpoints a profiling listener offers; only the index (empty name) and
// cmdline have a counterpart here.
constexpr std::string_view kProfiles[] = {"allocs", "block",   "cmdline", "goroutine",    "heap",
                                          "mutex",  "profile", "symbol",  "threadcreate", "trace"};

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

std::string indexPage() {
  std::string rows;
  for (std::string_view p : kProfiles) rows += fmt::format("<a href=\"{0}\">{0}</a><br>\n", p);
  return fmt::format(
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "{}</body>\n</html>\n",
      rows);
}

struct HostPort {
  std::string host;
  int port = 0;
};

helpers::Res<HostPort> splitAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Error::New(fmt::format("address {}: missing port in address", address));
  HostPort hp;
  hp.host = address.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  const std::string port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    return Error::New(fmt::format("address {}: invalid port", address));
  hp.port = std::stoi(port);
  if (hp.host.empty()) hp.host = "0.0.0.0";
  return hp;
}

// Binds a socket as the listener will, to learn why binding fails.
Error probeBind(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp.port);
  if (int rc = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Error::New(fmt::format("lookup {}: {}", hp.host, ::gai_strerror(rc)));
  Error err;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      err = Error::New(fmt::format("socket: {}", std::strerror(errno)));
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool bound = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    const int bindErrno = errno;
    ::close(fd);
    if (bound) {
      err = {};
      break;
    }
    err = Error::New(fmt::format("bind: {}", std::strerror(bindErrno)));
  }
  ::freeaddrinfo(res);
  return err;
}

class Listener {
 public:
  explicit Listener(std::string address) : address_(std::move(address)) {
    // Two workers are plenty for a debugging aid.
    server_.new_task_queue = [] { return new httplib::ThreadPool(2); };
    server_.Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(std::string(kPrefix), 301);
    });
    server_.Get("/debug/pprof/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.path.substr(kPrefix.size());
      if (name.empty()) {
        res.set_content(indexPage(), "text/html; charset=utf-8");
      } else if (name == "cmdline") {
        std::string text;
        for (const std::string& a : HideArgs(args::ProcessArgs())) {
          if (!text.empty()) text += '\0';
          text += a;
        }
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(text, "text/plain; charset=utf-8");
      } else {
        res.status = 501;
        res.set_content(fmt::format("profile {} is not available in this run time\n", name),
                        "text/plain; charset=utf-8");
      }
    });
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
    done_.store(true);
  }

  Error serve() {
    auto hp = splitAddress(address_);
    if (!hp.ok()) return helpers::Errorf("listen tcp {}", hp.err());
    if (!server_.bind_to_port(hp->host, hp->port)) {
      Error why = probeBind(*hp);
      if (!why) why = Error::New("bind failed");
      return Error::New(fmt::format("listen tcp {}: {}", address_, why.text()));
    }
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
  static auto* all = new std::vector<Listener*>();
  return *all;
}

// "-name", "--name", "-name=value", "--name=value": the name and, after an
// equals sign, where the value starts.
bool flagName(std::string_view arg, std::string_view& name, size_t& valueAt) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t start = arg[1] == '-' ? 2 : 1;
  if (start >= arg.size() || arg[start] == '-' || arg[start] == '=') return false;
  const size_t eq = arg.find('=', start);
  name = arg.substr(start, eq == std::string_view::npos ? std::string_view::npos : eq - start);
  valueAt = eq == std::string_view::npos ? std::string_view::npos : eq + 1;
  return true;
}

}  // namespace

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
    auto mask = [&](std::string_view value) {
      return hidden ? std::string(kHidden) : helpers::HidePassword(value);
    };
    if (valueAt != std::string_view::npos) {
      out.push_back(a.substr(0, valueAt) + mask(std::string_view(a).substr(valueAt)));
    } else {
      out.push_back(a);
      // The value is the next argument.
      if (i + 1 < argv.size()) out.push_back(mask(argv[++i]));
    }
  }
  return out;
}

void StartPprof(const std::string& address) {
  if (address.empty()) return;
  std::lock_guard lock(listenerMutex);
  listeners().push_back(new Listener(address));
}

void StopPprofForTesting() {
  std::vector<Listener*> all;
  {
    std::lock_guard lock(listenerMutex);
    all.swap(listeners());
  }
  for (Listener* l : all) delete l;
}

}  // namespace tulmar::qdebug
