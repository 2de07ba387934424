// Registration of the gRPC transport, in a process of its own: it files every provider and starts
// nothing (the library's threads come with the first channel or server), and the Protocol Buffers
// runtime's lines reach the logger. Also what the consumer dials when the process has no mesh
// server at all (the settings are read once per process).
#include "mesh/grpc/register.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "../didor/fake_context.h"
#include "mesh/codec/register.h"
#include "mesh/didor/runtime.h"
#include "mesh/grpc/consumer.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/reference.h"

namespace mesh::grpc {
namespace {

// The threads of this process.
int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(GrpcRegisterTest, FilesEveryProviderAndStartsNoThread) {
  codec::RegisterCodecs();
  const int before = Threads();
  RegisterGrpc();
  EXPECT_EQ(Threads(), before);
  EXPECT_NE(macro::Load<mpc::Consumer>().GetAs<mpc::Consumer>("grpc"), nullptr);
  EXPECT_NE(macro::Load<Channel>().GetAs<Channel>("grpc"), nullptr);
  EXPECT_NE(macro::Load<mpc::Provider>().GetAs<mpc::Provider>("grpc"), nullptr);
  EXPECT_NE(macro::Load<didor::RuntimeAware>().GetAs<didor::RuntimeAware>("mesh.client.grpc.runtime"),
            nullptr);
  EXPECT_EQ(Threads(), before);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  GOOGLE_LOG(WARNING) << "String field contains invalid UTF-8 data";
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, ::testing::HasSubstr("String field contains invalid UTF-8 data"));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("invalid UTF-8")));
}

TEST(GrpcRegisterTest, WithoutAnyMeshAddressTheTargetIsTheMeshPortAlone) {
  ::setenv("MESH_ADDRESS", ",", 1);  // a list without a server
  auto ctx = std::make_shared<didor::FakeContext>();
  cause::Result<Dial> dial = GrpcConsumer().Options(ctx, "urn");
  ASSERT_FALSE(dial.err) << dial.err.Text();
  EXPECT_EQ(dial.value.target, ":7304");
}

}  // namespace
}  // namespace mesh::grpc
