#pragma once
// The client's log. The client writes its lines through the installed
// logger; the server installs AcmeClientLogger at start-up so they end up in
// its own log. Until then lines go to standard error.

#include <fmt/format.h>

#include <memory>
#include <string_view>

namespace tulmar::acme {

class StdLogger {
 public:
  virtual ~StdLogger() = default;
  // None of them ends the process.
  virtual void Fatal(std::string_view text) const = 0;
  virtual void Fatalln(std::string_view text) const = 0;
  virtual void Fatalf(fmt::string_view format, fmt::format_args args) const = 0;
  virtual void Print(std::string_view text) const = 0;
  virtual void Println(std::string_view text) const = 0;
  // The client's lines begin with "[INFO] " or "[WARN] ".
  virtual void Printf(fmt::string_view format, fmt::format_args args) const = 0;
};

// Routes the client's lines into the server's log: Fatal* at error level,
// Print and Println at info level, Printf by its tag.
class AcmeClientLogger final : public StdLogger {
 public:
  void Fatal(std::string_view text) const override;
  void Fatalln(std::string_view text) const override;
  void Fatalf(fmt::string_view format, fmt::format_args args) const override;
  void Print(std::string_view text) const override;
  void Println(std::string_view text) const override;
  void Printf(fmt::string_view format, fmt::format_args args) const override;
};

// Safe to call while other threads log; nullptr restores standard error.
void SetLogger(std::shared_ptr<const StdLogger> logger);
std::shared_ptr<const StdLogger> GetLogger();

namespace detail {
// The client's own lines.
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... args) {
  std::string text = fmt::format(f, std::forward<A>(args)...);
  GetLogger()->Printf("[INFO] {}", fmt::make_format_args(text));
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... args) {
  std::string text = fmt::format(f, std::forward<A>(args)...);
  GetLogger()->Printf("[WARN] {}", fmt::make_format_args(text));
}
}  // namespace detail

}  // namespace tulmar::acme
