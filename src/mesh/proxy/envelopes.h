// The parameters and returns envelopes of every remote operation of every interface table, and
// the method table of each interface, all from the rows of mesh/didor/def/.
//
// For operation Op of interface I: MeshIOpParameters (a record: Attachments, then the argument
// fields of the row) and MeshIOpReturns (Code, Message, Cause and, for a value operation,
// Content), under the type names "proxy.MeshIOpParameters" and "proxy.MeshIOpReturns";
// MakeMethods<didor::I>() makes I's method table: a new method record per operation, under the
// operation's name, whose factories make these envelopes. The method tables are compiled in
// source files that the build makes from mesh/didor/def/interfaces.def (see table.inc); a file
// that needs the envelopes of one table alone can declare just those (see declare.inc).
//
// Thread-safe: declarations only; an envelope belongs to one call.
#pragma once

#include "mesh/didor/services.h"
#include "mesh/proxy/envelope.h"

namespace mesh::proxy {

#define MESH_INTERFACE(I) \
  template <>             \
  macro::MethodTable MakeMethods<didor::I>();
#define MESH_TABLES_SERVICE 1
#define MESH_TABLES_FOREIGN 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"
#include "mesh/proxy/declare.inc"

}  // namespace mesh::proxy
