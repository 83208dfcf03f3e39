/*
 * Describes the configuration records field by field and turns the text of an override into a
 * typed value. The descriptions are built once, on first use, and tie members to their external
 * names and flags. GetOverride picks a parser by the DataType text; the parsers report failure as
 * an empty optional, and GetOverride turns that into a message naming the flag. The integer
 * parsers share one digit check, and numbers must use up their whole text.
 */
#include "ds/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "ds/describe.h"
#include "helpers/text.h"

namespace tulmar::ds {

using helpers::Error;
using helpers::Res;

const Description& Config::Describe() {
  using R = Config;
  // The record has a member called Description, which hides the type of that name in here; hence
  // the ds:: prefix.
  static const ds::Description d = MakeDescription<R>({
      DS_FIELD(ID, "id", Sized64),
      DS_FIELD(ConfigSetID, "configSetID", Sized64),
      DS_FIELD(HasOverride, "hasOverride"),
      DS_FIELD(Type, "type"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Flag, "flag"),
      DS_FIELD(Override, "override"),
      DS_FIELD(Value, "value"),
      DS_FIELD(FallbackValue, "fallbackValue", OmitEmpty),
      DS_FIELD(FallbackConfigSetID, "fallbackConfigSetID", Sized64),
      DS_FIELD(FallbackSetFrom, "fallbackSetFrom"),
      DS_FIELD(DataType, "dataType", OmitEmpty),
      DS_FIELD(SetFrom, "setFrom"),
      DS_FIELD(Default, "default", OmitEmpty | ColDash),
      DS_FIELD(Description, "description", OmitEmpty | ColDash),
      DS_FIELD(Overridable, "overridable", OmitEmpty),
      DS_FIELD(Error, "error", OmitEmpty),
      DS_FIELD(Detected, "detected"),
      DS_FIELD(CreatedAt, "createdAt", OmitEmpty),
      DS_FIELD(UpdatedAt, "updatedAt", OmitEmpty),
  });
  return d;
}

const Description& ConfigValue::Describe() {
  using R = ConfigValue;
  // Flags belong to the record and not to the name: ConfigSetID is Sized64 in Config but not here,
  // and DataType is ColDash here but not there.
  static const ds::Description d = MakeDescription<R>({
      DS_FIELD(ConfigSetID, "configSetID"),
      DS_FIELD(Flag, "flag"),
      DS_FIELD(Value, "value"),
      DS_FIELD(Overridable, "overridable", OmitEmpty | ColDash),
      DS_FIELD(DataType, "dataType", OmitEmpty | ColDash),
      DS_FIELD(Description, "description", OmitEmpty | ColDash),
  });
  return d;
}

const Description& ConfigSet::Describe() {
  using R = ConfigSet;
  static const ds::Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Type, "type"),
      DS_FIELD(Weight, "weight"),
      DS_FIELD(Components, "components", ColDash),
      DS_FIELD(CreatedAt, "createdAt", OmitEmpty),
      DS_FIELD(UpdatedAt, "updatedAt", OmitEmpty),
      DS_FIELD(Configs, "configs", NoColumn),
      DS_FIELD(Tags, "tags", NoColumn),
  });
  return d;
}

namespace {

bool AllDigits(std::string_view s) {
  // Refusing empty text also refuses a lone sign, since the callers strip the sign first.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits with an optional sign, inside [min, max].
std::optional<int64_t> ParseSignedDecimal(std::string_view s, int64_t min, int64_t max) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!AllDigits(s)) return std::nullopt;
  // The magnitude is read unsigned because the lowest value has one that does not fit the signed
  // type.
  uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // Negating INT64_MIN directly would overflow, so it is moved by one first. For int32:
    // -2147483648 + 1 is -2147483647, negated 2147483647, plus 1 gives 2147483648.
    const uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;  // |min|
    if (u > limit) return std::nullopt;
    // At the limit min is returned as it is, because for int64 that magnitude cannot be cast and
    // negated.
    return u == limit ? min : -static_cast<int64_t>(u);
  }
  if (u > static_cast<uint64_t>(max)) return std::nullopt;
  return static_cast<int64_t>(u);
}

// Decimal digits only, no sign, up to max.
std::optional<uint64_t> ParseUnsignedDecimal(std::string_view s, uint64_t max) {
  // A sign is not a digit, so "+5" fails here although the signed parser takes it.
  if (!AllDigits(s)) return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || u > max) return std::nullopt;
  return u;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (helpers::AsciiLower(a[i]) != helpers::AsciiLower(b[i])) return false;
  return true;
}

// A floating-point text: an optional sign, then a decimal number with an
// optional exponent, a hexadecimal one with its p exponent, or inf, infinity
// or nan in any letter case. Overflow fails; underflow rounds towards zero.
template <class F>
std::optional<F> ParseFloatText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars would accept a minus of its own, so without this check "--1" would pass as a
  // number.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  if (EqualFold(s, "inf") || EqualFold(s, "infinity"))
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  if (EqualFold(s, "nan")) return std::numeric_limits<F>::quiet_NaN();
  auto fmt = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && helpers::AsciiLower(s[1]) == 'x') {
    // from_chars takes hexadecimal digits without the "0x". The exponent is mandatory: "0x1p4" is
    // 16, while "0x10" is refused.
    s.remove_prefix(2);
    if (s.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    fmt = std::chars_format::hex;
  }
  F v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  // Trailing characters fail here. An out-of-range number still moves ptr past its text, so it
  // reaches the next test.
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the magnitude strtod finds.
    std::string text(fmt == std::chars_format::hex ? "0x" : "");
    text.append(s);
    const long double wide = std::strtold(text.c_str(), nullptr);
    // For float, "1e39" lies above the maximum and fails, while "1e-60" is merely too small and
    // becomes 0.
    if (std::fabs(wide) > static_cast<long double>(std::numeric_limits<F>::max())) return std::nullopt;
    v = 0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

Error Fail(std::string_view message, std::string_view flag) {
  return Error::New(fmt::format("{} for {}", message, flag));
}

constexpr std::string_view kIntegerMessage = "value must be an integer (e.g. 10)";

}  // namespace

// Reads Override as the type that DataType names, without consulting HasOverride. The integer
// types come back as int64_t or uint64_t; the 32-bit ones differ only in the range they accept, so
// "2147483648" fails as int32 but passes as int64.
Res<OverrideValue> Config::GetOverride() const {
  const std::string_view s = Override;
  const std::string_view t = DataType;
  if (t == "int" || t == "int64" || t == "int32") {
    const bool narrow = t == "int32";
    auto v = ParseSignedDecimal(s, narrow ? INT32_MIN : INT64_MIN, narrow ? INT32_MAX : INT64_MAX);
    if (!v) return Fail(kIntegerMessage, Flag);
    return OverrideValue(*v);
  }
  if (t == "uint" || t == "uint64" || t == "uint32") {
    auto v = ParseUnsignedDecimal(s, t == "uint32" ? UINT32_MAX : UINT64_MAX);
    if (!v) return Fail(kIntegerMessage, Flag);
    return OverrideValue(*v);
  }
  if (t == "bool") {
    // Only these spellings count; "yes" or "tRUE" is an error.
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return OverrideValue(true);
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return OverrideValue(false);
    return Fail("value must be a boolean ('true' or 'false')", Flag);
  }
  // Text is taken as it stands, empty included, whereas an empty number or boolean is an error.
  if (t == "string") return OverrideValue(Override);
  if (t == "float32") {
    auto v = ParseFloatText<float>(s);
    if (!v) return Fail("value must be a float (e.g. 10.11)", Flag);
    return OverrideValue(*v);
  }
  if (t == "float64") {
    auto v = ParseFloatText<double>(s);
    if (!v) return Fail("value must be a float (e.g. 10.11)", Flag);
    return OverrideValue(*v);
  }
  if (t == "time.duration") {
    auto v = helpers::ParseDuration(s);
    if (!v.ok()) return Fail("value must be a duration (e.g. 10s)", Flag);
    return OverrideValue(*v);
  }
  // An unlisted DataType is not an error: it yields a default OverrideValue.
  return OverrideValue();
}

}  // namespace tulmar::ds
