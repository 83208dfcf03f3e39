#include "helpers/duration.h"

namespace tulmar::helpers {

namespace {

// Writes the fraction v / 10^prec into the tail of buf (before w), trailing
// zeros and a bare point dropped; returns v / 10^prec.
uint64_t FormatFrac(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The quoting of the duration parser's messages: ASCII as it is, with the
// quote and the backslash escaped; controls and non-ASCII bytes as \x escapes.
std::string QuoteText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

Error Invalid(std::string_view orig) { return Error::New("time: invalid duration " + QuoteText(orig)); }

constexpr uint64_t kMaxPlus1 = uint64_t{1} << 63;

}  // namespace

std::string FormatDuration(Duration d) {
  // Largest text: "-2562047h47m16.854775808s".
  char buf[32];
  int w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(d.ns);
  const bool neg = d.ns < 0;
  if (neg) u = -u;

  if (u < static_cast<uint64_t>(Duration::kSecond)) {
    // Below a second: ns, µs or ms with a fraction, like 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < static_cast<uint64_t>(Duration::kMicrosecond)) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < static_cast<uint64_t>(Duration::kMillisecond)) {
      prec = 3;
      // U+00B5, the micro sign: two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = FormatFrac(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FormatFrac(buf, w, u, 9);
    // Whole seconds.
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::string Duration::String() const { return FormatDuration(*this); }

Res<Duration> ParseDuration(std::string_view text) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = text;
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;

  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return Invalid(orig);

  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    uint64_t v = 0;  // before the point
    uint64_t f = 0;  // after the point
    double scale = 1;

    if (!(s[0] == '.' || is_digit(s[0]))) return Invalid(orig);

    // Integer part.
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > kMaxPlus1 / 10) return Invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxPlus1) return Invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past the precision of 63 bits are ignored.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMaxPlus1 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxPlus1) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Invalid(orig);  // no digits, as in ".s"

    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0) return Error::New("time: missing unit in duration " + QuoteText(orig));
    const std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = Duration::kNanosecond;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = Duration::kMicrosecond;
    } else if (unit_text == "ms") {
      unit = Duration::kMillisecond;
    } else if (unit_text == "s") {
      unit = Duration::kSecond;
    } else if (unit_text == "m") {
      unit = Duration::kMinute;
    } else if (unit_text == "h") {
      unit = Duration::kHour;
    } else {
      return Error::New("time: unknown unit " + QuoteText(unit_text) + " in duration " + QuoteText(orig));
    }
    if (v > kMaxPlus1 / unit) return Invalid(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of hours exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxPlus1) return Invalid(orig);
    }
    d += v;
    if (d > kMaxPlus1) return Invalid(orig);
  }
  if (neg) return Duration{static_cast<int64_t>(-d)};
  if (d > kMaxPlus1 - 1) return Invalid(orig);
  return Duration{static_cast<int64_t>(d)};
}

}  // namespace tulmar::helpers
