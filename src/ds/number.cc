#include "ds/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tulmar::ds {

namespace {

// Shortest decimal digits of v (finite, not zero): v = 0.d1d2... * 10^point.
struct Digits {
  char d[32];
  int n = 0;
  int point = 0;  // position of the decimal point relative to the digits
  bool neg = false;
};

Digits Shortest(double v, int bits) {
  Digits out;
  char buf[64];
  std::to_chars_result r;
  if (bits == 32)
    r = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.neg = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') out.d[out.n++] = *p;
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, end, exp);
  }
  out.point = exp + 1;
  return out;
}

void AppendFixed(std::string& out, const Digits& g) {
  if (g.neg) out += '-';
  if (g.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-g.point), '0');
    out.append(g.d, g.n);
  } else if (g.point >= g.n) {
    out.append(g.d, g.n);
    out.append(static_cast<size_t>(g.point - g.n), '0');
  } else {
    out.append(g.d, g.point);
    out += '.';
    out.append(g.d + g.point, g.n - g.point);
  }
}

// d.ddde±X with at least `min_exp_digits` exponent digits.
void AppendExp(std::string& out, const Digits& g, int min_exp_digits) {
  if (g.neg) out += '-';
  out += g.d[0];
  if (g.n > 1) {
    out += '.';
    out.append(g.d + 1, g.n - 1);
  }
  out += 'e';
  int exp = g.point - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof(buf), exp);
  for (int k = static_cast<int>(r.ptr - buf); k < min_exp_digits; ++k) out += '0';
  out.append(buf, r.ptr);
}

}  // namespace

void AppendFloatJSON(std::string& out, double v, int bits) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  const double a = std::fabs(v);
  bool exp_form;
  if (bits == 32) {
    const float fa = static_cast<float>(a);
    exp_form = fa < 1e-6f || fa >= 1e21f;
  } else {
    exp_form = a < 1e-6 || a >= 1e21;
  }
  const Digits g = Shortest(v, bits);
  if (exp_form)
    AppendExp(out, g, 1);  // "1e-7", not "1e-07"
  else
    AppendFixed(out, g);
}

std::string FormatFloatJSON(double v, int bits) {
  std::string out;
  AppendFloatJSON(out, v, bits);
  return out;
}

void AppendFloatG(std::string& out, double v, int bits) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // With the shortest digits the exponent form starts at 1e+06 and below
  // 1e-04, whatever the number of digits. The shortest digits of a value
  // below a bound never reach it, so comparing the value itself decides;
  // the library's fixed and scientific forms (two exponent digits at least)
  // are then already the text.
  char buf[64];
  std::to_chars_result r;
  if (bits == 32) {
    const float f = static_cast<float>(v);
    const float a = std::fabs(f);
    r = std::to_chars(buf, buf + sizeof(buf), f,
                      a >= 1e-4f && a < 1e6f ? std::chars_format::fixed : std::chars_format::scientific);
  } else {
    const double a = std::fabs(v);
    r = std::to_chars(buf, buf + sizeof(buf), v,
                      a >= 1e-4 && a < 1e6 ? std::chars_format::fixed : std::chars_format::scientific);
  }
  out.append(buf, r.ptr);
}

std::string FormatFloatG(double v, int bits) {
  std::string out;
  AppendFloatG(out, v, bits);
  return out;
}

}  // namespace tulmar::ds
