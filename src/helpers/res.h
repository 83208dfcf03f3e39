#pragma once
// Res<T>: a value and an error returned together. Most calls hand back one or
// the other; where a call returns what it managed beside an error, both are
// kept.
//
// value(), * and -> are for a result without an error: on one holding an
// error they end the process with a line naming the error (in every build
// type), so a missing ok() check cannot pass a default value on. What a
// call managed beside its error is reached on purpose with partial().

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <utility>

#include "helpers/error.h"

namespace tulmar::helpers {

namespace detail {

[[noreturn]] inline void resValueOnError(const Error& err, const std::source_location& where) {
  std::fprintf(stderr, "%s:%u: Res value read without checking ok(), it holds the error: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), err.text().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

template <class T>
class [[nodiscard]] Res {
 public:
  Res(T value) : value_(std::move(value)) {}  // NOLINT: implicit like a return value
  Res(Error err) : err_(std::move(err)) {}    // NOLINT
  Res(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  const Error& err() const { return err_; }

  T& value(std::source_location where = std::source_location::current()) & {
    check(where);
    return value_;
  }
  const T& value(std::source_location where = std::source_location::current()) const& {
    check(where);
    return value_;
  }
  T&& value(std::source_location where = std::source_location::current()) && {
    check(where);
    return std::move(value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value whether or not there is an error: what the call managed
  // beside it, or a default T when it returned only an error.
  T& partial() & { return value_; }
  const T& partial() const& { return value_; }
  T&& partial() && { return std::move(value_); }

 private:
  void check(const std::source_location& where) const {
    if (err_) detail::resValueOnError(err_, where);
  }

  T value_{};
  Error err_;
};

}  // namespace tulmar::helpers
