#pragma once
// Error values: returned, never thrown across packages.
//
// An Error is either empty (no error) or holds a text, an optional cause and
// an identity. Copies share the identity, so a sentinel defined once can be
// recognised anywhere in a chain of wrapping errors with Is(). Typed errors
// carry a payload that As<T>() finds through the chain.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>

namespace tulmar::helpers {

class Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // A new error whose text is `text` and whose cause is `cause` (the %w form).
  static Error Wrap(std::string text, const Error& cause);
  // A typed error: As<T>() on it or on anything wrapping it returns the value.
  template <class T>
  static Error Typed(std::string text, T value) {
    Error e = New(std::move(text));
    auto impl = std::const_pointer_cast<Impl>(e.impl_);
    impl->payload = std::make_shared<const T>(std::move(value));
    impl->payload_type = std::type_index(typeid(T));
    return e;
  }

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text; empty for no error.
  const std::string& text() const;
  // The wrapped error, empty when there is none.
  Error cause() const;

  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

  template <class T>
  const T* As() const {
    for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
      if (p->payload && p->payload_type == std::type_index(typeid(T)))
        return static_cast<const T*>(p->payload.get());
    }
    return nullptr;
  }

  // Identity comparison, as Go compares error values with ==.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Impl> cause;
    std::shared_ptr<const void> payload;
    std::type_index payload_type = std::type_index(typeid(void));
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

namespace detail {
template <class T>
using IsError = std::is_same<std::remove_cvref_t<T>, Error>;

inline const Error* FirstError() { return nullptr; }
template <class A, class... Rest>
const Error* FirstError(const A& a, const Rest&... rest) {
  if constexpr (IsError<A>::value) {
    if (a) return &a;
  }
  return FirstError(rest...);
}
}  // namespace detail

// Formats a new error. The first non-empty Error among the arguments becomes
// its cause, so Errorf("failed to get uid:guid, {}", err) wraps err. To quote
// an error's text without wrapping it, pass err.text().
template <class... A>
Error Errorf(fmt::format_string<const A&...> f, const A&... args) {
  std::string text = fmt::format(f, args...);
  if (const Error* cause = detail::FirstError(args...)) return Error::Wrap(std::move(text), *cause);
  return Error::New(std::move(text));
}

}  // namespace tulmar::helpers

template <>
struct fmt::formatter<tulmar::helpers::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tulmar::helpers::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : "<nil>", ctx);
  }
};
