#pragma once
// Reading a line and a password at the terminal, and forgetting a secret
// taken from the environment: what the administrator task and the shell
// client of the API share.

#include <optional>
#include <string>
#include <string_view>

namespace tulmar::helpers {

// Writes `text` to standard output at once.
void Say(std::string_view text);

// One line of standard input without its line end; nothing at end of
// input before any byte.
std::optional<std::string> ReadLine();

// Shows `prompt`, then reads a line from the terminal with echo off (turned
// off before the prompt shows, so nothing typed after it is echoed), a
// trailing CR dropped. Nothing when standard input is no terminal.
std::optional<std::string> ReadPassword(std::string_view prompt);

// Removes the variable from the environment and blanks its bytes in place:
// /proc/<pid>/environ shows the process's first environment block, which
// unsetenv alone leaves as it was.
void ForgetEnv(const char* name);

}  // namespace tulmar::helpers
