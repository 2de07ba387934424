// The server sides of the interfaces this node publishes itself: the built-in diagnostics and the
// fuzzy endpoint, with their stubs.
#include "mesh/proxy/envelopes.h"
#include "mesh/system/builtin.h"
#include "mesh/system/fuzzy.h"
#include "mesh/system/register.h"

#define MESH_PROXY_TABLE "mesh/didor/def/builtin.def"
#include "mesh/proxy/stub.inc"
#undef MESH_PROXY_TABLE
#define MESH_PROXY_TABLE "mesh/didor/def/endpoint.def"
#include "mesh/proxy/stub.inc"
#undef MESH_PROXY_TABLE

namespace mesh::system {
namespace {

// The built-in diagnostics' server side answers Doc itself. Doc, Version and Fallback never
// block: they read settings and the call context and build their answer in memory. Debug, Stats
// and Dump call into every Hodor plug-in, which may wait.
class BuiltinServerSide final : public proxy::ServerSideOf<didor::Builtin, MeshBuiltin> {
 public:
  BuiltinServerSide() : ServerSideOf(std::make_shared<const MeshBuiltin>()) {}
  didor::Outcome<std::string> Doc(const macro::ContextPtr&, const std::string&,
                                  const std::string&) const override {
    return {std::string(), {}};
  }
  bool NeverBlocks(std::string_view operation) const override {
    return operation == "Doc" || operation == "Version" || operation == "Fallback";
  }
};

}  // namespace

void RegisterServerSides() {
  proxy::RegisterServerSide<didor::Builtin>(std::make_shared<BuiltinServerSide>());
  proxy::RegisterServerSide<didor::Endpoint>(
      proxy::NewServerSide<didor::Endpoint>(std::make_shared<const MeshEndpoint>()));
}

}  // namespace mesh::system
