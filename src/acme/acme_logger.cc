/*
 * Holds the logger that the ACME client's lines go through and the two loggers made for that
 * place, one for standard error and one for the server's log. The installed logger sits in one
 * process-wide atomic shared pointer. SetLogger swaps it and GetLogger hands out a counted
 * reference, so a logger replaced during a write lives until that write ends. Both loggers build
 * formatted text through loggerFormat.
 */
#include "acme/acme_logger.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "log/log.h"

namespace tulmar::acme {

namespace {

std::string loggerFormat(fmt::string_view format, fmt::format_args args) {
  try {
    return fmt::vformat(format, args);
  } catch (const std::exception&) {
    // A format that does not fit its arguments must not throw out of a log call, so the raw format
    // text is written instead.
    return std::string(format.data(), format.size());
  }
}

class StderrLogger final : public StdLogger {
 public:
  void Fatal(std::string_view text) const override { write(text); }
  void Fatalln(std::string_view text) const override { write(text); }
  void Fatalf(fmt::string_view format, fmt::format_args args) const override { write(loggerFormat(format, args)); }
  void Print(std::string_view text) const override { write(text); }
  void Println(std::string_view text) const override { write(text); }
  void Printf(fmt::string_view format, fmt::format_args args) const override { write(loggerFormat(format, args)); }

 private:
  static void write(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }
};

// Removes from both ends every character of `set`.
std::string_view loggerTrim(std::string_view s, std::string_view set) {
  const size_t from = s.find_first_not_of(set);
  if (from == std::string_view::npos) return {};
  return s.substr(from, s.find_last_not_of(set) - from + 1);
}

std::atomic<std::shared_ptr<const StdLogger>>& installedLogger() {
  // Allocated once and not destroyed, so code that logs while static objects are torn down still
  // finds it.
  static auto* logger = new std::atomic<std::shared_ptr<const StdLogger>>(std::make_shared<StderrLogger>());
  return *logger;
}

}  // namespace

void AcmeClientLogger::Fatal(std::string_view text) const { log::Error("{}", text); }
void AcmeClientLogger::Fatalln(std::string_view text) const { log::Error("{}", text); }
void AcmeClientLogger::Fatalf(fmt::string_view format, fmt::format_args args) const {
  // The finished text goes in as an argument, so braces in it are not read as placeholders.
  log::Error("{}", loggerFormat(format, args));
}
void AcmeClientLogger::Print(std::string_view text) const { log::Info("{}", text); }
void AcmeClientLogger::Println(std::string_view text) const { log::Info("{}", text); }

void AcmeClientLogger::Printf(fmt::string_view format, fmt::format_args args) const {
  const std::string_view f(format.data(), format.size());
  if (f.starts_with("[INFO] ")) {
    // Only the format is trimmed, before the arguments go in, so their text stays whole: "[INFO]
    // {}" becomes " {}", with its space kept.
    log::Info("{}", loggerFormat(loggerTrim(f, "[INFO]"), args));
  } else if (f.starts_with("[WARN] ")) {
    log::Warning("{}", loggerFormat(loggerTrim(f, "[WARN]"), args));
  } else {
    log::Info("{}", loggerFormat(format, args));
  }
}

void SetLogger(std::shared_ptr<const StdLogger> logger) {
  if (!logger) logger = std::make_shared<StderrLogger>();
  installedLogger().store(std::move(logger));
}

std::shared_ptr<const StdLogger> GetLogger() { return installedLogger().load(); }

}  // namespace tulmar::acme
