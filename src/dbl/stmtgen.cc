/*
 * Turns named fields of a described record into the parts of an INSERT or UPDATE. Insert and
 * Update look each name up with FindField, read the value at the offset it gives, append it
 * through AppendFieldArg and name the column with getColumnName. AppendFieldArg adds exactly one
 * argument when it succeeds and none when it fails; placeholder numbers come from the argument
 * count, so a new kind must keep that rule. The record pointer must match the description, since
 * values are read by offset and cast.
 */
#include "dbl/stmtgen.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "ds/columns.h"
#include "ds/json.h"
#include "helpers/text.h"

namespace tulmar::dbl {

const helpers::Error ErrStructFieldNotFound = helpers::Error::New("struct field(s) not found");

namespace stmtgen {
const helpers::Error ErrNoRecord = helpers::Error::New("record reference is empty");
}

// A declared column wins, then "-", then a column in snake mode; a field with none of these gets
// the snake case of its own name.
std::string getColumnName(const ds::Field& field) {
  if ((field.flags & ds::kColumnDeclared) && !field.column.empty()) return field.column;
  // A field declared "-" has no column in the description; its tag still
  // names one here, and the database refuses it.
  if (field.column_mode == ds::ColumnMode::kDash && !field.embedded() && field.exported()) return "-";
  if (field.column_mode == ds::ColumnMode::kSnake && !field.column.empty()) return field.column;
  return helpers::SnakeCase(field.name);
}

namespace stmtgen {

namespace {

// One record still to be searched and where it starts inside the outermost one, so that nested
// offsets add up: an embedded record at 16 with a field at 8 gives 24.
struct Level {
  const ds::Description* desc;
  uint32_t base;
};

helpers::Error NotFound(std::string_view name) { return helpers::Errorf("{}: {}", ErrStructFieldNotFound, name); }

// A value without a database form of its own (a record, a list of records,
// a plain map) goes as its JSON text: a jsonb column takes it, any other
// column makes the server refuse the statement.
helpers::Error AppendJSONArg(const ds::TypeInfo& type, const void* value, Args& out) {
  std::string text;
  if (helpers::Error err = ds::AppendJSON(text, type, value)) return err;
  out.emplace_back(std::move(text));
  return {};
}

}  // namespace

// Breadth first: the records of one embedding depth are searched together.
Found FindField(const ds::Description& desc, std::string_view name) {
  std::vector<Level> level{{&desc, 0}};
  while (!level.empty()) {
    Found found;
    int hits = 0;
    std::vector<Level> next;
    for (const Level& l : level) {
      for (const ds::Field& f : l.desc->fields()) {
        // An unexported field is passed over together with whatever it embeds.
        if (!f.exported()) continue;
        if (f.name == name) {
          ++hits;
          found = Found{&f, l.base + f.offset};
        }
        if (f.embedded()) next.push_back(Level{&f.type->record(), l.base + f.offset});
      }
    }
    // A name found once at this depth hides deeper ones. Found twice, it is ambiguous and gives an
    // empty result, which Insert and Update report as not found.
    if (hits == 1) return found;
    if (hits > 1) return {};
    level = std::move(next);
  }
  return {};
}

helpers::Error AppendFieldArg(const ds::TypeInfo& type, const void* value, Args& out) {
  using ds::Kind;
  switch (type.kind) {
    // Both kinds are read as int64_t, so a field of either must be stored in 64 bits.
    case Kind::kInt:
    case Kind::kInt64: out.emplace_back(*static_cast<const int64_t*>(value)); return {};
    case Kind::kInt8: out.emplace_back(*static_cast<const int8_t*>(value)); return {};
    case Kind::kInt16: out.emplace_back(*static_cast<const int16_t*>(value)); return {};
    case Kind::kInt32: out.emplace_back(*static_cast<const int32_t*>(value)); return {};
    case Kind::kUint8: out.emplace_back(*static_cast<const uint8_t*>(value)); return {};
    case Kind::kUint16: out.emplace_back(*static_cast<const uint16_t*>(value)); return {};
    case Kind::kUint32: out.emplace_back(*static_cast<const uint32_t*>(value)); return {};
    case Kind::kUint64: out.emplace_back(*static_cast<const uint64_t*>(value)); return {};
    case Kind::kFloat32: out.emplace_back(*static_cast<const float*>(value)); return {};
    case Kind::kFloat64: out.emplace_back(*static_cast<const double*>(value)); return {};
    case Kind::kBool: out.emplace_back(*static_cast<const bool*>(value)); return {};
    case Kind::kText:
      // A text type holds nothing but its string.
      out.emplace_back(*static_cast<const std::string*>(value));
      return {};
    case Kind::kBytes: {
      const auto& b = *static_cast<const ds::Bytes*>(value);
      // No data is NULL, while data of length zero is an empty bytea.
      if (b.data)
        out.emplace_back(Bytes(b.data->begin(), b.data->end()));
      else
        out.emplace_back(nullptr);
      return {};
    }
    case Kind::kTime: out.emplace_back(*static_cast<const helpers::Time*>(value)); return {};
    case Kind::kNullableTime: {
      const auto& t = *static_cast<const std::optional<helpers::Time>*>(value);
      if (t)
        out.emplace_back(*t);
      else
        out.emplace_back(nullptr);
      return {};
    }
    case Kind::kDuration:
    case Kind::kNanos: out.emplace_back(*static_cast<const helpers::Duration*>(value)); return {};
    case Kind::kList: {
      if (type.list->is_null(value)) {
        out.emplace_back(nullptr);
        return {};
      }
      if (type.elem->kind == Kind::kRecord) return AppendJSONArg(type, value, out);
      // The elements collect in their own Args and go out as one array argument, so a list of
      // three numbers still takes a single placeholder; an empty list is an empty array, not NULL.
      Args elems;
      const size_t n = type.list->size(value);
      elems.reserve(n);
      const char* p = static_cast<const char*>(type.list->data(value));
      // The elements lie `stride` bytes apart; a failing one ends the call before `out` is
      // touched.
      for (size_t i = 0; i < n; ++i, p += type.list->stride)
        if (helpers::Error err = AppendFieldArg(*type.elem, p, elems)) return err;
      out.emplace_back(elems);
      return {};
    }
    case Kind::kNullable:
    case Kind::kNullableRecord:
      // A value that is present is handled by the kind it wraps, through this same function.
      if (!type.nullable->has_value(value)) {
        out.emplace_back(nullptr);
        return {};
      }
      return AppendFieldArg(*type.elem, type.nullable->get(value), out);
    case Kind::kRawJSON: {
      // Kept as bytea (account attributes), as the row reader takes it: as
      // text the server would read the JSON's backslashes as bytea escapes.
      const auto& raw = *static_cast<const ds::RawJSON*>(value);
      if (raw.text.empty())
        out.emplace_back(nullptr);
      else
        out.emplace_back(Bytes(raw.text.begin(), raw.text.end()));
      return {};
    }
    case Kind::kAny: {
      const auto& any = *static_cast<const ds::Any*>(value);
      if (any.is_null())
        out.emplace_back(nullptr);
      else
        out.emplace_back(any.json());
      return {};
    }
    case Kind::kError: {
      const auto& e = *static_cast<const helpers::Error*>(value);
      if (e)
        out.emplace_back(e.text());
      else
        out.emplace_back(nullptr);
      return {};
    }
    case Kind::kMap:
      if (type.map->is_null(value)) {
        out.emplace_back(nullptr);
        return {};
      }
      return AppendJSONArg(type, value, out);
    case Kind::kRecord: return AppendJSONArg(type, value, out);
    case Kind::kMapIntString:
    case Kind::kMapStringString:
    case Kind::kTagSet:
    case Kind::kTagInvalidation:
    case Kind::kDomainInvalidation: {
      // The result may hold no value: an error ends the call, and an absent value becomes NULL.
      auto v = ds::detail::ColumnValue(type, value);
      if (!v.ok()) return v.err();
      if (*v)
        out.emplace_back(std::move(**v));
      else
        out.emplace_back(nullptr);
      return {};
    }
  }
  // A kind with no case above is sent as NULL, which keeps arguments and placeholders in step.
  out.emplace_back(nullptr);
  return {};
}

// Columns, placeholders and values share one index, in the order of `names`. The first unknown
// name or failed conversion returns its error, and the parts built so far are dropped.
helpers::Res<InsertStmt> Insert(const ds::Description& desc, const void* record, int64_t offset,
                                const std::vector<std::string>& names) {
  InsertStmt out;
  out.columns.reserve(names.size());
  out.placeholders.reserve(names.size());
  out.values.reserve(names.size());
  const char* base = static_cast<const char*>(record);
  for (const std::string& name : names) {
    const Found f = FindField(desc, name);
    if (f.field == nullptr) return NotFound(name);
    if (helpers::Error err = AppendFieldArg(*f.field->type, base + f.offset, out.values)) return err;
    // Counted after the value is appended: with an offset of 2 the first field gets $3, leaving $1
    // and $2 to the caller.
    out.placeholders.push_back(fmt::format("${}", offset + static_cast<int64_t>(out.values.size())));
    out.columns.push_back(getColumnName(*f.field));
  }
  return out;
}

helpers::Res<UpdateStmt> Update(const ds::Description& desc, const void* record,
                                const std::vector<std::string>& names) {
  UpdateStmt out;
  out.assignments.reserve(names.size());
  out.values.reserve(names.size());
  const char* base = static_cast<const char*>(record);
  for (const std::string& name : names) {
    const Found f = FindField(desc, name);
    if (f.field == nullptr) return NotFound(name);
    if (helpers::Error err = AppendFieldArg(*f.field->type, base + f.offset, out.values)) return err;
    // Numbers start at $1, so after three fields a caller's own argument, such as the row's id, is
    // $4.
    out.assignments.push_back(fmt::format("{} = ${}", getColumnName(*f.field), out.values.size()));
  }
  return out;
}

}  // namespace stmtgen
}  // namespace tulmar::dbl
