// The local system services as the program registers them (sidecar::RegisterAll): the eighteen
// providers and the defaults they give, the binding of "mesh.client.system.runtime", the facades'
// forwarding, and the transport table with its sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "../mpc/fakes.h"
#include "../types/capture.h"
#include "mesh/codec/codec.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/proxy/proxy.h"
#include "mesh/sidecar/register.h"
#include "mesh/system/builtin.h"
#include "mesh/system/dispatcher.h"
#include "mesh/system/facade.h"
#include "mesh/system/network.h"
#include "mesh/system/scheduler.h"
#include "mesh/system/session.h"
#include "recording.h"
#include "support.h"

namespace mesh::system {
namespace {

using testing::Recording;

class RegisteredTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sidecar::RegisterAll(); }
  void SetUp() override { ASSERT_FALSE(Init()); }
  void TearDown() override { (void)Init(); }  // the next test starts from the program's bindings

  static cause::Error Init() {
    auto aware = macro::Load<didor::RuntimeAware>().GetAs<didor::RuntimeAware>("mesh.client.system.runtime");
    if (!aware) return cause::Errorf("no %s", "mesh.client.system.runtime");
    return aware->Init();
  }
};

// Which provider the registry gives under a name, as a type test.
template <class I, class P>
bool Is(const std::string& name) {
  return dynamic_cast<P*>(macro::Load<I>().Get(name).get()) != nullptr;
}

// One registration: whether the local provider is found under its name, and the loader's default.
struct Filed {
  std::string interface;
  bool local;
  std::string dft;
  std::string want;  // the default name
};
template <class I, class P>
Filed Row(const std::string& name, const std::string& want) {
  return {std::string(macro::Inspect<I>()), Is<I, P>(name), macro::Load<I>().Name(), want};
}

TEST_F(RegisteredTest, EachInterfaceDefaultsToItsLocalProvider) {
  const Filed rows[] = {
      Row<didor::Builtin, MeshBuiltin>("mesh-sys", "mesh-sys"),
      Row<didor::Cache, MeshCache>("mesh-sys", "mesh-sys"),
      Row<didor::Cluster, MeshCluster>("mesh-sys", "mesh-sys"),
      Row<didor::Devops, MeshDevops>("mesh-sys", "mesh-sys"),
      Row<didor::Dispatcher, MeshDispatcher>("mesh-spi", "mesh-spi"),
      Row<didor::Evaluator, MeshEvaluator>("mesh-sys", "mesh-sys"),
      // The call core's registry hook "mesh-spi" is filed first and stays the default.
      Row<didor::RuntimeHook, DevKitsHook>("mesh-sys", "mesh-spi"),
      Row<didor::KMS, SystemKMS>("mesh-sys", "mesh-sys"),
      Row<didor::KV, MeshKV>("mesh-sys", "mesh-sys"),
      Row<didor::Network, SystemNetwork>("mesh-sys", "mesh-sys"),
      Row<didor::Publisher, SystemPublisher>("mesh-sys", "mesh-sys"),
      Row<didor::Registry, SystemRegistry>("mesh-sys", "mesh-sys"),
      Row<didor::RuntimeAware, RuntimeAware>("mesh.client.system.runtime", "mesh.client.mpc.runtime"),
      Row<didor::Savepoint, MeshSavepoint>("mesh-sys", "mesh-sys"),
      Row<didor::Scheduler, SystemScheduler>("mesh-sys", "mesh-sys"),
      Row<didor::Sequence, SystemSequence>("mesh-sys", "mesh-sys"),
      Row<didor::Transport, MeshTransport>("mesh-sys", "mesh-sys"),
      Row<didor::Session, MeshSession>("mesh-sys", "mesh-sys"),
  };
  for (const Filed& row : rows) {
    SCOPED_TRACE(row.interface);
    EXPECT_TRUE(row.local);
    EXPECT_EQ(row.dft, row.want);
  }
  // The process-wide network facade is the one filed.
  EXPECT_EQ(macro::Load<didor::Network>().Get("mesh-sys"), std::shared_ptr<macro::SPI>(Network()));
  // The transport table is also the "mesh-spi" Transport, through its one alias.
  auto table = macro::Load<didor::Transport>().Get("mesh-sys");
  EXPECT_EQ(macro::Load<didor::Transport>().Get("mesh-spi"), table);
  EXPECT_EQ(table->Att()->Alias, std::vector<std::string>{"mesh-spi"});
  // The registered session has no identifier and no metadata.
  auto session = macro::Load<didor::Session>().GetAs<MeshSession>("mesh-sys");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->SessionId, "");
  EXPECT_FALSE(session->Metadata);
}

// Init binds each field to the client proxy (no hosting program registered a "mesh-spi" one), the
// Transport field to the proxy and never to the table, and JSON to the codec "json".
TEST_F(RegisteredTest, InitBindsEveryFieldToItsClientProxy) {
  std::shared_ptr<const Bindings> bound = Aware();
  int fields = 0;
  std::apply(
      [&](auto... field) {
        (
            [&] {
              ++fields;
              const auto& provider = bound.get()->*field;
              ASSERT_TRUE(provider) << fields;
              using I = typename std::remove_cvref_t<decltype(provider)>::element_type;
              if constexpr (std::is_same_v<std::remove_const_t<I>, codec::Codec>) {
                EXPECT_EQ(std::shared_ptr<const macro::SPI>(provider),
                          macro::Load<codec::Codec>().Get("json"));
              } else {
                EXPECT_NE(dynamic_cast<const proxy::Proxy*>(provider.get()), nullptr) << macro::Inspect<I>();
                EXPECT_EQ(std::dynamic_pointer_cast<const macro::SPI>(provider),
                          macro::Load<std::remove_const_t<I>>().Get("mesh-mpi"));
              }
            }(),
            ...);
      },
      Bindings::kFields);
  EXPECT_EQ(fields, 14);
}

// A hosting program's "mesh-spi" provider filed before Init takes its facade over; one filed after
// Init is not seen until the next Init. Errors come back as the very value the provider gave.
TEST_F(RegisteredTest, AMeshSpiProviderFiledBeforeInitTakesTheFacadeOver) {
  auto kv = std::make_shared<Recording<didor::KV>>();
  {
    auto r = macro::ReplaceForTest<didor::KV>("mesh-spi", kv);
    ASSERT_FALSE(Init());
    auto facade = macro::Load<didor::KV>().GetAs<didor::KV>("mesh-sys");
    auto ctx = mpc::Context();
    const std::string key = "k";
    auto [entry, err] = facade->Get(ctx, key);
    EXPECT_TRUE(err.Same(kv->Answer)) << "the same error value";
    EXPECT_EQ(cause::Coder(err), "E0000000618");
    ASSERT_EQ(kv->Calls().size(), 1u);
    EXPECT_EQ(kv->Calls()[0].op, "Get");
    EXPECT_EQ(kv->Calls()[0].ctx, ctx);
    EXPECT_EQ(kv->Calls()[0].args, std::vector<const void*>{&key});
  }
  auto cache = std::make_shared<Recording<didor::Cache>>();
  auto r = macro::ReplaceForTest<didor::Cache>("mesh-spi", cache);
  auto facade = macro::Load<didor::Cache>().GetAs<didor::Cache>("mesh-sys");
  (void)facade->Get(mpc::Context(), "k");
  EXPECT_TRUE(cache->Calls().empty()) << "filed after Init";
}

// A caller in place of the call core: records the service name of each call and answers with an
// error.
class StandIn final : public macro::Caller {
 public:
  cause::Result<macro::Any> Call(const macro::ContextPtr&, const macro::Any&, const macro::Inspector& method,
                                 const std::vector<macro::Any>&) const override {
    std::lock_guard lock(mu);
    services.push_back(method.GetMPI()->Rtt()->Name);
    return {macro::Any(), cause::Errorcf(cause::NetUnavailable, "%s", "stand-in")};
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> services;
};

TEST_F(RegisteredTest, WithoutAMeshSpiProviderTheFacadeGoesToTheClientProxy) {
  auto caller = std::make_shared<StandIn>();
  std::shared_ptr<didor::KV> kv_proxy = proxy::NewProxy<didor::KV>(caller);
  std::shared_ptr<didor::Transport> transport_proxy = proxy::NewProxy<didor::Transport>(caller);
  auto kv_r =
      macro::Load<didor::KV>().ReplaceForTest("mesh-mpi", std::dynamic_pointer_cast<macro::SPI>(kv_proxy));
  auto transport_r = macro::Load<didor::Transport>().ReplaceForTest(
      "mesh-mpi", std::dynamic_pointer_cast<macro::SPI>(transport_proxy));
  ASSERT_FALSE(Init());
  auto [entry, err] = macro::Load<didor::KV>().GetAs<didor::KV>("mesh-sys")->Get(mpc::Context(), "k");
  EXPECT_EQ(cause::Coder(err), "E0000000607");
  // The table's Roundtrip reaches the Transport proxy, never the table itself.
  auto table = macro::Load<didor::Transport>().GetAs<didor::Transport>("mesh-spi");
  auto [reply, rerr] = table->Roundtrip(mpc::Context(), types::Bytes(), types::StringMap());
  EXPECT_EQ(cause::Coder(rerr), "E0000000607");
  EXPECT_EQ(caller->services, (std::vector<std::string>{"mesh.kv.get", "mesh.chan.roundtrip"}));
}

// The error of a forwarded operation, whatever its result.
const cause::Error& ErrorIn(const cause::Error& err) { return err; }
template <class T>
const cause::Error& ErrorIn(const cause::Result<T>& result) {
  return result.err;
}

// Every operation of every plain facade (and of the network facade and the registered session)
// goes to the bound provider with the caller's context and the very arguments it was given, and
// gives back that provider's error value itself.
#define MESH_INTERFACE(I)                                               \
  TEST_F(RegisteredTest, Forwards##I) {                                 \
    auto bound = std::make_shared<Recording<didor::I>>();               \
    auto replaced = macro::ReplaceForTest<didor::I>("mesh-spi", bound); \
    ASSERT_FALSE(Init());                                               \
    auto facade = macro::Load<didor::I>().GetAs<didor::I>("mesh-sys");  \
    ASSERT_TRUE(facade);                                                \
    auto ctx = mpc::Context();                                          \
    std::vector<std::string> ops;
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args)                      \
  {                                                                              \
    SCOPED_TRACE(#Op);                                                           \
    MESH_TEST_LOCALS(Args)                                                       \
    const size_t before = bound->Calls().size();                                 \
    auto outcome = facade->Op(ctx MESH_TEST_NAMES(Args));                        \
    EXPECT_TRUE(ErrorIn(outcome).Same(bound->Answer));                           \
    ASSERT_EQ(bound->Calls().size(), before + 1);                                \
    const testing::Seen seen = bound->Calls().back();                            \
    EXPECT_EQ(seen.op, #Op);                                                     \
    EXPECT_EQ(seen.ctx, ctx);                                                    \
    EXPECT_EQ(seen.args, (std::vector<const void*>{MESH_TEST_ADDRESSES(Args)})); \
  }
#define MESH_ARG(T, F, k) (T, F, k)
#define MESH_END(I) }
#define MESH_TEST_LOCALS(args) MESH_PROXY_END(MESH_TEST_LOCAL_A args)
#define MESH_TEST_LOCAL_A(T, F, k) \
  const T k{};                     \
  MESH_TEST_LOCAL_B
#define MESH_TEST_LOCAL_B(T, F, k) \
  const T k{};                     \
  MESH_TEST_LOCAL_A
#define MESH_TEST_LOCAL_A_END
#define MESH_TEST_LOCAL_B_END
#define MESH_TEST_NAMES(args) MESH_PROXY_END(MESH_TEST_NAME_A args)
#define MESH_TEST_NAME_A(T, F, k) , k MESH_TEST_NAME_B
#define MESH_TEST_NAME_B(T, F, k) , k MESH_TEST_NAME_A
#define MESH_TEST_NAME_A_END
#define MESH_TEST_NAME_B_END
#include "mesh/didor/def/cache.def"
#include "mesh/didor/def/cluster.def"
#include "mesh/didor/def/devops.def"
#include "mesh/didor/def/evaluator.def"
#include "mesh/didor/def/kms.def"
#include "mesh/didor/def/kv.def"
#include "mesh/didor/def/network.def"
#include "mesh/didor/def/publisher.def"
#include "mesh/didor/def/registry.def"
#include "mesh/didor/def/savepoint.def"
#include "mesh/didor/def/sequence.def"
#include "mesh/didor/def/session.def"
#include "mesh/didor/def/undef.inc"

// Sessions of the transport table, bound to a recording "mesh-spi" Session.
class SessionTest : public RegisteredTest {
 protected:
  void SetUp() override { ASSERT_FALSE(Init()); }
  std::shared_ptr<Recording<didor::Session>> bound = std::make_shared<Recording<didor::Session>>();
  macro::Replacement bound_r = macro::ReplaceForTest<didor::Session>("mesh-spi", bound);
  MeshTransport table;
};

TEST_F(SessionTest, OpenKeepsTheFirstSessionOfAnIdentifier) {
  auto [first, err] = table.Open(mpc::Context(), "s1", types::StringMap{{{"k", "first"}}});
  ASSERT_FALSE(err);
  auto [second, err2] = table.Open(mpc::Context(), "s1", types::StringMap{{{"k", "second"}}});
  ASSERT_FALSE(err2);
  EXPECT_EQ(first, second);
  auto [other, err3] = table.Open(mpc::Context(), "s2", std::nullopt);
  EXPECT_NE(other, first);
  auto ctx = mpc::Context();
  (void)second->Peek(ctx, "topic");
  ASSERT_EQ(bound->Calls().size(), 1u);
  EXPECT_EQ(bound->Calls()[0].ctx, ctx) << "the caller's own call context";
  EXPECT_EQ(bound->Calls()[0].attachments.at("k"), "first");
  EXPECT_EQ(bound->Calls()[0].attachments.at("mesh-session-id"), "s1");
  // The additions stay in the caller's context.
  EXPECT_EQ(ctx->GetAttachments().at("k"), "first");
}

// Every operation stamps the metadata, then the identifier, which wins over a metadata entry of
// the same key and lands under the canonical form when the attachments already hold that form.
TEST_F(SessionTest, TheIdentifierIsStampedAfterTheMetadata) {
  struct Case {
    std::string label;
    types::StringMap metadata;
    std::map<std::string, std::string> before;  // the caller's attachments
    std::string key;                            // where the identifier lands
  };
  const Case cases[] = {
      {"plain", types::StringMap{{{"a", "1"}}}, {}, "mesh-session-id"},
      {"metadata under the key", types::StringMap{{{"mesh-session-id", "forged"}}}, {}, "mesh-session-id"},
      {"canonical form held", std::nullopt, {{"Mesh-Session-Id", ""}}, "Mesh-Session-Id"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "id-" + std::to_string(++n);
    auto session = table.Open(mpc::Context(), id, c.metadata).value;
    auto ctx = mpc::Context();
    for (const auto& [k, v] : c.before) ctx->GetAttachments()[k] = v;
    const size_t before = bound->Calls().size();
    (void)session->Peek(ctx, "t");
    (void)session->Pop(ctx, types::Duration{}, "t");
    (void)session->Push(ctx, types::Bytes(), types::StringMap(), "t");
    (void)session->Release(ctx, types::Duration{}, "t");
    auto calls = bound->Calls();
    ASSERT_EQ(calls.size(), before + 4);
    std::vector<std::string> ops;
    for (size_t i = before; i < calls.size(); ++i) {
      ops.push_back(calls[i].op);
      EXPECT_EQ(calls[i].attachments[c.key], id);
      if (c.key != "mesh-session-id") {
        EXPECT_EQ(calls[i].attachments.count("mesh-session-id"), 0u);
      }
      if (c.metadata) {
        for (const auto& [k, v] : *c.metadata) {
          if (k != "mesh-session-id") {
            EXPECT_EQ(calls[i].attachments[k], v);
          }
        }
      }
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"Peek", "Pop", "Push", "Release"}));
  }
}

TEST_F(SessionTest, TheRegisteredSessionPassesCallsOnUnchanged) {
  auto session = macro::Load<didor::Session>().GetAs<didor::Session>("mesh-sys");
  auto ctx = mpc::Context();
  const auto attachments = ctx->GetAttachments();
  const std::string topic = "t";
  (void)session->Peek(ctx, topic);
  ASSERT_EQ(bound->Calls().size(), 1u);
  EXPECT_EQ(bound->Calls()[0].ctx, ctx);
  EXPECT_EQ(bound->Calls()[0].args, std::vector<const void*>{&topic});
  EXPECT_EQ(bound->Calls()[0].attachments, attachments);
}

// Close releases every session with an empty topic, logs each failure and empties the table.
TEST_F(SessionTest, CloseReleasesEverySessionAndEmptiesTheTable) {
  auto s1 = table.Open(mpc::Context(), "s1", std::nullopt).value;
  auto s2 = table.Open(mpc::Context(), "s2", std::nullopt).value;
  const types::Duration span{3000000000};
  {
    types::Capture capture;
    EXPECT_FALSE(table.Close(mpc::Context(), span));
    EXPECT_TRUE(capture.HoldsAt("ERR", "Channel session s1 release, answered by the recorder"))
        << capture.Text();
    EXPECT_TRUE(capture.HoldsAt("ERR", "Channel session s2 release, answered by the recorder"))
        << capture.Text();
  }
  auto calls = bound->Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> released;
  for (const auto& call : calls) {
    EXPECT_EQ(call.op, "Release");
    released.insert(call.attachments.at("mesh-session-id"));
  }
  EXPECT_EQ(released, (std::set<std::string>{"s1", "s2"}));
  auto fresh = table.Open(mpc::Context(), "s1", std::nullopt).value;
  EXPECT_NE(fresh, s1) << "the table was emptied";
  // A session handed out before the close still passes calls on.
  (void)s2->Peek(mpc::Context(), "t");
  EXPECT_EQ(bound->Calls().size(), 3u);
}

// The process's scheduler made without options: each task id of a time-out comes from the mesh's
// "mesh.sequence.next" (through the Sequence that Init bound, the client proxy), asked with kind
// "DIDOR_SC_TASK" and length 8; the two principals of each event carry the node's lazily computed
// environment, the one the node network gave. Last in the file: it fills the environment of the
// process, which the network facade then keeps.
TEST_F(RegisteredTest, TheSchedulerTakesTaskIdsFromTheMeshAndPrincipalsFromTheEnvironment) {
  auto network = std::make_shared<mpc::testing::FakeNetwork>();
  network->Environ.NodeId = "LX0000000000007";
  network->Environ.InstId = "JG0100000000000007";
  auto network_r = macro::ReplaceForTest<didor::Network>("mesh-spi", network);
  std::mutex mu;
  std::vector<nlohmann::json> asked;
  auto consumer = std::make_shared<mpc::testing::FakeConsumer>(
      [&](const macro::ContextPtr&, const std::string&, const codec::BufferPtr& request) {
        std::lock_guard lock(mu);
        asked.push_back(nlohmann::json::parse(request ? request->String() : "", nullptr, false));
        return cause::Result<codec::BufferPtr>{
            std::make_shared<codec::Buffer>(R"({"code":"E0000000000","message":"","content":"T0000042"})"),
            {}};
      });
  auto consumer_r = macro::ReplaceForTest<mpc::Consumer>("grpc", consumer);
  for (const char* name : {"mesh.client.mpc.runtime", "mesh.client.system.runtime"}) {
    ASSERT_FALSE(macro::Load<didor::RuntimeAware>().GetAs<didor::RuntimeAware>(name)->Init()) << name;
  }
  auto listener = std::make_shared<testing::RecordingListener>("mesh.test.defaults", "*", "defaults");
  auto listener_r = macro::ReplaceForTest<didor::Listener>(listener);

  SystemScheduler scheduler;
  auto timeout = std::make_shared<types::Timeout>();
  timeout->Binding = testing::TopicOf("mesh.test.defaults", "t");
  auto [id, err] = scheduler.Timeout(mpc::Context(), timeout, std::chrono::nanoseconds(0));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(id, "T0000042");
  ASSERT_EQ(consumer->urns.size(), 1u);
  EXPECT_EQ(types::FromURN(nullptr, consumer->urns[0]).Name, "mesh.sequence.next");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].value("kind", ""), "DIDOR_SC_TASK") << asked[0].dump();
    EXPECT_EQ(asked[0].value("length", 0), 8) << asked[0].dump();
  }

  ASSERT_EQ(listener->WaitFor(1), 1u);
  const std::shared_ptr<types::Event> event = listener->Events()[0];
  std::shared_ptr<types::Environ> environ = Environ();
  ASSERT_TRUE(environ);
  EXPECT_EQ(environ->NodeId, "LX0000000000007") << "the environment that the node network gave";
  for (const auto& principal : {event->Source, event->Target}) {
    ASSERT_TRUE(principal);
    EXPECT_EQ(principal->NodeId, "LX0000000000007");
    EXPECT_EQ(principal->InstId, "JG0100000000000007");
  }
  EXPECT_FALSE(scheduler.Shutdown(mpc::Context(), std::chrono::seconds(3)));
}

}  // namespace
}  // namespace mesh::system
