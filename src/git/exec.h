#pragma once
// Running the git program: one child per command, found on the search path
// at each call, in a process group of its own, with stdin from /dev/null and
// stdout and stderr collected apart. On expiry of the time limit the whole
// group is killed and the call returns at once; one process-wide reaper
// thread collects what was killed. Any thread may call.

#include <string>
#include <vector>

#include "helpers/duration.h"
#include "helpers/res.h"

namespace tulmar::git {

// Runs git with `args` and the server's environment plus `extraEnv`
// ("NAME=value" entries, replacing variables of the same name). The result
// is stdout unchanged; a failure reads `git: "<args[0]>" failed, <stderr>
// <stdout>` (newlines as blanks), an expiry `git: "<args[0]>" timeout
// reached`. A limit of zero or less expires before anything is started.
helpers::Res<std::string> execGit(helpers::Duration limit, const std::vector<std::string>& args,
                                  const std::vector<std::string>& extraEnv = {});

// True when "git" names an executable file in a directory of PATH.
bool GitOnPath();

}  // namespace tulmar::git
