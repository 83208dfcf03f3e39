/*
 * Checks which record types the gateway enforces and that URLData uses its field names as JSON
 * keys.
 */
#include <gtest/gtest.h>

#include "ds/gateway.h"
#include "ds/invalidations.h"
#include "ds/json.h"

namespace tulmar::ds {
namespace {

TEST(Gateway, EnforcedTypesHoldOnlyTheBasicInvalidationRequest) {
  const auto types = GatewayEnforcedTypes();
  ASSERT_EQ(types.size(), 1u);
  // Compares addresses, so the list must point at the description that Describe() returns and not
  // at an equal copy.
  EXPECT_EQ(types[0], &BasicInvalidationRequest::Describe());
  EXPECT_EQ(types[0]->name(), "BasicInvalidationRequest");
}

TEST(Gateway, URLDataKeysAreTheFieldNames) {
  URLData d{"https://cdn.example", "www.example", "/example.file"};
  auto js = Marshal(d);
  ASSERT_TRUE(js.ok()) << js.err().text();
  EXPECT_EQ(*js, R"({"BaseURL":"https://cdn.example","Host":"www.example","Path":"/example.file"})");
  auto back = Unmarshal<URLData>(*js);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back->Path, "/example.file");
}

}  // namespace
}  // namespace tulmar::ds
