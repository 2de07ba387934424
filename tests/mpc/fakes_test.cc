// The test fakes compile and answer as documented.
#include "fakes.h"

#include <gtest/gtest.h>

#include "mesh/codec/register.h"
#include "mesh/macro/plain_context.h"
#include "mesh/mpc/aware.h"
#include "mesh/mpc/register.h"

namespace mesh::mpc::testing {
namespace {

// MeshSys has to be built before the lookup, since its Replacement members file the fakes and take
// them back when it goes. GetRoutes is not overridden by FakeNetwork, so it answers through
// Unimplemented.
TEST(FakesTest, MeshSysIsFiledAndUnimplementedOperationsFail) {
  MeshSys sys;
  auto network = macro::Load<didor::Network>().GetAs<didor::Network>("mesh-sys");
  ASSERT_NE(network, nullptr);
  auto environ = network->GetEnviron(macro::PlainContext::Background());
  ASSERT_FALSE(environ.err);
  EXPECT_EQ(environ.value->NodeId, "LX0000000000000");
  EXPECT_TRUE(network->GetRoutes(macro::PlainContext::Background()).err);
}

TEST(FakesTest, BindPutsTheFakesIntoTheCallCore) {
  codec::RegisterCodecs();
  RegisterCallCore();
  MeshSys sys;
  // Bind throws std::logic_error when the call core is not registered, so both Register calls come
  // first.
  sys.Bind();
  auto bound = Aware();
  EXPECT_EQ(bound->Network, sys.network);
  EXPECT_EQ(bound->Registry, sys.registry);
  EXPECT_EQ(bound->Scheduler, sys.scheduler);
  EXPECT_EQ(bound->Builtin, sys.builtin);
  ASSERT_NE(bound->JSON, nullptr);
}

}  // namespace
}  // namespace mesh::mpc::testing
