#pragma once
// Statement parameters. Every value travels untyped in its text form and the
// server infers the type from where the placeholder stands, so one encoding
// serves every column type:
//   integers and floats in decimal (NaN, Infinity), booleans true/false,
//   texts as they are, times in RFC 3339 UTC, durations as nanoseconds,
//   bytes as \x hex (bytea), lists as array literals whose elements are all
//   double-quoted ({"a","b"}; a null element is NULL), and a null value, an
//   empty optional or nullptr as SQL NULL.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "helpers/duration.h"
#include "helpers/time.h"

namespace tulmar::dbl {

using Bytes = std::vector<uint8_t>;

class Arg {
 public:
  Arg(std::nullptr_t) {}       // NOLINT: implicit, like the values below
  Arg(std::nullopt_t) {}       // NOLINT
  Arg(bool v);                 // NOLINT
  Arg(double v);               // NOLINT
  Arg(float v) : Arg(static_cast<double>(v)) {}  // NOLINT
  Arg(std::string v) : null_(false), text_(std::move(v)) {}  // NOLINT
  Arg(std::string_view v) : null_(false), text_(v) {}        // NOLINT
  Arg(const char* v) : null_(v == nullptr), text_(v ? v : "") {}  // NOLINT
  Arg(const helpers::Time& t);                               // NOLINT
  Arg(helpers::Duration d) : Arg(d.ns) {}                    // NOLINT
  Arg(const Bytes& b);                                       // NOLINT

  // Integers of any width except char, which is a text's element, not a number.
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Arg(T v) : null_(false), text_(std::to_string(v)) {}  // NOLINT

  // Enumerations are stored as their numbers.
  template <class E>
    requires std::is_enum_v<E>
  Arg(E v) : Arg(static_cast<std::underlying_type_t<E>>(v)) {}  // NOLINT

  template <class T>
  Arg(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Arg(*v);
  }

  // An array literal of the elements' text forms.
  template <class T>
    requires(!std::same_as<T, uint8_t>)
  Arg(const std::vector<T>& list) : null_(false) {  // NOLINT
    text_ = "{";
    bool first = true;
    for (const auto& e : list) {
      if (!first) text_ += ',';
      first = false;
      AppendElement(text_, Arg(e));
    }
    text_ += '}';
  }

  bool IsNull() const { return null_; }
  // The text form; empty for NULL.
  const std::string& Text() const { return text_; }

 private:
  static void AppendElement(std::string& out, const Arg& e);

  bool null_ = true;
  std::string text_;
};

using Args = std::vector<Arg>;

}  // namespace tulmar::dbl
