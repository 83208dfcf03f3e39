/*
 * Picks the DNS server: GetNameServer asks the installed provider, or reads the system
 * configuration when there is none. The provider is shared by all threads and guarded by one
 * mutex.
 */
#include "acme/resolver.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tulmar::acme {

using helpers::Error;
using helpers::Res;

std::string NameServer::Address() const {
  // A colon marks an IPv6 address, whose brackets keep the port apart: ::1 with port 53 gives
  // [::1]:53.
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + std::to_string(Port);
  return Host + ":" + std::to_string(Port);
}

Res<NameServer> ReadResolverConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::New("open " + path + ": " + std::strerror(errno));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Blank lines, comments, other keywords and a nameserver line without an address are all
    // skipped here.
    if (!(words >> key) || key != "nameserver" || !(words >> value)) continue;
    return NameServer{.Host = value, .Port = 53};
  }
  return Error::New("no DNS server configured");
}

namespace {

std::mutex& providerMu() {
  static std::mutex mu;
  return mu;
}
ResolverProvider& provider() {
  static ResolverProvider p;
  return p;
}

}  // namespace

Res<NameServer> GetNameServer() {
  ResolverProvider p;
  {
    // Copied under the lock but called outside it, so a slow provider holds up nobody and may
    // itself call SetResolverProvider.
    std::lock_guard lock(providerMu());
    p = provider();
  }
  if (p) return p();
  return ReadResolverConfig(std::string(kSystemResolverConfig));
}

void SetResolverProvider(ResolverProvider p) {
  std::lock_guard lock(providerMu());
  provider() = std::move(p);
}

}  // namespace tulmar::acme
