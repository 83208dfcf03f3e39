/*
 * Renders values as text for log lines, steered at run time by a type description instead of by
 * the C++ type. The two public text functions differ only in the flag they pass down; appendText
 * then walks the value, calling itself for list elements, record fields and present nullable
 * values, and appends everything to one string. Map entries are the exception: they are rendered
 * into strings of their own so that they can be sorted first. No state outlives a call.
 */
#include "tulmar/sessions/logobj.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ds/number.h"
#include "helpers/excerpt.h"

namespace tulmar::tulmar {

// Only the name is passed through Excerpt; the kinds and the id appear as given.
std::string componentLabel(std::string_view kind, std::string_view name, std::string_view idKind, int64_t id) {
  return fmt::format("{} {}({}: {})", kind, helpers::Excerpt(name), idKind, id);
}

namespace {

// `names`: records as {Field:value ...}, the %+v form.
void appendText(std::string& out, const ds::TypeInfo& t, const void* p, bool names);

// With `names` false a record reads {5 edge-1}, with it true {ID:5 Name:edge-1}. The flag is
// handed on, so nested records follow the same form.
void appendRecord(std::string& out, const ds::Description& d, const void* p, bool names) {
  out += '{';
  bool first = true;
  for (const ds::Field& f : d.fields()) {
    // Skipping comes before the separator, so a field that is not exported leaves no stray blank.
    if (!f.exported()) continue;
    if (!first) out += ' ';
    first = false;
    if (names) {
      out += f.name;
      out += ':';
    }
    appendText(out, *f.type, f.In(p), names);
  }
  out += '}';
}

// Serves map values as well as keys.
std::string keyText(const ds::TypeInfo& t, const void* k, bool names) {
  std::string s;
  appendText(s, t, k, names);
  return s;
}

// `p` must point to an object of exactly the type `t` describes, because the casts below are
// unchecked. Kinds without a case fall through to the list and map tests; one that is neither adds
// nothing.
void appendText(std::string& out, const ds::TypeInfo& t, const void* p, bool names) {
  using ds::Kind;
  switch (t.kind) {
    // Both kinds are read as 64 bits, so a member described as kInt must be that wide.
    case Kind::kInt:
    case Kind::kInt64:
      out += std::to_string(*static_cast<const int64_t*>(p));
      return;
    case Kind::kInt8:
      out += std::to_string(*static_cast<const int8_t*>(p));
      return;
    case Kind::kInt16:
      out += std::to_string(*static_cast<const int16_t*>(p));
      return;
    case Kind::kInt32:
      out += std::to_string(*static_cast<const int32_t*>(p));
      return;
    case Kind::kUint8:
      out += std::to_string(*static_cast<const uint8_t*>(p));
      return;
    case Kind::kUint16:
      out += std::to_string(*static_cast<const uint16_t*>(p));
      return;
    case Kind::kUint32:
      out += std::to_string(*static_cast<const uint32_t*>(p));
      return;
    case Kind::kUint64:
      out += std::to_string(*static_cast<const uint64_t*>(p));
      return;
    case Kind::kFloat32:
      out += ds::FormatFloatG(*static_cast<const float*>(p), 32);
      return;
    case Kind::kFloat64:
      out += ds::FormatFloatG(*static_cast<const double*>(p));
      return;
    case Kind::kBool:
      out += *static_cast<const bool*>(p) ? "true" : "false";
      return;
    case Kind::kText:
      // Texts are neither quoted nor escaped: a list of "a b" and "c" reads [a b c].
      out += *static_cast<const std::string*>(p);
      return;
    case Kind::kBytes: {
      const auto& b = *static_cast<const ds::Bytes*>(p);
      out += '[';
      for (size_t i = 0; i < b.size(); ++i) {
        if (i > 0) out += ' ';
        // The cast keeps high bytes positive where char is signed: 0xFF prints as 255, not -1.
        out += std::to_string(static_cast<unsigned char>((*b.data)[i]));
      }
      out += ']';
      return;
    }
    case Kind::kTime:
      out += static_cast<const helpers::Time*>(p)->RFC3339();
      return;
    case Kind::kNullableTime: {
      const auto& t2 = *static_cast<const std::optional<helpers::Time>*>(p);
      out += t2 ? t2->RFC3339() : "<nil>";
      return;
    }
    case Kind::kDuration:
    case Kind::kNanos:
      out += helpers::FormatDuration(*static_cast<const helpers::Duration*>(p));
      return;
    case Kind::kRecord:
      appendRecord(out, t.record(), p, names);
      return;
    case Kind::kNullableRecord:
    case Kind::kNullable:
      // Presence is tested before get is called. A present value is printed bare, with no mark
      // that it was nullable.
      if (!t.nullable->has_value(p)) {
        out += "<nil>";
        return;
      }
      appendText(out, *t.elem, t.nullable->get(p), names);
      return;
    case Kind::kRawJSON:
      out += static_cast<const ds::RawJSON*>(p)->text;
      return;
    case Kind::kAny: {
      const auto& a = *static_cast<const ds::Any*>(p);
      out += a.is_null() ? "<nil>" : a.json();
      return;
    }
    case Kind::kError: {
      const auto& e = *static_cast<const helpers::Error*>(p);
      out += e ? e.text() : "<nil>";
      return;
    }
    default:
      break;
  }
  if (t.IsList()) {
    const ds::ListOps& ops = *t.list;
    const char* data = static_cast<const char*>(ops.data(p));
    out += '[';
    for (size_t i = 0; i < ops.size(p); ++i) {
      if (i > 0) out += ' ';
      // Elements are untyped here, so their addresses come from the byte stride: with a stride of
      // 32, element 2 starts at byte 64.
      appendText(out, *t.elem, data + i * ops.stride, names);
    }
    out += ']';
    return;
  }
  if (t.IsMap()) {
    struct Ctx {
      const ds::TypeInfo& t;
      bool names;
      std::vector<std::pair<std::string, std::string>> entries;
    } ctx{t, names, {}};
    // The callback captures nothing; the types, the flag and the collected entries reach it
    // through the context pointer.
    t.map->each(p, &ctx, [](void* c, const void* k, const void* v) {
      auto& x = *static_cast<Ctx*>(c);
      x.entries.emplace_back(keyText(*x.t.key, k, x.names), keyText(*x.t.elem, v, x.names));
    });
    // Sorting is by rendered text, not by value, so integer keys 2 and 10 come out as map[10:b
    // 2:a]. It makes the output independent of the map's iteration order.
    std::sort(ctx.entries.begin(), ctx.entries.end());
    out += "map[";
    for (size_t i = 0; i < ctx.entries.size(); ++i) {
      if (i > 0) out += ' ';
      out += ctx.entries[i].first;
      out += ':';
      out += ctx.entries[i].second;
    }
    out += ']';
  }
}

}  // namespace

std::string defaultText(const ds::TypeInfo& type, const void* value) {
  // Null is checked only here, for the outermost value; appendText itself expects a valid pointer.
  if (value == nullptr) return "<nil>";
  std::string out;
  appendText(out, type, value, false);
  return out;
}

std::string namedText(const ds::TypeInfo& type, const void* value) {
  if (value == nullptr) return "<nil>";
  std::string out;
  appendText(out, type, value, true);
  return out;
}

}  // namespace tulmar::tulmar
