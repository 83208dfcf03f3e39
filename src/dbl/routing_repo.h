#pragma once
// The shape shared by the repositories of routing rules, plugins and routes.
// Each is a stateless value over base, written as
//
//   class rejectRoutes : public routingRepo<rejectRoutes, ds::RejectRoute> {
//     friend routingRepo;
//     static const routingShape& Shape();   // write fields, delete batch
//   };
//
// and may add, as private members the template reaches through friendship:
//   static std::vector<std::string> selectItems();  // after columns and count
//   static void requestJoins(Query& q);             // after the ownership join
//   helpers::Error syncLinks(const T& rec) const;   // Upsert, after the write
//
// Reads take an organisation id: 0 or less every organisation, above 0 only
// the rows whose ownership row (resource type of the base) names it. Every
// read groups by <table>.id. Errors are the database's, unchanged;
// single-row reads give ErrNoRows. Internal to dbl.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/args.h"
#include "dbl/base.h"
#include "dbl/component_repo.h"
#include "dbl/filters.h"
#include "dbl/pgx.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The statement of a delete batch that removes the ownership row; queued
// with (resource type, id), every other statement with the id alone.
inline constexpr std::string_view kDeleteOwnership =
    "DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;";

// What differs between the repositories' writes.
struct routingShape {
  std::vector<std::string> writeFields;  // record fields Upsert writes, in order
  std::vector<std::string> deletes;      // Delete's batch, in order
};

// Replaces the rows that belong to `ownerID` in a link or element table:
// `del` with the owner's id, then `insert` (its VALUES list written as
// "%s") once per run of at most `chunk` entries of `rows`, each entry one
// group "($1, $2, ...)" of its values, numbered from $1 in every statement.
// Nothing is inserted for no rows; the first error ends it.
helpers::Error replaceRows(Pgx& db, std::string_view del, int64_t ownerID, std::string_view insert,
                           const std::vector<Args>& rows, size_t chunk);

// Whether the count statement `sql` of one id ($1) gives more than 0;
// false with the error when it fails.
helpers::Res<bool> countAboveZero(Pgx& db, std::string_view sql, int64_t id);

template <class Self, ds::IsRecord T>
class routingRepo : public base {
 public:
  // One page of `q` and the number of matching rows before paging.
  helpers::Res<Page<T>> GetByQuery(int64_t orgID, Query q) const {
    auto [sql, args] = buildQuery(orgID, true, std::move(q));
    return queryCount<T>(*db, sql, args);
  }

  // Every row of every organisation.
  helpers::Res<ds::List<T>> GetAll() const { return list(NewQuery()); }

  helpers::Res<T> GetByID(int64_t orgID, int64_t id) const {
    auto [sql, args] = buildQuery(orgID, false, whereOne(idColumn() + " = ?", id));
    return queryRow<T>(*db, sql, args);
  }

  // The row with its link and ownership rows, in one batch that takes
  // effect whole or not at all. ID 0 gives ErrMissingPrimaryKey and sends
  // nothing; an ID without a row is no error.
  helpers::Error Delete(const T& rec) const {
    if (rec.ID == 0) return ErrMissingPrimaryKey;
    Batch b;
    for (const std::string& sql : Self::Shape().deletes)
      b.Queue(sql, sql == kDeleteOwnership ? Args{resourceType, rec.ID} : Args{rec.ID});
    return db->SendBatch(Context::Background(), b).Close();
  }

  // ID 0 inserts the row and its ownership row (the organisation's, made by
  // the account); another ID updates the write fields, whether or not the
  // row exists. The links follow, then the row is read back unscoped. The
  // first failing step ends it: its error comes with the record as it stood
  // (with its new id once inserted; empty after a failed read-back).
  // Atomic only inside the caller's transaction.
  helpers::Res<T> Upsert(int64_t accountID, int64_t orgID, const T& rec) const {
    T work = rec;
    const std::vector<std::string>& fields = Self::Shape().writeFields;
    if (work.ID != 0) {
      auto done = component::UpdateColumns(*db, T::Table(), work, fields);
      if (!done.ok()) return helpers::Res<T>(std::move(work), done.err());
    } else {
      auto id = insertReturningID(*db, T::Table(), work, fields);
      if (!id.ok()) return helpers::Res<T>(std::move(work), id.err());
      work.ID = *id;
      if (helpers::Error e = createOwnership(resourceType, work.ID, accountID, orgID))
        return helpers::Res<T>(std::move(work), std::move(e));
    }
    if (helpers::Error e = self().syncLinks(work)) return helpers::Res<T>(std::move(work), std::move(e));
    return GetByID(0, work.ID);
  }

 protected:
  // "<table>.id".
  static std::string idColumn() { return fmt::format("{}.id", T::Table()); }

  // SELECT <table's columns>[,COUNT(*) OVER() AS count][, <items>] FROM
  // <table> with q's clauses, the organisation scope and the grouping.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const {
    const std::string id = idColumn();
    q.FilterByOrg(orgID, id, resourceType);
    q.GroupBy(id);
    Self::requestJoins(q);
    subRowSelect select(std::string(T::Table()), withCount);
    for (std::string& item : Self::selectItems()) select.Item(std::move(item));
    return q.ToSQL(select.Text());
  }

  // Every row of `q` in every organisation, no count.
  helpers::Res<ds::List<T>> list(Query q) const {
    auto [sql, args] = buildQuery(0, false, std::move(q));
    return query<T>(*db, sql, args);
  }

  // The hooks' defaults: no items, no joins, no links.
  static std::vector<std::string> selectItems() { return {}; }
  static void requestJoins(Query&) {}
  helpers::Error syncLinks(const T&) const { return {}; }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

}  // namespace tulmar::dbl
