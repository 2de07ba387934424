// The sidecar service's providers in the process registry: proxy, server side and implementation
// in that order, the two stubs under their published names, and the listener "sidecar".
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../didor/fake_context.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/invocation.h"
#include "mesh/proxy/stub.h"
#include "mesh/sidecar/service.h"
#include "mesh/tool/settings.h"

namespace mesh::sidecar {
namespace {

class RegisterTest : public ::testing::Test {
 protected:
  // Runs once for the suite, because both tests read the same process-wide registry.
  static void SetUpTestSuite() { RegisterSidecarService(); }

  // Stubs are looked up by a key given as text, "Invoker" or "Caller", not by type alone. The
  // result is null when the object found is not a proxy::Stub, so callers check it before use.
  static std::shared_ptr<proxy::Stub> StubNamed(const std::string& name, std::string_view key) {
    return std::dynamic_pointer_cast<proxy::Stub>(
        macro::Ark().Load(key, macro::Sentinel<mpc::Invoker>()).Get(name));
  }
};

TEST_F(RegisterTest, TheProxyIsTheDefaultBesideTheServerSideAndTheImplementation) {
  macro::ServiceLoader& loader = macro::Load<Sidecar>();
  EXPECT_EQ(loader.Name(), "mesh-mpi");
  EXPECT_NE(std::dynamic_pointer_cast<proxy::Proxy>(loader.Default()), nullptr);
  auto side = loader.Get("mesh-spi");
  ASSERT_NE(side, nullptr);
  // The loader hands out a Sidecar, so the server side's MPS interface has to be reached by a
  // cast. Its two names differ: it is filed as "mesh-spi", while its Stt says "mesh-mps".
  auto* mps = dynamic_cast<macro::MPS*>(side.get());
  ASSERT_NE(mps, nullptr);
  EXPECT_EQ(mps->Stt()->Name, "mesh-mps");
  EXPECT_NE(std::dynamic_pointer_cast<MeshSidecar>(loader.Get("mesh-sys")), nullptr);

  auto listener = macro::Load<didor::Listener>().Get("sidecar");
  ASSERT_NE(std::dynamic_pointer_cast<TcpRegister>(listener), nullptr);
}

TEST_F(RegisterTest, StubsServeUnderThePublishedNames) {
  for (const char* op : {".sidecar.allocate", ".sidecar.finalize"}) {
    // The same published name must resolve under both keys.
    for (std::string_view key : {"Invoker", "Caller"}) {
      auto stub = StubNamed(tool::Name() + op, key);
      ASSERT_NE(stub, nullptr) << op << " " << key;
      EXPECT_EQ(stub->Att()->Name, tool::Name() + op);
      EXPECT_EQ(stub->Stt()->Name, tool::Name() + op);
    }
  }
  auto allocate = StubNamed(tool::Name() + ".sidecar.allocate", "Invoker");
  auto finalize = StubNamed(tool::Name() + ".sidecar.finalize", "Invoker");
  ASSERT_TRUE(allocate && finalize);
  // Supplies the parameter envelopes for the calls below: GetIntype gives the one belonging to the
  // named method.
  const macro::MethodTable methods = proxy::MakeMethods<Sidecar>();
  const std::string urn = "allocate.sidecar.mesh.0001000000000000000000000000000000000.0.0.mesh.internal";
  auto ctx = std::make_shared<didor::FakeContext>();
  ctx->urn = urn;

  // A foreign envelope: E0000000600 with the call's URN.
  mpc::ServiceInvocation foreign;
  // Finalize's envelope is handed to the allocate stub, so the mismatch is in the envelope's type
  // and no arguments are needed to provoke it.
  foreign.Parameters = methods.at("Finalize")->GetIntype();
  auto refused = allocate->Invoke(ctx, foreign);
  EXPECT_EQ(cause::Coder(refused.err), "E0000000600");
  EXPECT_EQ(cause::Parse(refused.err).message, "Service " + urn + " parameters can't compatible. ");

  // Its own envelope reaches the implementation: an id that is not a label is refused there.
  mpc::ServiceInvocation own;
  own.Parameters = methods.at("Allocate")->GetIntype();
  own.Parameters->SetArguments(ctx, {macro::Any::Of(std::string("not.a.label"))});
  auto invalid = allocate->Invoke(ctx, own);
  // The code tells the two refusals apart: E0000000600 would mean the stub turned the envelope
  // away, while E0000000400 is what the service's own Allocate returns for an id with dots in it.
  EXPECT_EQ(cause::Coder(invalid.err), "E0000000400") << invalid.err.Text();
}

}  // namespace
}  // namespace mesh::sidecar
