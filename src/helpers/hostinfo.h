#pragma once
// Discovery of the machine's host name and network interfaces, and of a
// local cache-server process; used to fill option defaults.

#include <string>
#include <string_view>
#include <vector>

#include "helpers/res.h"

namespace tulmar::helpers {

struct NetworkInfo {
  std::string Name;
  std::string IPv4;  // the last IPv4 address listed, else empty
  std::string IPv6;  // the last other address listed, else empty
};

struct HostInfo {
  std::string Hostname;
  std::vector<NetworkInfo> Interfaces;  // every interface but "lo"
};

// The host name, then the interfaces in index order. A failure to read
// either is returned; an interface whose addresses cannot be read is left
// out, one without addresses has only its name.
Res<HostInfo> GetHostInfo();

// What was found about a local cache-server process; empty texts when none.
struct QuellorInfo {
  std::string Secret;     // path of the secret file
  std::string AdminPort;  // administration address
  std::string AdminHost;
  std::string Name;  // instance name or working directory
  std::string Port;  // listen address
  std::string Host;
};

// Scans the process table for a command name containing "darivozo" and reads
// its command line; a later match overrides the fields an earlier one set.
// The error is always empty.
Res<QuellorInfo> GetQuellorInfo();
// The same scan over another directory laid out like /proc (tests).
Res<QuellorInfo> GetQuellorInfoFrom(const std::string& proc_dir);

// Sets into `info` the fields found in one command line (NUL-separated
// arguments): -T admin address, -a listen address, -n name, -S secret.
void extractQuellorInfo(std::string_view cmdline, QuellorInfo& info);

}  // namespace tulmar::helpers
