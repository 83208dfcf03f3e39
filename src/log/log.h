#pragma once
// The process-wide logger. Four levels, each drained by its own writer
// thread so callers never wait for the output unless the level's queue is
// full; a synchronous variant of each level for lines that must be out before
// the process may stop; an optional timestamp; the caller's position on
// debug, warning and error lines; a small in-memory history of recent lines.
//
//   log::Warning("clock has changed, started was: {} now: {}", a, b);
//   log::ErrorSync("cannot start: {}", err.Message());
//
// Formats are fmt formats checked at compile time; a format only known at run
// time goes through fmt::runtime(text).

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "helpers/time.h"

namespace tulmar::log {

// Level numbers: a message is written when the current level is greater than
// or equal to the message's number.
inline constexpr int kDebug = 1;
inline constexpr int kInfo = 0;
inline constexpr int kWarning = -1;
inline constexpr int kError = -2;
inline constexpr int kQuiet = -3;

struct LevelName {
  std::string_view name;
  int number;
};
inline constexpr LevelName kLevels[] = {
    {"debug", kDebug}, {"info", kInfo}, {"warning", kWarning}, {"error", kError}, {"quiet", kQuiet},
};

// "debug", "warning", "error" and "quiet" (any case) map to their numbers;
// every other text, "info" included, to 0.
int GetLogLevelID(std::string_view name);
// True for exactly the five level names, in any case.
bool ValidLevel(std::string_view name);

// Info (0) from process start until set.
void SetLogLevel(int level);
int GetLogLevel();

// On from process start until set.
void SetLogTimestamp(bool on);
bool GetLogTimestamp();

// One history entry.
struct Msg {
  std::string Msg;
  helpers::Time Timestamp;
};

// The history as GetHistory returns it: each list newest first, padded to the
// ring's capacity with empty entries of the zero time; a level without a ring
// has no list.
struct Saved {
  std::optional<std::vector<log::Msg>> Errors;
  std::optional<std::vector<log::Msg>> Warnings;
  std::optional<std::vector<log::Msg>> Infos;
  std::optional<std::vector<log::Msg>> Debugs;
};

// Makes a fresh, empty ring of `capacity` entries for every level whose number
// is at most `historyLevel` (-2 errors only ... 1 all four); recorded texts are
// cut to `maxLength` bytes. Until called nothing is recorded.
void SetHistoryBuffer(int capacity, int maxLength, int historyLevel);
Saved GetHistory();

// Sets the level, points all four level writers at the file descriptor
// `output` (standard output until then; not owned) and starts the writer
// threads, which then run for the life of the process. Texts queued before
// the call come out once it runs. A later call only changes the level and the
// output.
void InitNewLogger(int output, int level);

// Tests only: drains and stops the writer threads and puts everything back as
// at process start (level info, timestamp on, standard output, no history, no
// writers, empty queues). No other thread may log during the call.
void ResetForTesting();

// The most bytes of a line's formatted text (before the caller's position
// and the timestamp); a longer one is cut there and marked
// ("… [cut: N bytes]").
inline constexpr size_t kMaxLineBytes = 16384;

namespace detail {

// A format string together with the position of the code that logs.
template <class... Args>
struct FormatAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, std::source_location where = std::source_location::current())
      : format(s), where(where) {}
  FormatAt(fmt::basic_runtime<char> r, std::source_location where = std::source_location::current())
      : format(r), where(where) {}

  fmt::format_string<Args...> format;
  std::source_location where;
};

template <class... Args>
using Format = FormatAt<std::type_identity_t<Args>...>;

// Formats, adds caller and timestamp, records the history and queues the text
// (or, when sync, writes it at once). The level has been checked already.
void Write(int level, bool sync, const std::source_location& where, fmt::string_view format,
           fmt::format_args args);

template <class... Args>
inline void Log(int level, bool sync, const Format<Args...>& f, Args&&... args) {
  // Below the level a message costs one read of the level and nothing else.
  if (GetLogLevel() < level) return;
  Write(level, sync, f.where, fmt::string_view(f.format), fmt::make_format_args(args...));
}

}  // namespace detail

// Queued: the level's writer thread writes the line.
template <class... Args>
void Debug(detail::Format<Args...> f, Args&&... args) {
  detail::Log(kDebug, false, f, std::forward<Args>(args)...);
}
template <class... Args>
void Info(detail::Format<Args...> f, Args&&... args) {
  detail::Log(kInfo, false, f, std::forward<Args>(args)...);
}
template <class... Args>
void Warning(detail::Format<Args...> f, Args&&... args) {
  detail::Log(kWarning, false, f, std::forward<Args>(args)...);
}
template <class... Args>
void Error(detail::Format<Args...> f, Args&&... args) {
  detail::Log(kError, false, f, std::forward<Args>(args)...);
}

// Synchronous: the line is written before the call returns.
template <class... Args>
void DebugSync(detail::Format<Args...> f, Args&&... args) {
  detail::Log(kDebug, true, f, std::forward<Args>(args)...);
}
template <class... Args>
void InfoSync(detail::Format<Args...> f, Args&&... args) {
  detail::Log(kInfo, true, f, std::forward<Args>(args)...);
}
template <class... Args>
void WarningSync(detail::Format<Args...> f, Args&&... args) {
  detail::Log(kWarning, true, f, std::forward<Args>(args)...);
}
template <class... Args>
void ErrorSync(detail::Format<Args...> f, Args&&... args) {
  detail::Log(kError, true, f, std::forward<Args>(args)...);
}

}  // namespace tulmar::log
