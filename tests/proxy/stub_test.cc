// The server-side template over a table kept here: the interface-level server side, the stubs
// under their service names, their two roads (Invoker, Caller) and their registration order.
#include "mesh/proxy/stub.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../didor/fake_context.h"
#include "echo.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/invocation.h"
#include "mesh/proxy/proxy.h"
#include "mesh/tool/settings.h"

namespace mesh::proxy::testing {

// The implementation: Say echoes its text (or fails on "fail"), Hush counts its calls.
class LocalEcho final : public Echo {
 public:
  // Mutable because the interface declares Hush const. Tests read the count through
  // Registered::impl, which points at the same object that the server side calls.
  mutable int hushed = 0;
  didor::Outcome<void> Hush(const macro::ContextPtr&) const override {
    ++hushed;
    // It counts and fails at once, so a test can tell from the code E0000000404, as well as from
    // the count, that the call arrived here.
    return cause::Errorcf(cause::NotFound, "hushed");
  }
  didor::Outcome<std::string> Say(const macro::ContextPtr&, const std::string& text) const override {
    // The value beside the error is deliberate: a layer that dropped the value on failure would
    // lose "partial", and the tests would see it.
    if (text == "fail") return {"partial", cause::Errorcf(cause::Unknown, "said %s", text)};
    return {"<" + text + ">", {}};
  }
};

// An implementation that is also a service inspector.
class InspectedEcho final : public Echo, public macro::ServiceInspector {
 public:
  didor::Outcome<void> Hush(const macro::ContextPtr&) const override { return {}; }
  didor::Outcome<std::string> Say(const macro::ContextPtr&, const std::string& text) const override {
    return {text, {}};
  }
  std::vector<std::shared_ptr<macro::MPI>> Inspect() const override {
    auto rtt = std::make_shared<macro::Rtt>();
    // The name is the mark by which a test knows that the answer came from this implementation.
    rtt->Name = "inspected";
    return {std::make_shared<macro::MPIAnnotation>(rtt)};
  }
};

}  // namespace mesh::proxy::testing

// The includes stand outside every namespace, so the scope is given fully qualified. It is defined
// ahead of each include, the table once ahead of both.
#define MESH_PROXY_SCOPE ::mesh::proxy::testing
#define MESH_PROXY_TABLE "echo.def"
#include "mesh/proxy/table.inc"
#define MESH_PROXY_SCOPE ::mesh::proxy::testing
#include "mesh/proxy/stub.inc"
#undef MESH_PROXY_TABLE

namespace mesh::proxy {
namespace {

using macro::Any;
using testing::Echo;

// A context with only its URN set. The URN matters where a call is refused, since the error
// message quotes it.
std::shared_ptr<didor::FakeContext> CallContext(std::string urn) {
  auto ctx = std::make_shared<didor::FakeContext>();
  ctx->urn = std::move(urn);
  return ctx;
}

// An invocation that carries only parameters. Null is accepted here, and the tests use it for a
// call that brings no envelope.
mpc::ServiceInvocation With(std::shared_ptr<macro::Parameters> parameters) {
  mpc::ServiceInvocation invocation;
  invocation.Parameters = std::move(parameters);
  return invocation;
}

// One LocalEcho registered in a registry of its own, so names and counts from one test do not
// reach another. The server side gets a const pointer that shares ownership with impl, which
// leaves the counter readable after the calls.
struct Registered {
  macro::Registry registry;
  std::shared_ptr<testing::LocalEcho> impl = std::make_shared<testing::LocalEcho>();
  Registered() {
    RegisterServerSide<Echo>(NewServerSide<Echo>(std::shared_ptr<const testing::LocalEcho>(impl)), registry);
  }
  // The key picks the road, "Invoker" or "Caller". The result is null when what the loader gives
  // is no Stub, so callers assert it before use.
  std::shared_ptr<Stub> StubNamed(const std::string& name, std::string_view key = "Invoker") {
    return std::dynamic_pointer_cast<Stub>(registry.Load(key, macro::Sentinel<mpc::Invoker>()).Get(name));
  }
};

TEST(ServerSide, FiledUnderTheInterfaceAsMeshSpiWithItsServiceAnnotation) {
  Registered r;
  macro::ServiceLoader& loader = r.registry.Load<Echo>();
  std::shared_ptr<macro::SPI> side = loader.Get("mesh-spi");
  ASSERT_TRUE(side);
  EXPECT_EQ(loader.Name(), "mesh-spi");
  auto mps = std::dynamic_pointer_cast<macro::MPS>(side);
  ASSERT_TRUE(mps);
  macro::Stt stt = *mps->Stt();
  EXPECT_EQ(stt.Name, "mesh-mps");
  EXPECT_EQ(stt.Version, "");
  EXPECT_EQ(stt.Flags, 0);
  // Not a service inspector when its implementation is none.
  EXPECT_FALSE(std::dynamic_pointer_cast<macro::ServiceInspector>(side));
  // Operations pass to the implementation, results unchanged.
  auto echo = std::dynamic_pointer_cast<Echo>(side);
  ASSERT_TRUE(echo);
  auto ctx = CallContext("u");
  // "fail" makes LocalEcho give a value and an error together, so both halves of the outcome are
  // checked on their way through the server side.
  auto said = echo->Say(ctx, "fail");
  EXPECT_EQ(said.value, "partial");
  EXPECT_EQ(cause::Coder(said.err), "E0000000520");
  EXPECT_EQ(cause::Coder(echo->Hush(ctx)), "E0000000404");
  EXPECT_EQ(r.impl->hushed, 1);
}

TEST(ServerSide, InspectsThroughAnInspectingImplementation) {
  // No registry is needed here. The difference from the test above lies in the implementation's
  // type: the cast to ServiceInspector fails over LocalEcho and succeeds over InspectedEcho.
  auto side = NewServerSide<Echo>(std::make_shared<const testing::InspectedEcho>());
  auto inspector = std::dynamic_pointer_cast<macro::ServiceInspector>(side);
  ASSERT_TRUE(inspector);
  auto mpis = inspector->Inspect();
  ASSERT_EQ(mpis.size(), 1u);
  EXPECT_EQ(mpis[0]->Rtt()->Name, "inspected");
}

TEST(Stub, NamedByItsServiceWithTheMeshNameAndRegisteredInOperationOrder) {
  Registered r;
  // The prefix is taken from the settings at run time, so the expected names hold whatever mesh
  // name the process has.
  const std::string name = tool::Name();
  for (std::string_view key : {"Invoker", "Caller"}) {
    // Say (sequence 1) was filed before Hush (sequence 2), although the table lists Hush first:
    // the first filed gives the loader its default name.
    macro::ServiceLoader& loader = r.registry.Load(key, macro::Sentinel<mpc::Invoker>());
    EXPECT_EQ(loader.Name(), name + ".echo.say") << key;
    auto say = std::dynamic_pointer_cast<Stub>(loader.Get(name + ".echo.say"));
    auto hush = std::dynamic_pointer_cast<Stub>(loader.Get(name + ".echo.hush"));
    ASSERT_TRUE(say && hush) << key;
    EXPECT_EQ(say->Att()->Name, name + ".echo.say");
    EXPECT_EQ(say->Stt()->Name, name + ".echo.say");
    EXPECT_EQ(say->Stt()->Flags, 0);  // the row's flags are the reference's, not the stub's
    EXPECT_EQ(hush->Att()->Priority, 0);
    // The same stub serves both roads.
    EXPECT_TRUE(std::dynamic_pointer_cast<mpc::Invoker>(std::shared_ptr<macro::SPI>(say)));
    // Starting from SPI makes this a check at run time. A cast from Stub to one of its own bases
    // would be settled by the compiler.
    EXPECT_TRUE(std::dynamic_pointer_cast<macro::Caller>(std::shared_ptr<macro::SPI>(say)));
  }
  // This compares pointers, not names: both keys must lead to one and the same object.
  EXPECT_EQ(r.registry.Load("Invoker", macro::Sentinel<mpc::Invoker>()).Get(name + ".echo.say"),
            r.registry.Load("Caller", macro::Sentinel<mpc::Invoker>()).Get(name + ".echo.say"));
}

TEST(Stub, InvokeTakesTheArgumentsOfItsOwnEnvelope) {
  Registered r;
  auto say = r.StubNamed(tool::Name() + ".echo.say");
  ASSERT_TRUE(say);
  // The envelope that the call core decodes an incoming call into: the client proxy's Intype.
  macro::MethodTable methods = MakeMethods<Echo>();
  std::shared_ptr<macro::Parameters> parameters = methods.at("Say")->GetIntype();
  // The argument goes in by position and the stub reads it back from the envelope: "hi" reaches
  // Say, which returns "<hi>".
  parameters->SetArguments(CallContext("u"), {Any::Of(std::string("hi"))});
  auto [value, err] = say->Invoke(CallContext("u"), With(parameters));
  EXPECT_FALSE(err) << err.Text();
  const std::string* text = value.As<std::string>();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "<hi>");

  // The operation's value and error come back unchanged.
  parameters->SetArguments(CallContext("u"), {Any::Of(std::string("fail"))});
  // The same envelope serves again, with "fail" now in place of "hi".
  auto failed = say->Invoke(CallContext("u"), With(parameters));
  EXPECT_EQ(cause::Coder(failed.err), "E0000000520");
  ASSERT_TRUE(failed.value.As<std::string>());
  EXPECT_EQ(*failed.value.As<std::string>(), "partial");
}

TEST(Stub, ForeignParametersAreRefusedWithTheCallsUrn) {
  Registered r;
  auto say = r.StubNamed(tool::Name() + ".echo.say");
  ASSERT_TRUE(say);
  macro::MethodTable methods = MakeMethods<Echo>();
  // A full URN, unlike the "u" elsewhere, because the expected message is built around it.
  const std::string urn = "say.echo.mesh.0001000000000000000000000000000000000.0.0.mesh.internal";
  // Another operation's envelope, and none at all.
  for (std::shared_ptr<macro::Parameters> foreign :
       {methods.at("Hush")->GetIntype(), std::shared_ptr<macro::Parameters>()}) {
    auto [value, err] = say->Invoke(CallContext(urn), With(foreign));
    // An empty value shows that Say did not run: even with an empty text it would have returned
    // "<>".
    EXPECT_FALSE(value.HasValue());
    EXPECT_EQ(cause::Coder(err), "E0000000600");
    EXPECT_EQ(cause::Parse(err).message, "Service " + urn + " parameters can't compatible. ");
  }
}

TEST(Stub, AnOperationWithoutArgumentsIsCalledWhateverTheParameters) {
  Registered r;
  auto hush = r.StubNamed(tool::Name() + ".echo.hush");
  ASSERT_TRUE(hush);
  macro::MethodTable methods = MakeMethods<Echo>();
  for (std::shared_ptr<macro::Parameters> any :
       {methods.at("Say")->GetIntype(), std::shared_ptr<macro::Parameters>()}) {
    // Hush reads no arguments, so Say's envelope and a null one both get through, where Say
    // refuses such parameters with E0000000600.
    auto [value, err] = hush->Invoke(CallContext("u"), With(any));
    EXPECT_FALSE(value.HasValue());  // an error-only operation gives no value
    EXPECT_EQ(cause::Coder(err), "E0000000404");
  }
  // One call for each of the two rounds above: neither was refused before reaching the
  // implementation.
  EXPECT_EQ(r.impl->hushed, 2);
}

TEST(Stub, CallTakesPositionalArgumentsAndEmptyValuesForTheMissing) {
  Registered r;
  auto say = r.StubNamed(tool::Name() + ".echo.say", "Caller");
  ASSERT_TRUE(say);
  auto caller = std::dynamic_pointer_cast<macro::Caller>(std::shared_ptr<macro::SPI>(say));
  ASSERT_TRUE(caller);
  const macro::MethodTable methods = MakeMethods<Echo>();
  const macro::Method& method = *methods.at("Say");
  // The positional arguments and the reply expected. LocalEcho puts brackets round its text, so an
  // empty argument shows as "<>" and cannot be mistaken for a missing reply.
  struct Case {
    std::vector<Any> args;
    std::string said;
  };
  const Case cases[] = {
      {{Any::Of(std::string("a"))}, "<a>"},
      {{Any::Of(std::string("a")), Any::Of(std::string("extra"))}, "<a>"},
      {{}, "<>"},
      {{Any()}, "<>"},
      {{Any::Empty<std::string>()}, "<>"},
      {{Any::Of(int64_t{7})}, "<>"},  // another type passes as the empty text
  };
  for (const Case& c : cases) {
    // Unlike Invoke, this road does not refuse a mismatch: a surplus argument is ignored, and a
    // missing, empty or wrongly typed one becomes the empty text. So the number 7 gives "<>" and
    // no error.
    auto [value, err] = caller->Call(CallContext("u"), Any(), method, c.args);
    EXPECT_FALSE(err) << err.Text();
    ASSERT_TRUE(value.As<std::string>());
    EXPECT_EQ(*value.As<std::string>(), c.said);
  }
}

}  // namespace
}  // namespace mesh::proxy
