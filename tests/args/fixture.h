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
};

}  // namespace tulmar::args
