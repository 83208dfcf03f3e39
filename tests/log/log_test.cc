/*
 * Drives the logger through a real pipe and checks both what reaches the descriptor and what the
 * in-memory history keeps. The fixture resets the logger, starts a thread that drains the pipe,
 * and hands the write end to InitNewLogger; a test then logs and calls Collect, which stops the
 * logger and returns the lines. History has to be read before Collect, because Collect resets the
 * logger. The logger's state is global, so each test depends on that reset. Two table tests check
 * the helpers that shorten function signatures and file paths.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/caller.h"

namespace tulmar::log {
namespace {

// Matches a stamp such as "[2023-11-14 22:13:20.000000] ", including the blank after it, so
// patterns can append the message directly.
constexpr std::string_view kStamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] )";
// Matches the position at the end of a line, such as " [log_test.cc => f:12]". The file part may
// hold no blank, but the function part may, as in "operator bool".
constexpr std::string_view kCaller = R"( \[[^ ]+ => .+:\d+\])";

// Catches what the logger writes: a pipe whose read end a thread drains, so
// writers never stall on a full pipe.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    // WrittenLines calls SetUp again on the same fixture object, so the text of the previous case
    // has to be dropped here.
    out_.clear();
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    reader_ = std::thread([this] {
      char buf[8192];
      // read returns 0 only once every copy of the write end is closed. That is how Collect ends
      // this thread, and a forgotten duplicate of the descriptor would make the join hang.
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        // The lock is taken after read returns, so Received and WaitForLines are not held up while
        // the thread waits for data.
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }

  void TearDown() override {
    // A test that called Collect has already joined the thread, and a failed pipe2 never started
    // it. In both cases Collect must not run, since it would join again and close descriptors that
    // are no longer ours.
    if (reader_.joinable()) Collect();
    // LogHistoryTest installs a pointer to its own member clock_, which has to be withdrawn before
    // the fixture is destroyed. This comes after Collect, so the logger has been stopped by then.
    helpers::SetClockForTesting(nullptr);
  }

  int Pipe() const { return fds_[1]; }
  void Start(int level) { InitNewLogger(Pipe(), level); }

  // Waits until at least n lines have arrived.
  bool WaitForLines(size_t n) {
    std::unique_lock lock(mu_);
    // The limit of ten seconds turns a lost line into a false result instead of a hang. The count
    // is taken under mu_, which wait_for releases while it sleeps.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return static_cast<size_t>(std::count(out_.begin(), out_.end(), '\n')) >= n;
    });
  }

  std::string Received() {
    std::lock_guard lock(mu_);
    return out_;
  }

  // Drains and stops the logger, closes the pipe and returns every line.
  std::vector<std::string> Collect() {
    // The order matters. The logger must finish writing before the write end closes, the close
    // gives the reader its end of file, and only after the join may the read end be closed and
    // out_ be read without the lock.
    ResetForTesting();
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    return Lines(out_);
  }

  // Splits at each '\n', so "x\n\n" gives "x" and "". Text after the last line end counts as a
  // failure, because the logger must end each line it writes.
  static std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
      lines.emplace_back(text.substr(0, nl));
    }
    EXPECT_TRUE(text.empty()) << "unterminated line: " << text;
    return lines;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

TEST(LogLevel, Names) {
  // Names match in any letter case but are not trimmed. An unknown name still yields kInfo, so
  // only ValidLevel can tell "info" from a typing error such as "warn".
  const struct {
    std::string_view name;
    int id;
    bool valid;
  } cases[] = {
      {"debug", kDebug, true},   {"DEBUG", kDebug, true},   {"info", kInfo, true},
      {"Warning", kWarning, true}, {"error", kError, true}, {"QuIeT", kQuiet, true},
      {"verbose", kInfo, false}, {"warn", kInfo, false},    {"", kInfo, false},
      {" debug", kInfo, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetLogLevelID(c.name), c.id) << c.name;
    EXPECT_EQ(ValidLevel(c.name), c.valid) << c.name;
  }
}

TEST_F(LogTest, DefaultsBeforeSetUp) {
  // Nothing has called InitNewLogger here, so these are the values that ResetForTesting leaves.
  // The history lists are absent, not merely empty.
  EXPECT_EQ(GetLogLevel(), kInfo);
  EXPECT_TRUE(GetLogTimestamp());
  const Saved h = GetHistory();
  EXPECT_FALSE(h.Errors || h.Warnings || h.Infos || h.Debugs);
}

// Each case logs at one level and lists a pattern per line it must write, in
// any order (levels have no order between them).
TEST_F(LogTest, WrittenLines) {
  const std::string stamp(kStamp), caller(kCaller);
  const struct {
    std::string_view name;
    int level;
    bool timestamp;
    std::function<void()> log;
    std::vector<std::string> lines;
  } cases[] = {
      {"warning drops info, a warning carries the caller", kWarning, true,
       [] {
         Info("x");
         InfoSync("x");
         Debug("x");
         Warning("x");
       },
       {R"(^WARNING \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] x \[[^ ]+ => .+:\d+\]$)"}},
      {"info lines never carry the caller", kInfo, true,
       [] {
         Info("a {}", 1);
         InfoSync("b {}", 2);
         Debug("c");
       },
       {"^INFO " + stamp + "a 1$", "^INFO " + stamp + "b 2$"}},
      {"every other level does, queued and sync", kDebug, false,
       [] {
         Debug("d");
         DebugSync("ds");
         Error("e {}", "x");
         ErrorSync("es");
         WarningSync("ws");
       },
       {"^DEBUG d" + caller + "$", "^DEBUG ds" + caller + "$", "^ERROR e x" + caller + "$",
        "^ERROR es" + caller + "$", "^WARNING ws" + caller + "$"}},
      {"quiet writes nothing, not even errors", kQuiet, true,
       [] {
         Error("e");
         ErrorSync("e");
         WarningSync("w");
         Info("i");
         Debug("d");
       },
       {}},
      {"error level writes only errors", kError, false,
       [] {
         Warning("w");
         Error("e");
       },
       {"^ERROR e" + caller + "$"}},
      {"a text ending in a line end gives an empty line", kInfo, true, [] { Info("x\n"); },
       {"^INFO " + stamp + "x$", "^$"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own pipe and a freshly reset logger, so the fixture is cycled by hand.
    // The framework's own TearDown at the end finds the thread already joined by the last Collect.
    TearDown();
    SetUp();
    // The history level is kDebug so that all four lists exist even in the quiet case, whose check
    // below requires has_value on each of them.
    SetHistoryBuffer(10, 300, kDebug);
    Start(c.level);
    SetLogTimestamp(c.timestamp);
    c.log();
    const bool quiet = c.lines.empty();
    // Taken before Collect, which resets the logger.
    const Saved h = GetHistory();
    std::vector<std::string> got = Collect();
    ASSERT_EQ(got.size(), c.lines.size()) << ::testing::PrintToString(got);
    for (const std::string& pattern : c.lines) {
      const RE2 re(pattern);
      ASSERT_TRUE(re.ok()) << pattern;
      auto it = std::find_if(got.begin(), got.end(),
                             [&](const std::string& l) { return RE2::FullMatch(l, re); });
      EXPECT_NE(it, got.end()) << pattern << " in " << ::testing::PrintToString(got);
      // A matched line is removed so that it cannot satisfy a second pattern. Together with the
      // equal counts, this pairs each pattern with a line of its own.
      if (it != got.end()) got.erase(it);
    }
    if (quiet) {
      // The lists hold padding entries even when nothing was logged, so "no history" shows as an
      // empty text and a zero time, not as an empty list.
      for (const auto* list : {&h.Errors, &h.Warnings, &h.Infos, &h.Debugs}) {
        ASSERT_TRUE(list->has_value());
        for (const Msg& m : **list) EXPECT_TRUE(m.Msg.empty() && m.Timestamp.IsZero()) << m.Msg;
      }
    }
  }
}

TEST_F(LogTest, CallerNamesThisFileAndFunction) {
  Start(kDebug);
  SetLogTimestamp(false);
  // The Warning call has to stay on the very next line. Anything put between the two, even a
  // comment, makes the expected number wrong.
  const int line = __LINE__ + 1;
  Warning("here");
  const std::vector<std::string> got = Collect();
  ASSERT_EQ(got.size(), 1u);
  // The doubled braces are fmt's escape and give "{anonymous}" in the text. The class name is the
  // one GoogleTest builds from suite and test name, so renaming the test changes this string.
  EXPECT_EQ(got[0], fmt::format("WARNING here [log_test.cc => "
                                "tulmar::log::{{anonymous}}::LogTest_CallerNamesThisFileAndFunction_"
                                "Test::TestBody:{}]",
                                line));
}

TEST_F(LogTest, RuntimeFormat) {
  Start(kInfo);
  SetLogTimestamp(false);
  const std::string format = "n={} s={}";
  // fmt::runtime moves the format check from compile time to the call, which is what lets the
  // broken format below compile at all.
  Info(fmt::runtime(format), 3, "t");
  Info(fmt::runtime("broken {"), 1);  // written as it is rather than thrown
  const std::vector<std::string> got = Collect();
  EXPECT_EQ(got, (std::vector<std::string>{"INFO n=3 s=t", "INFO broken {"}));
}

TEST(LogCaller, QualifiedFunction) {
  // The return type, parameters, trailing qualifiers and the "[with ...]" part are dropped, while
  // template arguments inside the name stay. For "a::f<int>(int)::<lambda()>" the parameter lists
  // go and "a::f<int>::<lambda>" remains. The operator cases matter because their own <, > and ()
  // must not be taken for template or parameter brackets.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"void Free()", "Free"},
      {"int main()", "main"},
      {"a::b::C::C()", "a::b::C::C"},
      {"a::b::C::~C()", "a::b::C::~C"},
      {"static int a::b::C::S(int)", "a::b::C::S"},
      {"virtual std::map<int, std::__cxx11::basic_string<char> > a::b::C::V(const char*) const",
       "a::b::C::V"},
      {"bool a::b::C::operator()(int) const", "a::b::C::operator()"},
      {"bool a::b::C::operator<(const a::b::C&) const", "a::b::C::operator<"},
      {"bool a::b::C::operator>(const a::b::C&) const", "a::b::C::operator>"},
      {"bool a::b::C::operator<=>(const a::b::C&) const", "a::b::C::operator<=>"},
      {"a::b::C::operator bool() const", "a::b::C::operator bool"},
      {"void* operator new [](long unsigned int, int)", "operator new []"},
      {"T a::b::C::Tm(T) [with T = std::__cxx11::basic_string<char>]", "a::b::C::Tm"},
      {"auto& a::b::C::R()", "a::b::C::R"},
      {"void a::b::C::Rr() &&", "a::b::C::Rr"},
      {"void a::b::D<T>::M() [with T = std::map<int, int>]", "a::b::D<T>::M"},
      {"void a::b::{anonymous}::Anon()", "a::b::{anonymous}::Anon"},
      {"a::b::C::L()::<lambda(int)>", "a::b::C::L::<lambda>"},
      {"a::f<int>(int)::<lambda()>::<lambda(int, const char*)>", "a::f<int>::<lambda>::<lambda>"},
      {"void a::f(T)::S::M() const [with T = int]", "a::f::S::M"},
      {"std::function<void(int)> a::F(std::function<void(int)>)", "a::F"},
      // Forms the walk does not take apart keep the compiler's text.
      {"int (* a::b::C::FP())(int)", "int (* a::b::C::FP())(int)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::QualifiedFunction(c.in), c.want) << c.in;
}

TEST(LogCaller, BaseName) {
  // Trailing slashes are ignored, so "a/b/" gives "b". An empty path gives "." and a path of
  // slashes alone gives "/", so the result is not empty in either case.
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"/work/src/log/log.cc", "log.cc"}, {"log.cc", "log.cc"}, {"a/b/", "b"},
      {"", "."},                          {"///", "/"},         {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::BaseName(c.in), c.want) << c.in;
}

// The history as the server configures it: 100 entries, 300 bytes, level 0.
class LogHistoryTest : public LogTest {
 protected:
  void SetUp() override {
    // The base goes first because it resets the logger. The clock, history and timestamp settings
    // below have to be made on the reset state.
    LogTest::SetUp();
    helpers::SetClockForTesting(&clock_);
    SetHistoryBuffer(100, 300, kInfo);
    SetLogTimestamp(false);
  }
  // A distinct time per message, so the order is the clock's.
  void Tick() { clock_.Advance(1000); }

  // The clock moves only when a test calls Tick, so the timestamps can be compared exactly.
  helpers::FakeClock clock_{helpers::Time::FromUnix(1700000000)};
};

TEST_F(LogHistoryTest, FullRingKeepsTheNewest) {
  Start(kInfo);
  // One message more than the ring holds, so e1 is overwritten by e101 and e2 becomes the oldest
  // entry left.
  for (int i = 1; i <= 101; ++i) {
    Tick();
    Error("e{}", i);
  }
  const Saved h = GetHistory();
  ASSERT_TRUE(h.Errors);
  ASSERT_EQ(h.Errors->size(), 100u);
  for (size_t k = 0; k < 100; ++k) {
    // Newest first: k = 0 is e101 and k = 99 is e2. Message i was logged after i ticks, which
    // gives the same 101 - k for its time.
    const Msg& m = (*h.Errors)[k];
    EXPECT_TRUE(m.Msg.starts_with(fmt::format("e{} [log_test.cc => ", 101 - k))) << k << m.Msg;
    EXPECT_EQ(m.Timestamp, helpers::Time::FromUnix(1700000000).Add(1000 * int64_t(101 - k))) << k;
  }
  // Reading sorts copies only: another read gives the same.
  EXPECT_EQ(GetHistory().Errors->front().Msg, h.Errors->front().Msg);
}

// Each level has a ring of its own: the one warning leaves the errors alone, and the infos are
// present though nothing was logged there. Unused places come after the real entries, so a reader
// of the history has to expect blank ones at the end.
TEST_F(LogHistoryTest, PartlyFilledRingIsPadded) {
  Start(kInfo);
  for (int i = 1; i <= 3; ++i) {
    Tick();
    Error("e{}", i);
  }
  Tick();
  Warning("w");
  const Saved h = GetHistory();
  ASSERT_TRUE(h.Errors && h.Warnings && h.Infos);
  ASSERT_EQ(h.Errors->size(), 100u);
  ASSERT_EQ(h.Infos->size(), 100u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE((*h.Errors)[k].Msg.starts_with(fmt::format("e{} ", 3 - k))) << (*h.Errors)[k].Msg;
    EXPECT_FALSE((*h.Errors)[k].Timestamp.IsZero());
  }
  for (size_t k = 3; k < 100; ++k) {
    EXPECT_EQ((*h.Errors)[k].Msg, "") << k;
    EXPECT_TRUE((*h.Errors)[k].Timestamp.IsZero()) << k;
  }
  EXPECT_TRUE((*h.Warnings)[0].Msg.starts_with("w ["));
  EXPECT_TRUE((*h.Warnings)[1].Timestamp.IsZero());
  EXPECT_TRUE((*h.Infos)[0].Timestamp.IsZero());
}

TEST_F(LogHistoryTest, LongTextIsCutInHistoryOnly) {
  Start(kInfo);
  // One byte over the 300 that the fixture allows per history entry, the smallest length that
  // shows the cut. An info line has no caller and the timestamp is off, so the written line can be
  // compared whole.
  const std::string text(301, 'y');
  Info("{}", text);
  const Saved h = GetHistory();
  EXPECT_EQ((*h.Infos)[0].Msg, text.substr(0, 300));
  EXPECT_EQ(Collect(), std::vector<std::string>{"INFO " + text});
}

TEST_F(LogHistoryTest, NoDebugHistoryAtLevelDebug) {
  Start(kDebug);
  Debug("d");
  DebugSync("d");
  const Saved h = GetHistory();
  // The fixture sets the history level to kInfo. The debug list is then missing altogether, unlike
  // the padded lists of the other levels, although the logger itself runs at kDebug.
  EXPECT_FALSE(h.Debugs.has_value());
  EXPECT_EQ(Collect().size(), 2u);  // written all the same
}

TEST_F(LogHistoryTest, TimestampIsPartOfTheRecordedText) {
  SetLogTimestamp(true);
  Start(kInfo);
  Info("i");
  const Saved h = GetHistory();
  // The recorded text has the timestamp but not the level word, as the level is known from the
  // list. The clock has not been advanced, so this is 1700000000 in UTC.
  EXPECT_EQ((*h.Infos)[0].Msg, "[2023-11-14 22:13:20.000000] i");
  EXPECT_EQ((*h.Infos)[0].Timestamp, helpers::Time::FromUnix(1700000000));
}

// Standard output is the pipe for this test: before InitNewLogger queued
// lines wait while synchronous ones go out at once.
TEST_F(LogTest, QueuedBeforeInitComeOutOnceItRuns) {
  SetLogTimestamp(false);
  // Keeps the real standard output so that it can be put back. While the pipe stands in for it,
  // anything else printed there would be counted as a log line.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(Pipe(), STDOUT_FILENO), STDOUT_FILENO);
  Info("early 1");
  Error("early e");
  Info("early 2");
  ErrorSync("sync");
  // The result is kept and asserted only after standard output is restored, so a failure message
  // does not go into the pipe. Restoring it also closes the extra write end, without which Collect
  // would wait forever for the end of file.
  const bool arrived = WaitForLines(1);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(arrived);
  // Gives a queued line that wrongly went out early time to arrive, as otherwise the count of one
  // could pass by luck.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<std::string> before = Lines(Received());
  ASSERT_EQ(before.size(), 1u) << Received();
  EXPECT_TRUE(before[0].starts_with("ERROR sync [log_test.cc => ")) << before[0];

  Start(kInfo);
  // Four lines are the synchronous one plus the three that were waiting.
  ASSERT_TRUE(WaitForLines(4));
  std::vector<std::string> got = Collect();
  ASSERT_EQ(got.size(), 4u);
  // Order is promised only within a level, so the two infos are compared as a sequence and the
  // error is merely counted.
  std::vector<std::string> infos;
  for (const std::string& l : got) {
    if (l.starts_with("INFO ")) infos.push_back(l);
  }
  EXPECT_EQ(infos, (std::vector<std::string>{"INFO early 1", "INFO early 2"}));
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& l) { return l.starts_with("ERROR early e ["); }),
            1);
}

// Eight threads log every level, some lines longer than a pipe writes whole;
// every line must come out whole, once, and each thread's queued lines of one
// level in the order sent.
TEST_F(LogTest, ThreadsNeverInterleaveInsideALine) {
  // The pattern below reads the thread as a single digit, so kThreads may not exceed 10. Each
  // thread also pads with its own letter, 'a' to 'h', which exposes foreign bytes in a line.
  constexpr int kThreads = 8, kPerThread = 300;
  Start(kDebug);
  SetLogTimestamp(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kPerThread; ++n) {
        // Writes above PIPE_BUF are not atomic on a pipe, so these lines can be split if writers
        // are not kept apart. They occur at n = 0, 50, 100 and so on, which the switch below
        // spreads over Debug, Warning and DebugSync.
        const size_t len = n % 50 == 0 ? PIPE_BUF + 1000 : 20 + n % 90;
        const std::string pad(len, static_cast<char>('a' + t));
        // Remainders 0 to 3 go through the queue and are marked "q"; 4 and 5 are synchronous and
        // marked "s". The mark lets the order check skip the synchronous lines.
        switch (n % 6) {
          case 0: Debug("t{} n{} q L{} {}", t, n, len, pad); break;
          case 1: Info("t{} n{} q L{} {}", t, n, len, pad); break;
          case 2: Warning("t{} n{} q L{} {}", t, n, len, pad); break;
          case 3: Error("t{} n{} q L{} {}", t, n, len, pad); break;
          case 4: DebugSync("t{} n{} s L{} {}", t, n, len, pad); break;
          default: ErrorSync("t{} n{} s L{} {}", t, n, len, pad); break;
        }
      }
    });
  }
  // All logging calls must have returned before Collect resets the logger.
  for (std::thread& th : threads) th.join();
  const std::vector<std::string> got = Collect();
  ASSERT_EQ(got.size(), size_t{kThreads * kPerThread});

  // The padding group stops at the first character that is not a lower-case letter, so the
  // caller's position, which starts with a blank, falls into the last group.
  const RE2 re(R"(^(DEBUG|INFO|WARNING|ERROR) t(\d) n(\d+) ([qs]) L(\d+) ([a-z]+)(.*)$)");
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread));
  std::map<std::pair<std::string, int>, int> last;  // (level, thread) -> last queued n
  for (const std::string& l : got) {
    std::string level, kind, pad, rest;
    int t = 0, n = 0;
    size_t len = 0;
    ASSERT_TRUE(RE2::FullMatch(l, re, &level, &t, &n, &kind, &len, &pad, &rest))
        << l.substr(0, 200);
    ASSERT_LT(t, kThreads);
    ASSERT_LT(n, kPerThread);
    // The line carries its own length L, so a missing, extra or foreign byte in the padding shows
    // up here.
    EXPECT_EQ(pad, std::string(len, static_cast<char>('a' + t))) << l.substr(0, 200);
    // Only info lines come without the caller's position.
    EXPECT_EQ(rest.empty(), level == "INFO") << l.substr(0, 200);
    EXPECT_FALSE(seen[t][n]) << l.substr(0, 200);
    seen[t][n] = true;
    if (kind == "q") {
      // The first line of a level and thread is just stored. Each later one must have a higher n:
      // thread 0's queued debug lines have to appear as 0, 6, 12 and so on.
      auto [it, fresh] = last.try_emplace({level, t}, n);
      if (!fresh) {
        EXPECT_GT(n, it->second) << level << " t" << t;
        it->second = n;
      }
    }
  }
}

}  // namespace
}  // namespace tulmar::log

namespace tulmar::log {
namespace {

// However long what a line holds, it is cut at kMaxLineBytes and marked;
// the caller's position still follows.
TEST_F(LogTest, LongLineIsCut) {
  Start(kWarning);
  SetLogTimestamp(false);
  // 1048576 bytes. With "version " and " is long", eight bytes each, the message has the 1048592
  // bytes that the cut mark must report, so the mark gives the full length and not the number of
  // bytes removed.
  const std::string huge(size_t{1} << 20, 'v');
  Warning("version {} is long", huge);
  // Dropped at level kWarning, which leaves exactly one line to look at.
  Info("short {}", "line");
  const std::vector<std::string> lines = Collect();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The 200 bytes leave room for what is added around the cut message: the level word, the mark
  // and the caller's position.
  EXPECT_LT(line.size(), kMaxLineBytes + 200) << line.size();
  EXPECT_TRUE(line.starts_with("WARNING version vvvv")) << line.substr(0, 40);
  EXPECT_NE(line.find("\u2026 [cut: 1048592 bytes]"), std::string::npos) << line.substr(line.size() - 120);
  EXPECT_TRUE(RE2::PartialMatch(line, std::string(kCaller) + "$")) << line.substr(line.size() - 120);
}

}  // namespace
}  // namespace tulmar::log
