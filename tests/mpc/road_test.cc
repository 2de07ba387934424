// The whole road of a mesh call in one process: a client proxy's operation through the reference
// handler and the consumer chain, the codec both ways through a loop-back consumer, the registry of
// executions, the provider chain and the service handler to the registered invoker, and the reply
// back into the proxy's result.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../types/capture.h"
#include "fakes.h"
#include "kv.h"
#include "loopback.h"
#include "mesh/codec/register.h"
#include "mesh/didor/runtime.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/reference.h"
#include "mesh/mpc/register.h"
#include "mesh/proxy/envelopes.h"

namespace mesh::mpc::testing {
namespace {

using macro::Any;

class RoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool registered = [] {
      codec::RegisterCodecs();
      RegisterCallCore();
      // The loop-back transport, filed as the process's only consumer.
      macro::Provide<Consumer>(std::make_shared<FakeConsumer>(
          [](const macro::ContextPtr&, const std::string& urn, const codec::BufferPtr& request) {
            return Serve(urn, request);
          }));
      return true;
    }();
    (void)registered;
  }

  void SetUp() override {
    cause::Error err = sys_.Start();
    ASSERT_FALSE(err) << err.Text();
  }

  static std::shared_ptr<macro::Rtt> Codec(std::string version, std::string codec) {
    auto rtt = std::make_shared<macro::Rtt>();
    rtt->Version = std::move(version);
    rtt->Codec = std::move(codec);
    return rtt;
  }

  MeshSys sys_;
  std::shared_ptr<KVProxy> json_ = std::make_shared<KVProxy>(std::make_shared<macro::Rtt>());
  std::shared_ptr<KVProxy> binary_ = std::make_shared<KVProxy>(Codec("1.0.0", "protobuf"));
  std::shared_ptr<GetInvoker> get_ = std::make_shared<GetInvoker>();
  macro::Replacement proxy_r_ = macro::ReplaceForTest<didor::KV>("mesh-mpi", json_);
  macro::Replacement service_r_ = macro::ReplaceForTest<didor::KV>(std::make_shared<KVService>());
  macro::Replacement get_r_ = macro::ReplaceForTest<Invoker>(get_);
};

// The trace id of every digest line of a side ("C" or "P") in the captured lines.
std::vector<std::string> DigestTraces(const std::string& lines, const std::string& side) {
  static const std::regex digest(R"(([^ ,]*),([^ ,]*),-?\d+,-?\d+,-?\d+,-?\d+,\d+,([CP]),)");
  std::vector<std::string> traces;
  for (std::sregex_iterator it(lines.begin(), lines.end(), digest), end; it != end; ++it) {
    if ((*it)[3] == side) traces.push_back((*it)[1]);
  }
  return traces;
}

TEST_F(RoadTest, JsonCallCarriesOneTraceAndDecodes) {
  types::Capture capture;
  auto [entity, err] = json_->Get(mpc::Context(), "alpha");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->Schema, "echo");
  EXPECT_EQ(std::string(entity->Buffer), "alpha");
  const std::string& lines = capture.Text();
  std::vector<std::string> c = DigestTraces(lines, "C"), p = DigestTraces(lines, "P");
  ASSERT_EQ(c.size(), 1u) << lines;
  ASSERT_EQ(p.size(), 1u) << lines;
  EXPECT_FALSE(c[0].empty());
  EXPECT_EQ(c[0], p[0]) << lines;
}

TEST_F(RoadTest, ProtobufCallLosesTheAttachmentsAndStillDecodes) {
  macro::Replacement binary = macro::ReplaceForTest<didor::KV>("mesh-mpi", binary_);
  types::Capture capture;
  auto [entity, err] = binary_->Get(mpc::Context(), "beta");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(std::string(entity->Buffer), "beta");
  const std::string& lines = capture.Text();
  // The binary codec does not carry the attachments: the serving side has no caller's trace and
  // logs the two attachments it cannot read.
  std::vector<std::string> c = DigestTraces(lines, "C"), p = DigestTraces(lines, "P");
  ASSERT_EQ(c.size(), 1u) << lines;
  ASSERT_EQ(p.size(), 1u) << lines;
  EXPECT_NE(c[0], p[0]);
  // The run mode (an empty text is no number) and the caller's location (no JSON to read).
  EXPECT_TRUE(capture.HoldsAt("ERR", "parsing \"\"")) << lines;
  EXPECT_TRUE(capture.HoldsAt("ERR", "unexpected end of JSON input")) << lines;
}

TEST_F(RoadTest, FailuresComeBackWithTheirCodes) {
  struct Case {
    std::string name;
    cause::Error fail;
    bool keys;  // call an operation that nobody serves
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"service error", cause::NotFoundErrorf("no key %s", "alpha"), false, "E0000000404", "no key alpha"},
      {"no service", {}, true, "E0000000617", "No service named mesh.kv.keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    get_->fail = c.fail;
    cause::Error err =
        c.keys ? json_->Keys(mpc::Context(), "*").err : json_->Get(mpc::Context(), "alpha").err;
    ASSERT_TRUE(err);
    EXPECT_EQ(cause::Coder(err), c.code);
    EXPECT_EQ(cause::Parse(err).message, c.message);
  }
}

}  // namespace
}  // namespace mesh::mpc::testing
