/*
 * Keeps one process-wide resolver that decides who may impersonate and which rights the session
 * gets. A store swaps in a new holder atomically and a read takes its own shared_ptr, so a
 * caller's resolver stays alive across a later swap. Before the first store, and after a store of
 * null, the default resolver answers, which admits system admins only.
 */
#include "tulmar/impersonate.h"

#include <atomic>

#include "ds/enums.h"
#include "ds/perms.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Res;

namespace {

// Built once on first use and never deleted, so a call during process exit still finds it.
std::shared_ptr<const ImpersonateResolver> DefaultResolver() {
  static const auto* r = new std::shared_ptr<const ImpersonateResolver>(std::make_shared<defaultImpersonateResolver>());
  return *r;
}

// Empty until the first store.
std::atomic<std::shared_ptr<const resolverHolder>>& Holder() {
  static auto* h = new std::atomic<std::shared_ptr<const resolverHolder>>();
  return *h;
}

}  // namespace

Error defaultImpersonateResolver::Allowed(dbl::DBL& /*db*/, const ds::Session& session) const {
  if (IsSystemAdmin(session)) return {};
  return Error::New("access denied: only system admins can impersonate");
}

Res<std::vector<ds::AccessRight>> defaultImpersonateResolver::Rights(dbl::DBL& /*db*/,
                                                                     const ds::Session& session) const {
  if (!IsSystemAdmin(session)) return Error::New("access denied");
  std::vector<ds::AccessRight> out;
  out.reserve(ds::PermTypeRegistry().size());
  for (const auto& [name, type] : ds::PermTypeRegistry()) out.push_back(ds::AccessRight{name, true, true});
  return out;
}

void StoreImpersonateResolver(std::shared_ptr<const ImpersonateResolver> r) {
  if (!r) r = DefaultResolver();
  Holder().store(std::make_shared<const resolverHolder>(resolverHolder{std::move(r)}));
}

std::shared_ptr<const ImpersonateResolver> ActiveImpersonateResolver() {
  const std::shared_ptr<const resolverHolder> h = Holder().load();
  if (h && h->r) return h->r;
  return DefaultResolver();
}

}  // namespace tulmar::tulmar
