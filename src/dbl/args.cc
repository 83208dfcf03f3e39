/*
 * Renders the less simple parameter values as the text PostgreSQL parses: floats, times, byte
 * strings and the elements of array literals.
 */
#include "dbl/args.h"

#include <fmt/format.h>

#include <cmath>

namespace tulmar::dbl {

Arg::Arg(bool v) : null_(false), text_(v ? "true" : "false") {}

Arg::Arg(double v) : null_(false) {
  if (std::isnan(v)) {
    text_ = "NaN";
  } else if (std::isinf(v)) {
    text_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
    // Shortest text that reads back as the same value.
    text_ = fmt::format("{}", v);
  }
}

Arg::Arg(const helpers::Time& t) : null_(false), text_(t.RFC3339()) {}

Arg::Arg(const Bytes& b) : null_(false) {
  static constexpr char kHex[] = "0123456789abcdef";
  text_.reserve(2 + 2 * b.size());
  text_ = "\\x";
  // Each byte becomes two digits, high half first: 47 gives 2f.
  for (uint8_t c : b) {
    text_ += kHex[c >> 4];
    text_ += kHex[c & 15];
  }
}

void Arg::AppendElement(std::string& out, const Arg& e) {
  // Left unquoted, because a quoted "NULL" would be read as the text.
  if (e.null_) {
    out += "NULL";
    return;
  }
  out += '"';
  for (char c : e.text_) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace tulmar::dbl
