// Init of "mesh.client.system.runtime" in a process without the client proxies: a missing binding
// is an error naming the interface, nothing is published, and the facades refuse their calls
// instead of forwarding to nothing.
#include <gtest/gtest.h>

#include <memory>

#include "mesh/codec/register.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/system/aware.h"
#include "mesh/system/facade.h"
#include "mesh/system/register.h"
#include "recording.h"

namespace mesh::system {
namespace {

using testing::Recording;

cause::Error Init() {
  return macro::Load<didor::RuntimeAware>().GetAs<didor::RuntimeAware>("mesh.client.system.runtime")->Init();
}

TEST(BareTest, AMissingBindingFailsNamingItsInterfaceAndBindsNothing) {
  RegisterSystem();
  // Neither "mesh-spi" nor "mesh-mpi": the first field fails.
  cause::Error err = Init();
  EXPECT_EQ(cause::Parse(err).message, "No KMS provider named mesh-mpi exist ");
  // The first three bound by a hosting program, no codec at all: JSON fails, nothing is published.
  auto kms = macro::ReplaceForTest<didor::KMS>("mesh-spi", std::make_shared<Recording<didor::KMS>>());
  auto network =
      macro::ReplaceForTest<didor::Network>("mesh-spi", std::make_shared<Recording<didor::Network>>());
  auto cache = macro::ReplaceForTest<didor::Cache>("mesh-spi", std::make_shared<Recording<didor::Cache>>());
  EXPECT_EQ(cause::Parse(Init()).message, "No Codec provider named json exist ");
  EXPECT_FALSE(Aware()->KMS);
  codec::RegisterCodecs();
  EXPECT_EQ(cause::Parse(Init()).message, "No Registry provider named mesh-mpi exist ");
  EXPECT_FALSE(Aware()->Cache);

  // An unbound facade refuses the call.
  auto kv = macro::Load<didor::KV>().GetAs<didor::KV>("mesh-sys");
  ASSERT_TRUE(kv);
  auto [entry, kv_err] = kv->Get(mpc::Context(), "k");
  EXPECT_EQ(cause::Coder(kv_err), "E0000000500");
  EXPECT_EQ(cause::Parse(kv_err).message, "No KV provider named mesh-mpi exist ");
  EXPECT_EQ(entry, nullptr);
}

}  // namespace
}  // namespace mesh::system
