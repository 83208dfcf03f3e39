// The command-line behaviours of the built server binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct RunResult {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the server with the given arguments and exactly the given environment.
RunResult RunTulmar(std::vector<std::string> args, std::vector<std::string> env = {}) {
  char out_name[] = "/tmp/args_bin_out_XXXXXX";
  char err_name[] = "/tmp/args_bin_err_XXXXXX";
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  args.insert(args.begin(), TULMAR_BIN);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  close(out_fd);
  close(err_fd);
  RunResult r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = Slurp(out_name);
  r.err = Slurp(err_name);
  std::remove(out_name);
  std::remove(err_name);
  return r;
}

const std::string kUsageHead = std::string("Usage of ") + TULMAR_BIN + ":\n";

// Ends a run that passes the option checks right after them, without any
// service; a root run drops to an account every Debian system has.
const std::vector<std::string> kQuit = {"-quit", "-user=nobody", "-group=nogroup"};

std::vector<std::string> Quitting(std::vector<std::string> args) {
  args.insert(args.end(), kQuit.begin(), kQuit.end());
  return args;
}

TEST(TulmarBinary, CommandLineErrorsEndWithStatus2) {
  const std::pair<std::string, std::string> cases[] = {
      {"-no-such-flag", "flag provided but not defined: -no-such-flag\n"},
      {"-db-port=abc", "invalid value \"abc\" for flag -db-port: parse error\n"},
      {"-db-debug=maybe", "invalid boolean value \"maybe\" for -db-debug: parse error\n"},
      {"-tick-rate", "flag needs an argument: -tick-rate\n"},
  };
  for (const auto& [arg, msg] : cases) {
    SCOPED_TRACE(arg);
    RunResult r = RunTulmar({arg});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, StartsWith(msg + kUsageHead));
    EXPECT_THAT(r.err, HasSubstr("  -db-port int\n"));
    EXPECT_EQ(r.out, "");
  }
}

TEST(TulmarBinary, HelpPrintsTheUsage) {
  for (std::string h : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    RunResult r = RunTulmar({h});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, StartsWith(kUsageHead));
    EXPECT_EQ(r.out, "");
  }
}

TEST(TulmarBinary, UsageLayout) {
  RunResult r = RunTulmar({"-h"});
  // Flag lines, sorted by name, all 73.
  std::vector<std::string> names;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    names.push_back(line.substr(3, line.find(' ', 3) - 3));
  }
  EXPECT_EQ(names.size(), 73u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  const std::string entries[] = {
      // int with its default
      "  -db-port int\n    \t Database port for PostgreSQL.\n"
      "    \t [ENV: QUELLOR_ZARUZIVARA_DB_PORT] (default 5432)\n",
      // a text default in double quotes
      "  -db-user string\n    \t Database user for PostgreSQL.\n"
      "    \t [ENV: QUELLOR_ZARUZIVARA_DB_USER] (default \"quellor-zaruzivara\")\n",
      // zero defaults are not shown
      "  -db-pass string\n    \t Database password for PostgreSQL.\n"
      "    \t [ENV: QUELLOR_ZARUZIVARA_DB_PASS]\n",
      "  -db-conn-max-life-time duration\n    \t Database connections max life time for "
      "PostgreSQL, only set when\n    \t specified.\n    \t [ENV: "
      "QUELLOR_ZARUZIVARA_DB_CONN_MAX_LIFE_TIME]\n",
      "  -db-debug\n    \t Database debug mode, prints all DB queries.\n"
      "    \t [ENV: QUELLOR_ZARUZIVARA_DB_DEBUG]\n",
      "  -log-timestamp\n    \t Add timestamp to logs.\n"
      "    \t [ENV: QUELLOR_ZARUZIVARA_LOG_TIMESTAMP] (default true)\n",
      "  -tick-rate duration\n    \t Seconds between each update loop.\n"
      "    \t [ENV: QUELLOR_ZARUZIVARA_TICK_RATE] (default 2s)\n",
      // a long help text on several tab-indented lines
      "  -autoremove-agents\n    \t Specify whether agents will be automatically removed after the\n"
      "    \t 'remove-components-after' duration.\n"
      "    \t [ENV: QUELLOR_ZARUZIVARA_AUTOREMOVE_AGENTS]\n",
  };
  for (const auto& e : entries) EXPECT_THAT(r.err, HasSubstr(e));
}

TEST(TulmarBinary, VersionPrintsBuildAndExits) {
  RunResult r = RunTulmar({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string head = "Version:  7.6.0\nRevision: ";
  ASSERT_THAT(r.out, StartsWith(head));
  const std::string rev = r.out.substr(head.size());
  ASSERT_EQ(rev.size(), 41u) << rev;
  EXPECT_EQ(rev.back(), '\n');
  EXPECT_TRUE(std::all_of(rev.begin(), rev.end() - 1, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  })) << rev;
}

TEST(TulmarBinary, RetiredFlagIsDroppedWithItsValue) {
  const std::string warning =
      "WARNING: The flag \"-accounting\" has been DEPRECATED and is no longer used.\n";
  RunResult ok = RunTulmar(Quitting({"-accounting", "x", "-log=info"}));
  EXPECT_EQ(ok.status, 0);
  EXPECT_THAT(ok.out, StartsWith(warning));
  // -log after the dropped value is still parsed: a bad level there fails.
  RunResult bad = RunTulmar({"-accounting", "x", "-log=verbose"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.out, StartsWith(warning));
  EXPECT_EQ(bad.err,
            "\"verbose\" is not a valid logging level (error,warning,info,debug,quiet).\n");
}

TEST(TulmarBinary, CheckFailuresEndWithStatus1) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-db-user="}, "Missing parameter: db-user ()\n"},
      {{"-max-key-age=59m59s"}, "max-key-age must be at least one hour\n"},
      {{"-log=verbose"}, "\"verbose\" is not a valid logging level (error,warning,info,debug,quiet).\n"},
  };
  for (const auto& [args, msg] : cases) {
    SCOPED_TRACE(msg);
    RunResult r = RunTulmar(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, msg);
  }
  RunResult env = RunTulmar(kQuit, {"QUELLOR_ZARUZIVARA_DB_NAME="});  // empty counts as absent
  EXPECT_EQ(env.status, 0);
}

TEST(TulmarBinary, GenerateConfigPrintsTheTemplate) {
  RunResult r = RunTulmar({"-generate-config", "-db-pass=s3cr3t-pass"},
                    {"QUELLOR_ZARUZIVARA_NATS_TOKEN=t0k3n-value"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("# Arguments that supports override via API will have highest "
                                "precedence,\n"));
  EXPECT_THAT(r.out, HasSubstr("\n[tulmar]\n# NATS token for authentication.\nnats-token = \n\n"));
  EXPECT_THAT(r.out, HasSubstr("\ndb-pass = \n\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("s3cr3t-pass")));
  EXPECT_THAT(r.out, Not(HasSubstr("t0k3n-value")));
  EXPECT_THAT(r.out, Not(HasSubstr("Version:")));
  EXPECT_EQ(r.err, "");

  // From the environment it prints nothing and start-up goes on.
  RunResult env = RunTulmar(Quitting({"-log=info"}), {"QUELLOR_ZARUZIVARA_GENERATE_CONFIG=true"});
  EXPECT_EQ(env.status, 0);
  EXPECT_THAT(env.out, Not(HasSubstr("[tulmar]")));
  EXPECT_THAT(env.out, HasSubstr("Requested to quit."));
}

}  // namespace
