#pragma once
// A registry put back before and after every test, and ParseFlags for the
// server type with a given command line and environment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args/args.h"
#include "log/log.h"

namespace tulmar::args {

class ArgsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override {
    ResetForTesting();
    log::ResetForTesting();
  }

  static helpers::Error Parse(std::vector<std::string> arguments, const Environ& env = {}) {
    arguments.insert(arguments.begin(), "tulmar");
    return ParseFlags("tulmar", arguments, env);
  }

  static Arg& Rec(std::string_view name) { return *argsByName().at("tulmar").at(std::string(name)); }

  // ParseFlags for another type, the host's facts taken from `host`.
  helpers::Error ParseAs(std::string_view type, std::vector<std::string> arguments, const Environ& env = {}) {
    ResetForTesting();
    SetHostSources(host);
    arguments.insert(arguments.begin(), std::string(type));
    return ParseFlags(type, arguments, env);
  }

  // The %v text of an option's current value.
  static std::string ValueOf(std::string_view type, std::string_view name) {
    Arg* a = GetArgForName(name, type);
    return a == nullptr ? "<no record>" : FormatValue(a->getVal());
  }

  // A host with a usable name and no cache server.
  HostSources host{
      .hostname = [] { return helpers::Res<std::string>(std::string("testhost")); },
      .hostInfo = [] { return helpers::Res<helpers::HostInfo>(helpers::HostInfo{.Hostname = "testhost"}); },
      .quellorInfo = [] { return helpers::Res<helpers::QuellorInfo>(helpers::QuellorInfo{}); },
  };
};

}  // namespace tulmar::args
