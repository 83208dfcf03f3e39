/*
 * Checks which rights a session ends up with, depending on whether it is bound to a role,
 * impersonating, or backed by perms rows. Sessions go through GetAccessRightsForSession, while
 * ValidatePerms shows how one request keeps the rows it has read. Impersonating sessions ask a
 * resolver held in one shared slot, which the last test swaps and finally resets. A leftover
 * resolver would change the answer for s-dave-imp in the first test.
 */
#include "tulmar/calls/access_rights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ds/api.h"
#include "ds/perms.h"
#include "ds/tag.h"
#include "perms_fixture.h"
#include "tulmar/calls/impersonate.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {
namespace {

using testing::Rights;

// Folds each right into one string: {"tag", true, false} becomes "tag+r". The sort hides row
// order, so expected lists must be written sorted.
std::vector<std::string> TypesOf(const std::vector<ds::AccessRight>& rights) {
  std::vector<std::string> out;
  for (const ds::AccessRight& r : rights) out.push_back(r.ResourceType + (r.Read ? "+r" : "") + (r.Write ? "+w" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the registry's own order, while TypesOf sorts, so the two compare equal only while the
// registry iterates in sorted order.
std::vector<std::string> AllReadWrite() {
  std::vector<std::string> out;
  for (const auto& [name, type] : ds::PermTypeRegistry()) out.push_back(name + "+r+w");
  return out;
}

class AccessRightsTest : public testing::TenancyTest {};

TEST_F(AccessRightsTest, SourcesInOrder) {
  SetBobPerms(Rights({"agent"}, {"tag"}));
  struct Source {
    std::string uid;
    std::vector<std::string> want;  // sorted "type+r+w"
    std::string err;
  };
  const std::vector<Source> sources = {
      // The bound role's rights, not the resolver's refusal.
      {"s-bob-token-role", {"tag+r"}, ""},
      // A deleted bound role is refused even for a system administrator.
      {"s-root-token-gone", {}, "access denied: the role this token is bound to no longer exists"},
      {"s-bob-token-gone", {}, "access denied: the role this token is bound to no longer exists"},
      {"s-root-imp", AllReadWrite(), ""},
      {"s-dave-imp", {}, "access denied"},
      {"s-root", {}, ""},
      // The account's role in the organisation; its perms rows are ignored.
      {"s-carol", {"domain+r+w", "tag+r"}, ""},
      // Not an API token: the missing bound role falls through to perms.
      {"s-bob-bound-login", {"agent+r", "tag+r+w"}, ""},
      {"s-bob", {"agent+r", "tag+r+w"}, ""},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.uid);
    auto rights = GetAccessRightsForSession(db(), Session(s.uid), nullptr);
    EXPECT_EQ(rights.err() ? rights.err().text() : "", s.err);
    // An empty list without an error, as for s-root, differs from a refusal, so the error text is
    // compared first and the list only when there is one.
    if (rights.ok()) {
      EXPECT_EQ(TypesOf(*rights), s.want);
    }
  }
  // Pins the registry size; the comparison with AllReadWrite alone would move along with an added
  // or removed type.
  EXPECT_EQ(AllReadWrite().size(), 44u);
}

TEST_F(AccessRightsTest, ExplicitRowsCachedPerRequest) {
  const ds::Session bob = Session("s-bob");
  const ds::Tag tag = [] {
    ds::Tag t;
    t.ID = 30;
    return t;
  }();

  SetBobPerms(Rights({"tag"}));
  ds::Request req;
  counter().Reset();
  EXPECT_EQ(ValidatePerms(db(), req, bob, PermObject(tag), PermLevel::kRead).status, 200);
  EXPECT_EQ(ValidatePerms(db(), req, bob, PermObject(tag), PermLevel::kRead).status, 200);
  EXPECT_EQ(counter().Count(), 1) << "two evaluations of one request read perms once";
  ASSERT_TRUE(req.Perms.has_value());
  ASSERT_EQ(req.Perms->size(), 1u);
  EXPECT_EQ((*req.Perms)[0].ResourceType, "tag");

  // The cache answers even after the rows changed.
  SetBobPerms({});
  EXPECT_EQ(ValidatePerms(db(), req, bob, PermObject(tag), PermLevel::kRead).status, 200);

  // An empty result is not cached.
  ds::Request fresh;
  counter().Reset();
  EXPECT_EQ(ValidatePerms(db(), fresh, bob, PermObject(tag), PermLevel::kRead).status, 403);
  EXPECT_EQ(ValidatePerms(db(), fresh, bob, PermObject(tag), PermLevel::kRead).status, 403);
  // Two denials cost two reads: after a read that found nothing, Perms stays absent rather than
  // holding an empty list.
  EXPECT_EQ(counter().Count(), 2);
  EXPECT_FALSE(fresh.Perms.has_value());

  // Without a request every call reads.
  SetBobPerms(Rights({"tag"}));
  counter().Reset();
  ASSERT_TRUE(GetAccessRightsForSession(db(), bob, nullptr).ok());
  ASSERT_TRUE(GetAccessRightsForSession(db(), bob, nullptr).ok());
  EXPECT_EQ(counter().Count(), 2);
}

// A resolver that lets everyone impersonate with read on tags.
class TagReader final : public ImpersonateResolver {
 public:
  // A default Error means no error, so even s-dave-imp passes, which the default resolver refuses.
  helpers::Error Allowed(dbl::DBL&, const ds::Session&) const override { return {}; }
  helpers::Res<std::vector<ds::AccessRight>> Rights(dbl::DBL&, const ds::Session&) const override {
    return std::vector<ds::AccessRight>{{"tag", true, false}};
  }
};

TEST_F(AccessRightsTest, ResolverHolder) {
  dbl::DBL& d = db();
  const ds::Session dave = Session("s-dave-imp");
  const ds::Session root = Session("s-root-imp");
  const defaultImpersonateResolver def;
  EXPECT_EQ(def.Allowed(d, dave).text(), "access denied: only system admins can impersonate");
  EXPECT_TRUE(def.Allowed(d, root).ok());
  EXPECT_EQ(def.Rights(d, dave).err().text(), "access denied");

  StoreImpersonateResolver(std::make_shared<TagReader>());
  auto rights = GetAccessRightsForSession(d, dave, nullptr);
  ASSERT_TRUE(rights.ok()) << rights.err().text();
  EXPECT_EQ(TypesOf(*rights), std::vector<std::string>{"tag+r"});

  // Readers racing a replacement always see one whole resolver.
  std::atomic<bool> stop{false};
  // Odd steps store a TagReader and even ones null, which brings back the default. The last step,
  // i = 199, leaves a TagReader in place.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      StoreImpersonateResolver(i % 2 ? std::shared_ptr<const ImpersonateResolver>(std::make_shared<TagReader>())
                                     : nullptr);
    stop = true;
  });
  while (!stop) {
    // Either outcome is right, depending on which resolver was current: one tag right or the
    // default's refusal. The resolver must stay alive while Rights runs, even if the writer
    // replaces it meanwhile.
    auto r = ActiveImpersonateResolver()->Rights(d, dave);
    EXPECT_TRUE(r.ok() ? r->size() == 1 : r.err().text() == "access denied");
  }
  writer.join();

  // Null stores the default again.
  StoreImpersonateResolver(nullptr);
  EXPECT_EQ(GetAccessRightsForSession(d, dave, nullptr).err().text(), "access denied");
}

}  // namespace
}  // namespace tulmar::tulmar
