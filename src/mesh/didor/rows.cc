// The rows of every mesh interface table as data.
#include "mesh/didor/rows.h"

namespace mesh::didor {

const std::vector<OperationRow>& Rows() {
  static const std::vector<OperationRow>* rows = new std::vector<OperationRow>{
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args) \
  {#I, #Op, "REMOTE", Seq, Service, Flags, #R, {Args}},
#define MESH_METHOD(I, Op, Form, R, Args) {#I, #Op, #Form, 0, "", 0, #R, {Args}},
#define MESH_ARG(T, F, k) ArgumentRow{#F, #T, #k},
#define MESH_ARG0(T, F, k) ArgumentRow{#F, #T, #k},
#define MESH_TABLES_ALL 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"
  };
  return *rows;
}

}  // namespace mesh::didor
