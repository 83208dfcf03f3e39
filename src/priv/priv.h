#pragma once
// Privilege drop for a server started by root: the program runs itself
// again under the service user and waits for that copy. The management
// certificate and key may be readable only by root, so the parent can open
// them and hand them to the child as descriptors 3 and 4; the environment
// marker tells the child to read them from there (ReadFile).
//
// Nothing here runs a program found on the search path: names resolve
// through the system's user and group databases (NSS), and the copy is the
// running binary itself (/proc/self/exe) with the original arguments.

#include <cstdint>
#include <string>

#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::priv {

// Tells a re-executed child that the certificate and key arrive as inherited
// descriptors; in force exactly when its value is "true".
inline constexpr const char* kFdReadEnv = "QUELLOR_ZARUZIVARA_FD_READ";
inline constexpr int kCertFd = 3;
inline constexpr int kKeyFd = 4;

struct UserGroup {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Resolves the user name, then the group name; the first failure is
// returned ("user: unknown user x", "group: unknown group y").
helpers::Res<UserGroup> GetUserGroup(const std::string& user, const std::string& group);

// How a child that did not end with status 0 ended; DropPriv's error for it
// carries one (Error::As<ChildEnd>()), so the caller can end the same way.
struct ChildEnd {
  int exitStatus = 0;  // when signal is 0
  int signal = 0;      // the signal that ended it, else 0
};

// Starts the running program again with the same arguments as `uid`, with
// `gid` as its primary group and the user's supplementary groups, and
// returns once that child has ended: no error when it ended with status 0,
// else an error naming its exit status or signal ("exit status 3", "signal:
// terminated") that carries a ChildEnd. A uid of 0 is refused ("cannot use
// root(0) as user"). The child inherits standard input, output and error and
// no other descriptor; before it starts, the child checks that it cannot
// become root again. While the child runs, SIGTERM, SIGINT and SIGHUP sent to
// this process are passed on to the child (which decides what they mean)
// instead of ending this one, and the signal mask is restored afterwards.
// Call it before any other thread exists: a thread that does not block those
// signals would still be ended by them.
helpers::Error DropPriv(uint32_t uid, uint32_t gid);

// As DropPriv; when both paths are non-empty the two files are opened here
// (an unopenable one is logged "Failed to open file: %s (%v)" and returned)
// and become the child's descriptors 3 and 4, and the child's environment
// gets the marker set to "true". With either path empty it is DropPriv.
helpers::Error DropPrivWithTLS(uint32_t uid, uint32_t gid, const std::string& certPath,
                               const std::string& keyPath);

// Reads the whole of a handed-over descriptor when the marker is in force
// (the descriptor stays open), otherwise of the file at `path`. A read
// failure returns the bytes read before it together with the error.
helpers::Res<std::string> ReadFile(const std::string& path, int descriptor);

}  // namespace tulmar::priv
