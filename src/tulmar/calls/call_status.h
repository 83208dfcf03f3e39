#pragma once
// CallStatus: how one step of an API call ended, in the terms of its reply:
// 200 and no error, or the failure's status (400, 401, 403, 404, 500) and
// its error. The parse, the session lookup, the permission check and the
// delete step all hand back this one type (or a result built on it).

#include "helpers/error.h"

namespace tulmar::tulmar {

struct CallStatus {
  int status = 200;
  helpers::Error err;  // none exactly when status is 200

  bool ok() const { return status == 200; }
};

}  // namespace tulmar::tulmar
