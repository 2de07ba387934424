// Stand-in of the job scheduler and the local runtime hook: every operation not implemented.
#include "mesh/system/scheduler.h"

#include <type_traits>

namespace mesh::system {
namespace {

std::shared_ptr<macro::Att> MeshSys() {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh-sys";
  return att;
}

template <class R>
didor::Outcome<R> Refused() {
  if constexpr (std::is_void_v<R>) {
    return cause::NotImplementError();
  } else {
    return {R{}, cause::NotImplementError()};
  }
}

}  // namespace

std::shared_ptr<macro::Att> SystemScheduler::Att() const { return MeshSys(); }

#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args)                        \
  didor::Outcome<R> SystemScheduler::Op(const macro::ContextPtr& ctx Args) const { \
    (void)ctx;                                                                     \
    return Refused<R>();                                                           \
  }
#define MESH_ARG(T, F, k) , [[maybe_unused]] const T& k
#include "mesh/didor/def/scheduler.def"
#include "mesh/didor/def/undef.inc"

std::shared_ptr<macro::Att> DevKitsHook::Att() const { return MeshSys(); }
cause::Error DevKitsHook::Refresh(const macro::ContextPtr&, const std::shared_ptr<didor::Runtime>&) const {
  return cause::NotImplementError();
}
cause::Error DevKitsHook::Start(const macro::ContextPtr&, const std::shared_ptr<didor::Runtime>&) const {
  return cause::NotImplementError();
}
cause::Error DevKitsHook::Stop(const macro::ContextPtr&, const std::shared_ptr<didor::Runtime>&) const {
  return cause::NotImplementError();
}

}  // namespace mesh::system
