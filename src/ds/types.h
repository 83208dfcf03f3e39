#pragma once
// Value types that records are made of, beside the plain C++ scalars:
//
//   int64_t (plain integer), sized integers, float, double, bool,
//   std::string, helpers::Time, std::optional<helpers::Time> (nullable
//   time), Duration, List<T>, Map<K, V>, records, std::optional<Record> or
//   Ptr<Record> (nullable record), Bytes, RawJSON, Any, helpers::Error.
//
// Lists and maps keep null (absent) apart from empty: JSON null and [] decode
// to different values and encode back as they came.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/time.h"

namespace tulmar::ds {

using helpers::Duration;
using helpers::Time;

// A list that may be null: std::nullopt is null, an empty vector is [].
template <class T>
using List = std::optional<std::vector<T>>;

// A map that may be null. Keys are texts or integers.
template <class K, class V>
using Map = std::optional<std::map<K, V>>;

// A list that is present and empty: List<T> x = EmptyList<T>();
template <class T>
List<T> EmptyList() {
  return std::vector<T>{};
}

// Bytes: null apart from empty; JSON writes them as padded standard base64.
struct Bytes {
  std::optional<std::string> data;

  Bytes() = default;
  Bytes(std::string bytes) : data(std::move(bytes)) {}  // NOLINT: like a value
  bool is_null() const { return !data.has_value(); }
  size_t size() const { return data ? data->size() : 0; }
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A JSON text written out as it is (compacted). Empty is null.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// A dynamic JSON value. Holds its JSON text in the form the writer produces
// (object keys sorted, numbers as floating point), so decoding one and
// encoding it again gives what a dynamic value would give. Empty is null.
// ds::MakeAny (json.h) makes one from any described value.
class Any {
 public:
  Any() = default;
  // `json` must already be in the writer's form.
  static Any FromNormalizedJSON(std::string json) {
    Any a;
    a.json_ = std::move(json);
    return a;
  }
  bool is_null() const { return json_.empty() || json_ == "null"; }
  const std::string& json() const { return json_; }
  friend bool operator==(const Any&, const Any&) = default;

 private:
  std::string json_;
};

// A nullable record that may refer to its own type: owns its value and
// copies it deeply. T may be incomplete where a Ptr<T> member is declared.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(std::nullopt_t) {}                                       // NOLINT
  Ptr(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Ptr(const Ptr& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Ptr(Ptr&&) noexcept = default;
  Ptr& operator=(const Ptr& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Ptr& operator=(Ptr&&) noexcept = default;
  ~Ptr() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace tulmar::ds
