// The registered client proxies on the call core's road: each call goes through the proxy's own
// reference handler and the consumer chain to a stand-in transport consumer, which records the
// request bytes (JSON, the codec of every proxy call) and answers with a given reply. A process
// of its own, since it fills the registry and starts the registry of executions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "../mpc/fakes.h"
#include "mesh/codec/register.h"
#include "mesh/codec/text_codecs.h"
#include "mesh/didor/runtime.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/register.h"
#include "mesh/proxy/proxy.h"
#include "mesh/proxy/register.h"
#include "mesh/types/urn.h"

namespace mesh::proxy {
namespace {

using namespace std::chrono_literals;
using mpc::testing::FakeConsumer;
using mpc::testing::MeshSys;

// The last request and the reply to give.
struct Wire {
  std::mutex mu;
  std::string request;
  std::string urn;
  std::string reply;
};

Wire& TheWire() {
  static Wire* wire = new Wire;
  return *wire;
}

class RoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool registered = [] {
      codec::RegisterCodecs();
      mpc::RegisterCallCore();
      RegisterProxies();
      macro::Provide<mpc::Consumer>(std::make_shared<FakeConsumer>(
          [](const macro::ContextPtr&, const std::string& urn, const codec::BufferPtr& request) {
            Wire& wire = TheWire();
            std::lock_guard lock(wire.mu);
            wire.request = request ? request->String() : "";
            wire.urn = urn;
            return cause::Result<codec::BufferPtr>{std::make_shared<codec::Buffer>(wire.reply), {}};
          }));
      return true;
    }();
    (void)registered;
  }

  void SetUp() override {
    cause::Error err = sys_.Start();
    ASSERT_FALSE(err) << err.Text();
  }

  // The registered proxy of I, as a component finds it.
  template <class I>
  static std::shared_ptr<I> Registered() {
    std::shared_ptr<I> proxy = macro::Load<I>().template GetAs<I>("mesh-mpi");
    EXPECT_NE(proxy, nullptr);
    return proxy;
  }

  // The last request's JSON, without its attachments (the call metadata).
  static nlohmann::ordered_json Sent() {
    Wire& wire = TheWire();
    std::lock_guard lock(wire.mu);
    nlohmann::ordered_json sent = nlohmann::ordered_json::parse(wire.request, nullptr, false);
    if (sent.is_object()) sent.erase("attachments");
    return sent;
  }
  static void Reply(const std::string& reply) {
    Wire& wire = TheWire();
    std::lock_guard lock(wire.mu);
    wire.reply = reply;
    wire.request.clear();
  }

  MeshSys sys_;
};

constexpr const char* kSuccessReply = R"({"code":"E0000000000","message":"Success","cause":null})";

TEST_F(RoadTest, DurationsGoOutInTheirOwnUnits) {
  auto scheduler = Registered<didor::Scheduler>();
  Reply(R"({"code":"E0000000000","message":"Success","cause":null,"content":"job-1"})");
  auto [job, err] = scheduler->Period(mpc::Context(), 30s, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(job, "job-1");
  EXPECT_EQ(Sent().dump(), R"({"duration":30000000000,"topic":null})");
  EXPECT_EQ(types::FromURN(nullptr, TheWire().urn).Name, "mesh.schedule.period") << TheWire().urn;

  auto session = Registered<didor::Session>();
  Reply(kSuccessReply);
  auto [bytes, perr] = session->Pop(mpc::Context(), types::Duration::Of(2s), "t");
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_TRUE(bytes.IsNull());
  EXPECT_EQ(Sent().dump(), R"({"timeout":2000,"topic":"t"})");
}

TEST_F(RoadTest, NullsAndZeroValues) {
  auto kv = Registered<didor::KV>();
  Reply(kSuccessReply);
  ASSERT_FALSE(kv->Put(mpc::Context(), "k", nullptr));
  EXPECT_EQ(Sent().dump(), R"({"key":"k","value":null})");

  auto network = Registered<didor::Network>();
  Reply(kSuccessReply);
  auto [accessible, err] = network->Accessible(mpc::Context(), nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(accessible);
  EXPECT_EQ(Sent().dump(), R"({"route":null})");

  auto pre = Registered<didor::PreProxy>();
  Reply(R"({"code":"E0000000000","message":"Success","cause":null,"content":{"a":[1]}})");
  auto [value, verr] = pre->ProxyInvokeZurle2Yarvo(mpc::Context(), macro::Any::Of<std::string>("x"));
  ASSERT_FALSE(verr) << verr.Text();
  EXPECT_EQ(Sent().dump(), R"({"param":"x"})");
  EXPECT_EQ(codec::Json().EncodeString(value).value, R"({"a":[1]})");
}

TEST_F(RoadTest, ARemoteFailureComesBackWithItsCode) {
  auto cache = Registered<didor::Cache>();
  Reply(R"({"code":"E0000000404","message":"no key k","cause":null,"content":7})");
  auto [n, err] = cache->Incr(mpc::Context(), "k", 5);
  ASSERT_TRUE(err);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(cause::Coder(err), "E0000000404");
  EXPECT_EQ(cause::Parse(err).message, "no key k");
  EXPECT_EQ(Sent().dump(), R"({"key":"k","value":5})");
}

}  // namespace
}  // namespace mesh::proxy
