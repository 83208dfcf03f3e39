/*
 * Turns result rows in the server's text form into records. A plan, built once per record
 * description and list of column names, says which column fills which field; a Mapper joins it
 * with the result's type OIDs into steps, and Map runs those steps for a row. Each value goes to
 * DecodeValue, which chooses a decoder by the field's kind and the OID and recurses into arrays
 * and composites. Plans live in a shared table that is read without a lock and written under a
 * mutex.
 */
#include "dbl/rowmap.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "dbl/certificate_cols.h"
#include "ds/certificate.h"
#include "ds/columns.h"
#include "ds/db_value.h"
#include "ds/json.h"
#include "helpers/text.h"

namespace tulmar::dbl::rowmap {

using helpers::Error;
using helpers::Errorf;

namespace {

// Type OIDs of the built-in types the decoders tell apart.
enum Oid : uint32_t {
  kOidUnknown = 0,  // inside arrays of unknown types and composites
  kOidBool = 16,
  kOidBytea = 17,
  kOidChar = 18,
  kOidInt8 = 20,
  kOidInt2 = 21,
  kOidInt4 = 23,
  kOidText = 25,
  kOidOid = 26,
  kOidJSON = 114,
  kOidFloat4 = 700,
  kOidFloat8 = 701,
  kOidVarchar = 1043,
  kOidDate = 1082,
  kOidTimestamp = 1114,
  kOidTimestamptz = 1184,
  kOidNumeric = 1700,
  kOidUUID = 2950,
  kOidJSONB = 3802,
};

bool IsJSONOid(uint32_t oid) { return oid == kOidJSON || oid == kOidJSONB; }
// numeric counts as a float here because its text may carry a fraction.
bool IsFloatOid(uint32_t oid) { return oid == kOidFloat4 || oid == kOidFloat8 || oid == kOidNumeric; }
bool IsIntOid(uint32_t oid) { return oid == kOidInt2 || oid == kOidInt4 || oid == kOidInt8 || oid == kOidOid; }

// The element type of the built-in array types; unknown for the others
// (arrays of composite and enum types have OIDs of their own).
uint32_t ElementOid(uint32_t array) {
  switch (array) {
    case 1000: return kOidBool;
    case 1001: return kOidBytea;
    case 1002: return kOidChar;
    case 1005: return kOidInt2;
    case 1007: return kOidInt4;
    case 1009: return kOidText;
    case 1015: return kOidVarchar;
    case 1016: return kOidInt8;
    case 1021: return kOidFloat4;
    case 1022: return kOidFloat8;
    case 1028: return kOidOid;
    case 1115: return kOidTimestamp;
    case 1182: return kOidDate;
    case 1185: return kOidTimestamptz;
    case 1231: return kOidNumeric;
    case 199: return kOidJSON;
    case 2951: return kOidUUID;
    case 3807: return kOidJSONB;
    default: return kOidUnknown;
  }
}

// Equal once underscores are dropped from both and letter case is ignored.
bool LooseEqual(std::string_view a, std::string_view b) {
  // Two cursors skip underscores as they go, so nothing is allocated: PrivateTokenID equals
  // private_token_id.
  size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && a[i] == '_') ++i;
    while (j < b.size() && b[j] == '_') ++j;
    // Trailing underscores are already skipped here, so the names are equal only if both ran out
    // together.
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (helpers::AsciiLower(a[i]) != helpers::AsciiLower(b[j])) return false;
    ++i;
    ++j;
  }
}

// The name a field is matched by, as errors name it.
std::string_view ColumnNameOf(const ds::Field& f) {
  return f.ExactColumn() ? std::string_view(f.column) : f.name;
}

// An exact column must match byte for byte, including case and underscores; other fields match
// loosely by their name.
bool Matches(const ds::Field& f, std::string_view column) {
  return f.ExactColumn() ? f.column == column : LooseEqual(f.name, column);
}

// Column order changes the hash, the column types do not enter it: a plan holds no types, so
// results with the same names and different types share one.
size_t HashKey(const ds::Description* desc, const Rows& rows) {
  size_t h = std::hash<const void*>{}(desc);
  for (const FieldDescription& fd : rows.FieldDescriptions())
    h = (h ^ std::hash<std::string_view>{}(fd.Name)) * 1099511628211ull + 0x9e3779b97f4a7c15ull;
  return h;
}

// Only counts, and guards no other data, so relaxed ordering is enough.
std::atomic<int64_t> g_builds{0};

}  // namespace

// Fills a plan completely before anyone else can see it; from then on it is handled as const.
// Mismatches are stored in the plan instead of returned, since whether a missing column matters
// depends on the mapping mode.
class PlanBuilder {
 public:
  static Plan* Build(const ds::Description& desc, const Rows& rows, size_t hash) {
    auto* p = new Plan;
    p->desc_ = &desc;
    p->hash_ = hash;
    for (const FieldDescription& fd : rows.FieldDescriptions()) p->columns_.push_back(fd.Name);
    const std::vector<std::string>& cols = p->columns_;
    p->targets_.assign(cols.size(), ColumnTarget{});

    // Each field takes the first column it matches; a later field taking the
    // same column replaces an earlier one.
    for (const ds::FlatField& ff : desc.flat()) {
      const ds::Field& f = *ff.field;
      if (!f.TakesResultColumn()) continue;
      bool found = false;
      for (size_t c = 0; c < cols.size(); ++c) {
        if (!Matches(f, cols[c])) continue;
        // The search stops at the first match, so with columns id, id the second one stays without
        // a field and becomes the plan's column error.
        p->targets_[c] = ColumnTarget{&f, ff.offset};
        found = true;
        break;
      }
      // Only the first field without a column is remembered, and only strict mapping reports it.
      if (!found && !p->strict_error_)
        p->strict_error_ = Errorf("cannot find column {} of {} in returned row", ColumnNameOf(f), desc.name());
    }
    // A column that no field took is an error in both modes; the first such column is the one
    // named.
    for (size_t c = 0; c < cols.size(); ++c) {
      if (p->targets_[c].field != nullptr) continue;
      p->column_error_ = Errorf("{} has no field for column {}", desc.name(), cols[c]);
      break;
    }
    g_builds.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
};

namespace {

// The plans, in an open-addressing table whose slots readers load without a
// lock. Writers (the first use of a pair) serialise on a mutex, fill a free
// slot, and swap in a table twice the size when half full; a replaced table
// is kept, since readers may still be probing it. Plans are never freed.
class PlanTable {
 public:
  // Sizes must be powers of two, since slots are picked with a mask of size - 1; 64 gives mask 63,
  // and doubling keeps the rule.
  PlanTable() { current_.store(NewTable(64), std::memory_order_release); }

  // The returned plan stays valid until the process ends. Descriptions are told apart by address,
  // so one must stay at its address for as long as its plans are used.
  const Plan& Get(const ds::Description& desc, const Rows& rows) {
    const size_t h = HashKey(&desc, rows);
    if (const Plan* p = Find(*current_.load(std::memory_order_acquire), h, desc, rows)) return *p;
    // Another thread may have added the plan between the first lookup and the lock, so the lookup
    // is repeated before building.
    std::lock_guard lk(mu_);
    Table* t = current_.load(std::memory_order_relaxed);
    if (const Plan* p = Find(*t, h, desc, rows)) return *p;
    const Plan* p = PlanBuilder::Build(desc, rows, h);
    // Keeps at least half the slots free, which is what ends a probe. With 64 slots the 32nd plan
    // still fits (64 > 64 is false); the 33rd gives 66 > 64 and moves all plans to 128 slots.
    if ((t->count + 1) * 2 > t->mask + 1) {
      Table* bigger = NewTable((t->mask + 1) * 2);
      for (size_t i = 0; i <= t->mask; ++i)
        if (const Plan* q = t->slots[i].load(std::memory_order_relaxed)) Insert(*bigger, q);
      retired_.push_back(t);
      t = bigger;
      Insert(*t, p);
      // Published only after the old plans and the new one are in, so a reader that loads the
      // bigger table finds them all.
      current_.store(t, std::memory_order_release);
    } else {
      Insert(*t, p);
    }
    return *p;
  }

 private:
  // count is changed only by Insert, by a writer holding the mutex; readers use mask and slots
  // alone. An empty slot is null.
  struct Table {
    size_t mask = 0;
    size_t count = 0;
    std::unique_ptr<std::atomic<const Plan*>[]> slots;
  };

  static Table* NewTable(size_t size) {
    auto* t = new Table;
    t->mask = size - 1;
    t->slots.reset(new std::atomic<const Plan*>[size]);
    // Each slot needs an explicit null, because a null slot is what tells a probe to stop.
    for (size_t i = 0; i < size; ++i) t->slots[i].store(nullptr, std::memory_order_relaxed);
    return t;
  }

  // Equal hashes do not prove equal columns, so the names are compared one by one; the hash just
  // rejects most candidates cheaply.
  static bool Same(const Plan& p, size_t h, const ds::Description& desc, const Rows& rows) {
    if (p.hash() != h || &p.desc() != &desc) return false;
    const auto& fds = rows.FieldDescriptions();
    if (p.columns().size() != fds.size()) return false;
    for (size_t i = 0; i < fds.size(); ++i)
      if (p.columns()[i] != fds[i].Name) return false;
    return true;
  }

  static const Plan* Find(const Table& t, size_t h, const ds::Description& desc, const Rows& rows) {
    // Linear probing from the hash's slot, wrapping at the end. Plans are never removed, so the
    // first null slot proves the key is absent.
    for (size_t i = h & t.mask;; i = (i + 1) & t.mask) {
      const Plan* p = t.slots[i].load(std::memory_order_acquire);
      if (p == nullptr) return nullptr;
      if (Same(*p, h, desc, rows)) return p;
    }
  }

  // Needs a free slot, and either the mutex or a table not yet published. It does not look for
  // duplicates; Get has done so.
  static void Insert(Table& t, const Plan* p) {
    size_t i = p->hash() & t.mask;
    while (t.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & t.mask;
    // The release pairs with the acquire load in Find: a reader that sees the pointer also sees
    // the finished plan behind it.
    t.slots[i].store(p, std::memory_order_release);
    ++t.count;
  }

  std::atomic<Table*> current_{nullptr};
  std::mutex mu_;
  // Keeps replaced tables reachable; freeing one could pull the slots away from a reader still
  // probing it.
  std::vector<Table*> retired_;
};

PlanTable& Plans() {
  static PlanTable* t = new PlanTable;  // never destroyed: used until the process ends
  return *t;
}

// ---- Decoding one value ----

Error DecodeValue(const ds::TypeInfo& t, uint32_t oid, std::string_view text, void* dst);
bool IsLocationDetails(const ds::TypeInfo& t);

Error NullInto(const ds::TypeInfo& t) { return Errorf("cannot scan NULL into {}", t.name); }

// Kinds that can express absence are reset to it, kinds with a column scan of their own are handed
// a null value to judge, and the rest, such as plain numbers, text and times, refuse NULL.
Error DecodeNull(const ds::TypeInfo& t, void* dst) {
  using ds::Kind;
  switch (t.kind) {
    case Kind::kNullableTime:
      static_cast<std::optional<helpers::Time>*>(dst)->reset();
      return {};
    case Kind::kNullable:
    case Kind::kNullableRecord:
      t.nullable->reset(dst);
      return {};
    case Kind::kList:
      t.list->set_null(dst);
      return {};
    case Kind::kMap:
      t.map->set_null(dst);
      return {};
    case Kind::kBytes:
      static_cast<ds::Bytes*>(dst)->data.reset();
      return {};
    case Kind::kRawJSON:
      static_cast<ds::RawJSON*>(dst)->text.clear();
      return {};
    case Kind::kAny:
      *static_cast<ds::Any*>(dst) = ds::Any();
      return {};
    case Kind::kRecord:
      // Location details are the one record kind that takes a NULL; its own Scan decides what that
      // means.
      if (!IsLocationDetails(t)) return NullInto(t);
      return static_cast<ds::CertificateLocationDetails*>(dst)->Scan(std::nullopt, &DecodeCompositeLenient);
    case Kind::kDuration:
    case Kind::kNanos:
      // Only the conversion's verdict on a null value is passed on; the duration itself is not
      // written.
      return ds::DurationFromDB(ds::DBValue()).err();
    case Kind::kMapIntString:
    case Kind::kMapStringString:
    case Kind::kTagSet:
    case Kind::kTagInvalidation:
    case Kind::kDomainInvalidation:
      return ds::detail::ColumnScan(t, dst, ds::DBValue());
    default:
      return NullInto(t);
  }
}

// A NULL into a field: the empty text where the field asks for it
// (`asEmpty`, see ds::NullAsEmpty).
Error DecodeNullInto(const ds::TypeInfo& t, bool asEmpty, void* dst) {
  // The flag matters for text alone; a field of another kind that sets it still follows the
  // ordinary NULL rules.
  if (asEmpty && t.kind == ds::Kind::kText) {
    static_cast<std::string*>(dst)->clear();
    return {};
  }
  return DecodeNull(t, dst);
}

Error CannotConvert(const ds::TypeInfo& t, uint32_t oid) {
  return Errorf("cannot convert a value of type OID {} into {}", oid, t.name);
}

template <class I>
Error StoreChecked(const ds::TypeInfo& t, uint32_t oid, __int128 v, void* dst) {
  // 128 bits hold the full ranges of both int64 and uint64, so the comparison is exact for each
  // target. 300 into a uint8 fails here and leaves the destination unchanged.
  if (v < static_cast<__int128>(std::numeric_limits<I>::min()) ||
      v > static_cast<__int128>(std::numeric_limits<I>::max()))
    return Errorf("value of type OID {} out of range for {}", oid, t.name);
  *static_cast<I*>(dst) = static_cast<I>(v);
  return {};
}

Error StoreInt(const ds::TypeInfo& t, uint32_t oid, __int128 v, void* dst) {
  using ds::Kind;
  switch (t.kind) {
    case Kind::kInt:
    case Kind::kInt64: return StoreChecked<int64_t>(t, oid, v, dst);
    case Kind::kInt8: return StoreChecked<int8_t>(t, oid, v, dst);
    case Kind::kInt16: return StoreChecked<int16_t>(t, oid, v, dst);
    case Kind::kInt32: return StoreChecked<int32_t>(t, oid, v, dst);
    case Kind::kUint8: return StoreChecked<uint8_t>(t, oid, v, dst);
    case Kind::kUint16: return StoreChecked<uint16_t>(t, oid, v, dst);
    case Kind::kUint32: return StoreChecked<uint32_t>(t, oid, v, dst);
    case Kind::kUint64: return StoreChecked<uint64_t>(t, oid, v, dst);
    default: return CannotConvert(t, oid);
  }
}

bool ParseDouble(std::string_view text, double* out) {
  // from_chars takes NaN, Infinity and -Infinity as the server writes them,
  // but no leading plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole text must be consumed; 12abc would otherwise pass as 12.
  return ec == std::errc() && p == text.data() + text.size() && !text.empty();
}

Error DecodeInt(const ds::TypeInfo& t, uint32_t oid, std::string_view text, void* dst) {
  if (oid == kOidChar) {
    // "char": one byte, written as itself, as \ooo when not printable, or
    // as nothing for the zero byte.
    int v = 0;
    if (text.size() == 1) {
      v = static_cast<unsigned char>(text[0]);
    } else if (text.size() == 4 && text[0] == '\\') {
      for (char c : text.substr(1)) {
        if (c < '0' || c > '7') return CannotConvert(t, oid);
        // Octal digits build up from the left: \101 gives 1, 8, 65. A byte such as \377 is 255,
        // which fits a uint8 but is refused for an int8.
        v = v * 8 + (c - '0');
      }
    } else if (!text.empty()) {
      return CannotConvert(t, oid);
    }
    return StoreInt(t, oid, v, dst);
  }
  const char* b = text.data();
  const char* e = b + text.size();
  // Unsigned targets are parsed as uint64, since values above the int64 maximum would fail a
  // signed parse. The range test relies on the unsigned kinds lying next to each other in the
  // enumeration.
  if (t.kind >= ds::Kind::kUint8 && t.kind <= ds::Kind::kUint64) {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(b, e, u);
    if (ec == std::errc() && p == e && b != e) return StoreInt(t, oid, u, dst);
  } else {
    int64_t i = 0;
    auto [p, ec] = std::from_chars(b, e, i);
    if (ec == std::errc() && p == e && b != e) {
      // The parse has already limited the value to 64 bits, so no further range check is needed.
      if (t.kind == ds::Kind::kInt || t.kind == ds::Kind::kInt64) {
        *static_cast<int64_t*>(dst) = i;
        return {};
      }
      return StoreInt(t, oid, i, dst);
    }
  }
  // An integer column that gets here was out of range for the parse, or negative for an unsigned
  // target; trying it as a double could only blur that.
  if (IsIntOid(oid)) return Errorf("cannot read an integer of type OID {} into {}", oid, t.name);
  // A float or numeric text goes into an integer only when it is whole.
  double d = 0;
  if (!ParseDouble(text, &d) || !std::isfinite(d)) return CannotConvert(t, oid);
  // 3.0 is accepted as 3, while 2.5 is refused instead of being cut to 2.
  if (d != std::trunc(d)) return Errorf("cannot scan a fractional value of type OID {} into {}", oid, t.name);
  // Keeps the cast below within __int128. The bound is 2^64 as a double, so exactly 2^64 gets past
  // this test and is refused by StoreChecked.
  if (d < -1.8446744073709552e19 || d > 1.8446744073709552e19)
    return Errorf("value of type OID {} out of range for {}", oid, t.name);
  return StoreInt(t, oid, static_cast<__int128>(d), dst);
}

Error DecodeFloat(const ds::TypeInfo& t, uint32_t oid, std::string_view text, void* dst) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const char* b = text.data();
  const char* e = b + text.size();
  // Parsed directly as a float, so it is rounded once and a value too large for a float is an
  // error instead of infinity.
  if (t.kind == ds::Kind::kFloat32) {
    float f = 0;
    auto [p, ec] = std::from_chars(b, e, f);
    if (ec != std::errc() || p != e || b == e) return CannotConvert(t, oid);
    *static_cast<float*>(dst) = f;
    return {};
  }
  double d = 0;
  auto [p, ec] = std::from_chars(b, e, d);
  if (ec != std::errc() || p != e || b == e) return CannotConvert(t, oid);
  *static_cast<double*>(dst) = d;
  return {};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in the hex output form, \x0a00ff.
bool DecodeHex(std::string_view text, std::string* out) {
  // After the two-byte prefix the digits must come in pairs: \x0a00ff has 8 characters and gives 3
  // bytes, and \x alone gives an empty value.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
  out->clear();
  out->reserve((text.size() - 2) / 2);
  for (size_t i = 2; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    // The output may already hold the bytes before the bad digit; callers return an error in that
    // case.
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool IsHexBytea(uint32_t oid, std::string_view text) {
  // Inside a composite the type is not known, so the \x prefix decides. Text there that begins
  // with \x is therefore read as hex too.
  return oid == kOidBytea || (oid == kOidUnknown && text.size() >= 2 && text[0] == '\\' && text[1] == 'x');
}

Error DecodeBytes(uint32_t oid, std::string_view text, std::string* out) {
  if (IsHexBytea(oid, text)) {
    if (!DecodeHex(text, out)) return Error::New("invalid bytea hex text");
    return {};
  }
  out->assign(text);
  return {};
}

Error DecodeDuration(const ds::TypeInfo& t, uint32_t oid, std::string_view text, void* dst) {
  ds::DBValue v;
  int64_t i = 0;
  double d = 0;
  // The parse stops at the first character that is no digit, so the end position tells 15 from
  // 15m.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  // Inside a composite the type is unknown: a bigint column still comes as
  // its bare nanoseconds, which no duration text looks like.
  if ((IsIntOid(oid) || IsFloatOid(oid) || oid == kOidUnknown) && ec == std::errc() &&
      p == text.data() + text.size())
    v = i;
  else if (IsFloatOid(oid) && ParseDouble(text, &d))
    v = d;
  else if (IsIntOid(oid) || IsFloatOid(oid))
    return CannotConvert(t, oid);
  else
    v = std::string(text);
  // The value arrives here as an integer, a double or a string, and the conversion treats them by
  // that type. 15 from a text column is passed as a string, 15 from a bigint column as an integer.
  auto r = ds::DurationFromDB(v);
  if (!r.ok()) return r.err();
  *static_cast<helpers::Duration*>(dst) = *r;
  return {};
}

Error DecodeTime(uint32_t oid, std::string_view text, helpers::Time* out) {
  auto t = ParseTimestamp(text);
  if (!t) return Errorf("cannot read a value of type OID {} as a time", oid);
  *out = *t;
  return {};
}

// One element of an array or composite text, valid until the next one.
struct Element {
  // Views into the input avoid a copy; buf is needed only when escapes or quotes had to be
  // removed. One Element is reused for a whole text, so a callback must not keep the view.
  std::string_view raw;  // into the input, unless `owned`
  std::string buf;       // the unescaped text, when `owned`
  bool owned = false;
  bool null = false;
  std::string_view text() const { return owned ? std::string_view(buf) : raw; }
  void Reset() {
    raw = {};
    buf.clear();
    owned = null = false;
  }
};

const Error& MalformedArray() {
  static const Error e = Error::New("malformed array text");
  return e;
}

// The inside of an array text ({...}), after an optional dimension
// decoration ([0:1]=); nullopt when it is no array.
std::optional<std::string_view> ArrayBody(std::string_view s) {
  // The bounds are dropped: [0:1]={a,b} yields a,b, and the list is filled from its own start
  // whatever the lower bound was.
  if (!s.empty() && s[0] == '[') {
    const size_t eq = s.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    s.remove_prefix(eq + 1);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  return s.substr(1, s.size() - 2);
}

// The number of top-level elements of an array's inside; -1 when its quotes
// or braces do not close.
long CountElements(std::string_view body) {
  // Counts commas outside quotes and nested braces, plus one: a,"b,c",{1,2} has 3 elements. Blank
  // input has none.
  size_t i = 0;
  while (i < body.size() && helpers::IsAsciiSpace(body[i])) ++i;
  if (i == body.size()) return 0;
  long n = 1;
  int depth = 0;
  bool quoted = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (quoted) {
      // Steps over the escaped character, so that \" does not end the quoted part.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      ++n;
    }
  }
  // Only quotes and braces are checked here; empty or misplaced elements are left for
  // EachArrayElement to refuse.
  return quoted || depth != 0 ? -1 : n;
}

// Calls fn(element) for each top-level element of an array's inside
// (a,"b c",NULL,{1,2}); nested arrays are passed whole.
template <class Fn>
Error EachArrayElement(std::string_view s, Fn&& fn) {
  size_t i = 0;
  const size_t end = s.size();
  auto skip = [&] {
    while (i < end && helpers::IsAsciiSpace(s[i])) ++i;
  };
  skip();
  // Without this, an empty array would reach the unquoted branch and be refused as an empty
  // element.
  if (i == end) return {};
  Element el;
  for (;;) {
    skip();
    el.Reset();
    // A quoted element is never NULL, so "NULL" in quotes stays the four-letter text.
    if (i < end && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < end) {
        const char c = s[i++];
        if (c == '\\' && i < end) {
          el.buf.push_back(s[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          el.buf.push_back(c);
        }
      }
      if (!closed) return MalformedArray();
      el.owned = true;
    } else if (i < end && s[i] == '{') {
      // The nested array is cut out with its own braces for a recursive decode. Quotes are
      // followed so that a brace inside a quoted text does not end it.
      const size_t from = i;
      int depth = 0;
      bool quoted = false;
      for (; i < end; ++i) {
        const char c = s[i];
        if (quoted) {
          if (c == '\\')
            ++i;
          else if (c == '"')
            quoted = false;
        } else if (c == '"') {
          quoted = true;
        } else if (c == '{') {
          ++depth;
        } else if (c == '}' && --depth == 0) {
          ++i;
          break;
        }
      }
      // The input ended before the braces closed.
      if (depth != 0) return MalformedArray();
      el.raw = s.substr(from, i - from);
    } else {
      const size_t from = i;
      bool escaped = false;
      while (i < end && s[i] != ',') {
        if (s[i] == '\\') escaped = true;
        ++i;
      }
      size_t to = i;
      while (to > from && helpers::IsAsciiSpace(s[to - 1])) --to;
      const std::string_view raw = s.substr(from, to - from);
      // An empty array text must be written as "", so a,,b and a trailing comma are malformed.
      // Composites differ: there nothing between commas means NULL.
      if (raw.empty()) return MalformedArray();
      // An escape makes the element plain text, so NULL is looked for only when there is no
      // backslash.
      if (escaped) {
        for (size_t k = 0; k < raw.size(); ++k) {
          if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
          el.buf.push_back(raw[k]);
        }
        el.owned = true;
      } else {
        el.null = helpers::AsciiEqualFold(raw, "null");
        el.raw = raw;
      }
    }
    if (Error e = fn(el)) return e;
    skip();
    if (i == end) return {};
    // After an element only a comma or the end may follow, as in "a"b, which stops here.
    if (s[i] != ',') return MalformedArray();
    ++i;
  }
}

// Calls fn(element) for each element of a composite text ((1,"a b",,t)):
// an element with nothing in it is NULL, "" inside quotes is a quote, a
// backslash takes the next byte as it is. The empty row () has none.
template <class Fn>
Error EachCompositeElement(std::string_view s, Fn&& fn) {
  if (s.size() < 2 || s.front() != '(' || s.back() != ')') return Error::New("malformed composite text");
  // A row with a single NULL column has this same text, so it also yields no element.
  if (s.size() == 2) return {};
  size_t i = 1;
  const size_t end = s.size() - 1;
  Element el;
  // Elements are always assembled in buf, because quoted and unquoted stretches may alternate
  // within one element.
  el.owned = true;
  for (;;) {
    el.buf.clear();
    // any separates an empty text from NULL: (,"") gives a NULL and then an empty text, because
    // the opening quote sets it.
    bool any = false, quoted = false;
    while (i < end) {
      const char c = s[i];
      if (quoted) {
        if (c == '"') {
          // A doubled quote stands for one quote and the text goes on; a single one closes the
          // quoted stretch.
          if (i + 1 < end && s[i + 1] == '"') {
            el.buf.push_back('"');
            i += 2;
            continue;
          }
          quoted = false;
          ++i;
          continue;
        }
      } else if (c == ',') {
        break;
      } else if (c == '"') {
        quoted = true;
        any = true;
        ++i;
        continue;
      }
      // Applies inside and outside quotes; the escaped byte is taken as it is, even a comma or a
      // quote.
      if (c == '\\' && i + 1 < end) {
        el.buf.push_back(s[i + 1]);
        i += 2;
        any = true;
        continue;
      }
      el.buf.push_back(c);
      any = true;
      ++i;
    }
    if (quoted) return Error::New("malformed composite text");
    el.null = !any;
    if (Error e = fn(el)) return e;
    // Checked before the comma is stepped over, so (1,) gets one more round and yields 1 and a
    // NULL.
    if (i == end) return {};
    ++i;  // the comma
  }
}

// Works in two passes: the first counts the elements so the list can be sized once, the second
// decodes each into its place. After an error the list keeps its new size with the later elements
// not decoded.
Error DecodeArray(const ds::TypeInfo& t, uint32_t arrayOid, std::string_view text, void* dst) {
  const auto body = ArrayBody(text);
  if (!body) return MalformedArray();
  const long n = CountElements(*body);
  if (n < 0) return MalformedArray();
  const ds::TypeInfo& et = *t.elem;
  const uint32_t elemOid = ElementOid(arrayOid);
  char* const first = static_cast<char*>(t.list->reset(dst, static_cast<size_t>(n)));
  // List elements are reached through a byte stride because their C++ type is not known here.
  const size_t stride = t.list->stride;
  long k = 0;
  return EachArrayElement(*body, [&](const Element& el) -> Error {
    // Guards the list's memory: no element is written past the counted size, even if the two
    // passes disagree.
    if (k >= n) return MalformedArray();
    void* p = first + static_cast<size_t>(k++) * stride;
    // The element type decides about NULL, so {1,NULL} fails for a list of plain integers.
    if (el.null) return DecodeNull(et, p);
    const std::string_view v = el.text();
    // An inner array keeps the outer array's OID, as the server uses one array type for all
    // dimensions: {{1,2},{3,4}} of int4[] still decodes its numbers as int4. A quoted element that
    // starts with a brace is a value, not a nested array.
    if (et.kind == ds::Kind::kList && !el.owned && !v.empty() && v.front() == '{')
      return DecodeArray(et, arrayOid, v, p);
    return DecodeValue(et, elemOid, v, p);
  });
}

// `lenient`: elements past the record's fields are ignored and a NULL
// leaves the field's zero value. An embedded record is one element, a
// composite of its own (a routing rule's health-check settings).
Error DecodeComposite(const ds::Description& d, std::string_view text, void* dst, size_t skip = 0,
                      bool lenient = false) {
  // Elements are matched to exported fields by position alone, so the SQL must list them in
  // declaration order. A composite with fewer elements than fields is no error; the remaining
  // fields keep what they held.
  const std::vector<ds::Field>& fields = d.fields();
  size_t k = 0;
  return EachCompositeElement(text, [&](const Element& el) -> Error {
    // Drops leading elements that the caller wants left out, before any field is used up.
    if (skip > 0) {
      --skip;
      return {};
    }
    while (k < fields.size() && !fields[k].exported()) ++k;
    if (k >= fields.size()) {
      if (lenient) return {};
      return Errorf("composite value has more fields than {}", d.name());
    }
    // The field is used up even when the element is NULL, which keeps later elements aligned.
    const ds::Field& f = fields[k++];
    if (el.null && lenient) return {};
    void* p = f.In(dst);
    Error e = el.null ? DecodeNullInto(*f.type, f.nullAsEmpty(), p) : DecodeValue(*f.type, kOidUnknown, el.text(), p);
    // Each nesting level adds its field and record name, so the message shows the path to the bad
    // value.
    if (e) return Errorf("field {} of {}: {}", f.name, d.name(), e);
    return {};
  });
}

// A certificate's location details come as a sub-row of their own form.
bool IsLocationDetails(const ds::TypeInfo& t) {
  // Each record type has one description, so comparing addresses identifies the type. Ask this
  // only for the record kind.
  return &t.record() == &ds::CertificateLocationDetails::Describe();
}

Error DecodeJSONInto(const ds::TypeInfo& t, std::string_view text, void* dst) {
  return ds::DecodeJSON(text, t, dst);
}

// JSON for a value without a type of its own: a json column, or inside a
// composite or array a text that is plainly JSON.
bool TakesJSON(uint32_t oid, std::string_view text, char open) {
  if (IsJSONOid(oid)) return true;
  // The opening character separates the notations: for a list, [1,2] is JSON and {1,2} array text;
  // for a record, { starts JSON and ( a composite. With a known type other than JSON the text is
  // never guessed at.
  if (oid != kOidUnknown || text.empty() || text.front() != open) return false;
  // [1:2]={...} is an array with bounds, not JSON.
  return open != '[' || text.find("]={") == std::string_view::npos;
}

// The central dispatch for a value that is not NULL. dst must point to an object of the C++ type
// that t describes. Arrays, composites and nullable holders come back here for their contents,
// with kOidUnknown when the server gives no type for them.
Error DecodeValue(const ds::TypeInfo& t, uint32_t oid, std::string_view text, void* dst) {
  using ds::Kind;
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
      return DecodeInt(t, oid, text, dst);
    case Kind::kFloat32:
    case Kind::kFloat64:
      return DecodeFloat(t, oid, text, dst);
    case Kind::kBool:
      // t and f are the server's own output for a boolean; the full words are what a boolean cast
      // to text gives.
      if (text == "t" || text == "true") {
        *static_cast<bool*>(dst) = true;
      } else if (text == "f" || text == "false") {
        *static_cast<bool*>(dst) = false;
      } else {
        return CannotConvert(t, oid);
      }
      return {};
    case Kind::kText:
      // A text type holds nothing but its string.
      static_cast<std::string*>(dst)->assign(text);
      return {};
    case Kind::kBytes: {
      auto* b = static_cast<ds::Bytes*>(dst);
      // Creates the value even for an empty text, which keeps empty bytes apart from NULL, where
      // DecodeNull resets it.
      if (!b->data) b->data.emplace();
      return DecodeBytes(oid, text, &*b->data);
    }
    case Kind::kTime:
      return DecodeTime(oid, text, static_cast<helpers::Time*>(dst));
    case Kind::kNullableTime:
      return DecodeTime(oid, text, &static_cast<std::optional<helpers::Time>*>(dst)->emplace());
    case Kind::kDuration:
    case Kind::kNanos:
      return DecodeDuration(t, oid, text, dst);
    case Kind::kList:
      if (TakesJSON(oid, text, '[')) return DecodeJSONInto(t, text, dst);
      return DecodeArray(t, oid, text, dst);
    case Kind::kMap:
      if (TakesJSON(oid, text, '{')) return DecodeJSONInto(t, text, dst);
      return CannotConvert(t, oid);
    case Kind::kRecord:
      // JSON is tried first, so location details that come as a JSON object bypass their own Scan.
      if (TakesJSON(oid, text, '{')) return DecodeJSONInto(t, text, dst);
      if (IsLocationDetails(t))
        return static_cast<ds::CertificateLocationDetails*>(dst)->Scan(text, &DecodeCompositeLenient);
      return DecodeComposite(t.record(), text, dst);
    case Kind::kNullable:
    case Kind::kNullableRecord:
      // The holder is filled before its content is decoded, so after an error it is set but its
      // value is not to be used.
      return DecodeValue(*t.elem, oid, text, t.nullable->emplace(dst));
    case Kind::kRawJSON:
      // A JSON document kept as bytea (account attributes) comes as hex.
      return DecodeBytes(oid, text, &static_cast<ds::RawJSON*>(dst)->text);
    case Kind::kAny:
      // Needs a real JSON column: inside a composite the OID is unknown and the value is refused.
      if (IsJSONOid(oid)) return DecodeJSONInto(t, text, dst);
      return CannotConvert(t, oid);
    case Kind::kMapIntString:
    case Kind::kMapStringString:
    case Kind::kTagSet:
    case Kind::kTagInvalidation:
    case Kind::kDomainInvalidation: {
      // These kinds read their own column form. Hex is undone first, so their scan gets the stored
      // bytes and not the server's \x notation; other columns are passed as text.
      if (oid == kOidBytea) {
        std::string raw;
        if (!DecodeHex(text, &raw)) return Error::New("invalid bytea hex text");
        return ds::detail::ColumnScan(t, dst, ds::DBValue(ds::Bytes(std::move(raw))));
      }
      return ds::detail::ColumnScan(t, dst, ds::DBValue(std::string(text)));
    }
    case Kind::kError:
      break;
  }
  return CannotConvert(t, oid);
}

// Reads at most n digits, moves i past them and returns how many there were, which callers compare
// with the number they need. With n up to 9 the sum cannot overflow.
int Digits(std::string_view s, size_t& i, size_t n, int64_t* out) {
  int64_t v = 0;
  size_t k = 0;
  for (; k < n && i < s.size() && s[i] >= '0' && s[i] <= '9'; ++k, ++i) v = v * 10 + (s[i] - '0');
  *out = v;
  return static_cast<int>(k);
}

}  // namespace

namespace {
// Does not check its input; AllDigits must have passed for both characters.
int D2(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }
bool AllDigits(const char* p, int n) {
  for (int k = 0; k < n; ++k)
    if (p[k] < '0' || p[k] > '9') return false;
  return true;
}
}  // namespace

// Tries the common UTC form at fixed places first and leaves anything it does not accept to the
// general parser below, which alone decides on refusal.
std::optional<helpers::Time> ParseTimestamp(std::string_view s) {
  // The server's usual form, 2024-03-05 14:07:09[.ffffff]+00, read at fixed
  // places.
  if (s.size() >= 22 && s.size() <= 32 && s[4] == '-' && s[7] == '-' && s[10] == ' ' && s[13] == ':' &&
      s[16] == ':' && s[s.size() - 3] == '+' && s[s.size() - 2] == '0' && s[s.size() - 1] == '0') {
    const char* p = s.data();
    if (AllDigits(p, 4) && AllDigits(p + 5, 2) && AllDigits(p + 8, 2) && AllDigits(p + 11, 2) &&
        AllDigits(p + 14, 2) && AllDigits(p + 17, 2)) {
      const int year = D2(p) * 100 + D2(p + 2), month = D2(p + 5), day = D2(p + 8);
      const int hour = D2(p + 11), minute = D2(p + 14), second = D2(p + 17);
      int64_t nanos = 0;
      const size_t fracEnd = s.size() - 3;
      // The day is checked against 31 whatever the month. A failed check is not yet a refusal, as
      // the general parser still gets the text.
      bool ok = month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
      if (ok && fracEnd > 19) {
        ok = s[19] == '.' && fracEnd > 20 && fracEnd - 20 <= 9 && AllDigits(p + 20, static_cast<int>(fracEnd - 20));
        // Pads the fraction to nine digits: for .5, fracEnd is 21, so one digit and eight zeros
        // give 500000000.
        for (size_t k = 20; ok && k < 29; ++k) nanos = nanos * 10 + (k < fracEnd ? p[k] - '0' : 0);
      }
      if (ok) {
        const int64_t days = helpers::DaysFromCivil(year, month, day);
        return helpers::Time::FromUnix(days * 86400 + hour * 3600 + minute * 60 + second, nanos);
      }
    }
  }
  size_t i = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, nanos = 0;
  // Years need at least 4 digits and may have up to 9; a sign in front is not accepted.
  if (Digits(s, i, 9, &year) < 4 || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (Digits(s, i, 2, &month) != 2 || i >= s.size() || s[i++] != '-') return std::nullopt;
  if (Digits(s, i, 2, &day) != 2) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  int64_t offset = 0;
  // A date alone is valid and means midnight UTC; a time without a zone is read as UTC too.
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return std::nullopt;
    ++i;
    if (Digits(s, i, 2, &hour) != 2 || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (Digits(s, i, 2, &minute) != 2 || i >= s.size() || s[i++] != ':') return std::nullopt;
    if (Digits(s, i, 2, &second) != 2) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      int64_t frac = 0;
      const int n = Digits(s, i, 9, &frac);
      if (n == 0) return std::nullopt;
      // Scales the fraction to nanoseconds: .25 is read as 25 with 2 digits, and seven
      // multiplications make it 250000000.
      for (int k = n; k < 9; ++k) frac *= 10;
      nanos = frac;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;  // beyond nanoseconds
    }
    if (i < s.size() && s[i] == 'Z') {
      ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      // Accepts +05, +0530, +05:30 and +05:30:15. The sign covers all parts: -03:30 is -(10800 +
      // 1800) = -12600 seconds.
      const int sign = s[i++] == '-' ? -1 : 1;
      int64_t oh = 0, om = 0, os = 0;
      if (Digits(s, i, 2, &oh) != 2) return std::nullopt;
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (Digits(s, i, 2, &om) != 2) return std::nullopt;
        if (i < s.size() && s[i] == ':') {
          ++i;
          if (Digits(s, i, 2, &os) != 2) return std::nullopt;
        }
      } else if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (Digits(s, i, 2, &om) != 2) return std::nullopt;
      }
      offset = sign * (oh * 3600 + om * 60 + os);
    }
  }
  if (i != s.size()) return std::nullopt;  // " BC", infinity and anything else
  const int64_t days = helpers::DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
  // The offset is taken away to reach UTC: 14:07:09+05:30 becomes 08:37:09.
  return helpers::Time::FromUnix(days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos);
}

// The form handed to the location details' Scan, which sets skip when leading elements are not
// fields of the record.
Error DecodeCompositeLenient(const ds::Description& d, std::string_view text, void* dst, size_t skip) {
  return DecodeComposite(d, text, dst, skip, true);
}

const Plan& PlanFor(const ds::Description& desc, const Rows& rows) { return Plans().Get(desc, rows); }

int64_t PlanBuilds() { return g_builds.load(std::memory_order_relaxed); }

// Keeps a pointer to the plan and copies this result's OIDs into the steps. A Mapper therefore
// fits only results with the same columns and types, while the plan can be shared.
Mapper::Mapper(const Plan& plan, const Rows& rows, Mapping mode) : plan_(&plan), mode_(mode) {
  const auto& fds = rows.FieldDescriptions();
  steps_.reserve(fds.size());
  for (size_t c = 0; c < plan.targets().size() && c < fds.size(); ++c) {
    const ColumnTarget& t = plan.targets()[c];
    // Such a column has already set the plan's column error, so Map refuses before running any
    // step.
    if (t.field == nullptr) continue;
    steps_.push_back(MapStep{static_cast<int>(c), fds[c].DataTypeOID, t.offset, t.field->type, t.field->nullAsEmpty()});
  }
}

Error Mapper::Map(const Rows& rows, void* rec) const {
  // Plan errors are reported before the first write, so the record is still untouched when they
  // come back.
  if (plan_->columnError()) return plan_->columnError();
  if (mode_ == Mapping::kStrict && plan_->strictError()) return plan_->strictError();
  char* base = static_cast<char*>(rec);
  for (const MapStep& s : steps_) {
    void* dst = base + s.offset;
    const std::string_view v = rows.Value(s.col);
    // Only an empty text can be NULL; asking costs a call per column.
    Error e = v.empty() && rows.IsNull(s.col) ? DecodeNullInto(*s.type, s.nullAsEmpty, dst)
                                              : DecodeValue(*s.type, s.oid, v, dst);
    // Names the column by position and name. Fields from earlier steps stay written, so the record
    // is only partly filled after an error.
    if (e) return Errorf("can't scan into dest[{}] (col: {}): {}", s.col, plan_->columns()[s.col], e);
  }
  return {};
}

}  // namespace tulmar::dbl::rowmap
