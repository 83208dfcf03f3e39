/*
 * Builds the SQL that folds a component's flag rows into one row value, and turns the texts that
 * come back into the fields of a record. Both halves walk the flag table by position: the text at
 * index i belongs to flag i and to field i + 1 of the record, since field 0 takes the id. The
 * table given to configFoldRow or configFoldAll must therefore be given to readConfigFold in the
 * same order. The cast functions at the end decide which texts convert, without asking the
 * database.
 */
#include "dbl/config_fold.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "ds/db_value.h"
#include "ds/describe.h"

namespace tulmar::dbl {

namespace {

// isspace of the C locale, as the database's input functions use it.
bool foldSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The result points into the text of `s` and must not outlive it. White space alone gives an empty
// view, which each of the casts refuses.
std::string_view foldTrim(std::string_view s) {
  while (!s.empty() && foldSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && foldSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool foldDigit(char c) { return c >= '0' && c <= '9'; }

char foldLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` is a prefix of `word` of at least `min` characters, letter case ignored.
bool foldPrefixOf(std::string_view s, std::string_view word, size_t min = 1) {
  // Only `s` is lowered, so `word` must be given in lower case. "TR" matches "true"; "trues" is
  // longer than the word and does not.
  if (s.size() < min || s.size() > word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (foldLower(s[i]) != word[i]) return false;
  return true;
}

// One flag's text into one field of the configuration record.
bool foldConvert(std::string_view cast, const std::string& text, const ds::TypeInfo& type, void* dst) {
  using ds::Kind;
  // Each cast is tied to a field kind, so `dst` is written only as the type the field has. A table
  // entry whose cast disagrees with its field, such as "int" over a bool, ends as a failed
  // conversion.
  if (cast == "boolean" && type.kind == Kind::kBool) return castBoolean(text, static_cast<bool*>(dst));
  if (cast == "int" && type.kind == Kind::kInt) return castInt(text, static_cast<int64_t*>(dst));
  if (cast == "numeric" && type.kind == Kind::kFloat64) return castNumeric(text, static_cast<double*>(dst));
  if (cast != "text") return false;
  if (type.kind == Kind::kText) {
    *static_cast<std::string*>(dst) = text;
    return true;
  }
  if (type.kind == Kind::kDuration) {
    auto d = ds::DurationFromDB(ds::DBValue(text));
    if (!d.ok()) return false;
    *static_cast<helpers::Duration*>(dst) = *d;
    return true;
  }
  return false;
}

// The value of a table default: a quoted literal without its quotes (the
// tables hold no quote inside one), any other constant as written.
std::string foldDefaultText(std::string_view dflt) {
  // `'info'` becomes info, while `true` or `0` stays as it is. The size check keeps a single quote
  // character from counting as both ends.
  if (dflt.size() >= 2 && dflt.front() == '\'' && dflt.back() == '\'') return std::string(dflt.substr(1, dflt.size() - 2));
  return std::string(dflt);
}

}  // namespace

// Built on the first call and shared afterwards. The order, id before values, is that of the
// ROW(id, ARRAY[...]) in the fold's SQL.
const ds::Description& foldedConfig::Describe() {
  using R = foldedConfig;
  static const ds::Description d = ds::MakeDescription<R>("foldedConfig", {
                                                                              DS_FIELD(ID, "id"),
                                                                              DS_FIELD(Values, "values"),
                                                                          });
  return d;
}

namespace {

// The fold's texts: per flag its stored value, else its default.
std::string foldTexts(std::span<const configFlag> flags) {
  std::string texts;
  // Within one component's group the CASE gives null for every row of another flag, and MAX skips
  // nulls, so the stored value of this flag remains. With none, or a stored null, COALESCE takes
  // the default. Each flag adds exactly one array element, which keeps positions equal to the
  // table's.
  for (const configFlag& f : flags) {
    if (!texts.empty()) texts += ", ";
    fmt::format_to(std::back_inserter(texts), "COALESCE(MAX(CASE WHEN flag = '{}' THEN value END), ({})::text)", f.flag,
                   f.dflt);
  }
  return texts;
}

}  // namespace

std::string configFoldRow(std::span<const configFlag> flags, std::string_view idColumn,
                          std::string_view componentType) {
  // GROUP BY yields no group when no row matches, so the subquery is null and the outer COALESCE
  // gives the empty row. That keeps "no rows at all" apart from "rows, but not for this flag",
  // where the defaults apply.
  return fmt::format(
      "COALESCE((SELECT ROW(rconfig.id, ARRAY[{}]) FROM (SELECT * FROM configs WHERE configs.id = {} AND "
      "configs.type = '{}') rconfig GROUP BY rconfig.id), ROW())",
      foldTexts(flags), idColumn, componentType);
}

configFoldJoin configFoldAll(std::span<const configFlag> flags, std::string_view idColumn,
                             std::string_view componentType) {
  // The LEFT JOIN keeps components without configs rows; their `folded` is null and `item` turns
  // it into the empty row. The alias rconfig is fixed, so one FROM clause can take this join only
  // once.
  return {fmt::format("LEFT JOIN (SELECT configs.id, ROW(configs.id, ARRAY[{}]) AS folded FROM configs WHERE "
                      "configs.type = '{}' GROUP BY configs.id) rconfig ON rconfig.id = {}",
                      foldTexts(flags), componentType, idColumn),
          "COALESCE(rconfig.folded, ROW())"};
}

std::vector<foldFailure> readConfigFold(std::span<const configFlag> flags, const foldedConfig& folded,
                                        const ds::Description& d, void* rec, foldFallback fallback) {
  std::vector<foldFailure> failed;
  // Without texts the record stays untouched, its id included.
  if (!folded.Values || folded.Values->empty()) return failed;
  const std::vector<ds::FlatField>& fields = d.flat();
  if (fields.empty()) return failed;
  *static_cast<int64_t*>(fields[0].In(rec)) = folded.ID;
  // Stops at the shortest of the three lists: three flags and three texts over a record of three
  // fields fill only fields 1 and 2.
  for (size_t i = 0; i < flags.size() && i < folded.Values->size() && i + 1 < fields.size(); ++i) {
    const ds::FlatField& f = fields[i + 1];
    const std::string& text = (*folded.Values)[i];
    // A failed conversion writes nothing, so the field reads as zero only if the caller passed a
    // record whose fields were zero.
    if (foldConvert(flags[i].cast, text, *f.field->type, f.In(rec))) continue;
    failed.push_back({flags[i].flag, text});
    // The flag stays in the returned list even when its default converts, so the caller still
    // learns of the bad text.
    if (fallback == foldFallback::kDefault)
      (void)foldConvert(flags[i].cast, foldDefaultText(flags[i].dflt), *f.field->type, f.In(rec));
  }
  return failed;
}

bool castBoolean(std::string_view text, bool* out) {
  const std::string_view s = foldTrim(text);
  if (s.empty()) return false;
  std::optional<bool> v;
  // The first letter picks the candidate words and the prefix test settles it: " T " is true, "of"
  // is false, "tru3" fails. `out` is written only on success.
  switch (foldLower(s[0])) {
    case 't':
      if (foldPrefixOf(s, "true")) v = true;
      break;
    case 'f':
      if (foldPrefixOf(s, "false")) v = false;
      break;
    case 'y':
      if (foldPrefixOf(s, "yes")) v = true;
      break;
    case 'n':
      if (foldPrefixOf(s, "no")) v = false;
      break;
    case 'o':
      // "o" alone is neither.
      if (foldPrefixOf(s, "on", 2))
        v = true;
      else if (foldPrefixOf(s, "off", 2))
        v = false;
      break;
    case '1':
      if (s.size() == 1) v = true;
      break;
    case '0':
      if (s.size() == 1) v = false;
      break;
    default: break;
  }
  if (!v) return false;
  *out = *v;
  return true;
}

bool castInt(std::string_view text, int64_t* out) {
  std::string_view s = foldTrim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // One sign has been taken off already, so a second one, as in "+-5", fails here, as does a
  // decimal point.
  for (char c : s)
    if (!foldDigit(c)) return false;
  // Read unsigned, so that -2147483648 can be checked by its magnitude: the limit is 2147483648
  // with a minus and 2147483647 without. Digits beyond 64 bits end in the from_chars error instead
  // of wrapping.
  uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  // An int is 32 bits wide.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (ec != std::errc() || magnitude > limit) return false;
  *out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool castNumeric(std::string_view text, double* out) {
  const std::string_view s = foldTrim(text);
  size_t i = 0;
  // A cleaned copy for from_chars, which takes no leading plus and no white space inside the
  // number: "+1.5E +3" becomes "1.5e3" and reads as 1500.
  std::string number;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-') number.push_back('-');
    ++i;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." does not.
  bool digits = false;
  while (i < s.size() && foldDigit(s[i])) {
    number.push_back(s[i++]);
    digits = true;
  }
  if (i < s.size() && s[i] == '.') {
    number.push_back(s[i++]);
    while (i < s.size() && foldDigit(s[i])) {
      number.push_back(s[i++]);
      digits = true;
    }
  }
  if (!digits) return false;  // NaN and the infinities end here too
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    // The exponent is read as strtol reads it: white space, a sign, digits.
    while (i < s.size() && foldSpace(s[i])) ++i;
    std::string exponent;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent.push_back(s[i++]);
    const size_t from = i;
    while (i < s.size() && foldDigit(s[i])) exponent.push_back(s[i++]);
    if (i == from) return false;
    int64_t e = 0;
    // from_chars accepts a minus but no plus, so a plus is stepped over.
    auto [p, ec] =
        std::from_chars(exponent.data() + (exponent[0] == '+' ? 1 : 0), exponent.data() + exponent.size(), e);
    if (ec != std::errc() || e > 1000 || e < -1000) return false;  // beyond any double
    number += 'e';
    number += std::to_string(e);
  }
  if (i != s.size()) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // An exponent within the limit above can still be too large: "1e400" gets this far and is
  // refused here.
  if (ec != std::errc() || p != number.data() + number.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace tulmar::dbl
