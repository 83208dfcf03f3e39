#pragma once
// Bus payloads. Sent: raw bytes as they are, text as its bytes, no value as
// the JSON literal null, any other value as its JSON. Received: a payload
// that starts with 1f 8b is gunzipped first; raw bytes and text take the
// bytes, any other type is decoded from JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ds/json.h"
#include "ds/types.h"
#include "helpers/res.h"
#include "qnats/gzip.h"

namespace tulmar::qnats {

// The raw-bytes payload type: sent and received as they are (inside a
// record the same type is base64 text).
using Bytes = ds::Bytes;

// A value to send, by reference: build it in the call, do not keep it.
class Payload {
 public:
  Payload(std::nullptr_t) : kind_(kNull) {}  // NOLINT
  Payload(const Bytes& raw)                  // NOLINT
      : kind_(kDirect), direct_(raw.data ? std::string_view(*raw.data) : std::string_view()) {}
  Payload(std::string_view text) : kind_(kDirect), direct_(text) {}    // NOLINT
  Payload(const std::string& text) : kind_(kDirect), direct_(text) {}  // NOLINT
  Payload(const char* text) : kind_(kDirect), direct_(text) {}         // NOLINT
  template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, Bytes> &&
           !std::is_same_v<T, std::nullptr_t> && !std::is_same_v<T, Payload>)
      Payload(const T& value)  // NOLINT
      : kind_(kValue), value_(&value), encode_([](const void* v, std::string& out) {
          return ds::AppendJSON(out, *ds::TypeOf<T>(), v);
        }) {}

  // Raw bytes and text: true, with the bytes to send in `out` (a view into
  // the caller's value). Otherwise false.
  bool direct(std::string_view& out) const {
    if (kind_ != kDirect) return false;
    out = direct_;
    return true;
  }
  // Appends the encoded bytes to `out`; on error `out` may hold a part.
  helpers::Error AppendTo(std::string& out) const;

 private:
  enum Kind { kNull, kDirect, kValue };
  Kind kind_;
  std::string_view direct_;
  const void* value_ = nullptr;
  helpers::Error (*encode_)(const void*, std::string&) = nullptr;
};

helpers::Res<std::string> encodePayload(const Payload& value);
// encodePayload, then gzipData.
helpers::Res<std::string> encodeGzipPayload(const Payload& value);

namespace detail {
template <class T>
inline constexpr bool kTakesBytes = std::is_same_v<T, Bytes> || std::is_same_v<T, std::string>;
}  // namespace detail

// The received bytes as a value of T: Bytes and std::string take them as
// they are, any other type is decoded from JSON into a fresh value (an empty
// payload is then the decoder's error), under ds::TextRule::kRefuse. A
// gunzip error is returned as is (one past the bound carries
// InflateBoundExceeded).
template <class T>
helpers::Res<T> decodePayload(std::string_view data) {
  std::string unzipped;
  if (isGzip(data)) {
    auto u = gunzipData(data);
    if (!u.ok()) return u.err();
    unzipped = std::move(*u);
    data = unzipped;
  }
  if constexpr (detail::kTakesBytes<T>) {
    if (!unzipped.empty()) return T(std::move(unzipped));
    return T(std::string(data));
  } else {
    // A peer's message: a text with a NUL or invalid UTF-8 is refused, never
    // kept as another text than was sent.
    T value{};
    if (helpers::Error e = ds::UnmarshalPeerInto(data, value)) return e;
    return value;
  }
}

// The name of a payload type in decoding errors.
template <class T>
std::string payloadTypeName() {
  if constexpr (std::is_same_v<T, Bytes>) {
    return "[]uint8";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else {
    // A record or scalar taken by reference reads as Go prints a pointer.
    const ds::TypeInfo* t = ds::TypeOf<T>();
    const bool ref = t->kind == ds::Kind::kNullableRecord || t->kind == ds::Kind::kNullable;
    return (ref ? "*" : "") + std::string(t->name);
  }
}

}  // namespace tulmar::qnats
