#include "ds/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

namespace tulmar::ds {
namespace {

template <class I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Fixed notation of 1e308 needs over 300 digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The integer at `value` of an integer kind, as text.
void AppendInteger(std::string& out, Kind kind, const void* value) {
  switch (kind) {
    case Kind::kInt:
    case Kind::kInt64:
      AppendInt(out, *static_cast<const int64_t*>(value));
      break;
    case Kind::kInt8:
      AppendInt(out, int{*static_cast<const int8_t*>(value)});
      break;
    case Kind::kInt16:
      AppendInt(out, *static_cast<const int16_t*>(value));
      break;
    case Kind::kInt32:
      AppendInt(out, *static_cast<const int32_t*>(value));
      break;
    case Kind::kUint8:
      AppendInt(out, unsigned{*static_cast<const uint8_t*>(value)});
      break;
    case Kind::kUint16:
      AppendInt(out, *static_cast<const uint16_t*>(value));
      break;
    case Kind::kUint32:
      AppendInt(out, *static_cast<const uint32_t*>(value));
      break;
    case Kind::kUint64:
      AppendInt(out, *static_cast<const uint64_t*>(value));
      break;
    default:
      break;
  }
}

// A map key as text: texts as they are, integers in decimal.
std::string KeyText(const TypeInfo& key, const void* value) {
  std::string s;
  if (key.kind == Kind::kText) {
    s = *static_cast<const std::string*>(value);
  } else if (key.kind == Kind::kBool) {
    s = *static_cast<const bool*>(value) ? "true" : "false";
  } else {
    AppendInteger(s, key.kind, value);
  }
  return s;
}

void AppendDynamic(std::string& out, const nlohmann::json& doc) {
  switch (doc.type()) {
    case nlohmann::json::value_t::object:
      // The document's object keeps its keys in byte order already.
      for (const auto& [k, v] : doc.items()) {
        out += k;
        AppendDynamic(out, v);
      }
      break;
    case nlohmann::json::value_t::array:
      for (const auto& v : doc) AppendDynamic(out, v);
      break;
    case nlohmann::json::value_t::string:
      out += doc.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::boolean:
      out += doc.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      AppendFloat(out, doc.get<double>());
      break;
    default:
      break;  // null, discarded
  }
}

void AppendRecord(std::string& out, const Description& d, const void* rec) {
  for (const Field& f : d.fields()) {
    if (!f.exported()) continue;
    // An embedded record is named by its type, which is also its field name.
    out += f.name;
    AppendBytes(out, *f.type, f.In(rec));
  }
}

}  // namespace

std::string FormatFloatPlain(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

void AppendBytes(std::string& out, const TypeInfo& type, const void* value) {
  if (type.IsList()) {
    const ListOps& ops = *type.list;
    if (ops.is_null(value)) return;
    const size_t n = ops.size(value);
    const char* p = static_cast<const char*>(ops.data(value));
    for (size_t i = 0; i < n; ++i) AppendBytes(out, *type.elem, p + i * ops.stride);
    return;
  }
  if (type.IsMap()) {
    const MapOps& ops = *type.map;
    if (ops.is_null(value)) return;
    struct Ctx {
      const TypeInfo* type;
      std::vector<std::pair<std::string, const void*>> entries;
    } ctx{&type, {}};
    ops.each(value, &ctx, [](void* c, const void* key, const void* v) {
      auto* x = static_cast<Ctx*>(c);
      x->entries.emplace_back(KeyText(*x->type->key, key), v);
    });
    std::stable_sort(ctx.entries.begin(), ctx.entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : ctx.entries) {
      out += k;
      AppendBytes(out, *type.elem, v);
    }
    return;
  }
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
      AppendInteger(out, type.kind, value);
      break;
    case Kind::kFloat32:
      AppendFloat(out, static_cast<double>(*static_cast<const float*>(value)));
      break;
    case Kind::kFloat64:
      AppendFloat(out, *static_cast<const double*>(value));
      break;
    case Kind::kBool:
      out += *static_cast<const bool*>(value) ? "true" : "false";
      break;
    case Kind::kText:
      out += *static_cast<const std::string*>(value);
      break;
    case Kind::kBytes: {
      const auto& b = *static_cast<const Bytes*>(value);
      if (b.data)
        for (unsigned char c : *b.data) AppendInt(out, unsigned{c});
      break;
    }
    case Kind::kDuration:
    case Kind::kNanos:
      AppendInt(out, static_cast<const Duration*>(value)->ns);
      break;
    case Kind::kRecord:
      AppendRecord(out, type.record(), value);
      break;
    case Kind::kNullableRecord:
    case Kind::kNullable:
      if (type.nullable->has_value(value)) AppendBytes(out, *type.elem, type.nullable->get(value));
      break;
    case Kind::kRawJSON:
      // Raw JSON is a byte list to the peers' writer.
      for (unsigned char c : static_cast<const RawJSON*>(value)->text) AppendInt(out, unsigned{c});
      break;
    case Kind::kAny: {
      const Any& a = *static_cast<const Any*>(value);
      if (a.is_null()) break;
      auto doc = nlohmann::json::parse(a.json(), nullptr, false);
      if (!doc.is_discarded()) AppendDynamic(out, doc);
      break;
    }
    default:
      break;  // times, errors: nothing
  }
}

}  // namespace tulmar::ds
