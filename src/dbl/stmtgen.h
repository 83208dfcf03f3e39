#pragma once
// The column, placeholder, assignment and value lists from which the
// repositories write their INSERT and UPDATE statements. Values never enter
// the text: each named field becomes one numbered placeholder and one value.
//
//   auto ins = generateInsertStmt(role, 0, {"Name", "OrgID", "Description"});
//   // ins->columns      name, org_id, description
//   // ins->placeholders $1, $2, $3
//   auto upd = generateUpdateStmt(router, {"State", "LastStateChange"});
//   // upd->assignments  state = $1, last_state_change = $2
//
// Fields are named exactly as declared, letter case included. A name is
// looked up among the record's own fields first, then among the fields of
// embedded records level by level; the shallowest level holding the name
// decides, and two fields of that name on it answer nothing. A name that no
// field answers fails the whole call with ErrStructFieldNotFound, wrapped as
// "struct field(s) not found: <name>", and no lists come back. Names are not
// compared with each other: a name given twice gives two entries.
//
// The generators keep no state and may run on any number of threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/args.h"
#include "ds/description.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// "struct field(s) not found"; always returned wrapped with the name.
extern const helpers::Error ErrStructFieldNotFound;

// The column a field is written and read under: its declared column when
// that is not empty, else the snake case of its name (helpers::SnakeCase).
// A field declared "-" gives "-".
std::string getColumnName(const ds::Field& field);

struct InsertStmt {
  std::vector<std::string> columns;
  std::vector<std::string> placeholders;  // "$<offset + k>" for the k-th name
  Args values;
};

struct UpdateStmt {
  std::vector<std::string> assignments;  // "<column> = $<k>", k from 1
  Args values;
};

namespace stmtgen {

// A field found by name, with its offset from the start of the record.
struct Found {
  const ds::Field* field = nullptr;
  uint32_t offset = 0;
};

// The field that answers `name` by the lookup rule above; field is null
// when none does.
Found FindField(const ds::Description& desc, std::string_view name);

// The value of a field as a statement argument, of the field's own type: an
// unset optional, a null list or bytes as NULL, lists as array literals, the
// JSON column types as their JSON text; appended to `out`. Fails only when a
// JSON value cannot be encoded.
helpers::Error AppendFieldArg(const ds::TypeInfo& type, const void* value, Args& out);

helpers::Res<InsertStmt> Insert(const ds::Description& desc, const void* record, int64_t offset,
                                const std::vector<std::string>& names);
helpers::Res<UpdateStmt> Update(const ds::Description& desc, const void* record,
                                const std::vector<std::string>& names);

// "record reference is empty"
extern const helpers::Error ErrNoRecord;

}  // namespace stmtgen

// Columns, placeholders and values for `names` of `record`; `offset` is the
// number of placeholders that precede these in the statement (0 for a
// single-row insert).
template <ds::IsRecord T>
helpers::Res<InsertStmt> generateInsertStmt(const T& record, int64_t offset, const std::vector<std::string>& names) {
  return stmtgen::Insert(ds::DescriptionOf<T>(), &record, offset, names);
}

// The same for a record given by reference (deploy logs, invalidations). An
// empty reference fails with stmtgen::ErrNoRecord.
template <ds::IsRecord T>
helpers::Res<InsertStmt> generateInsertStmt(const T* record, int64_t offset, const std::vector<std::string>& names) {
  if (record == nullptr) return stmtgen::ErrNoRecord;
  return stmtgen::Insert(ds::DescriptionOf<T>(), record, offset, names);
}

// Assignments and values for `names` of `record`, numbered from $1.
template <ds::IsRecord T>
helpers::Res<UpdateStmt> generateUpdateStmt(const T& record, const std::vector<std::string>& names) {
  return stmtgen::Update(ds::DescriptionOf<T>(), &record, names);
}

template <ds::IsRecord T>
helpers::Res<UpdateStmt> generateUpdateStmt(const T* record, const std::vector<std::string>& names) {
  if (record == nullptr) return stmtgen::ErrNoRecord;
  return stmtgen::Update(ds::DescriptionOf<T>(), record, names);
}

// The column of the field `name` of T, found by the lookup rule above;
// ErrStructFieldNotFound wrapped with the name when no field answers.
template <ds::IsRecord T>
helpers::Res<std::string> getColumnName(std::string_view name) {
  const stmtgen::Found f = stmtgen::FindField(ds::DescriptionOf<T>(), name);
  if (f.field == nullptr) return helpers::Errorf("{}: {}", ErrStructFieldNotFound, name);
  return getColumnName(*f.field);
}

}  // namespace tulmar::dbl
