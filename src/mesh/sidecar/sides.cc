// The client proxy, the server side and the per-operation stubs of the sidecar's service, all from
// its table, and the registration of the service's providers.
#include "mesh/proxy/stub.h"
#include "mesh/sidecar/service.h"

#define MESH_PROXY_SCOPE ::mesh::sidecar
#define MESH_PROXY_TABLE "mesh/sidecar/sidecar.def"
#include "mesh/proxy/table.inc"
#define MESH_PROXY_SCOPE ::mesh::sidecar
#include "mesh/proxy/stub.inc"
#undef MESH_PROXY_TABLE

namespace mesh::sidecar {

void RegisterSidecarService() {
  // In this order, so that the interface's default provider is the client proxy.
  proxy::RegisterProxy<Sidecar>();
  auto implementation = std::make_shared<MeshSidecar>();
  proxy::RegisterServerSide<Sidecar>(
      proxy::NewServerSide<Sidecar>(std::shared_ptr<const MeshSidecar>(implementation)));
  macro::Provide<Sidecar>(implementation);
  macro::Provide<didor::Listener>(std::make_shared<TcpRegister>());
}

}  // namespace mesh::sidecar
