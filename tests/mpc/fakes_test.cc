// The test fakes compile and answer as documented.
#include "fakes.h"

#include <gtest/gtest.h>

#include "mesh/macro/plain_context.h"

namespace mesh::mpc::testing {
namespace {

TEST(FakesTest, MeshSysIsFiledAndUnimplementedOperationsFail) {
  MeshSys sys;
  auto network = macro::Load<didor::Network>().GetAs<didor::Network>("mesh-sys");
  ASSERT_NE(network, nullptr);
  auto environ = network->GetEnviron(macro::PlainContext::Background());
  ASSERT_FALSE(environ.err);
  EXPECT_EQ(environ.value->NodeId, "LX0000000000000");
  EXPECT_TRUE(network->GetRoutes(macro::PlainContext::Background()).err);
}

}  // namespace
}  // namespace mesh::mpc::testing
