#pragma once
// The resource registry: every permission resource type and every record
// with registered columns, once each. What other packages keep per
// purpose is derived from it: the permission type registry and role
// templates (ds/perms.h), the column and filter registries
// (dbl/filters.h), the default permission sets (tulmar/tenancy/default_perms.h)
// and the orphan-ownership clean-up (CleanUp, dbl/ownerships.h). A new resource
// is one row in resources.cc.

#include <string>
#include <string_view>
#include <vector>

#include "ds/description.h"

namespace tulmar::ds {

struct Resource {
  std::string name;                // the record's name lower-cased: "qtxgroup", "certificatetls"
  const TypeInfo* type = nullptr;  // the record; never null
  std::string_view table;          // the record's table; "" for records without one

  // A permission resource type: named in the role templates and the
  // permission type registry.
  bool permission = false;
  // Registered for permissions by name only: PermTypeRegistry gives no
  // type ("config", "configset").
  bool untyped = false;
  bool statistics = false;  // StatisticsViewer reads it
  bool admin = false;       // in the administrator default set

  // Positions from 1 in an order of their own; 0: not in it.
  int account = 0;  // the account default set, with the rights below
  bool accountRead = false;
  bool accountWrite = false;
  int ownership = 0;  // the orphan-ownership clean-up: the type has ownership rows
  int columns = 0;    // the filter registration: the record has registered columns
};

// Every row: the permission resource types in the role templates' order,
// then the records that are none. Built on first use, read-only afterwards.
const std::vector<Resource>& Resources();

// The views. Each is built once; the pointers are into Resources().
const std::vector<const Resource*>& PermissionResources();      // role templates' order
const std::vector<const Resource*>& AdminDefaultResources();    // role templates' order
const std::vector<const Resource*>& AccountDefaultResources();  // by `account`
const std::vector<const Resource*>& OwnedResources();           // by `ownership`
const std::vector<const Resource*>& ColumnResources();          // by `columns`

}  // namespace tulmar::ds
