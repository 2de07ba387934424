// Registration of the client proxies.
#include "mesh/proxy/register.h"

#include "mesh/proxy/proxy.h"

namespace mesh::proxy {

void RegisterProxies() {
#define MESH_INTERFACE(I) RegisterProxy<didor::I>();
#define MESH_TABLES_SERVICE 1
#define MESH_TABLES_FOREIGN 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"
}

}  // namespace mesh::proxy
