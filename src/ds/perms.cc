/*
 * Derives permission data from runtime type descriptions: lower-cased type names, object IDs, the
 * objects a value refers to, and the built-in role templates. PermGetRelationObjects runs a
 * RelationWalk over a value, filling the caller's map through recursion, and then lets End drop
 * the names that are not registered. The registry and the exclusion set are built on first use and
 * kept for the life of the process. The registry and the resource-wide roles both draw on
 * PermissionResources(), so they cover the same resources.
 */
#include "ds/perms.h"

#include "ds/groups.h"
#include "ds/invalidations.h"
#include "ds/resources.h"
#include "ds/tenancy.h"
#include "helpers/text.h"

namespace tulmar::ds {

namespace {

using helpers::AsciiLower;

bool IsRegistered(std::string_view name) { return PermTypeRegistry().contains(name); }
bool IsExcluded(std::string_view name) { return PermRelationExclusions().contains(name); }

// Fields of the ordinary integer type with one of the names (lower-cased);
// the last one in declared order wins.
int64_t LastIntField(const TypeInfo& type, const void* value, std::string_view a, std::string_view b) {
  const TypeInfo* t = &type;
  if (value == nullptr) return 0;
  // One level of nullable is unwrapped. An empty one gives 0, the same result as a record without
  // a matching field.
  if (t->nullable != nullptr) {
    if (!t->nullable->has_value(value)) return 0;
    value = t->nullable->get(value);
    t = t->elem;
  }
  if (t->kind != Kind::kRecord) return 0;
  int64_t id = 0;
  for (const Field& f : t->record().fields()) {
    // This test is what makes the int64_t cast below valid; fields of other types are skipped even
    // when their name matches.
    if (!f.type->IsPlainInt()) continue;
    const std::string name = AsciiLower(f.name);
    // Each match overwrites the last. With "id" and "fileid", fields FileID = 7 then ID = 3 give
    // 3, and the reverse order gives 7. An empty b switches the second name off.
    if (name == a || (!b.empty() && name == b)) id = *static_cast<const int64_t*>(f.In(value));
  }
  return id;
}

// The relation walk. A null value stands for the zero value of its type:
// empty lists, empty maps and null references are walked as one zero
// element, so walking zero values reaches every type a type refers to; a
// (name, ID) pair met again ends the walk there.
class RelationWalk {
 public:
  explicit RelationWalk(PermRelations& relations) : relations_(relations) {}

  void Value(const TypeInfo& t, const void* p) {
    if (t.kind == Kind::kRecord) return Record(t.record(), p);
    if (t.nullable != nullptr) {
      const bool has = p != nullptr && t.nullable->has_value(p);
      // An absent value is still walked, as null, so that the type behind the reference gets its
      // entry with ID 0.
      return Value(*t.elem, has ? t.nullable->get(p) : nullptr);
    }
    if (t.IsList()) return List(t, p);
    if (t.IsMap()) return Map(t, p);
  }

  void End() {
    for (auto it = relations_.begin(); it != relations_.end();) {
      // Record stores the same IsRegistered result under each ID of a name, so the first flag
      // speaks for all. Unregistered names can go only now, because during the walk their entries
      // are what stops cycles.
      const bool unregistered = !it->second.empty() && !it->second.begin()->second;
      it = unregistered ? relations_.erase(it) : std::next(it);
    }
  }

 private:
  void Record(const Description& d, const void* p) {
    std::string name = AsciiLower(d.name());
    // The ID must be read before the rename below, since PermGetObjectID accepts "fileid" only for
    // the name "fileversion".
    const int64_t id = p == nullptr ? 0 : PermGetObjectID(*d.type(), p, name);
    if (name == "fileversion") name = "file";  // listed under its file, with the file's ID
    // An excluded type leaves no entry and has no repeat check, but its fields are still walked.
    if (!IsExcluded(name)) {
      auto& ids = relations_[name];
      // The pair is stored before the fields are visited, so a type that leads back to itself
      // stops here on the second visit. Entries the caller's map already held stop the walk in the
      // same way.
      if (ids.contains(id)) return;
      ids.emplace(id, IsRegistered(name));
    }
    for (const Field& f : d.fields()) {
      if (!f.exported()) continue;
      const TypeInfo& ft = *f.type;
      const bool walked = ft.kind == Kind::kRecord || ft.nullable != nullptr || ft.IsList() || ft.IsMap();
      if (walked) Value(ft, p == nullptr ? nullptr : f.In(p));
    }
  }

  void List(const TypeInfo& t, const void* p) {
    const ListOps& ops = *t.list;
    const TypeInfo& e = *t.elem;
    const size_t n = p == nullptr ? 0 : ops.size(p);
    const auto* data = n == 0 ? nullptr : static_cast<const char*>(ops.data(p));
    // An empty list of lists adds nothing, while an empty list of records is walked as one zero
    // record.
    if (e.IsList()) {
      for (size_t i = 0; i < n; ++i) Value(e, data + i * ops.stride);
    } else if (e.kind == Kind::kRecord) {
      if (n == 0) return Record(e.record(), nullptr);
      for (size_t i = 0; i < n; ++i) Record(e.record(), data + i * ops.stride);
    }
    // Lists of references or of scalars are not walked.
  }

  void Map(const TypeInfo& t, const void* p) {
    if (p == nullptr || t.map->size(p) == 0) {
      Value(*t.key, nullptr);
      Value(*t.elem, nullptr);
      return;
    }
    // The callback captures nothing, so the walk and the key and value types reach it through this
    // struct, passed as a void pointer.
    struct Ctx {
      RelationWalk* walk;
      const TypeInfo* key;
      const TypeInfo* value;
    } ctx{this, t.key, t.elem};
    t.map->each(p, &ctx, [](void* c, const void* k, const void* v) {
      auto* x = static_cast<Ctx*>(c);
      x->walk->Value(*x->key, k);
      x->walk->Value(*x->value, v);
    });
  }

  PermRelations& relations_;
};

bool EmbedsExcludePerm(const Description& d) {
  for (const Field& f : d.fields()) {
    if (!f.embedded()) continue;
    const Description& inner = f.type->record();
    // Descriptions are compared by address, which works because Describe returns one static
    // object. An embedded field must be of a record type, as record() is read without checking the
    // kind.
    if (&inner == &ExcludePerm::Describe() || EmbedsExcludePerm(inner)) return true;
  }
  return false;
}

}  // namespace

const std::map<std::string, const TypeInfo*, std::less<>>& PermTypeRegistry() {
  static const auto* registry = [] {
    auto* m = new std::map<std::string, const TypeInfo*, std::less<>>;
    // emplace keeps the first resource of a repeated name. Untyped resources are present with a
    // null type, so contains() finds them but a reader of the value must expect null.
    for (const Resource* r : PermissionResources()) m->emplace(r->name, r->untyped ? nullptr : r->type);
    return m;
  }();
  return *registry;
}

const std::set<std::string, std::less<>>& PermRelationExclusions() {
  static const auto* exclusions = new std::set<std::string, std::less<>>{PermTypeName(*TypeOf<GitConfig>())};
  return *exclusions;
}

std::string PermTypeName(const TypeInfo& type) {
  if (type.kind == Kind::kRecord) return AsciiLower(type.record().name());
  if (type.named) return AsciiLower(type.name);
  return "";
}

std::string PermGetType(const TypeInfo& type) {
  // Only one level is unwrapped: a list of records gives the record's name, and an unnamed list of
  // lists gives "". Maps are not unwrapped.
  if (type.IsList() || type.nullable != nullptr) return PermTypeName(*type.elem);
  return PermTypeName(type);
}

int64_t PermGetObjectID(const TypeInfo& type, const void* value, std::string_view resource_type) {
  return LastIntField(type, value, "id", resource_type == "fileversion" ? "fileid" : "");
}

int64_t PermGetPrivateTokenID(const TypeInfo& type, const void* value) {
  return LastIntField(type, value, "privatetokenid", "");
}

void PermGetRelationObjects(const TypeInfo& type, const void* value, PermRelations& relations) {
  // The map is added to, not cleared, and End also filters entries that were there before the
  // call.
  RelationWalk walk(relations);
  walk.Value(type, value);
  walk.End();
}

const Description& ExcludePerm::Describe() {
  using R = ExcludePerm;
  static const Description d = MakeDescription<R>({});
  return d;
}

bool PermExcluded(const TypeInfo& type) {
  // Only a record can be excluded, either as ExcludePerm itself or by embedding it at any depth; a
  // list of or reference to such a record gives false.
  return type.kind == Kind::kRecord && (&type.record() == &ExcludePerm::Describe() || EmbedsExcludePerm(type.record()));
}

std::vector<Role> RoleTemplates() {
  const auto& types = PermissionResources();
  // Builds one AccessRight per resource, in registry source order, asking the two predicates for
  // the read and write flags.
  auto rights = [&](auto read, auto write) {
    std::vector<AccessRight> out;
    out.reserve(types.size());
    for (const Resource* r : types) out.push_back(AccessRight{r->name, read(*r, r->name), write(*r, r->name)});
    return out;
  };
  const std::string purge = PermTypeName(*TypeOf<BasicInvalidationRequest>());
  auto role = [](std::string name, std::string description, std::vector<AccessRight> access) {
    Role r;
    r.Name = std::move(name);
    r.Description = std::move(description);
    r.AccessRights = std::move(access);
    return r;
  };
  std::vector<Role> out;
  out.push_back(role("OrganizationAdmin", "Can create, edit, and delete on all resources within an organization",
                     rights([](auto&, auto&) { return true; }, [](auto&, auto&) { return true; })));
  // Viewer reads everything except the purge resource, which is recognised by name: its resource
  // name must equal the lower-cased type name held in `purge`.
  out.push_back(role("Viewer", "Can view all resources but cannot make any changes",
                     rights([&](auto&, const std::string& n) { return n != purge; },
                            [](auto&, auto&) { return false; })));
  out.push_back(role("StatisticsViewer", "Can view statistics for resources within the system",
                     rights([](const Resource& r, auto&) { return r.statistics; },
                            [](auto&, auto&) { return false; })));
  out.push_back(role("APIPurger",
                     "Can trigger cache invalidation for domains owned by the organization via the basic "
                     "invalidation API",
                     {AccessRight{purge, true, true}}));
  return out;
}

}  // namespace tulmar::ds
