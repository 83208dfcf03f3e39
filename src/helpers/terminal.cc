/*
 * Prompts on the terminal, reads lines from standard input and wipes environment entries.
 * ReadPassword ties the first two together, with an EchoOff object hiding the typing until the
 * function returns.
 */
#include "helpers/terminal.h"

#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace tulmar::helpers {

namespace {

// Turns the terminal's echo off for its lifetime; `ok` is false when
// standard input is no terminal.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    // TCSAFLUSH also discards input typed but not yet read. The destructor restores the saved
    // settings only if this succeeded.
    ok = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (ok) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  bool ok = false;

 private:
  termios saved_{};
};

}  // namespace

void Say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A prompt without a newline could otherwise stay in the buffer.
  std::fflush(stdout);
}

std::optional<std::string> ReadLine() {
  std::string line;
  for (int c = std::fgetc(stdin); c != EOF; c = std::fgetc(stdin)) {
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  // No value means the input ended; an empty line gives an empty string.
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> ReadPassword(std::string_view prompt) {
  // Echo goes off before the prompt appears, so nothing typed in reply is shown.
  EchoOff quiet;
  Say(prompt);
  if (!quiet.ok) return std::nullopt;
  auto line = ReadLine();
  if (line && !line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

void ForgetEnv(const char* name) {
  const size_t n = std::strlen(name);
  char* entry = nullptr;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // The "=" test keeps a longer name with the same beginning from matching. The entry must be
    // found before unsetenv takes it off the list.
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') {
      entry = *e;
      break;
    }
  }
  ::unsetenv(name);
  if (entry != nullptr) std::memset(entry, 0, std::strlen(entry));
}

}  // namespace tulmar::helpers
