#pragma once
// Res<T>: a value and an error returned together. Most calls hand back one or
// the other; where a call returns what it managed beside an error, both are
// kept.

#include <utility>

#include "helpers/error.h"

namespace tulmar::helpers {

template <class T>
class [[nodiscard]] Res {
 public:
  Res(T value) : value_(std::move(value)) {}  // NOLINT: implicit like a return value
  Res(Error err) : err_(std::move(err)) {}    // NOLINT
  Res(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  const Error& err() const { return err_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace tulmar::helpers
