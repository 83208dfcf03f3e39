/*
 * Reads and writes whole files and makes directories with plain system calls, turning a failed
 * call into a typed error that keeps errno. Both ways to create a file end in one routine that
 * opens the path, passes chunks from a source through a sink, syncs and, if a step after the open
 * fails, unlinks the path. Permissions come from one process-wide setting behind a shared mutex: a
 * creating call copies it once at its start, so a later switch does not affect work already under
 * way.
 */
#include "file/file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include "helpers/text.h"

namespace tulmar::file {

using helpers::Error;

Error OsError(std::string_view op, const std::string& path, int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text and may leave buf untouched, so only its result is used.
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty()) reason[0] = helpers::AsciiLower(reason[0]);
  return Error::Typed(fmt::format("{} {}: {}", op, path, reason), PathError{std::string(op), path, errnum});
}

namespace {

struct Settings {
  bool secure = false;
  mode_t file_mode = 0644;
  mode_t dir_mode = 0777;
};

std::shared_mutex settings_mu;
Settings settings;

// Returns a copy, so the lock is not held during file work and the three fields belong together.
Settings CurrentSettings() {
  std::shared_lock lock(settings_mu);
  return settings;
}

int OpenRetry(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // Close-on-exec keeps the descriptor out of child programs that another thread may start at
    // the same time.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int MkdirRetry(const std::string& path, mode_t mode) {
  int rc;
  do {
    rc = ::mkdir(path.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool IsDir(const std::string& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

Error WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    // A write may take only part of the data; the rest goes round again.
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Lexical clean-up of a path: single slashes, no "." elements, ".." applied
// where it can be; "" becomes ".".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // With "/a//b/../c" the ".." removes b and "/a/c" remains; "../x" keeps its "..", while
      // "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// The parent of a cleaned path: "." for a single relative element, "/" for
// one under the root.
std::string Parent(const std::string& p) {
  size_t i = p.rfind('/');
  if (i == std::string::npos) return ".";
  return Clean(std::string_view(p).substr(0, i + 1));
}

// Makes path and its missing parents with mode under the umask; an existing
// directory (also through a symbolic link) is no error.
Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // For "/a/b" j is 3 and the parent "/a" is made first; for "/a" j is 1 and the recursion ends.
  if (j > 1) {
    if (Error err = MkdirAll(path.substr(0, j - 1), mode)) return err;
  }
  if (MkdirRetry(path, mode) != 0) {
    int errnum = errno;
    // Another process may have made the directory since the stat. errnum is saved first because
    // lstat can overwrite errno.
    if (IsDir(path, false)) return {};
    return OsError("mkdir", path, errnum);
  }
  return {};
}

// Makes each missing entry from the outermost parent to path with exactly
// mode; entries that exist are left as they are.
Error MkdirSecure(const std::string& path, mode_t mode) {
  std::vector<std::string> entries;
  // Goes from path upwards, "/a/b" then "/a", hence the reversal: a parent must exist before its
  // child.
  for (std::string p = Clean(path); p != "." && p != "/"; p = Parent(p)) entries.push_back(p);
  std::reverse(entries.begin(), entries.end());
  for (size_t k = 0; k < entries.size(); ++k) {
    const std::string& entry = entries[k];
    if (MkdirRetry(entry, mode) != 0) {
      if (errno != EEXIST) return OsError("mkdir", entry, errno);
      // A file in place of the last entry would otherwise pass as made.
      if (k + 1 == entries.size() && !IsDir(entry, true)) return OsError("mkdir", entry, ENOTDIR);
      continue;
    }
    // Under a umask of 022 mkdir alone would drop the group's write bit from 02770.
    if (::chmod(entry.c_str(), mode) != 0) return OsError("chmod", entry, errno);
  }
  return {};
}

// The common step of Create and CreateFrom; a non-zero mode is applied
// explicitly when secure permissions are off.
Error createFrom(const std::string& path, const Source& source, mode_t mode) {
  const Settings s = CurrentSettings();
  bool apply = false;
  mode_t perm = s.file_mode;
  if (s.secure) {
    apply = true;
  } else if (mode != 0) {
    apply = true;
    perm = mode;
  }

  // O_TRUNC empties an existing file here, before the source yields anything; perm counts only for
  // a new file.
  int fd = OpenRetry(path, O_RDWR | O_CREAT | O_TRUNC, perm);
  if (fd < 0) return OsError("open", path, errno);

  Error err;
  if (apply && ::fchmod(fd, perm) != 0) err = OsError("chmod", path, errno);
  if (!err) {
    Error sink_err;
    Sink sink = [&](std::string_view chunk) -> Error {
      // Keeps the first write error, so no chunk after it reaches the file, even from a source
      // that ignores the sink's result.
      if (!sink_err) sink_err = WriteAll(fd, path, chunk);
      return sink_err;
    };
    err = source ? source(sink) : Error();
    if (!err) err = sink_err;
  }
  if (!err && ::fsync(fd) != 0) err = OsError("sync", path, errno);
  if (err) {
    // Never leave a partial file behind.
    ::unlink(path.c_str());
    ::close(fd);
    return err;
  }
  ::close(fd);
  return {};
}

}  // namespace

// The braces select the initializer_list overload; a plain argument would call this function again
// without end.
std::string SHABuf(std::string_view bytes) { return SHABuf({bytes}); }

std::string SHABuf(std::initializer_list<std::string_view> pieces) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (std::string_view p : pieces) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

helpers::Res<std::string> Read(const std::string& path) {
  int fd = OpenRetry(path, O_RDONLY, 0);
  if (fd < 0) return OsError("open", path, errno);
  std::string out;
  struct stat st;
  // The size is only a hint for the reservation; reading goes on until read returns 0, so a file
  // that grows meanwhile is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may change errno.
      Error err = OsError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

helpers::Error Create(const std::string& path, std::string_view bytes) {
  // The lambda holds only a view; that suffices because the source runs before CreateFrom returns.
  return CreateFrom(path, [bytes](const Sink& write) { return write(bytes); });
}

helpers::Error CreateFrom(const std::string& path, const Source& source) { return createFrom(path, source, 0); }

helpers::Error CreateDir(const std::string& path) {
  const Settings s = CurrentSettings();
  if (s.secure) return MkdirSecure(path, s.dir_mode);
  return MkdirAll(path, s.dir_mode);
}

void SetSecureCreatePerms(bool on) {
  // Exclusive, so no creating call can copy a mix of old and new modes.
  std::unique_lock lock(settings_mu);
  settings.secure = on;
  settings.file_mode = on ? 0640 : 0644;
  settings.dir_mode = on ? 02770 : 0777;
}

}  // namespace tulmar::file
