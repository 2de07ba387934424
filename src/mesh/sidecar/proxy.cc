// The envelopes, method table and client proxy of the sidecar's service, from its table.
#include "mesh/sidecar/service.h"

#define MESH_PROXY_SCOPE ::mesh::sidecar
#define MESH_PROXY_TABLE "mesh/sidecar/sidecar.def"
#include "mesh/proxy/table.inc"
#undef MESH_PROXY_TABLE
