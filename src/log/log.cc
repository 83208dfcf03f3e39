#include "log/log.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "helpers/excerpt.h"
#include "helpers/text.h"
#include "helpers/warning_hook.h"
#include "log/caller.h"

namespace tulmar::log {
namespace {

// The descriptor every level writes to. One lock for all four writers: a
// pipe keeps only writes of up to PIPE_BUF bytes whole, so longer lines of
// different levels could otherwise interleave.
struct Output {
  std::mutex mu;
  int fd = STDOUT_FILENO;
};

// Writes whole lines with one level's prefix.
class LineWriter {
 public:
  LineWriter(std::string_view prefix, Output& out) : prefix_(prefix), out_(out) {}

  void Write(std::string_view text) {
    std::string line;
    line.reserve(prefix_.size() + text.size() + 1);
    line.append(prefix_).append(text).push_back('\n');
    std::lock_guard lock(out_.mu);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(out_.fd, p, left);
      if (n > 0) {
        p += n;
        left -= static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd pfd{out_.fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
      } else {
        return;  // nowhere to report a failing log output
      }
    }
  }

 private:
  const std::string_view prefix_;
  Output& out_;
};

// A bounded queue of texts; a sender blocks while it is full.
class TextQueue {
 public:
  explicit TextQueue(size_t capacity) : capacity_(capacity) {}

  void Push(std::string text) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(text));
    not_empty_.notify_one();
  }

  // Waits for a text; false once stopped and empty.
  bool Pop(std::string& text) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || stopping_; });
    if (items_.empty()) return false;
    text = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return true;
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    not_empty_.notify_all();
  }

  void Reset() {
    std::lock_guard lock(mu_);
    stopping_ = false;
    items_.clear();
    not_full_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<std::string> items_;
  bool stopping_ = false;
};

struct Ring {
  std::vector<Msg> entries;
  size_t pos = 0;
};

// One level: its line writer, its queue and its writer thread.
struct Channel {
  Channel(std::string_view prefix, size_t capacity, Output& out)
      : writer(prefix, out), queue(capacity) {}
  LineWriter writer;
  TextQueue queue;
  std::thread thread;
};

struct State {
  std::shared_mutex level_mu;
  int level = kInfo;

  std::shared_mutex timestamp_mu;
  bool timestamp = true;

  std::shared_mutex history_mu;
  int history_level = kQuiet;  // nothing recorded until SetHistoryBuffer
  size_t max_length = 0;
  std::array<std::optional<Ring>, 4> rings;  // error, warning, info, debug

  Output output;
  void SetOutput(int fd) {
    std::lock_guard lock(output.mu);
    output.fd = fd;
  }

  // Index 0 error ... 3 debug, the level number's distance from kError.
  std::array<Channel, 4> channels{
      Channel("ERROR ", 128, output), Channel("WARNING ", 128, output),
      Channel("INFO ", 128, output), Channel("DEBUG ", 512, output)};

  std::mutex start_mu;  // only InitNewLogger and ResetForTesting take it
  bool started = false;
};

// Never destroyed: writer threads may still run while the process exits.
State& S() {
  static State* state = new State;
  return *state;
}

size_t Index(int level) { return static_cast<size_t>(std::clamp(level, kError, kDebug) - kError); }

void Record(int level, std::string_view text) {
  State& s = S();
  {
    std::shared_lock lock(s.history_mu);
    if (s.history_level < level) return;
  }
  const helpers::Time now = helpers::Now();
  std::unique_lock lock(s.history_mu);
  std::optional<Ring>& ring = s.rings[Index(level)];
  if (!ring || ring->entries.empty()) return;
  // The cut may fall inside a multi-byte character.
  ring->entries[ring->pos] = Msg{std::string(text.substr(0, s.max_length)), now};
  if (++ring->pos == ring->entries.size()) ring->pos = 0;
}

// Newest first; entries never written (zero time) come last.
std::vector<Msg> SortedCopy(const Ring& ring) {
  std::vector<Msg> out;
  const size_t n = ring.entries.size();
  out.reserve(n);
  // Start from the newest so that equal timestamps keep newest first.
  for (size_t k = 1; k <= n; ++k) out.push_back(ring.entries[(ring.pos + n - k) % n]);
  std::stable_sort(out.begin(), out.end(),
                   [](const Msg& a, const Msg& b) { return a.Timestamp > b.Timestamp; });
  return out;
}

}  // namespace

int GetLogLevelID(std::string_view name) {
  for (const LevelName& l : kLevels) {
    if (helpers::AsciiEqualFold(name, l.name)) return l.number;
  }
  return kInfo;
}

bool ValidLevel(std::string_view name) {
  return std::any_of(std::begin(kLevels), std::end(kLevels),
                     [&](const LevelName& l) { return helpers::AsciiEqualFold(name, l.name); });
}

void SetLogLevel(int level) {
  State& s = S();
  std::unique_lock lock(s.level_mu);
  s.level = level;
}

int GetLogLevel() {
  State& s = S();
  std::shared_lock lock(s.level_mu);
  return s.level;
}

void SetLogTimestamp(bool on) {
  State& s = S();
  std::unique_lock lock(s.timestamp_mu);
  s.timestamp = on;
}

bool GetLogTimestamp() {
  State& s = S();
  std::shared_lock lock(s.timestamp_mu);
  return s.timestamp;
}

void SetHistoryBuffer(int capacity, int maxLength, int historyLevel) {
  State& s = S();
  std::unique_lock lock(s.history_mu);
  s.history_level = historyLevel;
  s.max_length = static_cast<size_t>(std::max(maxLength, 0));
  for (int level = kError; level <= kDebug; ++level) {
    std::optional<Ring>& ring = s.rings[Index(level)];
    ring.reset();
    if (historyLevel >= level) {
      ring.emplace();
      ring->entries.resize(static_cast<size_t>(std::max(capacity, 0)));
    }
  }
}

Saved GetHistory() {
  State& s = S();
  std::shared_lock lock(s.history_mu);
  auto copy = [&](int level) -> std::optional<std::vector<Msg>> {
    const std::optional<Ring>& ring = s.rings[Index(level)];
    if (s.history_level < level || !ring) return std::nullopt;
    return SortedCopy(*ring);
  };
  Saved out;
  out.Errors = copy(kError);
  out.Warnings = copy(kWarning);
  out.Infos = copy(kInfo);
  out.Debugs = copy(kDebug);
  return out;
}

void InitNewLogger(int output, int level) {
  SetLogLevel(level);
  State& s = S();
  s.SetOutput(output);
  std::lock_guard lock(s.start_mu);
  if (s.started) return;
  s.started = true;
  for (Channel& c : s.channels) {
    c.thread = std::thread([&c] {
      for (std::string text; c.queue.Pop(text);) c.writer.Write(text);
    });
  }
}

void ResetForTesting() {
  State& s = S();
  {
    std::lock_guard lock(s.start_mu);
    if (s.started) {
      for (Channel& c : s.channels) c.queue.Stop();
      for (Channel& c : s.channels) c.thread.join();
      s.started = false;
    }
    for (Channel& c : s.channels) c.queue.Reset();
    s.SetOutput(STDOUT_FILENO);
  }
  SetLogLevel(kInfo);
  SetLogTimestamp(true);
  std::unique_lock lock(s.history_mu);
  s.history_level = kQuiet;
  s.max_length = 0;
  for (std::optional<Ring>& ring : s.rings) ring.reset();
}

namespace detail {

void Write(int level, bool sync, const std::source_location& where, fmt::string_view format,
           fmt::format_args args) {
  std::string text;
  try {
    text = fmt::vformat(format, args);
  } catch (const std::exception&) {
    // Only a format given at run time or a throwing formatter gets here; the
    // line still goes out rather than the exception reaching the caller.
    text.assign(format.data(), format.size());
  }
  // The last guard of the log's size: each place that logs what a peer sent
  // logs an excerpt of it (helpers::Excerpt), and a line is never longer
  // than kMaxLineBytes whatever it holds.
  if (text.size() > kMaxLineBytes) text = helpers::Excerpt(text, kMaxLineBytes);
  if (level != kInfo) text += CallerSuffix(where);
  if (GetLogTimestamp()) text.insert(0, fmt::format("[{}] ", helpers::Now().LogStamp()));
  Record(level, text);
  Channel& c = S().channels[Index(level)];
  if (sync) {
    c.writer.Write(text);
  } else {
    c.queue.Push(std::move(text));
  }
}

}  // namespace detail

namespace {

// helpers may not call the logger; its warnings come in here.
void HelpersWarning(const std::source_location& where, std::string_view text) {
  if (GetLogLevel() < kWarning) return;
  detail::Write(kWarning, false, where, "{}", fmt::make_format_args(text));
}

[[maybe_unused]] const bool helpers_warnings_hooked = (helpers::SetWarningHook(&HelpersWarning), true);

}  // namespace
}  // namespace tulmar::log
