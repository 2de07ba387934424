// The rows of every mesh interface table as data.
#include "mesh/didor/rows.h"

namespace mesh::didor {

std::string_view FormName(Form form) {
  switch (form) {
    case Form::kRemote:
      return "REMOTE";
    case Form::kCall:
      return "CALL";
    case Form::kContext:
      return "CONTEXT";
    case Form::kError:
      return "ERROR";
    case Form::kPlain:
      return "PLAIN";
  }
  return "";
}

// The form of a local row, by the name its table gives it.
#define MESH_DIDOR_FORM_CALL Form::kCall
#define MESH_DIDOR_FORM_CONTEXT Form::kContext
#define MESH_DIDOR_FORM_ERROR Form::kError
#define MESH_DIDOR_FORM_PLAIN Form::kPlain

const std::vector<OperationRow>& Rows() {
  static const std::vector<OperationRow>* rows = new std::vector<OperationRow>{
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args) \
  {#I, #Op, Form::kRemote, Seq, Service, Flags, #R, {Args}},
#define MESH_METHOD(I, Op, F, R, Args) {#I, #Op, MESH_DIDOR_FORM_##F, 0, "", 0, #R, {Args}},
#define MESH_ARG(T, F, k) ArgumentRow{#F, #T, #k},
#define MESH_ARG0(T, F, k) ArgumentRow{#F, #T, #k},
#define MESH_TABLES_ALL 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"
  };
  return *rows;
}

#undef MESH_DIDOR_FORM_CALL
#undef MESH_DIDOR_FORM_CONTEXT
#undef MESH_DIDOR_FORM_ERROR
#undef MESH_DIDOR_FORM_PLAIN

}  // namespace mesh::didor
