// The node environment: GetEnviron's cache, both isolate checks, the environment under fetch, the
// failures, and the lazily computed environment of the process. Each test uses a network facade
// of its own (the cache is per facade), bound to a counting stand-in of the node network.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "../mpc/fakes.h"
#include "../types/capture.h"
#include "mesh/macro/env.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/sidecar/register.h"
#include "mesh/system/network.h"

namespace mesh::system {
namespace {

// The node network as the mesh answers: counts the fetches, notes whether the context it got was
// marked as under fetch, and answers with Answer (a copy) or Fail.
class CountingNetwork final : public mpc::testing::Unimplemented<didor::Network> {
 public:
  CountingNetwork() : Unimplemented("mesh-spi") {
    Answer.NodeId = "LX0000000000000";
    Answer.InstId = "JG0100000000000000";
  }
  types::Environ Answer;
  cause::Error Fail;
  bool Empty = false;
  std::function<void(const macro::ContextPtr&)> During;  // runs inside the fetch
  mutable std::atomic<int> fetches{0};
  mutable std::atomic<bool> marked{false};
  didor::Outcome<std::shared_ptr<types::Environ>> GetEnviron(const macro::ContextPtr& ctx) const override {
    ++fetches;
    auto call = didor::CallContext(ctx);
    marked = call && call->GetAttributes().count("mesh.mpc.environ") == 1;
    if (During) During(ctx);
    if (Fail) return {nullptr, Fail};
    if (Empty) return {nullptr, {}};
    return {std::make_shared<types::Environ>(Answer), {}};
  }
};

class EnvironTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sidecar::RegisterAll(); }
  void SetUp() override {
    macro::SetMode(macro::Failfast);
    ASSERT_FALSE(Bind());
  }
  void TearDown() override { macro::SetMode(macro::Failfast); }
  cause::Error Bind() {
    auto aware = macro::Load<didor::RuntimeAware>().GetAs<didor::RuntimeAware>("mesh.client.system.runtime");
    return aware->Init();
  }

  std::shared_ptr<CountingNetwork> mesh = std::make_shared<CountingNetwork>();
  macro::Replacement mesh_r = macro::ReplaceForTest<didor::Network>("mesh-spi", mesh);
  SystemNetwork network;
};

TEST_F(EnvironTest, ThePlaceholderIdentity) {
  EXPECT_EQ(Placeholder()->NodeId, "QV0000000000000");
  EXPECT_EQ(Placeholder()->InstId, "JG0000000000000000");
  EXPECT_EQ(Placeholder()->NodeId.size(), 15u);
  EXPECT_EQ(Placeholder()->InstId.size(), 18u);
  EXPECT_TRUE(Placeholder()->Version.empty() && Placeholder()->InstName.empty() &&
              Placeholder()->RootCrt.empty() && Placeholder()->RootKey.empty() &&
              Placeholder()->NodeCrt.empty());
  EXPECT_NE(NewPlaceholder(), Placeholder());
  EXPECT_EQ(EnvironKey.Name, "mesh.mpc.environ");
}

// In the isolate run mode of the process, or of the call, the shared placeholder comes back; no
// fetch, no attribute written, nothing cached.
TEST_F(EnvironTest, IsolateModeAnswersThePlaceholder) {
  struct Case {
    std::string label;
    bool process;
    int64_t call_mode;
  };
  const Case cases[] = {
      {"the process", true, 1},
      {"the call", false, 1 | macro::Isolate.Bits()},
      {"both", true, macro::Isolate.Bits()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    macro::SetMode(c.process ? macro::Isolate : macro::Failfast);
    auto ctx = std::static_pointer_cast<mpc::MeshContext>(mpc::Context());
    ctx->RunMode = c.call_mode;
    auto [environ, err] = network.GetEnviron(ctx);
    EXPECT_FALSE(err);
    EXPECT_EQ(environ, Placeholder());
    EXPECT_EQ(mesh->fetches, 0);
    EXPECT_TRUE(ctx->Attributes.empty());
  }
  // Nothing was cached: out of isolate mode the environment is fetched.
  macro::SetMode(macro::Failfast);
  auto [environ, err] = network.GetEnviron(mpc::Context());
  ASSERT_FALSE(err);
  EXPECT_EQ(environ->NodeId, "LX0000000000000");
}

// A fetch marks the call as under fetch, so that the call core's nested request with the same
// context gets the placeholder and does not fetch again; the result is cached, and the caller's
// context carries no marker afterwards.
TEST_F(EnvironTest, AFetchIsCachedAndItsNestedRequestIsAnsweredFromTheMarker) {
  std::shared_ptr<types::Environ> nested;
  mesh->During = [&](const macro::ContextPtr& ctx) {
    auto [environ, err] = network.GetEnviron(ctx);
    EXPECT_FALSE(err);
    nested = environ;
  };
  auto ctx = mpc::Context();
  auto [environ, err] = network.GetEnviron(ctx);
  ASSERT_FALSE(err);
  EXPECT_EQ(environ->NodeId, "LX0000000000000");
  EXPECT_TRUE(mesh->marked);
  EXPECT_EQ(mesh->fetches, 1);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->NodeId, "QV0000000000000");
  EXPECT_NE(nested, Placeholder()) << "a fresh copy goes into the context";
  EXPECT_EQ(ctx->GetAttributes().count("mesh.mpc.environ"), 0u);

  mesh->During = nullptr;
  auto [again, again_err] = network.GetEnviron(mpc::Context());
  EXPECT_EQ(again, environ);
  EXPECT_EQ(mesh->fetches, 1);
  // A fetched environment stays when the process later turns isolate.
  macro::SetMode(macro::Isolate);
  EXPECT_EQ(network.GetEnviron(mpc::Context()).value, environ);
}

TEST_F(EnvironTest, AContextUnderFetchIsAnsweredWithItsOwnEnvironment) {
  auto ctx = mpc::Context();
  auto held = std::make_shared<types::Environ>();
  held->NodeId = "LX0000000000009";
  ctx->SetAttribute(EnvironKey, macro::Any::Of(held));
  auto [environ, err] = network.GetEnviron(ctx);
  EXPECT_FALSE(err);
  EXPECT_EQ(environ, held);
  EXPECT_EQ(mesh->fetches, 0);
  // Not cached.
  EXPECT_EQ(network.GetEnviron(mpc::Context()).value->NodeId, "LX0000000000000");
}

// A failure comes back as a mesh error (E0000000500 for one without a code) and nothing is kept:
// the next call, even with the same context, fetches again rather than taking the marker left by
// the failed fetch for an answer.
TEST_F(EnvironTest, AFailedFetchIsNotCachedAndLeavesNoMarker) {
  mesh->Fail = cause::Plainf("%s", "network down");
  auto ctx = mpc::Context();
  auto [environ, err] = network.GetEnviron(ctx);
  EXPECT_EQ(environ, nullptr);
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  EXPECT_NE(err.Text().find("network down"), std::string::npos) << err.Text();
  auto [coded, coded_err] = [&] {
    mesh->Fail = cause::Errorcf(cause::NetUnavailable, "%s", "unreachable");
    return network.GetEnviron(ctx);
  }();
  EXPECT_EQ(coded, nullptr);
  EXPECT_EQ(cause::Coder(coded_err), "E0000000607");
  EXPECT_EQ(mesh->fetches, 2);
  mesh->Fail = {};
  auto [later, later_err] = network.GetEnviron(ctx);
  ASSERT_FALSE(later_err);
  EXPECT_EQ(later->NodeId, "LX0000000000000");
  EXPECT_EQ(mesh->fetches, 3);
}

TEST_F(EnvironTest, AnEmptySuccessIsReturnedAndNotCached) {
  mesh->Empty = true;
  auto [environ, err] = network.GetEnviron(mpc::Context());
  EXPECT_FALSE(err);
  EXPECT_EQ(environ, nullptr);
  mesh->Empty = false;
  EXPECT_EQ(network.GetEnviron(mpc::Context()).value->NodeId, "LX0000000000000");
  EXPECT_EQ(mesh->fetches, 2);
}

// The process's environment: each read tries again until one is obtained, a failure is one error
// line with the error's text, and the first environment obtained stays.
TEST_F(EnvironTest, TheProcessEnvironmentIsKeptOnceObtained) {
  mesh->Fail = cause::Errorf("%s", "mesh unreachable for the environ test");
  {
    types::Capture capture;
    EXPECT_EQ(Environ(), nullptr);
    EXPECT_TRUE(capture.HoldsAt("ERR", "mesh unreachable for the environ test")) << capture.Text();
  }
  EXPECT_EQ(Environ(), nullptr);
  EXPECT_EQ(mesh->fetches, 2);
  mesh->Fail = {};
  std::shared_ptr<types::Environ> first = Environ();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->NodeId, "LX0000000000000");
  mesh->Answer.NodeId = "LX0000000000001";
  EXPECT_EQ(Environ(), first);
  EXPECT_EQ(mesh->fetches, 3);
}

}  // namespace
}  // namespace mesh::system
