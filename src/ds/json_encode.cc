// The JSON writer.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "ds/json.h"
#include "ds/number.h"
#include "helpers/quote.h"

namespace tulmar::ds {

namespace {

using helpers::Error;

// Turns a value, given as a TypeInfo and an untyped pointer, into JSON text appended to the
// caller's string. AppendJSON sets up an Encoder on that string, and its Value method switches on
// the kind: plain kinds are written at once, while records, lists, maps and nullables come back to
// Value for their parts. Record asks IsEmptyValue whether an omitempty field is left out.
// Everything shares the one output string, and an error ends the walk without taking back what was
// already appended. The pointer must match the kind, because each cast relies on the kind alone.
constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes written as they are: printable, not " \ < > &.
constexpr auto kSafe = [] {
  // Starts all false, so the control bytes below 0x20 stay marked for escaping; 0x7F falls inside
  // the loop and goes out as it is.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Packs three bytes into 24 bits and writes them as four 6-bit digits: "Man" is 0x4D616E and
// becomes TWFu.
void AppendBase64(std::string& out, std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over are padded to four characters: "M" gives TQ== and "Ma" gives TWE=.
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t v = b[i] << 16;
    if (rest == 2) v |= b[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// Takes 0 to 99 only; anything else would yield characters that are not digits.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// RFC 3339 in UTC, fraction without trailing zeros; years 0 to 9999 only.
Error AppendTime(std::string& out, const Time& t) {
  const int64_t sec = t.Unix();
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  // Division truncates towards zero, so a negative count needs moving to the day before: -1 second
  // gives days 0 and rem -1, which become day -1 and 86399, that is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const helpers::CivilDate c = helpers::CivilFromDays(days);
  // Checked before anything is appended. The year is written below as two pairs of digits, 2024 as
  // 20 and 24, which works for this range only.
  if (c.year < 0 || c.year > 9999) return Error::New("Time.MarshalJSON: year outside of range [0,9999]");
  out += '"';
  const int y = static_cast<int>(c.year);
  Append2(out, y / 100);
  Append2(out, y % 100);
  out += '-';
  Append2(out, c.month);
  out += '-';
  Append2(out, c.day);
  out += 'T';
  Append2(out, static_cast<int>(rem / 3600));
  out += ':';
  Append2(out, static_cast<int>(rem / 60 % 60));
  out += ':';
  Append2(out, static_cast<int>(rem % 60));
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    char frac[9];
    // Filled from the right so that leading zeros are kept: 5000000 ns becomes 005000000 and, once
    // trimmed, .005.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    // The trimming needs no lower bound, since ns is not zero here and so some digit stops it.
    int n = 9;
    while (frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, n);
  }
  out += "Z\"";
  return {};
}

template <class I>
void AppendInt(std::string& out, I v) {
  // The longest 64-bit number, -9223372036854775808, takes 20 characters, so to_chars has room and
  // its error code needs no look.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// A raw value goes out compacted, with the writer's escapes, as the peers'
// writer treats the output of a custom marshaller.
Error AppendRaw(std::string& out, std::string_view raw) {
  bool in_string = false;
  // out may already hold text, so the length on entry is kept to tell at the end whether this call
  // wrote anything. A text of whitespace alone fails that way, as does a string left open.
  size_t start = out.size();
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (in_string) {
      // An escape is copied as a pair, so that an escaped quote does not end the string and the
      // second of two backslashes does not escape the quote after it. A lone backslash at the very
      // end falls through, and the string then counts as open.
      if (c == '\\' && i + 1 < raw.size()) {
        out += c;
        out += raw[++i];
        continue;
      }
      if (c == '"') in_string = false;
    } else {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xF];
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029, which older JavaScript
      // takes for line ends. The extra step of two, with the loop's own, passes all three bytes.
      out += "\\u202";
      out += raw[i + 2] == '\xA8' ? '8' : '9';
      i += 2;
    } else {
      out += c;
    }
  }
  if (in_string || out.size() == start)
    return Error::New("json: error calling MarshalJSON for type json.RawMessage: invalid JSON");
  return {};
}

// A map entry with its key already in text form. The value is a pointer into the map, not a copy,
// so it must stay good after the walk that collected it.
struct KeyText {
  std::string text;
  const void* value;
};

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  // The switch has no default, so a compiler can warn when a kind is added; IsEmptyValue needs the
  // same case, and KeyToText too if the kind can be a map key.
  Error Value(const TypeInfo& t, const void* p) {
    switch (t.kind) {
      case Kind::kInt:
      case Kind::kInt64:
        // The quoted form writes 42 as "42"; it applies to these two kinds and not to the narrower
        // or unsigned ones.
        if (t.quoted) out_ += '"';
        AppendInt(out_, *static_cast<const int64_t*>(p));
        if (t.quoted) out_ += '"';
        return {};
      case Kind::kInt8:
        AppendInt(out_, int{*static_cast<const int8_t*>(p)});
        return {};
      case Kind::kInt16:
        AppendInt(out_, *static_cast<const int16_t*>(p));
        return {};
      case Kind::kInt32:
        AppendInt(out_, *static_cast<const int32_t*>(p));
        return {};
      case Kind::kUint8:
        AppendInt(out_, unsigned{*static_cast<const uint8_t*>(p)});
        return {};
      case Kind::kUint16:
        AppendInt(out_, *static_cast<const uint16_t*>(p));
        return {};
      case Kind::kUint32:
        AppendInt(out_, *static_cast<const uint32_t*>(p));
        return {};
      case Kind::kUint64:
        AppendInt(out_, *static_cast<const uint64_t*>(p));
        return {};
      case Kind::kFloat32:
        // The width goes along because the float is widened on the way: 0.1f as a double is
        // 0.10000000149011612, and the value alone no longer shows where it came from.
        return Float(*static_cast<const float*>(p), 32);
      case Kind::kFloat64:
        return Float(*static_cast<const double*>(p), 64);
      case Kind::kBool:
        out_ += *static_cast<const bool*>(p) ? "true" : "false";
        return {};
      case Kind::kText:
        AppendJSONString(out_, *static_cast<const std::string*>(p));
        return {};
      case Kind::kBytes: {
        const auto& b = *static_cast<const Bytes*>(p);
        // Null and empty differ here: no data gives null, data of length zero gives "".
        if (!b.data) {
          out_ += "null";
          return {};
        }
        out_ += '"';
        AppendBase64(out_, *b.data);
        out_ += '"';
        return {};
      }
      case Kind::kTime:
        return AppendTime(out_, *static_cast<const Time*>(p));
      case Kind::kNullableTime: {
        const auto& t2 = *static_cast<const std::optional<Time>*>(p);
        if (!t2) {
          out_ += "null";
          return {};
        }
        return AppendTime(out_, *t2);
      }
      case Kind::kDuration:
        out_ += '"';
        // Goes between the quotes without escaping, so the formatted text must hold no quote or
        // backslash.
        out_ += helpers::FormatDuration(*static_cast<const Duration*>(p));
        out_ += '"';
        return {};
      case Kind::kNanos:
        // Reads the same Duration type as the case above, but writes the bare count.
        AppendInt(out_, static_cast<const Duration*>(p)->ns);
        return {};
      case Kind::kRecord:
        return Record(t.record(), p);
      case Kind::kNullableRecord:
      case Kind::kNullable:
        // Asked first, so that get is called only when there is a value to point at.
        if (!t.nullable->has_value(p)) {
          out_ += "null";
          return {};
        }
        return Value(*t.elem, t.nullable->get(p));
      case Kind::kRawJSON: {
        const auto& r = *static_cast<const RawJSON*>(p);
        // Must come before AppendRaw, which reports an empty text as an error.
        if (r.text.empty()) {
          out_ += "null";
          return {};
        }
        return AppendRaw(out_, r.text);
      }
      case Kind::kAny: {
        const auto& a = *static_cast<const Any*>(p);
        // The stored text goes out unchanged, without AppendRaw, so it must already be compact and
        // escaped as this writer does it.
        out_ += a.json().empty() ? std::string_view("null") : std::string_view(a.json());
        return {};
      }
      case Kind::kError:
        // An error that is set shows as an empty object; its message is not written.
        out_ += *static_cast<const helpers::Error*>(p) ? "{}" : "null";
        return {};
      case Kind::kList:
      case Kind::kTagSet:
      case Kind::kTagInvalidation:
      case Kind::kDomainInvalidation:
        return List(t, p);
      case Kind::kMap:
      case Kind::kMapIntString:
      case Kind::kMapStringString:
        return Map(t, p);
    }
    return Error::New("json: unsupported type");
  }

 private:
  Error Float(double v, int bits) {
    // JSON has no form for NaN or the infinities, so they fail before anything is appended.
    if (std::isnan(v) || std::isinf(v)) return Error::New("json: unsupported value: " + FormatFloatG(v, bits));
    AppendFloatJSON(out_, v, bits);
    return {};
  }

  Error Record(const Description& d, const void* p) {
    const char* base = static_cast<const char*>(p);
    out_ += '{';
    bool first = true;
    for (const JSONField& f : d.json()) {
      const void* fp = base + f.offset;
      // Skipped before the comma is considered, so leaving out the first field does not produce a
      // leading comma.
      if (f.omitempty && IsEmptyValue(*f.type, fp)) continue;
      if (!first) out_ += ',';
      first = false;
      // The value follows directly, so the prefix has to carry the quoted name and the colon.
      out_ += f.prefix;
      if (Error err = Value(*f.type, fp)) return err;
    }
    out_ += '}';
    return {};
  }

  Error List(const TypeInfo& t, const void* p) {
    const ListOps& ops = *t.list;
    if (ops.is_null(p)) {
      // The column types write a null list as an empty one.
      out_ += t.kind == Kind::kList ? "null" : "[]";
      return {};
    }
    const size_t n = ops.size(p);
    const char* data = static_cast<const char*>(ops.data(p));
    out_ += '[';
    for (size_t i = 0; i < n; ++i) {
      if (i) out_ += ',';
      // Elements lie side by side in memory, stride bytes apart: with a stride of 32, element 3
      // starts at byte 96.
      if (Error err = Value(*t.elem, data + i * ops.stride)) return err;
    }
    out_ += ']';
    return {};
  }

  Error Map(const TypeInfo& t, const void* p) {
    const MapOps& ops = *t.map;
    if (ops.is_null(p)) {
      out_ += t.kind == Kind::kMap ? "null" : "{}";
      return {};
    }
    const TypeInfo& key = *t.key;
    // Plain text keys come sorted by their bytes already; any other key is
    // sorted by its text.
    if (key.kind == Kind::kText && !key.named) {
      // The callback captures nothing; its state travels through the untyped context pointer
      // instead.
      struct Ctx {
        Encoder* self;
        const TypeInfo* elem;
        bool first;
        Error err;
      } ctx{this, t.elem, true, {}};
      out_ += '{';
      ops.each(p, &ctx, [](void* c, const void* k, const void* v) {
        auto& x = *static_cast<Ctx*>(c);
        // The callback returns nothing and so cannot stop the walk. After a failure the remaining
        // entries are passed over, which keeps the first error.
        if (x.err) return;
        if (!x.first) x.self->out_ += ',';
        x.first = false;
        AppendJSONString(x.self->out_, *static_cast<const std::string*>(k));
        x.self->out_ += ':';
        x.err = x.self->Value(*x.elem, v);
      });
      if (ctx.err) return ctx.err;
      out_ += '}';
      return {};
    }
    // The keys have to be turned into text before their order is known, so the entries are
    // collected first and written afterwards.
    struct Ctx {
      const TypeInfo* key;
      std::vector<KeyText> entries;
    } ctx{&key, {}};
    ctx.entries.reserve(ops.size(p));
    ops.each(p, &ctx, [](void* c, const void* k, const void* v) {
      auto& x = *static_cast<Ctx*>(c);
      x.entries.push_back(KeyText{KeyToText(*x.key, k), v});
    });
    // Numbers sort as text too: 10 comes before 9.
    std::sort(ctx.entries.begin(), ctx.entries.end(),
              [](const KeyText& a, const KeyText& b) { return a.text < b.text; });
    out_ += '{';
    bool first = true;
    for (const KeyText& e : ctx.entries) {
      if (!first) out_ += ',';
      first = false;
      AppendJSONString(out_, e.text);
      out_ += ':';
      if (Error err = Value(*t.elem, e.value)) return err;
    }
    out_ += '}';
    return {};
  }

  // Gives the bare text, such as -5; the quotes and escapes are added by AppendJSONString when the
  // entry is written.
  static std::string KeyToText(const TypeInfo& key, const void* k) {
    std::string s;
    switch (key.kind) {
      case Kind::kText:
        return *static_cast<const std::string*>(k);
      case Kind::kInt:
      case Kind::kInt64:
        AppendInt(s, *static_cast<const int64_t*>(k));
        break;
      case Kind::kInt8:
        AppendInt(s, int{*static_cast<const int8_t*>(k)});
        break;
      case Kind::kInt16:
        AppendInt(s, *static_cast<const int16_t*>(k));
        break;
      case Kind::kInt32:
        AppendInt(s, *static_cast<const int32_t*>(k));
        break;
      case Kind::kUint8:
        AppendInt(s, unsigned{*static_cast<const uint8_t*>(k)});
        break;
      case Kind::kUint16:
        AppendInt(s, *static_cast<const uint16_t*>(k));
        break;
      case Kind::kUint32:
        AppendInt(s, *static_cast<const uint32_t*>(k));
        break;
      case Kind::kUint64:
        AppendInt(s, *static_cast<const uint64_t*>(k));
        break;
      default:
        break;
    }
    return s;
  }

  std::string& out_;
};

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  // Bytes from start up to i are read but not yet copied. Each escape first flushes that run, then
  // moves start past the character it replaced; without the flush the text before it would be
  // lost.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other control bytes, and < > & so that a text is safe inside HTML.
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t len = 0;
    const char32_t r = helpers::DecodeRune(s, i, len);
    // A length of 1 marks a byte that is not valid UTF-8, and just that byte is replaced. A
    // genuine U+FFFD in the text is three bytes long and is copied as it is.
    if (r == 0xFFFD && len == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      // The low four bits give the last digit: 8 for U+2028, 9 for U+2029.
      out += kHex[r & 0xF];
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Decides what omitempty drops; p must match the kind just as for Encoder::Value.
bool IsEmptyValue(const TypeInfo& t, const void* p) {
  switch (t.kind) {
    case Kind::kInt:
    case Kind::kInt64:
      return *static_cast<const int64_t*>(p) == 0;
    case Kind::kInt8:
      return *static_cast<const int8_t*>(p) == 0;
    case Kind::kInt16:
      return *static_cast<const int16_t*>(p) == 0;
    case Kind::kInt32:
      return *static_cast<const int32_t*>(p) == 0;
    case Kind::kUint8:
      return *static_cast<const uint8_t*>(p) == 0;
    case Kind::kUint16:
      return *static_cast<const uint16_t*>(p) == 0;
    case Kind::kUint32:
      return *static_cast<const uint32_t*>(p) == 0;
    case Kind::kUint64:
      return *static_cast<const uint64_t*>(p) == 0;
    case Kind::kFloat32:
      // Negative zero equals zero and so counts as empty. NaN does not, so such a field reaches
      // Float and fails there.
      return *static_cast<const float*>(p) == 0;
    case Kind::kFloat64:
      return *static_cast<const double*>(p) == 0;
    case Kind::kBool:
      return !*static_cast<const bool*>(p);
    case Kind::kText:
      return static_cast<const std::string*>(p)->empty();
    case Kind::kBytes:
      // Null and zero-length bytes both count as empty, though Value writes them differently.
      return static_cast<const Bytes*>(p)->size() == 0;
    case Kind::kTime:
    case Kind::kRecord:
      return false;  // records, a time among them, are never empty
    case Kind::kNullableTime:
      return !static_cast<const std::optional<Time>*>(p)->has_value();
    case Kind::kDuration:
    case Kind::kNanos:
      return static_cast<const Duration*>(p)->ns == 0;
    case Kind::kNullableRecord:
    case Kind::kNullable:
      // Only absence counts: a nullable that holds 0 is still written.
      return !t.nullable->has_value(p);
    case Kind::kRawJSON:
      return static_cast<const RawJSON*>(p)->text.empty();
    case Kind::kAny:
      return static_cast<const Any*>(p)->is_null();
    case Kind::kError:
      return !*static_cast<const helpers::Error*>(p);
    case Kind::kList:
    case Kind::kTagSet:
    case Kind::kTagInvalidation:
    case Kind::kDomainInvalidation:
      // Called without a null check, unlike in List, so size must also work on a null list; the
      // map case below relies on the same.
      return t.list->size(p) == 0;
    case Kind::kMap:
    case Kind::kMapIntString:
    case Kind::kMapStringString:
      return t.map->size(p) == 0;
  }
  // An unknown kind counts as not empty, so that Value gets to report it.
  return false;
}

// Adds to whatever out already holds. On an error the partial text stays, for instance [1, when
// the second element of a list fails, so the caller must drop it.
helpers::Error AppendJSON(std::string& out, const TypeInfo& type, const void* value) {
  return Encoder(out).Value(type, value);
}

}  // namespace tulmar::ds
