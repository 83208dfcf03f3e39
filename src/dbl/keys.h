#pragma once
// keys: the private keys with which the server signs its session tokens
// (table keys). The key rotation adds and removes keys under Lock, the token
// signing reads the newest, the key distribution reads them all.
//
// Works on its handle: the pool, or the transaction of a bound DBL. Database
// errors come back unchanged.

#include "dbl/base.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// "missing primary key": an operation was given the row id 0.
extern const helpers::Error ErrMissingPrimaryKey;
// "cannot update without fields to update": an update named no field.
extern const helpers::Error ErrNoUpdateFields;

class keys : public base {
 public:
  // Stores PrivKey and CreatedAt; returns the key with the new ID. When the
  // id cannot be read, the key as filled so far comes back with the error.
  helpers::Res<ds::Key> Insert(const ds::Key& key);
  // "LOCK TABLE keys" until the enclosing transaction ends; outside one the
  // database refuses it.
  helpers::Error Lock();
  // The newest key; ErrNoRows when the table is empty.
  helpers::Res<ds::Key> GetLatest();
  // Every key, newest first.
  helpers::Res<ds::List<ds::Key>> GetAll();
  // Removes the key's row. ID 0 gives ErrMissingPrimaryKey and no statement.
  helpers::Error Delete(const ds::Key& key);
};

}  // namespace tulmar::dbl
