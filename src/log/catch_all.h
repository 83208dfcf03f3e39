#pragma once
// The catch-all of one delivery: a bus message on its subscription's
// delivery thread, a periodic task's firing on its own thread. Each
// delivery passes exactly one, where it enters our code, so that one bad
// message or pass never ends the process. The layers inside let exceptions
// through; the one that knows which handler runs names it (HandlerName) for
// the catch-all's line.
//
//   log::CatchAll([&] { handler(msg); }, [&] { return "handler for subject " + subject + " failed"; });

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace tulmar::log {

// Runs `fn`. An exception it throws goes no further: it is logged at error
// level as the text `what()` gives, followed by ": <what()>" of a
// std::exception, with the position of the caller. False when `fn` threw,
// so that a caller owed an answer still gets one.
template <class Fn, class What>
bool CatchAll(Fn&& fn, What&& what, std::source_location where = std::source_location::current()) {
  try {
    std::forward<Fn>(fn)();
    return true;
  } catch (const std::exception& e) {
    const std::string line = what();
    detail::Log(kError, false, detail::Format<const std::string&, const char*>(fmt::runtime("{}: {}"), where),
                line, e.what());
  } catch (...) {
    const std::string line = what();
    detail::Log(kError, false, detail::Format<const std::string&>(fmt::runtime("{}"), where), line);
  }
  return false;
}

// Names the handler the current thread runs, for the catch-all of its
// delivery: set for the handler's call, gone when it returns. When the
// handler throws, the name stays until the catch-all takes it.
class HandlerName {
 public:
  // `name` outlives the delivery.
  explicit HandlerName(const std::string& name) : unwinding_(std::uncaught_exceptions()) { current_ = &name; }
  ~HandlerName() {
    if (std::uncaught_exceptions() <= unwinding_) current_ = nullptr;
  }
  HandlerName(const HandlerName&) = delete;
  HandlerName& operator=(const HandlerName&) = delete;

  // The name left by a handler that threw on this thread, or null; either
  // way none is left afterwards.
  static const std::string* Take() { return std::exchange(current_, nullptr); }

 private:
  static inline thread_local const std::string* current_ = nullptr;
  int unwinding_;
};

}  // namespace tulmar::log
