// The local facades: "mesh-sys" providers whose every operation goes, unchanged, to the provider
// bound for their interface (see aware.h).
//
// Forward<I> is made, for each table of the FACADE group of mesh/didor/def/interfaces.def, from
// the rows of I's table: each operation passes the context (after Stamp, which gives it back
// unchanged unless a subclass adds to it) and the arguments as they came to the bound provider,
// and returns its results and error as they came. Before Init has bound the interface, an
// operation fails with "No %s provider named %s exist " naming the interface and "mesh-mpi".
//
// Thread-safe: a facade keeps no state; the bindings are read as one snapshot per call.
#pragma once

#include <memory>
#include <string_view>
#include <type_traits>

#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"
#include "mesh/proxy/proxy.h"
#include "mesh/system/aware.h"

namespace mesh::system {
namespace internal {

// The failure of an operation whose interface is not bound.
cause::Error Unbound(std::string_view interface);

template <class R>
didor::Outcome<R> UnboundOutcome(std::string_view interface) {
  if constexpr (std::is_void_v<R>) {
    return Unbound(interface);
  } else {
    return {R{}, Unbound(interface)};
  }
}

}  // namespace internal

template <class I>
class Forward;

#define MESH_INTERFACE(I)                                                               \
  template <>                                                                           \
  class Forward<didor::I> : public didor::I {                                           \
   protected:                                                                           \
    /* The context handed to the bound provider. */                                     \
    virtual macro::ContextPtr Stamp(const macro::ContextPtr& ctx) const { return ctx; } \
                                                                                        \
   public:
#define MESH_OPERATION(I, Op, Seq, Service, Flags, R, Args)                                       \
  didor::Outcome<R> Op(const macro::ContextPtr& ctx MESH_PROXY_PARAMETERS(Args)) const override { \
    const std::shared_ptr<const Bindings> bindings = Aware();                                     \
    const std::shared_ptr<const didor::I>& bound = Bound<didor::I>(*bindings);                    \
    if (!bound) return internal::UnboundOutcome<R>(#I);                                           \
    return bound->Op(Stamp(ctx) MESH_SYSTEM_NAMES(Args));                                         \
  }
#define MESH_ARG(T, F, k) (T, F, k)
#define MESH_END(I) \
  }                 \
  ;
#define MESH_SYSTEM_NAMES(args) MESH_PROXY_END(MESH_SYSTEM_NAME_A args)
#define MESH_SYSTEM_NAME_A(T, F, k) , k MESH_SYSTEM_NAME_B
#define MESH_SYSTEM_NAME_B(T, F, k) , k MESH_SYSTEM_NAME_A
#define MESH_SYSTEM_NAME_A_END
#define MESH_SYSTEM_NAME_B_END
#define MESH_TABLES_FACADE 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"
#undef MESH_SYSTEM_NAMES
#undef MESH_SYSTEM_NAME_A
#undef MESH_SYSTEM_NAME_B
#undef MESH_SYSTEM_NAME_A_END
#undef MESH_SYSTEM_NAME_B_END

// The annotation of a "mesh-sys" provider: its name alone.
std::shared_ptr<macro::Att> MeshSysAtt();

// A plain facade of interface I under "mesh-sys".
template <class I>
class Facade final : public Forward<I>, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override { return MeshSysAtt(); }
};

using MeshCache = Facade<didor::Cache>;
using MeshCluster = Facade<didor::Cluster>;
using MeshDevops = Facade<didor::Devops>;
using MeshEvaluator = Facade<didor::Evaluator>;
using SystemKMS = Facade<didor::KMS>;
using MeshKV = Facade<didor::KV>;
using SystemPublisher = Facade<didor::Publisher>;
using SystemRegistry = Facade<didor::Registry>;
using MeshSavepoint = Facade<didor::Savepoint>;
using SystemSequence = Facade<didor::Sequence>;

}  // namespace mesh::system
