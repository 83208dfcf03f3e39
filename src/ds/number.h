#pragma once
// Number texts as the peers write them. Two forms, kept apart on purpose:
// the JSON form (shortest digits that read back, plain from 1e-6 up to 1e21,
// else "1e+21", "1e-7") and the 'g' form that fingerprint texts and %v
// printing use ("1e+06", "1e-07", "123456").

#include <string>

namespace tulmar::ds {

// JSON form of a finite value; bits is 64 or 32 (a float32 is shortened as
// a float32). NaN and infinities have no JSON form: the caller refuses them.
void AppendFloatJSON(std::string& out, double v, int bits = 64);
std::string FormatFloatJSON(double v, int bits = 64);

// Shortest 'g' form with two-digit exponents, as %v prints floats:
// 1e+06, 1.5, 1e-07, 123456, NaN, +Inf, -Inf.
void AppendFloatG(std::string& out, double v, int bits = 64);
std::string FormatFloatG(double v, int bits = 64);

}  // namespace tulmar::ds
