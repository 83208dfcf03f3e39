#include "ds/canonical.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tulmar::ds {
namespace {

// Where the writer puts its bytes: a text, or a hash (FNV1a64 itself).
// Sinks travel by value through the writer and come back as results, so the
// hash state stays in a register instead of a memory round trip per piece.
struct TextSink {
  std::string* out;
  void Append(std::string_view s) { out->append(s.data(), s.size()); }
};

// Room for any integer, sign included.
using IntBuf = std::array<char, 24>;

template <class I>
std::string_view IntText(IntBuf& buf, I v) {
  if (static_cast<std::make_unsigned_t<I>>(v) < 10) {  // most fields hold 0
    buf[0] = static_cast<char>('0' + v);
    return {buf.data(), 1};
  }
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return {buf.data(), static_cast<size_t>(r.ptr - buf.data())};
}

// The integer at `value` of an integer kind, as text.
inline std::string_view IntegerText(IntBuf& buf, Kind kind, const void* value) {
  switch (kind) {
    case Kind::kInt:
    case Kind::kInt64:
      return IntText(buf, *static_cast<const int64_t*>(value));
    case Kind::kInt8:
      return IntText(buf, int{*static_cast<const int8_t*>(value)});
    case Kind::kInt16:
      return IntText(buf, *static_cast<const int16_t*>(value));
    case Kind::kInt32:
      return IntText(buf, *static_cast<const int32_t*>(value));
    case Kind::kUint8:
      return IntText(buf, unsigned{*static_cast<const uint8_t*>(value)});
    case Kind::kUint16:
      return IntText(buf, *static_cast<const uint16_t*>(value));
    case Kind::kUint32:
      return IntText(buf, *static_cast<const uint32_t*>(value));
    case Kind::kUint64:
      return IntText(buf, *static_cast<const uint64_t*>(value));
    default:
      return {};
  }
}

template <class Sink>
Sink AppendFloat(Sink out, double v) {
  if (std::isnan(v)) {
    out.Append("NaN");
    return out;
  }
  if (std::isinf(v)) {
    out.Append(v > 0 ? "+Inf" : "-Inf");
    return out;
  }
  // Fixed notation of 1e308 needs over 300 digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.Append(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  return out;
}

// Each byte of `bytes` as its decimal number.
template <class Sink>
Sink AppendByteNumbers(Sink out, std::string_view bytes) {
  IntBuf buf;
  for (unsigned char c : bytes) out.Append(IntText(buf, unsigned{c}));
  return out;
}

template <class Sink>
Sink AppendDynamic(Sink out, const nlohmann::json& doc) {
  switch (doc.type()) {
    case nlohmann::json::value_t::object:
      // The document's object keeps its keys in byte order already.
      for (const auto& [k, v] : doc.items()) {
        out.Append(k);
        out = AppendDynamic(out, v);
      }
      break;
    case nlohmann::json::value_t::array:
      for (const auto& v : doc) out = AppendDynamic(out, v);
      break;
    case nlohmann::json::value_t::string:
      out.Append(doc.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      out.Append(doc.get<bool>() ? "true" : "false");
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out = AppendFloat(out, doc.get<double>());
      break;
    default:
      break;  // null, discarded
  }
  return out;
}

template <class Sink>
[[nodiscard]] Sink Write(Sink out, const TypeInfo& type, const void* value);

// Map entries go out in ascending byte order of their key texts. Text keys
// of a std::map already come that way (std::string compares bytes as
// unsigned); integer keys do not (10 before 9).
template <class Sink>
Sink WriteMap(Sink out, const TypeInfo& type, const void* value) {
  const MapOps& ops = *type.map;
  if (ops.is_null(value)) return out;
  struct Entry {
    std::string_view key;
    const void* value;
  };
  struct Ctx {
    const TypeInfo* key;
    std::vector<Entry> entries;
    std::vector<IntBuf> texts;  // integer keys' texts; sized up front, never moves
  } ctx{type.key, {}, {}};
  const size_t n = ops.size(value);
  if (n == 0) return out;
  ctx.entries.reserve(n);
  if (type.key->kind != Kind::kText) ctx.texts.resize(n);
  ops.each(value, &ctx, [](void* c, const void* key, const void* v) {
    auto* x = static_cast<Ctx*>(c);
    std::string_view k;
    if (x->key->kind == Kind::kText) {
      k = *static_cast<const std::string*>(key);
    } else if (x->key->kind == Kind::kBool) {
      k = *static_cast<const bool*>(key) ? "true" : "false";
    } else {
      k = IntegerText(x->texts[x->entries.size()], x->key->kind, key);
    }
    x->entries.push_back({k, v});
  });
  auto less = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  if (!std::is_sorted(ctx.entries.begin(), ctx.entries.end(), less))
    std::stable_sort(ctx.entries.begin(), ctx.entries.end(), less);
  for (const Entry& e : ctx.entries) {
    out.Append(e.key);
    out = Write(out, *type.elem, e.value);
  }
  return out;
}

template <class Sink>
Sink Write(Sink out, const TypeInfo& type, const void* value) {
  if (type.IsList()) {
    const ListOps& ops = *type.list;
    if (ops.is_null(value)) return out;
    const size_t n = ops.size(value);
    const char* p = static_cast<const char*>(ops.data(value));
    for (size_t i = 0; i < n; ++i) out = Write(out, *type.elem, p + i * ops.stride);
    return out;
  }
  if (type.IsMap()) return WriteMap(out, type, value);
  IntBuf buf;
  switch (type.kind) {
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      out.Append(IntegerText(buf, type.kind, value));
      break;
    case Kind::kFloat32:
      out = AppendFloat(out, static_cast<double>(*static_cast<const float*>(value)));
      break;
    case Kind::kFloat64:
      out = AppendFloat(out, *static_cast<const double*>(value));
      break;
    case Kind::kBool:
      out.Append(*static_cast<const bool*>(value) ? "true" : "false");
      break;
    case Kind::kText:
      out.Append(*static_cast<const std::string*>(value));
      break;
    case Kind::kBytes: {
      const auto& b = *static_cast<const Bytes*>(value);
      if (b.data) out = AppendByteNumbers(out, *b.data);
      break;
    }
    case Kind::kDuration:
    case Kind::kNanos:
      out.Append(IntText(buf, static_cast<const Duration*>(value)->ns));
      break;
    case Kind::kRecord:
      for (const Field& f : type.record().fields()) {
        if (!f.exported()) continue;
        // An embedded record is named by its type, which is also its field name.
        out.Append(f.name);
        out = Write(out, *f.type, f.In(value));
      }
      break;
    case Kind::kNullableRecord:
    case Kind::kNullable:
      if (type.nullable->has_value(value)) out = Write(out, *type.elem, type.nullable->get(value));
      break;
    case Kind::kRawJSON:
      // Raw JSON is a byte list to the peers' writer.
      out = AppendByteNumbers(out, static_cast<const RawJSON*>(value)->text);
      break;
    case Kind::kAny: {
      const Any& a = *static_cast<const Any*>(value);
      if (a.is_null()) break;
      auto doc = nlohmann::json::parse(a.json(), nullptr, false);
      if (!doc.is_discarded()) out = AppendDynamic(out, doc);
      break;
    }
    default:
      break;  // times, errors: nothing
  }
  return out;
}

}  // namespace

std::string FormatFloatPlain(double v) {
  std::string s;
  AppendFloat(TextSink{&s}, v);
  return s;
}

void AppendBytes(std::string& out, const TypeInfo& type, const void* value) {
  (void)Write(TextSink{&out}, type, value);
}

void AppendBytes(FNV1a64& hash, const TypeInfo& type, const void* value) { hash = Write(hash, type, value); }

PartialRecordBytes::PartialRecordBytes(const Description& d, const void* defaults,
                                       const std::vector<uint32_t>& varying) {
  [[maybe_unused]] size_t found = 0;
  std::string run;
  for (const Field& f : d.fields()) {
    if (!f.exported()) continue;
    run.append(f.name);
    if (std::find(varying.begin(), varying.end(), f.offset) != varying.end()) {
      pieces_.push_back({std::move(run), &f});
      run.clear();
      ++found;
    } else {
      AppendBytes(run, *f.type, f.In(defaults));
    }
  }
  tail_ = std::move(run);
  assert(found == varying.size() && "a varying offset names no exported field");
}

}  // namespace tulmar::ds
