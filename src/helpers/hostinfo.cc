/*
 * Collects facts from the running machine through libc calls and the /proc file layout. For
 * interfaces, one pass gathers addresses by name and a second walks the index table, which decides
 * the order and what is listed. For the cache server, each process directory is tested by its
 * command name, and a matching command line is parsed into a shared record that later matches
 * write over.
 */
#include "helpers/hostinfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

namespace tulmar::helpers {

namespace {

// Compares the first 12 bytes; in a mapped address the remaining four are the IPv4 address.
bool IsV4Mapped(const in6_addr& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

std::string AddrText(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, addr, buf, sizeof buf) == nullptr) return {};
  return buf;
}

// A process can exit between the listing and the read (ESRCH); plain read(2)
// reports that as a failure where a stream buffer would throw.
bool ReadFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// host[:port[:...]]: without a colon the whole value is the host.
void SetAddress(std::string_view value, std::string& host, std::string& port) {
  // "h:1:x" gives host "h" and port "1". Without a colon the port keeps whatever an earlier
  // argument or process set.
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    host = std::string(value);
    return;
  }
  host = std::string(value.substr(0, colon));
  std::string_view rest = value.substr(colon + 1);
  port = std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

Res<HostInfo> GetHostInfo() {
  HostInfo info;
  // One byte less than the buffer is offered to gethostname, so the zeroed last byte still ends
  // the text if the name is cut.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    return Error::New(fmt::format("gethostname: {}", std::strerror(errno)));
  info.Hostname = name;

  struct if_nameindex* names = if_nameindex();
  if (names == nullptr)
    return Res<HostInfo>(info, Error::New(fmt::format("if_nameindex: {}", std::strerror(errno))));
  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) {
    // Saved first, because freeing the table may change errno before the message is built.
    const int err = errno;
    if_freenameindex(names);
    return Res<HostInfo>(info, Error::New(fmt::format("getifaddrs: {}", std::strerror(err))));
  }

  std::map<std::string, NetworkInfo> found;
  for (const ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    // The first address of an interface creates its record and later ones find it again, so IPv4
    // and IPv6 end up together.
    NetworkInfo& ni = found[a->ifa_name];
    if (a->ifa_addr->sa_family == AF_INET) {
      ni.IPv4 = AddrText(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      // A mapped address counts as IPv4 and is written in dotted form from its last four bytes.
      if (IsV4Mapped(v6))
        ni.IPv4 = AddrText(AF_INET, v6.s6_addr + 12);
      else
        ni.IPv6 = AddrText(AF_INET6, &v6);
    }
  }
  // The table ends with an entry of index 0 and a null name. Walking it, not the map, keeps
  // interfaces that have no address.
  for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    const std::string iface = n->if_name;
    if (iface == "lo") continue;
    NetworkInfo ni;
    if (auto it = found.find(iface); it != found.end()) ni = it->second;
    ni.Name = iface;
    info.Interfaces.push_back(std::move(ni));
  }
  freeifaddrs(addrs);
  if_freenameindex(names);
  return info;
}

// Dropping the NULs joins a flag to its value whether or not they were separate arguments: "-a",
// "h:1" and "-ah:1" both become "-ah:1". Each piece after a dash then starts with its flag letter.
void extractQuellorInfo(std::string_view cmdline, QuellorInfo& info) {
  std::string line;
  line.reserve(cmdline.size());
  for (char c : cmdline)
    if (c != '\0') line += c;
  // Splitting at every dash also cuts a value that holds one.
  std::string_view rest = line;
  while (true) {
    const size_t dash = rest.find('-');
    const std::string_view piece = rest.substr(0, dash);
    if (!piece.empty()) {
      const std::string_view value = piece.substr(1);
      switch (piece[0]) {
        case 'T': SetAddress(value, info.AdminHost, info.AdminPort); break;
        case 'a': SetAddress(value, info.Host, info.Port); break;
        case 'n': info.Name = std::string(value); break;
        case 'S': info.Secret = std::string(value); break;
        default: break;
      }
    }
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
}

Res<QuellorInfo> GetQuellorInfoFrom(const std::string& proc_dir) {
  QuellorInfo info;
  std::vector<std::string> entries;
  std::error_code ec;
  // A listing error ends the loop without being reported; the names read so far are still scanned.
  for (std::filesystem::directory_iterator it(proc_dir, ec), end; !ec && it != end;
       it.increment(ec))
    entries.push_back(it->path().filename().string());
  // Sorted as text, so "10" comes before "9". This fixes which of several matches is applied last.
  std::sort(entries.begin(), entries.end());
  for (const std::string& e : entries) {
    std::string comm;
    // Entries without a readable comm file, such as /proc/meminfo, drop out here.
    if (!ReadFile(proc_dir + "/" + e + "/comm", comm)) continue;
    if (comm.find("darivozo") == std::string::npos) continue;
    std::string cmdline;
    if (!ReadFile(proc_dir + "/" + e + "/cmdline", cmdline)) continue;
    extractQuellorInfo(cmdline, info);
  }
  return info;
}

Res<QuellorInfo> GetQuellorInfo() { return GetQuellorInfoFrom("/proc"); }

}  // namespace tulmar::helpers
