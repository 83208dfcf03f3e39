#pragma once
// sessions: the repository of tables sessions and session_roles. A session
// read is one statement that brings the session row together with its
// account (and the account's role in the session's organisation, with its
// rights), its organisation, the role bound to the session (with its rights)
// and whether a binding row exists at all (RoleBound), so a token bound to a
// role that was deleted since reads with an empty Role and RoleBound set.
// A nested record that is missing reads as its zero value.

#include <string_view>

#include "dbl/base.h"
#include "ds/tenancy.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class sessions : public base {
 public:
  // The session with that uid, its secrets (state token, provider refresh
  // token, the account's password, salt and attributes) as stored.
  // ErrNoRows when none matches; an empty uid matches nothing and sends no
  // statement.
  helpers::Res<ds::Session> GetByUIDInsecure(std::string_view uid) const;
  // Deletes the expired sessions with their role bindings (bindings first;
  // the sessions only when that worked). The first error is returned.
  helpers::Error DeleteOld() const;
};

}  // namespace tulmar::dbl
