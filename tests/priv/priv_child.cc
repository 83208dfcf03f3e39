// Started as root: priv_child <user> <group> <exit> [<cert> <key>] drops to
// user:group (handing over cert and key when given) and exits 1 on failure.
// Started again as that user, it prints its ids, groups, marker, arguments,
// inherited descriptors and, with the marker, what ReadFile reads from 3 and
// 4, then ends with <exit> ("kill": by SIGKILL; "wait": by the first signal
// that arrives). The root parent then prints which of the signals the drop
// blocks are still blocked ("parent-blocked=", none expected).

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "priv/priv.h"

namespace priv = tulmar::priv;

namespace {

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
  return out;
}

std::vector<std::string> openDescriptorsFrom3() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {"?"};
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd >= 3 && fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::vector<std::string> out;
  for (int fd : fds) out.push_back(std::to_string(fd));
  return out;
}

int child(int argc, char** argv) {
  std::printf("uid=%u euid=%u gid=%u egid=%u\n", ::getuid(), ::geteuid(), ::getgid(), ::getegid());
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  ::getgroups(static_cast<int>(groups.size()), groups.data());
  std::sort(groups.begin(), groups.end());
  std::vector<std::string> g;
  for (gid_t id : groups) g.push_back(std::to_string(id));
  std::printf("groups=%s\n", join(g, ",").c_str());
  const char* marker = ::getenv(priv::kFdReadEnv);
  std::printf("marker=%s\n", marker ? marker : "-");
  std::printf("args=%s\n", join(std::vector<std::string>(argv + 1, argv + argc), " ").c_str());
  std::printf("regain=%s\n", ::setuid(0) == 0 ? "yes" : "no");
  std::printf("fds=%s\n", join(openDescriptorsFrom3(), ",").c_str());
  if (marker != nullptr && argc > 5) {
    auto cert = priv::ReadFile(argv[4], priv::kCertFd);
    auto key = priv::ReadFile(argv[5], priv::kKeyFd);
    std::printf("cert=%s\nkey=%s\n", cert.ok() ? cert->c_str() : cert.err().text().c_str(),
                key.ok() ? key->c_str() : key.err().text().c_str());
  }
  std::fflush(stdout);
  if (std::string(argv[3]) == "kill") ::raise(SIGKILL);
  if (std::string(argv[3]) == "wait") {
    for (;;) ::pause();
  }
  return std::atoi(argv[3]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  if (::getuid() != 0) return child(argc, argv);
  auto ids = priv::GetUserGroup(argv[1], argv[2]);
  if (!ids.ok()) {
    std::fprintf(stderr, "failed to get uid:guid, %s\n", ids.err().text().c_str());
    return 1;
  }
  const tulmar::helpers::Error err = argc > 5 ? priv::DropPrivWithTLS(ids->uid, ids->gid, argv[4], argv[5])
                                              : priv::DropPriv(ids->uid, ids->gid);
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  std::vector<std::string> names;
  for (const auto& [sig, name] : {std::pair{SIGTERM, "TERM"}, std::pair{SIGINT, "INT"},
                                  std::pair{SIGHUP, "HUP"}, std::pair{SIGCHLD, "CHLD"}}) {
    if (sigismember(&blocked, sig) == 1) names.push_back(name);
  }
  std::printf("parent-blocked=%s\n", join(names, ",").c_str());
  std::fflush(stdout);
  if (err) {
    std::fprintf(stderr, "failed to drop privileges, %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
