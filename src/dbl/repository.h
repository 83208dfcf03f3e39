#pragma once
// How a DBL holds repositories it cannot see. dbl.h declares the classes of
// dbl/repositories.def without their headers, so dbl.cc cannot make, copy
// or bind one itself; the repository's own .cc supplies that with one line
// at namespace tulmar::dbl:
//
//   TULMAR_DBL_REPOSITORY(agents);
//
// A listed class without the line fails to link, naming the missing hook.

#include "dbl/base.h"

// The hooks of one repository class R: a new R (a copy of *from, or made
// fresh when from is null), copy assignment, deletion and its base part.
#define TULMAR_DBL_REPOSITORY_HOOKS(R)        \
  R* NewRepository(const R* from);            \
  void AssignRepository(R& to, const R& from); \
  void DeleteRepository(R* r);                \
  base& RepositoryBase(R& r)

#define TULMAR_DBL_REPOSITORY(R)                                                            \
  namespace detail {                                                                        \
  TULMAR_DBL_REPOSITORY_HOOKS(R);                                                           \
  R* NewRepository(const R* from) { return from != nullptr ? new R(*from) : new R(); }      \
  void AssignRepository(R& to, const R& from) { to = from; }                                \
  void DeleteRepository(R* r) { delete r; }                                                 \
  base& RepositoryBase(R& r) { return r; }                                                  \
  }                                                                                         \
  static_assert(true, "")
