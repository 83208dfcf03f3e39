/*
 * Converts option values between text and the typed Value variant, following the number syntax of
 * Go. ParseValue picks the parser by the type held in a sample value, and the parsers report
 * either a parse error or a range error. FormatValue goes the other way, with FormatFloat choosing
 * between plain and exponent form. Signed numbers are read by the unsigned parser after their sign
 * is taken off, and integers and floats share one check for underscores.
 */
#include "args/value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "helpers/text.h"

namespace tulmar::args {

using helpers::AsciiEqualFold;
using helpers::AsciiLower;
using helpers::Error;
using helpers::Res;

namespace {

// Joins several lambdas into one callable, so std::visit can choose among them by the type held.
// The guide below lets the compiler work out the template arguments from the lambdas.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Made on first use and then shared by the parsers, as is ErrRange.
const Error& ErrParse() {
  static const Error e = Error::New("parse error");
  return e;
}
const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

// Go's rule for "_" in number literals: only between digits, or after a
// base prefix.
bool UnderscoreOK(std::string_view s) {
  // saw remembers the kind of the last character: ^ for the start, 0 for a digit or base prefix, _
  // for an underscore and ! for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (AsciiLower(s[1]) == 'b' || AsciiLower(s[1]) == 'o' || AsciiLower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is why 0x_1f is accepted while _1f is not.
    saw = '0';
    hex = AsciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit, so 1_.5 fails here, and 1_ fails at the final
    // return.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64) with max as the largest accepted value.
Res<uint64_t> ParseUnsigned(std::string_view s, uint64_t max) {
  if (s.empty()) return ErrParse();
  // The full text is kept because UnderscoreOK needs to see the base prefix that is cut off below.
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare 0x falls through to the octal branch,
    // where x is no valid digit, and ends as a parse error.
    if (s.size() >= 3 && AsciiLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && AsciiLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero alone means octal: 010 is 8 and 08 is an error. For a plain 0 nothing is
      // left to read, and n stays 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (AsciiLower(c) >= 'a' && AsciiLower(c) <= 'z') {
      // Letters give 10 to 35 whatever the base; the test below then refuses those the base does
      // not have, such as g (16) in hexadecimal.
      d = static_cast<unsigned>(AsciiLower(c) - 'a' + 10);
    } else {
      return ErrParse();
    }
    if (d >= base) return ErrParse();
    // Tests for overflow before multiplying, as n * base + d could wrap around. With max
    // 4294967295 and n at 429496729, the digit 5 still passes, but for 6 the limit drops to
    // 429496728 and the result is a range error.
    if (n > (max - d) / base) return ErrRange();
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(s0)) return ErrParse();
  return n;
}

Res<int64_t> ParseSigned(std::string_view s) {
  if (s.empty()) return ErrParse();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative side reaches one further than the positive: -9223372036854775808 is valid, while
  // the same number without the minus is out of range.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  auto u = ParseUnsigned(s, neg ? kCutoff : kCutoff - 1);
  if (!u.ok()) return u.err();
  // The lowest value is returned directly, because its magnitude does not fit in int64_t and could
  // not be negated there.
  if (neg) return *u == kCutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*u);
  return static_cast<int64_t>(*u);
}

Res<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count, so yes or tRUE is a parse error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return ErrParse();
}

// Syntax of Go's floating-point literals (as strconv.ParseFloat reads them).
bool FloatSyntaxOK(std::string_view s) {
  // This check is stricter than strtod, which would also skip leading blanks and take hexadecimal
  // numbers without an exponent.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (AsciiEqualFold(s, "inf") || AsciiEqualFold(s, "infinity") || AsciiEqualFold(s, "nan")) return true;
  bool hex = s.size() >= 2 && s[0] == '0' && AsciiLower(s[1]) == 'x';
  size_t i = hex ? 2 : 0;
  bool digits = false, dot = false;
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c == '_') continue;
    if (c == '.') {
      if (dot) return false;
      dot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f')) {
      digits = true;
      continue;
    }
    break;
  }
  // A point or an exponent without any digit, as in . or e5, is no number.
  if (!digits) return false;
  if (i < s.size() && AsciiLower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    bool exp = false;
    for (; i < s.size(); i++) {
      if (s[i] == '_') continue;
      if (s[i] < '0' || s[i] > '9') return false;
      exp = true;
    }
    // An exponent mark needs at least one digit after it, so 1e and 1e+ are refused.
    if (!exp) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its p exponent
  }
  // The scan has to reach the end; 1.5x stops at the x and fails.
  return i == s.size();
}

template <class F>
Res<F> ParseFloatText(std::string_view s) {
  if (!FloatSyntaxOK(s)) return ErrParse();
  bool underscores = s.find('_') != std::string_view::npos;
  if (underscores && !UnderscoreOK(s)) return ErrParse();
  // The C functions do not know underscores, so they are taken out once their places have been
  // checked.
  std::string clean;
  for (char c : s)
    if (c != '_') clean.push_back(c);
  // The C functions set errno on a range error but do not clear it on success, so an old value has
  // to go first.
  errno = 0;
  char* end = nullptr;
  F v;
  if constexpr (std::is_same_v<F, float>) {
    // Reading straight into a float rounds once; going through double would round twice.
    v = std::strtof(clean.c_str(), &end);
  } else {
    v = std::strtod(clean.c_str(), &end);
  }
  if (end != clean.c_str() + clean.size()) return ErrParse();
  // Overflow is an error; underflow gives the nearest value, as in Go.
  if (errno == ERANGE && std::isinf(v)) return ErrRange();
  return v;
}

// Go's strconv.FormatFloat(f, 'g', -1, bits).
template <class F>
std::string FormatFloat(F f) {
  // Works from the shortest scientific form, cut into sign, digits and exponent, and places the
  // point itself. 1500 gives the digits 15 and the exponent 3.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = false;
  if (sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digs;
  for (char c : sci.substr(0, e))
    if (c != '.') digs.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Shortest form: trailing zeros of the mantissa are not digits.
  while (digs.size() > 1 && digs.back() == '0') digs.pop_back();
  std::string out = neg ? "-" : "";
  // Zero has no useful exponent and ends here; a negative zero keeps its sign and gives -0.
  if (digs == "0") return out + "0";
  const int nd = static_cast<int>(digs.size());
  // Exponent form outside 1e-4 <= |f| < 1e6 (Go's rule for the shortest %g).
  if (exp < -4 || exp >= 6) {
    // Here 1000000 becomes 1e+06 and 0.00001 becomes 1e-05, with at least two exponent digits.
    out.push_back(digs[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digs, 1);
    }
    out.append(fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp));
    return out;
  }
  const int dp = exp + 1;  // digits before the point
  // For 0.05 the digits are 5 and dp is -1, which puts one zero after the point.
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digs);
  } else if (dp >= nd) {
    // For 1500 dp is 4 and there are two digits, so two zeros are appended. In the last branch
    // 12.5 has dp 2 and is cut after 12.
    out.append(digs);
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digs, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digs, static_cast<size_t>(dp));
  }
  return out;
}

}  // namespace

std::string_view GoTypeName(const Value& v) {
  // Int and Uint are wrapper types that keep Go's int and uint apart from int64_t and uint64_t in
  // the variant.
  return std::visit(Overload{
                        [](std::monostate) { return std::string_view("<nil>"); },
                        [](const std::string&) { return std::string_view("string"); },
                        [](Int) { return std::string_view("int"); },
                        [](int64_t) { return std::string_view("int64"); },
                        [](int32_t) { return std::string_view("int32"); },
                        [](bool) { return std::string_view("bool"); },
                        [](double) { return std::string_view("float64"); },
                        [](float) { return std::string_view("float32"); },
                        [](Duration) { return std::string_view("time.Duration"); },
                        [](uint64_t) { return std::string_view("uint64"); },
                        [](uint32_t) { return std::string_view("uint32"); },
                        [](Uint) { return std::string_view("uint"); },
                    },
                    v);
}

std::string FormatValue(const Value& v) {
  // The generic lambda at the end takes the plain integers, since an exact non-template match is
  // preferred for the others.
  return std::visit(Overload{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](const std::string& s) -> std::string { return s; },
                        [](Int i) -> std::string { return fmt::format("{}", i.v); },
                        [](Uint u) -> std::string { return fmt::format("{}", u.v); },
                        [](bool b) -> std::string { return b ? "true" : "false"; },
                        [](double d) -> std::string { return FormatFloat(d); },
                        [](float f) -> std::string { return FormatFloat(f); },
                        [](Duration d) -> std::string { return helpers::FormatDuration(d); },
                        [](auto n) -> std::string { return fmt::format("{}", n); },
                    },
                    v);
}

Res<Value> ParseValue(const Value& like, std::string_view text) {
  // For parsers whose result already has the wanted type. The other cases convert first, because
  // the type given to Value decides which alternative it holds.
  auto wrap = [](auto r) -> Res<Value> {
    if (!r.ok()) return r.err();
    return Value(*r);
  };
  return std::visit(
      Overload{
          [&](std::monostate) -> Res<Value> { return ErrParse(); },
          [&](const std::string&) -> Res<Value> { return Value(std::string(text)); },
          [&](Int) -> Res<Value> {
            auto r = ParseSigned(text);
            if (!r.ok()) return r.err();
            return Value(Int{*r});
          },
          [&](int64_t) -> Res<Value> { return wrap(ParseSigned(text)); },
          [&](int32_t) -> Res<Value> {
            auto r = ParseSigned(text);
            if (!r.ok()) return r.err();
            // ParseSigned checks against 64 bits only, so the narrower range is tested before the
            // cast.
            if (*r < INT32_MIN || *r > INT32_MAX) return ErrRange();
            return Value(static_cast<int32_t>(*r));
          },
          [&](bool) -> Res<Value> { return wrap(ParseBool(text)); },
          [&](double) -> Res<Value> { return wrap(ParseFloatText<double>(text)); },
          [&](float) -> Res<Value> { return wrap(ParseFloatText<float>(text)); },
          [&](Duration) -> Res<Value> {
            auto r = helpers::ParseDuration(text);
            // Whatever went wrong in ParseDuration is reported as a plain parse error.
            if (!r.ok()) return ErrParse();
            return Value(*r);
          },
          [&](uint64_t) -> Res<Value> {
            return wrap(ParseUnsigned(text, std::numeric_limits<uint64_t>::max()));
          },
          [&](uint32_t) -> Res<Value> {
            // With this maximum the parser itself reports the range error, and the cast below
            // loses nothing.
            auto r = ParseUnsigned(text, UINT32_MAX);
            if (!r.ok()) return r.err();
            return Value(static_cast<uint32_t>(*r));
          },
          [&](Uint) -> Res<Value> {
            auto r = ParseUnsigned(text, std::numeric_limits<uint64_t>::max());
            if (!r.ok()) return r.err();
            return Value(Uint{*r});
          },
      },
      like);
}

// Text of the zero value of the type that like holds; the value in like is ignored. An Int gives
// 0, a bool false and a string the empty text.
std::string ZeroText(const Value& like) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else {
          return FormatValue(Value(T{}));
        }
      },
      like);
}

}  // namespace tulmar::args
