#pragma once
// What the reference-data suites share: the fixture folder, scratch files
// with modification times set by the test, the log lines the code under
// test wrote (the logger's history), and a loopback HTTP server of the
// test's own.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "helpers/time.h"
#include "log/log.h"
#include "mmdb/geolocations.h"
#include "test_support.h"

namespace tulmar::mmdb::testing {

inline constexpr int64_t kSec = helpers::Duration::kSecond;

inline std::string Fixture(std::string_view name) { return std::string(MMDB_TESTDATA) + "/" + std::string(name); }

// The header every generated source starts with (the required columns).
inline constexpr std::string_view kHeader =
    "locale_code,continent_name,country_name,city_name,geoname_id,subdivision_1_name,"
    "subdivision_1_iso_code,subdivision_2_name,subdivision_2_iso_code\n";

// A source with one city record per name (geoname ids from 9300001).
inline std::string CitiesCSV(std::initializer_list<std::string_view> cities) {
  std::string out(kHeader);
  int id = 9300001;
  for (std::string_view c : cities) out += fmt::format("en,Europe,Zaruzivara,{},{},,,,\n", c, id++);
  return out;
}

// A fresh folder, removed with everything in it when this goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tulmar-mmdb-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets the file's modification time to `t`, to the nanosecond.
inline void SetModTime(const std::string& path, helpers::Time t) {
  const timespec times[2] = {{t.Unix(), t.Nanosecond()}, {t.Unix(), t.Nanosecond()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Replaces the file by one with `text` and the modification time `t`, in
// one step (a rename), so no reader sees the text with another time.
inline void WriteSource(const std::string& path, std::string_view text, helpers::Time t) {
  const std::string next = path + ".next";
  WriteFile(next, text);
  SetModTime(next, t);
  ASSERT_EQ(::rename(next.c_str(), path.c_str()), 0) << path;
}

// The lines logged from construction on (at every level, debug included).
class LogLines {
 public:
  LogLines() {
    log::SetLogLevel(log::kDebug);
    log::SetHistoryBuffer(1024, 4096, log::kDebug);
  }
  ~LogLines() { log::SetLogLevel(log::kInfo); }

  // A line at `level` holding `text`.
  bool Has(int level, std::string_view text) const {
    const log::Saved h = log::GetHistory();
    const auto& list = level == log::kError     ? h.Errors
                       : level == log::kWarning ? h.Warnings
                       : level == log::kInfo    ? h.Infos
                                                : h.Debugs;
    if (!list) return false;
    for (const log::Msg& m : *list)
      if (m.Msg.find(text) != std::string::npos) return true;
    return false;
  }
  // Polls for such a line for up to 30 s.
  bool WaitFor(int level, std::string_view text) const {
    return Eventually([&] { return Has(level, text); });
  }

  // Polls `cond` every 20 ms for up to 30 s.
  static bool Eventually(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }
};

// An HTTP server on a free loopback port, serving what the test routes.
class LoopbackHTTP {
 public:
  explicit LoopbackHTTP(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = testsupport::FreePort();
      if (server_.bind_to_port("127.0.0.1", port)) port_ = port;
    }
    EXPECT_GT(port_, 0) << "no free loopback port";
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackHTTP() {
    server_.stop();
    serving_.join();
  }
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread serving_;
};

// The logger's writers run for the whole binary (queued lines are written
// to standard output).
class LoggerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { log::InitNewLogger(STDOUT_FILENO, log::kInfo); }
};
inline ::testing::Environment* const kLoggerEnv = ::testing::AddGlobalTestEnvironment(new LoggerEnvironment);

}  // namespace tulmar::mmdb::testing
