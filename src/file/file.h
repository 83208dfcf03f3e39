#pragma once
// Whole-file reads and writes and directory creation, with one process-wide
// choice between ordinary and secure permissions for everything created.
//
//                     before SetSecureCreatePerms   secure on   secure off
//   file mode         0644                          0640        0644
//   directory mode    0777                          02770       0777
//
// Secure modes are set explicitly (the umask does not cut them); ordinary
// modes are creation modes under the umask. Any thread may call these.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::file {

// Payload of every operating-system error returned here (err.As<PathError>()).
// The error text reads "<Op> <Path>: <reason>", e.g. "open /x: permission denied".
struct PathError {
  std::string Op;
  std::string Path;
  int Errno = 0;
};

// The OS error in the form "<op> <path>: <reason>" with the reason in lower
// case, as the rest of the system's messages quote file errors.
helpers::Error OsError(std::string_view op, const std::string& path, int errnum);

// SHA-256 of bytes as 64 lower-case hexadecimal characters.
std::string SHABuf(std::string_view bytes);
// The same of the pieces one after another, without joining them first.
std::string SHABuf(std::initializer_list<std::string_view> pieces);

// The whole file.
helpers::Res<std::string> Read(const std::string& path);

// True when path can be examined and is not a directory; any error is false.
bool Exists(const std::string& path);

// Writes one chunk into the file being created; fails with the write error.
using Sink = std::function<helpers::Error(std::string_view chunk)>;
// Yields the content of a file being created by calling the sink once per
// chunk (any number of times, also none). Returning an error aborts the write
// with that error; once the sink has failed, the write fails with the sink's
// error even if the source goes on or returns none.
using Source = std::function<helpers::Error(const Sink& write)>;

// Writes bytes as the whole file (see CreateFrom).
helpers::Error Create(const std::string& path, std::string_view bytes);

// Writes everything the source yields as the whole file, creating it or
// truncating it, then flushes it to stable storage. With secure permissions
// the file mode is set on new and existing files alike; otherwise a new file
// is created with 0644 under the umask and an existing one keeps its mode.
// A failure after the file was opened deletes the path (also a file that
// existed before); a failure to open leaves the path as it was.
helpers::Error CreateFrom(const std::string& path, const Source& source);

// Makes the directory and any missing parents; an existing directory is no
// error. With secure permissions each directory made gets exactly 02770 and
// existing ones are left untouched. Errors name "mkdir" and the entry.
helpers::Error CreateDir(const std::string& path);

// Chooses secure (on) or ordinary permissions for everything created after.
void SetSecureCreatePerms(bool on);

}  // namespace tulmar::file
