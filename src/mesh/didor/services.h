// The remote mesh services: every interface that a component reaches over the mesh (through its
// client proxy, "mesh-mpi") or through a built-in local facade ("mesh-sys"). The sidecar's own
// service is declared with the sidecar.
//
// Each interface is an abstract class declared from its table (mesh/didor/def/); its registry key
// is its name. Every operation takes the call context first and gives its error value last.
//
// Thread-safe: every registered provider is one shared instance reached from many tasks.
#pragma once

#include "mesh/didor/declare.h"
#include "mesh/didor/extension.h"
#include "mesh/didor/records.h"
#include "mesh/types/identity.h"
#include "mesh/types/payload.h"
#include "mesh/types/records.h"
#include "mesh/types/registration.h"

namespace mesh::didor {

#include "mesh/didor/def/declare.inc"
#define MESH_TABLES_SERVICE 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"

}  // namespace mesh::didor
