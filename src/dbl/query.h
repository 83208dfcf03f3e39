#pragma once
// The generic reads of the repositories: a statement in, records out, each
// row mapped by column name (dbl/rowmap.h).
//
//   auto tags = query<ds::Tag>(*db, "SELECT id, name FROM tags WHERE org_id = $1", {orgID});
//   auto tag = queryRow<ds::Tag>(*db, sql, args);   // ErrNoRows when none
//   auto page = queryCount<ds::Tag>(*db, sql, args); // rows carry "count"
//
// Statements run with no time limit. Errors come back as the client or the
// mapping produced them: nothing is wrapped, logged or retried here. Every
// row is read and the row set closed before a call returns, so the caller's
// next statement on the same transaction runs at once.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dbl/args.h"
#include "dbl/pgx.h"
#include "dbl/rowmap.h"
#include "dbl/rows.h"
#include "ds/describe.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The window count of a counted list read: the column "count" of
// "COUNT(*) OVER() AS count".
struct Countable {
  int64_t Count = 0;
  int64_t GetCount() const { return Count; }
  static const ds::Description& Describe();
};

// The row of a counted read: the record's fields, then Count.
template <ds::IsRecord T>
struct counted : T, Countable {
  // The record as read, unchanged.
  T GetRow() const { return static_cast<const T&>(*this); }

  static const ds::Description& Describe() {
    static const std::string name = std::string(ds::DescriptionOf<T>().name()) + "Count";
    static const ds::Description d = ds::MakeDescription<counted>(
        name, {ds::MakeEmbeddedBase<counted, T>(ds::DescriptionOf<T>().name()),
               ds::MakeEmbeddedBase<counted, Countable>("Countable")});
    return d;
  }
};

// One page of a list and the total of all pages.
template <class T>
struct Page {
  int64_t Total = 0;
  ds::List<T> Items;
};

namespace detail {

// Closes a row set on every way out.
class RowsCloser {
 public:
  explicit RowsCloser(Rows& rows) : rows_(rows) {}
  ~RowsCloser() { rows_.Close(); }
  RowsCloser(const RowsCloser&) = delete;
  RowsCloser& operator=(const RowsCloser&) = delete;

 private:
  Rows& rows_;
};

}  // namespace detail

// Every remaining row of `rows` as a fresh T. The first row that fails to
// map ends the read; on any failure there is no list. A successful read
// gives a present list, also when it is empty.
template <ds::IsRecord T>
helpers::Res<ds::List<T>> collectRows(Rows& rows, Mapping mode = Mapping::kLax) {
  ds::List<T> out = std::vector<T>{};
  if (rows.NumRows() > 0) {
    const rowmap::Mapper m(rowmap::PlanFor(ds::DescriptionOf<T>(), rows), rows, mode);
    out->reserve(static_cast<size_t>(rows.NumRows()));
    while (rows.Next()) {
      T& rec = out->emplace_back();
      if (helpers::Error e = m.Map(rows, &rec)) return e;
    }
  }
  if (rows.Err()) return rows.Err();
  return out;
}

// Maps every remaining row of `rows` in turn into one scratch T, made fresh
// before each row, and hands it to `each`, which may move from it: no list
// of the rows' records is built. The first row that fails to map ends the
// read with its error.
template <ds::IsRecord T, class Each>
helpers::Error forEachRow(Rows& rows, Mapping mode, Each each) {
  if (rows.NumRows() > 0) {
    const rowmap::Mapper m(rowmap::PlanFor(ds::DescriptionOf<T>(), rows), rows, mode);
    T rec{};
    for (bool fresh = true; rows.Next(); fresh = false) {
      if (!fresh) rec = T{};
      if (helpers::Error e = m.Map(rows, &rec)) return e;
      each(rec);
    }
  }
  return rows.Err();
}

// One record per row, in the server's order (the lax form).
template <ds::IsRecord T>
helpers::Res<ds::List<T>> query(Pgx& db, std::string_view sql, const Args& args = {}) {
  auto rows = db.Query(Context::Background(), sql, args);
  if (!rows.ok()) return rows.err();
  detail::RowsCloser close(*rows);
  return collectRows<T>(*rows, Mapping::kLax);
}

// As query, in the strict form: a field that no column fills fails the read
// as well. `ctx` bounds the statement.
template <ds::IsRecord T>
helpers::Res<ds::List<T>> queryStrict(Pgx& db, const Context& ctx, std::string_view sql, const Args& args = {}) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows.ok()) return rows.err();
  detail::RowsCloser close(*rows);
  return collectRows<T>(*rows, Mapping::kStrict);
}

template <ds::IsRecord T>
helpers::Res<ds::List<T>> queryStrict(Pgx& db, std::string_view sql, const Args& args = {}) {
  return queryStrict<T>(db, Context::Background(), sql, args);
}

// The first row as a T; rows after it are discarded unread. No row gives an
// empty record and ErrNoRows; a statement the server refuses gives its own
// error, never ErrNoRows. After a mapping error the record holds the columns
// converted before the failing one.
template <ds::IsRecord T>
helpers::Res<T> queryRow(Pgx& db, std::string_view sql, const Args& args = {}) {
  auto rows = db.Query(Context::Background(), sql, args);
  if (!rows.ok()) return helpers::Res<T>(T{}, rows.err());
  detail::RowsCloser close(*rows);
  if (!rows->Next()) {
    if (rows->Err()) return helpers::Res<T>(T{}, rows->Err());
    return helpers::Res<T>(T{}, ErrNoRows);
  }
  T rec{};
  const rowmap::Mapper m(rowmap::PlanFor(ds::DescriptionOf<T>(), *rows), *rows, Mapping::kLax);
  if (helpers::Error e = m.Map(*rows, &rec)) return helpers::Res<T>(std::move(rec), e);
  rows->Close();
  helpers::Error err = rows->Err();
  return helpers::Res<T>(std::move(rec), std::move(err));
}

// The page of a counted read from `rows`: each row mapped as counted<Row>
// and its record turned by `finish` into the page's item. A row that fails
// to map gives total 0, an empty list and its error.
template <ds::IsRecord Row, class Finish>
auto readCounted(Rows& rows, Finish finish) -> helpers::Res<Page<std::decay_t<std::invoke_result_t<Finish, Row&>>>> {
  using Rec = std::decay_t<std::invoke_result_t<Finish, Row&>>;
  Page<Rec> page;
  page.Items = std::vector<Rec>{};
  page.Items->reserve(static_cast<size_t>(std::max(rows.NumRows(), 0)));
  int64_t total = 0;
  if (helpers::Error e = forEachRow<counted<Row>>(rows, Mapping::kLax, [&](counted<Row>& c) {
        if (total == 0) total = c.GetCount();
        page.Items->push_back(finish(static_cast<Row&>(c)));
      })) {
    page.Items->clear();
    return helpers::Res<Page<Rec>>(std::move(page), std::move(e));
  }
  page.Total = total;
  return page;
}

// A page of T and the total the statement's window count gives: the first
// non-zero count of the rows (0 without rows or without a count column).
// A statement that cannot start gives no list; a failure while reading gives
// total 0, an empty list and the error.
template <ds::IsRecord T>
helpers::Res<Page<T>> queryCount(Pgx& db, std::string_view sql, const Args& args = {}) {
  auto rows = db.Query(Context::Background(), sql, args);
  if (!rows.ok()) return rows.err();
  detail::RowsCloser close(*rows);
  return readCounted<T>(*rows, [](T& rec) -> T&& { return std::move(rec); });
}

}  // namespace tulmar::dbl
