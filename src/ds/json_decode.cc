// The JSON decoder: simdjson's parser builds the document, this walks it into
// the described value. Input simdjson refuses (invalid UTF-8, lone surrogate
// escapes, nesting past its limit, numbers out of its range, any syntax error)
// goes through nlohmann's parser after repair instead, so that it is read
// exactly as before and syntax errors keep their offsets and paths.

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "helpers/base64.h"
#include "ds/json.h"
#include "ds/json_dom.h"
#include "ds/json_paths.h"
#include "ds/number.h"
#include "helpers/excerpt.h"
#include "helpers/heap.h"
#include "helpers/quote.h"

namespace tulmar::ds {

namespace {

using helpers::Error;
using Json = nlohmann::json;

// ---- Input repair: invalid UTF-8 and lone surrogate escapes become U+FFFD,
// as the peers' decoder reads them; nlohmann would refuse both.

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at s[i] (s[i] == '\\'), or -1.
int Escape16(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The most bytes of a map key an error's path names.
constexpr size_t kPathKeyBytes = 256;

// Nesting deeper than this is refused, as the peers' decoder refuses it; it
// also bounds the recursion over dynamic values.
constexpr int kMaxDepth = 10000;

struct Prescan {
  bool needs_repair = false;
  size_t repair_at = std::string_view::npos;  // the first byte that needs it
  size_t too_deep_at = std::string_view::npos;
};

// One pass over the input: does it need repair, and is it nested too deeply?
Prescan Scan(std::string_view s) {
  Prescan out;
  bool in_string = false;
  int depth = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (in_string) {
        if (b == '\\') {
          const int u = Escape16(s, i);
          if (u >= 0xD800 && u <= 0xDFFF && !out.needs_repair) {
            out.needs_repair = true;
            out.repair_at = i;
          }
          i += 2;
          continue;
        }
        if (b == '"') in_string = false;
      } else if (b == '"') {
        in_string = true;
      } else if (b == '[' || b == '{') {
        if (++depth > kMaxDepth) {
          out.too_deep_at = i;
          return out;
        }
      } else if (b == ']' || b == '}') {
        --depth;
      }
      ++i;
      continue;
    }
    size_t len = 0;
    if (helpers::DecodeRune(s, i, len) == 0xFFFD && len == 1 && !out.needs_repair) {
      out.needs_repair = true;
      out.repair_at = i;
    }
    i += len;
  }
  return out;
}

std::string Repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == '\\' && i + 1 < s.size()) {
        const int u = Escape16(s, i);
        if (u >= 0xD800 && u <= 0xDBFF) {
          const int lo = Escape16(s, i + 6);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 12;
          } else {
            out += "\\ufffd";
            i += 6;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          out += "\\ufffd";
          i += 6;
        } else {
          out.append(s.substr(i, 2));
          i += 2;
        }
        continue;
      }
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    size_t len = 0;
    if (helpers::DecodeRune(s, i, len) == 0xFFFD && len == 1) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// ---- Locating a value's own bytes in the (valid) input, for raw values.

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && IsWs(s[i])) ++i;
  return i;
}

size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      if (depth == 0) break;
    }
    return i;
  }
  while (i < s.size() && !IsWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The text of the JSON string s[from, to) (quotes included), unescaped.
std::string Unescape(std::string_view s, size_t from, size_t to) {
  std::string out;
  for (size_t i = from + 1; i + 1 < to; ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t r = static_cast<char32_t>(Escape16(s, i - 1));
        i += 4;
        if (r >= 0xD800 && r <= 0xDBFF) {
          const int lo = Escape16(s, i + 1);
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          i += 6;
        }
        helpers::AppendRune(out, r);
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

// One step of the path to the value being decoded; the steps live on the
// decoder's stack, each pointing at the one outside it.
struct PathElem {
  std::string_view name;       // declared key, "*" for a map key
  std::string_view input_key;  // the member's key as it came
  size_t index;
  bool is_index;
  const PathElem* parent = nullptr;
};

// The bytes of the value at `path` in `s`; the last of duplicate keys, as
// the parser keeps it.
bool FindSpan(std::string_view s, const std::vector<const PathElem*>& path, std::string_view& span) {
  size_t i = SkipWs(s, 0);
  for (const PathElem* step : path) {
    const PathElem& e = *step;
    if (i >= s.size()) return false;
    if (e.is_index) {
      if (s[i] != '[') return false;
      i = SkipWs(s, i + 1);
      for (size_t k = 0; k < e.index; ++k) {
        if (i >= s.size() || s[i] == ']') return false;
        i = SkipWs(s, SkipValue(s, i));
        if (i < s.size() && s[i] == ',') i = SkipWs(s, i + 1);
      }
    } else {
      if (s[i] != '{') return false;
      i = SkipWs(s, i + 1);
      size_t found = std::string_view::npos;
      while (i < s.size() && s[i] == '"') {
        const size_t end = SkipString(s, i);
        const bool match = Unescape(s, i, end) == e.input_key;
        i = SkipWs(s, end);
        if (i < s.size() && s[i] == ':') i = SkipWs(s, i + 1);
        if (match) found = i;
        i = SkipWs(s, SkipValue(s, i));
        if (i < s.size() && s[i] == ',') i = SkipWs(s, i + 1);
      }
      if (found == std::string_view::npos) return false;
      i = found;
    }
  }
  if (i >= s.size()) return false;
  span = s.substr(i, SkipValue(s, i) - i);
  return true;
}

// ---- The parsed document as the decoder reads it, from either parser.
// Members() gives an object's members as the parser keeps them: document
// order (duplicates included) from simdjson, key order (the last of
// duplicates) from nlohmann. SortedFields() always gives key order with the
// last of duplicates, as dynamic values and the %v form show objects.

// A parser's children as nodes, for a plain loop: dynamic values recurse
// once per level of nesting, and the fallback takes ten thousand levels.
template <class It, class Make>
class JsonNodeRange {
 public:
  JsonNodeRange(It b, It e, Make make) : b_(b), e_(e), make_(make) {}
  struct iterator {
    It it;
    const Make* make;
    auto operator*() const { return (*make)(*it); }
    iterator& operator++() {
      ++it;
      return *this;
    }
    bool operator!=(const iterator& o) const { return it != o.it; }
  };
  iterator begin() const { return {b_, &make_}; }
  iterator end() const { return {e_, &make_}; }

 private:
  It b_, e_;
  Make make_;
};

class JsonNlNode {
 public:
  explicit JsonNlNode(const Json& j) : j_(&j) {}
  bool is_null() const { return j_->is_null(); }
  bool is_bool() const { return j_->is_boolean(); }
  bool is_number() const { return j_->is_number(); }
  bool is_float() const { return j_->is_number_float(); }
  bool is_unsigned() const { return j_->is_number_unsigned(); }
  bool is_string() const { return j_->is_string(); }
  bool is_array() const { return j_->is_array(); }
  bool is_object() const { return j_->is_object(); }
  bool as_bool() const { return j_->get<bool>(); }
  double as_double() const { return j_->get<double>(); }
  int64_t as_int64() const { return j_->get<int64_t>(); }
  uint64_t as_uint64() const { return j_->get<uint64_t>(); }
  std::string_view str() const { return j_->get_ref<const std::string&>(); }
  size_t size() const { return j_->size(); }
  std::string Dump() const { return j_->dump(); }
  template <class F>
  Error Elements(F&& fn) const {
    size_t i = 0;
    for (const Json& e : *j_)
      if (Error err = fn(i++, JsonNlNode(e))) return err;
    return {};
  }
  template <class F>
  Error Members(F&& fn) const {
    for (const auto& [k, v] : j_->get_ref<const Json::object_t&>())
      if (Error err = fn(std::string_view(k), JsonNlNode(v))) return err;
    return {};
  }
  auto Items() const {
    const auto& a = j_->get_ref<const Json::array_t&>();
    return JsonNodeRange(a.begin(), a.end(), [](const Json& e) { return JsonNlNode(e); });
  }
  auto SortedFields() const {
    const auto& o = j_->get_ref<const Json::object_t&>();
    return JsonNodeRange(o.begin(), o.end(), [](const auto& kv) {
      return std::pair<std::string_view, JsonNlNode>(kv.first, JsonNlNode(kv.second));
    });
  }

 private:
  const Json* j_;
};

// A value on simdjson's tape, read from the tape words themselves (the
// layout of simdjson's doc/tape.md): dom::element's accessors reload the
// document's buffers and check the type again on every call, which was most
// of the walk's cost. One word per value: the type byte on top, the payload
// below; a number's value is the word after it; a string's payload is its
// offset in the string buffer (a 32-bit length, then the bytes); an object's
// or array's payload holds the index after its closing word (low 32 bits)
// and its count (the next 24, saturating).
class JsonTapeNode {
 public:
  JsonTapeNode(const uint64_t* words, const uint8_t* strings, size_t at)
      : words_(words), strings_(strings), at_(at), t_(static_cast<char>(words[at] >> 56)) {}
  bool is_null() const { return t_ == 'n'; }
  bool is_bool() const { return t_ == 't' || t_ == 'f'; }
  bool is_number() const { return t_ == 'l' || t_ == 'u' || t_ == 'd'; }
  bool is_float() const { return t_ == 'd'; }
  // Only integers above the int64 range: the decoder reads the rest signed.
  bool is_unsigned() const { return t_ == 'u'; }
  bool is_string() const { return t_ == '"'; }
  bool is_array() const { return t_ == '['; }
  bool is_object() const { return t_ == '{'; }
  bool as_bool() const { return t_ == 't'; }
  double as_double() const {
    switch (t_) {
      case 'l':
        return static_cast<double>(as_int64());
      case 'u':
        return static_cast<double>(as_uint64());
      default:
        return std::bit_cast<double>(words_[at_ + 1]);
    }
  }
  int64_t as_int64() const { return static_cast<int64_t>(words_[at_ + 1]); }
  uint64_t as_uint64() const { return words_[at_ + 1]; }
  std::string_view str() const {
    const uint8_t* s = strings_ + (words_[at_] & simdjson::internal::JSON_VALUE_MASK);
    uint32_t len;
    std::memcpy(&len, s, sizeof len);
    return {reinterpret_cast<const char*>(s + sizeof len), len};
  }
  size_t size() const {
    size_t n = (words_[at_] >> 32) & simdjson::internal::JSON_COUNT_MASK;
    // The count saturates; past that only a walk tells.
    if (n == simdjson::internal::JSON_COUNT_MASK) {
      n = 0;
      for (size_t i = at_ + 1; i < End(); i = Next(i)) ++n;
    }
    return n;
  }
  // Compact text of the value; keys in document order.
  std::string Dump() const {
    std::string out;
    DumpTo(out);
    return out;
  }
  template <class F>
  Error Elements(F&& fn) const {
    size_t n = 0;
    for (size_t i = at_ + 1, end = End(); i < end; i = Next(i))
      if (Error err = fn(n++, At(i))) return err;
    return {};
  }
  template <class F>
  Error Members(F&& fn) const {
    for (size_t i = at_ + 1, end = End(); i < end; i = Next(i + 1))
      if (Error err = fn(At(i).str(), At(i + 1))) return err;
    return {};
  }
  struct Cursor {
    const JsonTapeNode* in;
    size_t at;
    size_t operator*() const { return at; }
    Cursor& operator++() {
      at = in->Next(at);
      return *this;
    }
    bool operator!=(const Cursor& o) const { return at != o.at; }
  };
  auto Items() const {
    return JsonNodeRange(Cursor{this, at_ + 1}, Cursor{this, End()}, [this](size_t i) { return At(i); });
  }
  // Key order, the last of duplicates only.
  std::vector<std::pair<std::string_view, JsonTapeNode>> SortedFields() const {
    std::vector<std::pair<std::string_view, JsonTapeNode>> m;
    for (size_t i = at_ + 1, end = End(); i < end; i = Next(i + 1)) m.emplace_back(At(i).str(), At(i + 1));
    std::stable_sort(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string_view, JsonTapeNode>> out;
    for (size_t i = 0; i < m.size(); ++i)
      if (i + 1 == m.size() || m[i + 1].first != m[i].first) out.push_back(m[i]);
    return out;
  }

 private:
  JsonTapeNode At(size_t i) const { return JsonTapeNode(words_, strings_, i); }
  // The closing word of this object or array.
  size_t End() const { return static_cast<uint32_t>(words_[at_]) - 1; }
  // The index of the value after the one at i.
  // Records are mostly scalars: one predictable branch, not a jump table.
  size_t Next(size_t i) const {
    const uint64_t w = words_[i];
    const char t = static_cast<char>(w >> 56);
    if (t == '{' || t == '[') [[unlikely]]
      return static_cast<uint32_t>(w);
    return i + 1 + (t == 'l' || t == 'u' || t == 'd');
  }
  // Recursion is bounded by the parser's own depth limit.
  void DumpTo(std::string& out) const {
    switch (t_) {
      case 'n':
        out += "null";
        return;
      case 't':
        out += "true";
        return;
      case 'f':
        out += "false";
        return;
      case 'l':
        out += std::to_string(as_int64());
        return;
      case 'u':
        out += std::to_string(as_uint64());
        return;
      case 'd':
        AppendFloatJSON(out, as_double(), 64);
        return;
      case '"':
        AppendJSONString(out, str());
        return;
      case '[': {
        out += '[';
        for (size_t i = at_ + 1, end = End(); i < end; i = Next(i)) {
          if (i != at_ + 1) out += ',';
          At(i).DumpTo(out);
        }
        out += ']';
        return;
      }
      default: {
        out += '{';
        for (size_t i = at_ + 1, end = End(); i < end; i = Next(i + 1)) {
          if (i != at_ + 1) out += ',';
          AppendJSONString(out, At(i).str());
          out += ':';
          At(i + 1).DumpTo(out);
        }
        out += '}';
        return;
      }
    }
  }

  const uint64_t* words_;
  const uint8_t* strings_;
  size_t at_;
  char t_;
};

template <class N>
std::string_view KindOf(const N& j) {
  if (j.is_null()) return "null";
  if (j.is_bool()) return "bool";
  if (j.is_number()) return "number";
  if (j.is_string()) return "string";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "value";
}

template <class N>
void GoPrintTo(std::string& out, const N& j) {
  if (j.is_null()) {
    out += "<nil>";
  } else if (j.is_bool()) {
    out += j.as_bool() ? "true" : "false";
  } else if (j.is_number()) {
    out += FormatFloatG(j.as_double());
  } else if (j.is_string()) {
    out += j.str();
  } else if (j.is_array()) {
    out += '[';
    bool first = true;
    for (const N& e : j.Items()) {
      if (!first) out += ' ';
      first = false;
      GoPrintTo(out, e);
    }
    out += ']';
  } else if (j.is_object()) {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : j.SortedFields()) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      GoPrintTo(out, v);
    }
    out += ']';
  }
}

template <class N>
std::string GoPrintOf(const N& j) {
  std::string out;
  GoPrintTo(out, j);
  return out;
}

template <class N>
Error AppendNormalized(std::string& out, const N& j) {
  if (j.is_null()) {
    out += "null";
    return {};
  }
  if (j.is_bool()) {
    out += j.as_bool() ? "true" : "false";
    return {};
  }
  if (j.is_number()) {
    const double d = j.as_double();
    if (!std::isfinite(d)) return Error::New("json: number out of range for float64");
    AppendFloatJSON(out, d, 64);
    return {};
  }
  if (j.is_string()) {
    AppendJSONString(out, j.str());
    return {};
  }
  if (j.is_array()) {
    out += '[';
    bool first = true;
    for (const N& e : j.Items()) {
      if (!first) out += ',';
      first = false;
      if (Error err = AppendNormalized(out, e)) return err;
    }
    out += ']';
    return {};
  }
  if (j.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : j.SortedFields()) {
      if (!first) out += ',';
      first = false;
      AppendJSONString(out, k);
      out += ':';
      if (Error err = AppendNormalized(out, v)) return err;
    }
    out += '}';
    return {};
  }
  return Error::New("json: unsupported value");
}

bool ParseKeyInt(std::string_view s, bool is_unsigned, int64_t& sv, uint64_t& uv) {
  bool neg = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (is_unsigned) return false;
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  if (is_unsigned) {
    uv = v;
    return true;
  }
  if (neg) {
    if (v > uint64_t{1} << 63) return false;
    sv = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    sv = static_cast<int64_t>(v);
  }
  return true;
}

// Range of each integer kind.
bool IntRange(Kind k, int64_t& lo, uint64_t& hi) {
  switch (k) {
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kNanos:
      lo = INT64_MIN;
      hi = INT64_MAX;
      return true;
    case Kind::kInt8:
      lo = INT8_MIN;
      hi = INT8_MAX;
      return true;
    case Kind::kInt16:
      lo = INT16_MIN;
      hi = INT16_MAX;
      return true;
    case Kind::kInt32:
      lo = INT32_MIN;
      hi = INT32_MAX;
      return true;
    case Kind::kUint8:
      lo = 0;
      hi = UINT8_MAX;
      return true;
    case Kind::kUint16:
      lo = 0;
      hi = UINT16_MAX;
      return true;
    case Kind::kUint32:
      lo = 0;
      hi = UINT32_MAX;
      return true;
    case Kind::kUint64:
      lo = 0;
      hi = UINT64_MAX;
      return true;
    default:
      return false;
  }
}

void StoreInt(Kind k, void* p, int64_t sv, uint64_t uv, bool is_unsigned) {
  const int64_t s = is_unsigned ? static_cast<int64_t>(uv) : sv;
  switch (k) {
    case Kind::kInt:
    case Kind::kInt64:
      *static_cast<int64_t*>(p) = s;
      break;
    case Kind::kNanos:
      static_cast<Duration*>(p)->ns = s;
      break;
    case Kind::kInt8:
      *static_cast<int8_t*>(p) = static_cast<int8_t>(s);
      break;
    case Kind::kInt16:
      *static_cast<int16_t*>(p) = static_cast<int16_t>(s);
      break;
    case Kind::kInt32:
      *static_cast<int32_t*>(p) = static_cast<int32_t>(s);
      break;
    case Kind::kUint8:
      *static_cast<uint8_t*>(p) = static_cast<uint8_t>(s);
      break;
    case Kind::kUint16:
      *static_cast<uint16_t*>(p) = static_cast<uint16_t>(s);
      break;
    case Kind::kUint32:
      *static_cast<uint32_t*>(p) = static_cast<uint32_t>(s);
      break;
    case Kind::kUint64:
      *static_cast<uint64_t*>(p) = is_unsigned ? uv : static_cast<uint64_t>(sv);
      break;
    default:
      break;
  }
}

std::string_view TypeName(const TypeInfo& t) {
  switch (t.kind) {
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
    default:
      return t.name;
  }
}

template <class W>
W JsonLoad(const char* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Keys are short: compared a word at a time, the last word overlapping the
// one before, rather than through a call to memcmp.
inline bool JsonKeyEq(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (JsonLoad<uint64_t>(x + i) != JsonLoad<uint64_t>(y + i)) return false;
    return JsonLoad<uint64_t>(x + n - 8) == JsonLoad<uint64_t>(y + n - 8);
  }
  if (n >= 4)
    return JsonLoad<uint32_t>(x) == JsonLoad<uint32_t>(y) &&
           JsonLoad<uint32_t>(x + n - 4) == JsonLoad<uint32_t>(y + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// The field `key` names, -1 for none. Keys are unique in json() and peers
// write them in declared order, so the exact match is looked for from the
// field after the last one matched, then the one ignoring letter case.
inline int JsonFieldIndex(const Description& d, size_t from, std::string_view key) {
  const std::vector<JSONField>& fields = d.json();
  const size_t n = fields.size();
  for (size_t k = 0, i = from; k < n; ++k, ++i) {
    if (i >= n) i = 0;
    if (JsonKeyEq(fields[i].key, key)) return static_cast<int>(i);
  }
  return d.FindJSON(key);
}

// Into the capacity the text has; else a fresh one of the exact size. Not
// assign(), whose general replace was most of the time of a short text, nor
// a move assignment, whose 16-byte copy of the new string's size and
// capacity waited on the two 8-byte stores that had just written them.
inline bool HasNul(std::string_view v) { return !v.empty() && std::memchr(v.data(), 0, v.size()) != nullptr; }

inline void AssignText(std::string& s, std::string_view v) {
  if (v.size() <= s.capacity()) {
    s.clear();
    s.append(v.data(), v.size());
    return;
  }
  std::string fresh(v);
  s.~basic_string();
  ::new (static_cast<void*>(&s)) std::string(std::move(fresh));
}

template <class N>
class Decoder {
 public:
  Decoder(std::string_view input, bool have_input) : input_(input), have_input_(have_input) {}

  Error Value(const N& j, const TypeInfo& t, void* p) {
    if (Scalar(j, t, p)) return {};
    if (t.kind == Kind::kRecord) return Record(j, t, p);
    if (t.kind == Kind::kList) return List(j, t, p);
    return ValueRest(j, t, p);
  }

  void SetRoot(std::string_view name) { root_ = name; }

 private:
  // The scalars records are mostly made of, when they come as expected:
  // read without a step on the path or an error to return. False leaves the
  // value to Value, which reads the rest and reports errors.
  [[gnu::always_inline]] static bool Scalar(const N& j, const TypeInfo& t, void* p) {
    // Tests in the order of how common the kinds are, rather than a switch:
    // its jump was mispredicted on most members.
    const Kind k = t.kind;
    if (k == Kind::kText) {
      if (!j.is_string()) return false;
      const std::string_view v = j.str();
      if (HasNul(v)) return false;  // refused below
      AssignText(*static_cast<std::string*>(p), v);
      return true;
    }
    if (k == Kind::kInt || k == Kind::kInt64) {
      if (t.quoted || !j.is_number() || j.is_float() || j.is_unsigned()) return false;
      *static_cast<int64_t*>(p) = j.as_int64();
      return true;
    }
    if (k == Kind::kFloat64) {
      if (!j.is_number()) return false;
      const double d = j.as_double();
      if (!std::isfinite(d)) return false;
      *static_cast<double*>(p) = d + 0.0;  // no negative zero, as below
      return true;
    }
    if (k == Kind::kBool) {
      if (!j.is_bool()) return false;
      *static_cast<bool*>(p) = j.as_bool();
      return true;
    }
    return false;
  }

  [[gnu::noinline]] Error ValueRest(const N& j, const TypeInfo& t, void* p) {
    switch (t.kind) {
      case Kind::kInt:
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
      case Kind::kNanos:
        return Integer(j, t, p);
      case Kind::kFloat32:
      case Kind::kFloat64: {
        if (j.is_null()) return {};
        if (!j.is_number()) return TypeError(j, t);
        // Both parsers read "-0" as the integer 0, so a negative zero kept
        // from "-0.0" would be written "-0" and read back as 0: every
        // spelling reads as 0 (adding 0.0 turns -0.0 into +0.0).
        const double d = j.as_double() + 0.0;
        if (!std::isfinite(d) || (t.kind == Kind::kFloat32 && std::fabs(d) > FLT_MAX)) return RangeError(t);
        if (t.kind == Kind::kFloat32)
          *static_cast<float*>(p) = static_cast<float>(d);
        else
          *static_cast<double*>(p) = d;
        return {};
      }
      case Kind::kBool:
        if (j.is_null()) return {};
        if (!j.is_bool()) return TypeError(j, t);
        *static_cast<bool*>(p) = j.as_bool();
        return {};
      case Kind::kText:
        if (j.is_null()) return {};
        if (!j.is_string()) return TypeError(j, t);
        // A text with a NUL would be stored cut (C strings, PostgreSQL's
        // text): refused instead, never kept as another text than was sent.
        if (HasNul(j.str())) return NulError(t);
        *static_cast<std::string*>(p) = j.str();
        return {};
      case Kind::kBytes: {
        auto& b = *static_cast<Bytes*>(p);
        if (j.is_null()) {
          b.data.reset();
          return {};
        }
        if (!j.is_string()) return TypeError(j, t);
        std::string out;
        size_t bad = 0;
        if (!helpers::DecodeBase64(j.str(), out, bad))
          return Wrap(helpers::IllegalBase64At(bad));
        b.data = std::move(out);
        return {};
      }
      case Kind::kTime:
      case Kind::kNullableTime: {
        if (j.is_null()) {
          if (t.kind == Kind::kNullableTime) static_cast<std::optional<Time>*>(p)->reset();
          return {};
        }
        if (!j.is_string()) return Wrap(Error::New("Time.UnmarshalJSON: input is not a JSON string"));
        auto parsed = Time::ParseRFC3339(j.str());
        if (!parsed) return Wrap(Error::New("not an RFC 3339 time"));
        if (t.kind == Kind::kNullableTime)
          *static_cast<std::optional<Time>*>(p) = *parsed;
        else
          *static_cast<Time*>(p) = *parsed;
        return {};
      }
      case Kind::kDuration:
        return DurationValue(j, *static_cast<Duration*>(p));
      case Kind::kRecord:
        return Record(j, t, p);
      case Kind::kNullableRecord:
      case Kind::kNullable: {
        if (j.is_null()) {
          t.nullable->reset(p);
          return {};
        }
        void* inner = t.nullable->has_value(p) ? const_cast<void*>(t.nullable->get(p)) : t.nullable->emplace(p);
        return Value(j, *t.elem, inner);
      }
      case Kind::kRawJSON: {
        auto& r = *static_cast<RawJSON*>(p);
        std::string_view span;
        if (have_input_ && FindSpan(input_, Steps(), span))
          r.text.assign(span);
        else
          r.text = j.Dump();
        return {};
      }
      case Kind::kAny: {
        std::string out;
        if (Error err = AppendNormalized(out, j)) return Wrap(err);
        *static_cast<Any*>(p) = j.is_null() ? Any() : Any::FromNormalizedJSON(std::move(out));
        return {};
      }
      case Kind::kError:
        if (j.is_null()) {
          *static_cast<Error*>(p) = Error();
          return {};
        }
        return TypeError(j, t);
      case Kind::kList:
      case Kind::kTagSet:
      case Kind::kTagInvalidation:
      case Kind::kDomainInvalidation:
        return List(j, t, p);
      case Kind::kMap:
      case Kind::kMapIntString:
      case Kind::kMapStringString:
        return Map(j, t, p);
    }
    return TypeError(j, t);
  }

  // The path's steps, outermost first.
  std::vector<const PathElem*> Steps() const {
    std::vector<const PathElem*> out;
    for (const PathElem* e = top_; e != nullptr; e = e->parent) out.push_back(e);
    std::reverse(out.begin(), out.end());
    return out;
  }

  std::string Path() const {
    std::string s(root_);
    for (const PathElem* step : Steps()) {
      const PathElem& e = *step;
      if (e.is_index) {
        s += '[';
        s += std::to_string(e.index);
        s += ']';
      } else {
        if (!s.empty()) s += '.';
        // A map key is the sender's text: an excerpt of it.
        if (helpers::ExcerptCuts(e.name, kPathKeyBytes)) {
          s += helpers::Excerpt(e.name, kPathKeyBytes);
        } else {
          s += e.name;
        }
      }
    }
    return s;
  }

  // "Plain.id of type int", or "value of type Plain" at the top.
  std::string Where(const TypeInfo& t) const {
    if (top_ == nullptr) return fmt::format("value of type {}", TypeName(t));
    return fmt::format("{} of type {}", Path(), TypeName(t));
  }

  [[gnu::cold, gnu::noinline]] Error TypeError(const N& j, const TypeInfo& t) const {
    return Error::New(fmt::format("json: cannot unmarshal {} into {}", KindOf(j), Where(t)));
  }
  [[gnu::cold, gnu::noinline]] Error NulError(const TypeInfo& t) const {
    return Error::New(fmt::format("json: NUL character in text for {}", Where(t)));
  }
  [[gnu::cold, gnu::noinline]] Error RangeError(const TypeInfo& t) const {
    return Error::New(fmt::format("json: number out of range for {}", Where(t)));
  }
  [[gnu::cold, gnu::noinline]] Error FractionError(const TypeInfo& t) const {
    return Error::New(fmt::format("json: cannot unmarshal number with a fraction into {}", Where(t)));
  }
  // An error of a value's own parser, with the path in front.
  [[gnu::cold, gnu::noinline]] Error Wrap(const Error& inner) const {
    if (top_ == nullptr) return inner;
    return helpers::Errorf("{}: {}", Path(), inner);
  }

  Error Integer(const N& j, const TypeInfo& t, void* p) {
    if (j.is_null()) return {};
    if (t.quoted) return QuotedInteger(j, t, p);
    if (!j.is_number()) return TypeError(j, t);
    if (j.is_float()) {
      const double d = j.as_double();
      if (std::isfinite(d) && std::trunc(d) == d) return RangeError(t);
      return FractionError(t);
    }
    int64_t lo = 0;
    uint64_t hi = 0;
    IntRange(t.kind, lo, hi);
    if (j.is_unsigned()) {
      const auto u = j.as_uint64();
      if (u > hi) return RangeError(t);
      StoreInt(t.kind, p, 0, u, true);
    } else {
      const auto s = j.as_int64();
      if (s < lo || (s > 0 && static_cast<uint64_t>(s) > hi)) return RangeError(t);
      StoreInt(t.kind, p, s, 0, false);
    }
    return {};
  }

  // A decimal integer inside a JSON string. The message names the place and
  // the expected form only: the text may be anything the caller sent.
  Error QuotedInteger(const N& j, const TypeInfo& t, void* p) {
    const auto bad = [&] {
      return Error::New(fmt::format("json: invalid use of ,string struct tag, trying to unmarshal {} into {}",
                                    j.is_string() ? "a string that is not a decimal integer" : KindOf(j),
                                    Where(t)));
    };
    if (!j.is_string()) return bad();
    const std::string_view s = j.str();
    int64_t v = 0;
    uint64_t unused = 0;
    // The peers read the string's content as a JSON number: no sign but a
    // leading "-", no leading zeros.
    const bool leading_zero = s.size() > 1 && s[s.starts_with('-') ? 1 : 0] == '0' && s != "-0";
    if (s.empty() || s[0] == '+' || leading_zero || !ParseKeyInt(s, false, v, unused)) return bad();
    *static_cast<int64_t*>(p) = v;
    return {};
  }

  Error DurationValue(const N& j, Duration& d) {
    if (j.is_number()) {
      // A number is nanoseconds, read as a float like the peers do; the
      // fraction is cut off.
      const double v = j.as_double();
      if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
        return Wrap(Error::New("invalid duration " + GoPrintOf(j)));
      d.ns = static_cast<int64_t>(v);
      return {};
    }
    if (j.is_string()) {
      auto parsed = helpers::ParseDuration(j.str());
      if (!parsed.ok()) return Wrap(parsed.err());
      d = *parsed;
      return {};
    }
    return Wrap(Error::New("invalid duration " + GoPrintOf(j)));
  }

  Error Record(const N& j, const TypeInfo& t, void* p) { return RecordOf(j, t, t.record(), p); }

  // A record whose description `d` is known: a list of records looks it up
  // once, not once per element.
  Error RecordOf(const N& j, const TypeInfo& t, const Description& d, void* p) {
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError(j, t);
    char* base = static_cast<char*>(p);
    const std::vector<JSONField>& fields = d.json();
    size_t next = 0;
    return j.Members([&](std::string_view key, const N& value) -> Error {
      const int idx = JsonFieldIndex(d, next, key);
      if (idx < 0) return {};
      next = static_cast<size_t>(idx) + 1;
      const JSONField& f = fields[static_cast<size_t>(idx)];
      if (Scalar(value, *f.type, base + f.offset)) return {};
      return Step(PathElem{f.key, key, 0, false}, value, *f.type, base + f.offset);
    });
  }

  Error List(const N& j, const TypeInfo& t, void* p) {
    const ListOps& ops = *t.list;
    if (j.is_null()) {
      ops.set_null(p);
      return {};
    }
    if (!j.is_array()) return TypeError(j, t);
    char* data = static_cast<char*>(ops.reset(p, j.size()));
    const TypeInfo& et = *t.elem;
    if (et.kind == Kind::kRecord) {
      const Description& d = et.record();
      return j.Elements([&](size_t i, const N& e) -> Error {
        PathElem at{{}, {}, i, true, top_};
        top_ = &at;
        Error err = RecordOf(e, et, d, data + i * ops.stride);
        top_ = at.parent;
        return err;
      });
    }
    return j.Elements([&](size_t i, const N& e) -> Error {
      void* at = data + i * ops.stride;
      if (Scalar(e, et, at)) return {};
      return Step(PathElem{{}, {}, i, true}, e, et, at);
    });
  }

  Error Map(const N& j, const TypeInfo& t, void* p) {
    const MapOps& ops = *t.map;
    if (j.is_null()) {
      ops.set_null(p);
      return {};
    }
    if (!j.is_object()) return TypeError(j, t);
    ops.set_empty(p);
    const TypeInfo& kt = *t.key;
    std::string text_key;
    return j.Members([&](std::string_view key, const N& value) -> Error {
      PathElem at{"*", key, 0, false};
      void* slot = nullptr;
      if (kt.kind == Kind::kText) {
        AssignText(text_key, key);
        slot = ops.insert(p, &text_key);
      } else {
        const bool is_unsigned = kt.kind >= Kind::kUint8 && kt.kind <= Kind::kUint64;
        int64_t sv = 0;
        uint64_t uv = 0;
        int64_t lo = 0;
        uint64_t hi = 0;
        IntRange(kt.kind, lo, hi);
        const bool ok = ParseKeyInt(key, is_unsigned, sv, uv) &&
                        (is_unsigned ? uv <= hi : (sv >= lo && (sv <= 0 || static_cast<uint64_t>(sv) <= hi)));
        if (!ok) {
          at.parent = top_;
          top_ = &at;
          Error err = Error::New(fmt::format("json: cannot unmarshal object key into {} of type {}", Path(), kt.name));
          top_ = at.parent;
          return err;
        }
        // Any integer kind fits in 8 bytes of storage.
        alignas(8) unsigned char buf[8] = {};
        StoreInt(kt.kind, buf, sv, uv, is_unsigned);
        slot = ops.insert(p, buf);
      }
      return Step(at, value, *t.elem, slot);
    });
  }

  // Decodes a member or element with `at` as the innermost step of the path.
  Error Step(PathElem at, const N& j, const TypeInfo& t, void* p) {
    at.parent = top_;
    top_ = &at;
    Error err = Value(j, t, p);
    top_ = at.parent;
    return err;
  }

  std::string_view input_;
  bool have_input_;
  std::string_view root_;
  const PathElem* top_ = nullptr;
};

// Tracks where a syntax error happens, in the terms of the description.
class SyntaxPath final : public nlohmann::json_sax<Json> {
 public:
  explicit SyntaxPath(const TypeInfo* root) : next_(root) {}

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override {
    Open(false);
    return true;
  }
  bool end_object() override {
    Close();
    return true;
  }
  bool start_array(std::size_t) override {
    Open(true);
    return true;
  }
  bool end_array() override {
    Close();
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = frames_.back();
    f.has_key = true;
    f.name = "*";
    next_ = nullptr;
    if (f.type != nullptr && f.type->kind == Kind::kRecord) {
      const Description& d = f.type->record();
      const int idx = d.FindJSON(k);
      if (idx >= 0) {
        f.name = d.json()[static_cast<size_t>(idx)].key;
        next_ = d.json()[static_cast<size_t>(idx)].type;
      } else {
        f.name = "(unknown)";
      }
    } else if (f.type != nullptr && f.type->IsMap()) {
      next_ = f.type->elem;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    position_ = position;
    return false;
  }

  size_t position() const { return position_; }
  std::string Path(std::string_view root) const {
    std::string s(root);
    for (const Frame& f : frames_) {
      if (f.array) {
        s += '[';
        s += std::to_string(f.index);
        s += ']';
      } else if (f.has_key) {
        s += '.';
        s += f.name;
      }
    }
    return s;
  }

 private:
  struct Frame {
    const TypeInfo* type;
    bool array;
    size_t index;
    std::string_view name;
    bool has_key;
  };
  static const TypeInfo* Unwrap(const TypeInfo* t) {
    while (t != nullptr && t->nullable != nullptr) t = t->elem;
    return t;
  }
  void Open(bool array) {
    const TypeInfo* t = Unwrap(next_);
    frames_.push_back(Frame{t, array, 0, {}, false});
    next_ = array && t != nullptr && t->IsList() ? t->elem : nullptr;
  }
  void Close() {
    frames_.pop_back();
    AfterValue();
  }
  bool Scalar() {
    AfterValue();
    return true;
  }
  void AfterValue() {
    if (frames_.empty() || !frames_.back().array) return;
    Frame& f = frames_.back();
    ++f.index;
    next_ = f.type != nullptr && f.type->IsList() ? f.type->elem : nullptr;
  }

  const TypeInfo* next_;
  std::vector<Frame> frames_;
  size_t position_ = 0;
};

Error SyntaxError(std::string_view input, const TypeInfo& type) {
  SyntaxPath sax(&type);
  Json::sax_parse(input.begin(), input.end(), &sax);
  return Error::New(fmt::format("json: syntax error at offset {} in {}", sax.position(), sax.Path(type.name)));
}

std::string_view RootName(const TypeInfo& type) {
  return type.kind == Kind::kRecord ? type.record().name() : type.name;
}

// simdjson's parser and a padded copy of the input, kept so that their
// buffers are reused from one document to the next.
struct FastParser {
  simdjson::dom::parser parser;
  std::string padded;
};

// Documents up to this size are read with a kept parser; a larger one gets
// a parser of its own, so that one big upload does not leave its buffers
// held.
constexpr size_t kKeptParserBytes = size_t{1} << 20;
// Parsers kept for the next document, shared by every thread: one kept per
// thread had each of the hundreds of threads that read a subject's calls
// hold buffers sized for the largest document it ever read (measured:
// 1 MiB documents to every API subject left 1.2 GiB held).
constexpr size_t kKeptParsers = 4;

class ParserPool {
 public:
  std::unique_ptr<FastParser> Take() {
    {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        std::unique_ptr<FastParser> fp = std::move(kept_.back());
        kept_.pop_back();
        return fp;
      }
    }
    return std::make_unique<FastParser>();
  }
  void Give(std::unique_ptr<FastParser> fp) {
    std::lock_guard lock(mu_);
    if (kept_.size() < kKeptParsers) kept_.push_back(std::move(fp));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<FastParser>> kept_;
};

ParserPool& parserPool() {
  static ParserPool* pool = new ParserPool;
  return *pool;
}

}  // namespace

std::string GoPrint(const Json& doc) { return GoPrintOf(JsonNlNode(doc)); }

Error AppendNormalizedJSON(std::string& out, const Json& j) { return AppendNormalized(out, JsonNlNode(j)); }

Error DecodeDOM(const Json& doc, const TypeInfo& type, void* value) {
  Decoder<JsonNlNode> d({}, false);
  d.SetRoot(RootName(type));
  return d.Value(JsonNlNode(doc), type, value);
}

std::optional<Error> DecodeJSONFast(std::string_view text, const TypeInfo& type, void* value) {
  const bool keep = text.size() <= kKeptParserBytes;
  std::unique_ptr<FastParser> fp = keep ? parserPool().Take() : std::make_unique<FastParser>();
  struct Release {
    std::unique_ptr<FastParser>& fp;
    bool keep;
    ~Release() {
      if (keep) parserPool().Give(std::move(fp));
    }
  } release{fp, keep};
  // Nested as deeply as the fallback allows: deeper documents are refused by
  // both, and one between simdjson's own limit and that one would otherwise
  // be built as nlohmann's tree, many times the size of the text.
  if (fp->parser.max_depth() < static_cast<size_t>(kMaxDepth) &&
      fp->parser.allocate(std::max(text.size(), size_t{4096}), kMaxDepth) != simdjson::SUCCESS)
    return std::nullopt;
  // The parser reads up to SIMDJSON_PADDING bytes past the end.
  fp->padded.assign(text);
  fp->padded.append(simdjson::SIMDJSON_PADDING, '\0');
  simdjson::dom::element root;
  if (fp->parser.parse(fp->padded.data(), text.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
  const simdjson::dom::document& doc = fp->parser.doc;
  Decoder<JsonTapeNode> d(text, true);
  d.SetRoot(RootName(type));
  return d.Value(JsonTapeNode(doc.tape.get(), doc.string_buf.get(), 1), type, value);
}

Error DecodeJSONFallback(std::string_view text, const TypeInfo& type, void* value) {
  return DecodeJSONFallback(text, type, value, TextRule::kRepair);
}

Error DecodeJSONFallback(std::string_view text, const TypeInfo& type, void* value, TextRule rule) {
  std::string repaired;
  std::string_view input = text;
  const Prescan pre = Scan(text);
  if (pre.too_deep_at != std::string_view::npos)
    return Error::New(fmt::format("json: exceeded max depth at offset {}", pre.too_deep_at));
  if (pre.needs_repair && rule == TextRule::kRefuse)
    return Error::New(fmt::format("json: invalid UTF-8 at offset {}", pre.repair_at));
  if (pre.needs_repair) {
    repaired = Repair(text);
    input = repaired;
  }
  Json doc = Json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return SyntaxError(input, type);
  Decoder<JsonNlNode> d(input, true);
  d.SetRoot(RootName(type));
  return d.Value(JsonNlNode(doc), type, value);
}

Error DecodeJSON(std::string_view text, const TypeInfo& type, void* value) {
  return DecodeJSON(text, type, value, TextRule::kRepair);
}

Error DecodeJSON(std::string_view text, const TypeInfo& type, void* value, TextRule rule) {
  helpers::NoteLargeBuffer(text.size());
  // Nothing is written to the value before the fast parser has accepted the
  // whole document, so the fallback starts from the value as it was given.
  // What the fast parser accepts is valid UTF-8 without lone surrogates.
  if (std::optional<Error> fast = DecodeJSONFast(text, type, value)) return *std::move(fast);
  return DecodeJSONFallback(text, type, value, rule);
}

}  // namespace tulmar::ds
