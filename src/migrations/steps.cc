/*
 * Runs the SQL texts of migrations and turns query results into plain structs for the migrations
 * that need code. The row readers look up their columns by name first, then step through the rows
 * with those indexes, so the column order of a query does not matter. Failures come back as error
 * values that name the column concerned, and the migrator's transaction is what undoes the work
 * done before them.
 */
#include "migrations/steps.h"

#include <string>

namespace tulmar::migrations {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

Error ExecTexts(const dbl::Context& ctx, dbl::PgxTx& tx, std::span<const std::string_view> texts) {
  for (const std::string_view text : texts) {
    auto r = tx.Exec(ctx, text);
    // Texts that ran earlier are not undone here; that is left to the rollback of the caller's
    // transaction.
    if (!r.ok()) return r.err();
  }
  return {};
}

Migration TextMigration(std::string id, std::span<const std::string_view> texts) {
  // The capture copies only the span, that is a pointer and a length, which is why the array
  // behind it has to stay alive until the migration has run.
  return Migration{std::move(id), [texts](const dbl::Context& ctx, dbl::PgxTx& tx) {
                     return ExecTexts(ctx, tx, texts);
                   }};
}

namespace {
// With two columns of the same name the first one wins; -1 means there is none.
int FieldIndex(const dbl::Rows& rows, std::string_view name) {
  const auto& fields = rows.FieldDescriptions();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].Name == name) return static_cast<int>(i);
  return -1;
}

Res<int> RequireField(const dbl::Rows& rows, std::string_view name) {
  const int i = FieldIndex(rows, name);
  if (i < 0) return Errorf("column {} missing from the result", name);
  return i;
}

// There are three outcomes: an error for text that is no integer, an empty optional for NULL, and
// the number. NULL is tested first so that it never reaches the scan.
Res<std::optional<int64_t>> Integer(const dbl::Rows& rows, int col, std::string_view name) {
  if (rows.IsNull(col)) return std::optional<int64_t>();
  int64_t v = 0;
  if (Error e = dbl::detail::ScanText(rows.Value(col), false, &v))
    return Errorf("cannot read column {}: {}", name, e);
  return std::optional<int64_t>(v);
}
}  // namespace

// The columns are checked before the first Next, so a query lacking one of them fails even when it
// returns no rows.
Res<std::optional<OwnershipRow>> ReadOwnership(dbl::Rows& rows) {
  auto id = RequireField(rows, "id");
  auto account = RequireField(rows, "account_id");
  auto org = RequireField(rows, "org_id");
  for (const auto* r : {&id, &account, &org})
    if (!r->ok()) return r->err();
  if (!rows.Next()) return std::optional<OwnershipRow>();
  OwnershipRow o;
  auto i = Integer(rows, *id, "id");
  auto a = Integer(rows, *account, "account_id");
  auto g = Integer(rows, *org, "org_id");
  for (const auto* r : {&i, &a, &g})
    if (!r->ok()) return r->err();
  o.ID = i->value_or(0);
  o.AccountID = a->value_or(0);
  o.OrgID = g->value_or(0);
  // Only the first row is wanted, so the result is closed without reading the rest.
  rows.Close();
  return std::optional<OwnershipRow>(o);
}

Res<std::vector<IdentityProviderRow>> ReadIdentityProviders(dbl::Rows& rows) {
  auto id = RequireField(rows, "id");
  auto org = RequireField(rows, "org_id");
  auto updated = RequireField(rows, "updated_at");
  for (const auto* r : {&id, &org, &updated})
    if (!r->ok()) return r->err();
  std::vector<IdentityProviderRow> out;
  while (rows.Next()) {
    IdentityProviderRow p;
    auto i = Integer(rows, *id, "id");
    if (!i.ok()) return i.err();
    // An identity provider without an id is refused, whereas ReadOwnership turns a NULL id into 0.
    if (!i->has_value()) return Error::New("cannot read column id: NULL");
    p.ID = **i;
    auto g = Integer(rows, *org, "org_id");
    if (!g.ok()) return g.err();
    // The optional is kept as it is, so a NULL org_id stays distinct from organisation 0.
    p.OrgID = *g;
    if (!rows.IsNull(*updated)) {
      p.UpdatedAt = ParsePgTimestamp(rows.Value(*updated));
      // A NULL timestamp leaves the field absent, but text that cannot be parsed ends the read
      // with an error.
      if (!p.UpdatedAt) return Errorf("cannot read column updated_at: {}", std::string(rows.Value(*updated)));
    }
    out.push_back(p);
  }
  return out;
}

// For example, "2024-05-01 10:00:00.5+00" becomes "2024-05-01T10:00:00.5+00:00" before it is
// parsed.
std::optional<helpers::Time> ParsePgTimestamp(std::string_view text) {
  // ISO output differs from RFC 3339 by a blank for the T and an offset that
  // may lack its minutes.
  std::string s(text);
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  const size_t sign = s.find_last_of("+-");
  // The seconds end at index 18, so a sign found later belongs to the offset and not to the date,
  // whose last dash is at index 7. An offset such as "+05:30" is six characters long and stays
  // unchanged.
  if (sign != std::string::npos && sign > 18 && s.size() - sign == 3) s += ":00";
  return helpers::Time::ParseRFC3339(s);
}

}  // namespace tulmar::migrations
