// Stand-in of the built-in diagnostics: every operation not implemented.
#include "mesh/system/builtin.h"

#include <type_traits>

namespace mesh::system {
namespace {

template <class R>
didor::Outcome<R> Refused() {
  if constexpr (std::is_void_v<R>) {
    return cause::NotImplementError();
  } else {
    return {R{}, cause::NotImplementError()};
  }
}

}  // namespace

std::shared_ptr<macro::Att> MeshBuiltin::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh-sys";
  return att;
}

#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args)                    \
  didor::Outcome<R> MeshBuiltin::Op(const macro::ContextPtr& ctx Args) const { \
    (void)ctx;                                                                 \
    return Refused<R>();                                                       \
  }
#define MESH_ARG(T, F, k) , [[maybe_unused]] const T& k
#include "mesh/didor/def/builtin.def"
#include "mesh/didor/def/undef.inc"

}  // namespace mesh::system
