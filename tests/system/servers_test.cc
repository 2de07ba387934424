// The server sides as registered (Builtin, Endpoint) and the fuzzy endpoint with stickers of the
// test's own. A process of its own: it fills the process registry.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mesh/codec/register.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/invocation.h"
#include "mesh/proxy/envelopes.h"
#include "mesh/system/fuzzy.h"
#include "mesh/system/register.h"
#include "mesh/tool/settings.h"
#include "sticker.h"
#include "urn_context.h"

namespace mesh::system {
namespace {

using macro::Any;
using testing::CallOn;
using testing::Object;
using testing::ObjectSticker;
using testing::UrnOf;

// GoogleTest runs SetUp once, before the first test, so each test here may look up the codecs and
// server sides without registering them itself.
class Registered : public ::testing::Environment {
 public:
  void SetUp() override {
    codec::RegisterCodecs();
    RegisterServerSides();
  }
};
// GoogleTest takes ownership of the environment, so nothing here may delete it. The constant
// exists to make the call run during static initialisation, ahead of RUN_ALL_TESTS.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new Registered);

// Wraps the envelope in an otherwise default invocation. A null pointer is allowed and stands for
// a call that carries no parameters.
mpc::ServiceInvocation With(std::shared_ptr<macro::Parameters> parameters) {
  mpc::ServiceInvocation invocation;
  invocation.Parameters = std::move(parameters);
  return invocation;
}

// Gives null when the loader's entry is null or is not an Invoker, since the cast yields null in
// both cases. Tests that chain ->Invoke directly rely on the name being registered.
std::shared_ptr<const mpc::Invoker> InvokerNamed(const std::string& name) {
  return std::dynamic_pointer_cast<const mpc::Invoker>(macro::Load<mpc::Invoker>().Get(name));
}

// Builds the input envelope of one operation from its entry in the method table and fills it with
// args. The operation named here need not be the one invoked later, which lets a test hand a stub
// the wrong envelope.
std::shared_ptr<macro::Parameters> ParametersOf(const macro::MethodTable& methods, const std::string& op,
                                                std::vector<Any> args) {
  // at() throws for an operation the table lacks, so a misspelt name fails the test instead of
  // adding an empty entry.
  std::shared_ptr<macro::Parameters> parameters = methods.at(op)->GetIntype();
  parameters->SetArguments(CallOn("u"), args);
  return parameters;
}

TEST(ServerSides, BuiltinAndEndpointStandUnderMeshSpiWithTheirServiceAnnotation) {
  // The loaders have different service types but share the ServiceLoader base, so pointers to them
  // can go through one loop.
  for (macro::ServiceLoader* loader : {&macro::Load<didor::Builtin>(), &macro::Load<didor::Endpoint>()}) {
    std::shared_ptr<macro::SPI> side = loader->Get("mesh-spi");
    ASSERT_TRUE(side);
    // The loader returns the general SPI type; the service annotation is reached through MPS,
    // hence the cast and the second null check.
    auto mps = std::dynamic_pointer_cast<macro::MPS>(side);
    ASSERT_TRUE(mps);
    EXPECT_EQ(mps->Stt()->Name, "mesh-mps");
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<didor::Builtin>(macro::Load<didor::Builtin>().Get("mesh-spi")));
  EXPECT_FALSE(
      std::dynamic_pointer_cast<macro::ServiceInspector>(macro::Load<didor::Builtin>().Get("mesh-spi")));
  // The endpoint's side publishes the stickers it inspects; none is registered.
  auto inspector =
      std::dynamic_pointer_cast<macro::ServiceInspector>(macro::Load<didor::Endpoint>().Get("mesh-spi"));
  // The emptiness checked next depends on no sticker being registered process-wide; one added in
  // SetUp would break it.
  ASSERT_TRUE(inspector);
  EXPECT_TRUE(inspector->Inspect().empty());
}

TEST(ServerSides, StubsStandUnderTheirServiceNamesAsInvokerAndCaller) {
  const std::string name = tool::Name();
  // The doc service must stay first, because services[0] is compared with the loader's default
  // name. The last entry is the literal text ${mesh.uname}; the lookups and both annotation checks
  // use it unexpanded.
  const std::vector<std::string> services = {
      name + ".builtin.doc",      name + ".builtin.version", name + ".builtin.debug", name + ".builtin.stats",
      name + ".builtin.fallback", name + ".builtin.dump",    "${mesh.uname}"};
  // The first stub filed gives the loaders their default name: Doc comes first in operation order.
  EXPECT_EQ(macro::Load<mpc::Invoker>().Name(), services[0]);
  for (const std::string& service : services) {
    std::shared_ptr<macro::SPI> invoker = macro::Load<mpc::Invoker>().Get(service);
    ASSERT_TRUE(invoker) << service;
    // Compares pointers: the Invoker and Caller loaders must hand out the same object, not two
    // equal stubs.
    EXPECT_EQ(invoker, macro::Load<macro::Caller>().Get(service)) << service;
    EXPECT_EQ(invoker->Att()->Name, service);
    EXPECT_EQ(std::dynamic_pointer_cast<macro::MPS>(invoker)->Stt()->Name, service);
  }
}

TEST(BuiltinStubs, DocVersionAndFallbackAloneAreDeclaredNeverToBlock) {
  // Debug, Stats and Dump call into the Hodor plug-ins, which may wait; the fuzzy endpoint calls
  // out to its stickers.
  const std::string name = tool::Name();
  // Each pair holds a service name and the NeverBlocks answer expected from its stub. A stub whose
  // operation starts to wait must move to false here.
  const std::vector<std::pair<std::string, bool>> cases = {
      {name + ".builtin.doc", true},    {name + ".builtin.version", true}, {name + ".builtin.fallback", true},
      {name + ".builtin.debug", false}, {name + ".builtin.stats", false},  {name + ".builtin.dump", false},
      {"${mesh.uname}", false},
  };
  for (const auto& [service, never_blocks] : cases) {
    std::shared_ptr<const mpc::Invoker> invoker = InvokerNamed(service);
    ASSERT_TRUE(invoker) << service;
    EXPECT_EQ(invoker->NeverBlocks(), never_blocks) << service;
  }
}

TEST(BuiltinStubs, AnswerEachOperationFromItsOwnEnvelope) {
  const std::string name = tool::Name();
  // The table supplies the envelopes for the calls below; each stub gets that of its own
  // operation, except Version, which gets none, and Fallback, which gets Dump's.
  const macro::MethodTable methods = proxy::MakeMethods<didor::Builtin>();
  // Version and Fallback read no parameters.
  auto version = InvokerNamed(name + ".builtin.version")->Invoke(CallOn("u"), With(nullptr));
  ASSERT_FALSE(version.err) << version.err.Text();
  const auto* versions = version.value.As<std::shared_ptr<types::Versions>>();
  // As gives a null pointer when the value holds another type, and the shared pointer it finds may
  // itself be null, so both are tested before use.
  ASSERT_TRUE(versions && *versions);
  EXPECT_EQ((*versions)->Infos->count(name + ".commit_id"), 1u);

  // The code follows the end of the urn: a name ending in .618 is answered with E0000000618 and no
  // value.
  auto fallback =
      InvokerNamed(name + ".builtin.fallback")
          ->Invoke(CallOn(UrnOf(name + ".builtin.fallback.618")), With(ParametersOf(methods, "Dump", {})));
  EXPECT_EQ(cause::Coder(fallback.err), "E0000000618");
  EXPECT_FALSE(fallback.value.HasValue());

  auto doc = InvokerNamed(name + ".builtin.doc")
                 ->Invoke(CallOn("u"), With(ParametersOf(methods, "Doc", {Any::Of(std::string("x"))})));
  ASSERT_FALSE(doc.err);
  ASSERT_TRUE(doc.value.As<std::string>());
  EXPECT_EQ(*doc.value.As<std::string>(), "");

  // The map travels through Debug's envelope, and the value x for mesh.mode comes back as an error
  // rather than a result.
  auto debug =
      InvokerNamed(name + ".builtin.debug")
          ->Invoke(CallOn("u"), With(ParametersOf(methods, "Debug",
                                                  {Any::Of(types::StringMap(Object{{"mesh.mode", "x"}}))})));
  EXPECT_EQ(cause::Coder(debug.err), "E0000000500");

  auto dump =
      InvokerNamed(name + ".builtin.dump")
          ->Invoke(CallOn("u"), With(ParametersOf(methods, "Dump", {Any::Of(types::Strings({"a"}))})));
  ASSERT_FALSE(dump.err);
  const auto* dumped = dump.value.As<types::StringMap>();
  // An absent map and an empty one are different answers: the map must be there and hold no
  // entries.
  ASSERT_TRUE(dumped && *dumped);
  EXPECT_TRUE((*dumped)->empty());
}

TEST(BuiltinStubs, StatsRefusesTheEnvelopeOfDump) {
  const std::string name = tool::Name();
  const macro::MethodTable methods = proxy::MakeMethods<didor::Builtin>();
  // Kept in a variable because the error message quotes the whole urn of the call, not just the
  // service name.
  const std::string urn = UrnOf(name + ".builtin.stats");
  auto stats =
      InvokerNamed(name + ".builtin.stats")->Invoke(CallOn(urn), With(ParametersOf(methods, "Dump", {})));
  EXPECT_EQ(cause::Coder(stats.err), "E0000000600");
  // The trailing space belongs to the message, and the comparison is exact.
  EXPECT_EQ(cause::Parse(stats.err).message, "Service " + urn + " parameters can't compatible. ");
  EXPECT_FALSE(stats.value.HasValue());
}

// ---- The fuzzy endpoint -----------------------------------------------------------------------

struct Fuzzy {
  // Each Fuzzy owns its endpoint, so the adapters one test's endpoint has kept do not carry over
  // to another test. Call goes straight to that endpoint, without the registered stub; the
  // sticker's name and the codec both travel in the urn.
  MeshEndpoint endpoint;
  didor::Outcome<types::Bytes> Call(const std::string& name, const std::string& payload,
                                    const std::string& codec = "00") const {
    return endpoint.Fuzzy(CallOn(UrnOf(name, codec)), types::Bytes(payload));
  }
};

TEST(FuzzyEndpoint, EchoesAJsonObjectThroughItsSticker) {
  auto sticker = std::make_shared<ObjectSticker>("fuzzy.echo");
  // The Replacement is held in a named variable so that it lives through the call; a discarded
  // temporary would be destroyed at the end of this statement.
  macro::Replacement r = macro::ReplaceForTest<didor::IEndpointSticker>(sticker);
  Fuzzy f;
  auto [reply, err] = f.Call("fuzzy.echo", R"({"a":"1","z":"2"})");
  ASSERT_FALSE(err) << err.Text();
  // The sticker adds by to the decoded object, and the reply lists its keys in sorted order: a,
  // by, z.
  EXPECT_EQ(reply.str(), R"({"a":"1","by":"fuzzy.echo","z":"2"})");
  EXPECT_EQ(sticker->sticks, 1);
}

// An input prototype that refers to an object: the payload is decoded into that very object, the
// sticker's own, and that object is what the sticker receives.
TEST(FuzzyEndpoint, APrototypeThatRefersToAnObjectIsDecodedIntoIt) {
  auto sticker = std::make_shared<ObjectSticker>("fuzzy.own");
  sticker->by_reference = true;
  macro::Replacement r = macro::ReplaceForTest<didor::IEndpointSticker>(sticker);
  Fuzzy f;
  auto [reply, err] = f.Call("fuzzy.own", R"({"a":"1"})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply.str(), R"({"a":"1","by":"fuzzy.own"})");
  ASSERT_EQ(sticker->given.size(), 1u);
  ASSERT_EQ(sticker->received.size(), 1u);
  // Compares the pointers, so an equal copy of the object would not pass.
  EXPECT_EQ(sticker->received[0], sticker->given[0]);
  // The sticker's own object holds just the decoded a; the by seen in the reply was not written
  // into it.
  EXPECT_EQ(*sticker->given[0], (Object{{"a", "1"}}));
}

TEST(FuzzyEndpoint, FailsInTheOrderOfItsChecks) {
  auto sticker = std::make_shared<ObjectSticker>("fuzzy.checked");
  macro::Replacement r = macro::ReplaceForTest<didor::IEndpointSticker>(sticker);
  Fuzzy f;
  struct Case {
    std::string name, codec, payload, code, message;
  };
  // The first row is wrong in two ways, an unknown name and codec 03, and the 617 shows that the
  // name is checked first. The second row has a known name, so the same codec now yields the 600.
  const Case cases[] = {
      // No sticker comes before a missing codec.
      {"fuzzy.nobody", "03", "{}", "E0000000617", "No service named fuzzy.nobody"},
      {"fuzzy.checked", "03", "{}", "E0000000600", "thrift not present. "},
  };
  for (const Case& c : cases) {
    auto [reply, err] = f.Call(c.name, c.payload, c.codec);
    cause::CodeMessage cm = cause::Parse(err);
    EXPECT_EQ(cm.code, c.code) << c.name;
    EXPECT_EQ(cm.message, c.message) << c.name;
    EXPECT_TRUE(reply.IsNull());
  }
  // A payload that does not decode: its error, and the sticker is not called.
  auto [reply, err] = f.Call("fuzzy.checked", "not json");
  EXPECT_TRUE(err);
  EXPECT_EQ(cause::Coder(err), "E0000000500");
  // The count covers the whole test so far: neither the missing codec nor the undecodable payload
  // reached the sticker.
  EXPECT_EQ(sticker->sticks, 0);
  // The sticker's own error comes back.
  sticker->fail = cause::Errorcf(cause::NotFound, "no such thing");
  EXPECT_EQ(cause::Coder(f.Call("fuzzy.checked", "{}").err), "E0000000404");
  // The count rises from 0 to 1, so the 404 came from a sticker that really was called, not from
  // an earlier check.
  EXPECT_EQ(sticker->sticks, 1);
}

TEST(FuzzyEndpoint, AStickerWithoutInputIsAnUnexpectedDefinition) {
  auto sticker = std::make_shared<ObjectSticker>("fuzzy.bare");
  sticker->no_input = true;
  macro::Replacement r = macro::ReplaceForTest<didor::IEndpointSticker>(sticker);
  // The temporary endpoint is gone after this statement; reply and err remain usable because Call
  // returns its outcome by value.
  auto [reply, err] = Fuzzy().Call("fuzzy.bare", "{}");
  cause::CodeMessage cm = cause::Parse(err);
  EXPECT_EQ(cm.code, "E0000000600");
  EXPECT_EQ(cm.message, "Unexpected definition of fuzzy.bare");
  EXPECT_EQ(sticker->sticks, 0);
}

TEST(FuzzyEndpoint, TwoStickersAreInspectedAndEachNameReachesItsOwn) {
  auto one = std::make_shared<ObjectSticker>("fuzzy.one");
  auto two = std::make_shared<ObjectSticker>("fuzzy.two");
  macro::Replacement r1 = macro::ReplaceForTest<didor::IEndpointSticker>(one);
  // The second registration stands beside the first because the names differ; both must be held
  // until the calls below are done.
  macro::Replacement r2 = macro::ReplaceForTest<didor::IEndpointSticker>(two);
  Fuzzy f;
  std::vector<std::string> names;
  for (const auto& mpi : f.endpoint.Inspect()) names.push_back(mpi->Rtt()->Name);
  // Sorted so that the test does not depend on the order in which Inspect lists the stickers.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fuzzy.one", "fuzzy.two"}));
  EXPECT_EQ(f.Call("fuzzy.one", "{}").value.str(), R"({"by":"fuzzy.one"})");
  EXPECT_EQ(f.Call("fuzzy.two", "{}").value.str(), R"({"by":"fuzzy.two"})");
}

TEST(FuzzyEndpoint, KeepsTheFirstAdapterOfAName) {
  auto first = std::make_shared<ObjectSticker>("fuzzy.kept");
  macro::Replacement r1 = macro::ReplaceForTest<didor::IEndpointSticker>(first);
  Fuzzy f;
  // This call must come before the second registration: it makes the endpoint take up the first
  // sticker under the name, which is what the later one must not displace.
  ASSERT_FALSE(f.Call("fuzzy.kept", "{}").err);
  auto later = std::make_shared<ObjectSticker>("fuzzy.kept");
  macro::Replacement r2 = macro::ReplaceForTest<didor::IEndpointSticker>(later);
  ASSERT_FALSE(f.Call("fuzzy.kept", "{}").err);
  // Both calls landed on the first sticker, one before and one after the second was registered,
  // and the endpoint still holds a single adapter.
  EXPECT_EQ(first->sticks, 2);
  EXPECT_EQ(later->sticks, 0);
  EXPECT_EQ(f.endpoint.Stickers()->Size(), 1);
}

TEST(FuzzyEndpoint, TheStubPassesTheEnvelopesBytes) {
  auto sticker = std::make_shared<ObjectSticker>("fuzzy.stub");
  macro::Replacement r = macro::ReplaceForTest<didor::IEndpointSticker>(sticker);
  const macro::MethodTable methods = proxy::MakeMethods<didor::Endpoint>();
  // Unlike the tests above, this one goes through the stub in the process registry, so the payload
  // passes through an envelope on its way to the sticker.
  auto stub = InvokerNamed("${mesh.uname}");
  ASSERT_TRUE(stub);
  auto [value, err] =
      stub->Invoke(CallOn(UrnOf("fuzzy.stub")),
                   With(ParametersOf(methods, "Fuzzy", {Any::Of(types::Bytes(R"({"q":"w"})"))})));
  ASSERT_FALSE(err) << err.Text();
  // The pointer refers into value, which must therefore outlive it.
  const auto* bytes = value.As<types::Bytes>();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->str(), R"({"by":"fuzzy.stub","q":"w"})");
  // Null parameters are refused here with the 600, whereas the Version stub accepts them because
  // it reads none.
  auto foreign = stub->Invoke(CallOn(UrnOf("fuzzy.stub")), With(nullptr));
  EXPECT_EQ(cause::Coder(foreign.err), "E0000000600");
}

}  // namespace
}  // namespace mesh::system
