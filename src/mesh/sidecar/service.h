// The sidecar's mesh service `Sidecar`, its implementation and its self-registration.
//
// `Allocate` sends the sidecar's tunnel registration to the mesh registry and opens the
// institution's outbound listeners (mesh/boost/outbound.h); `Finalize` removes the registration
// and closes them. The listener "sidecar" on the periodic event "mesh.tcp.register" sends the
// registration again while the sidecar is active (from an Allocate until a Finalize) or the run
// mode has the fixed-sidecar bit, and otherwise logs "Sidecar register is inactive.". The
// registration ("transport" at this node's gateway, one "TCPService" per tunnel target) passes
// the isolate filter: it always reaches the mesh.
//
// The interface has three providers, filed in this order: the client proxy "mesh-mpi"
// (meshSidecarMPI), the server side "mesh-spi" and the implementation MeshSidecar "mesh-sys".
//
// Thread-safe: every provider is shared by every task; `active` is an atomic of the institution
// table; a registration and its context are made per call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mesh/boost/outbound.h"
#include "mesh/didor/declare.h"
#include "mesh/didor/extension.h"
#include "mesh/didor/runtime.h"
#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"
#include "mesh/proxy/proxy.h"
#include "mesh/types/registration.h"
#include "mesh/types/values.h"

namespace mesh::sidecar {

// `Sidecar`, declared from its table; its method records carry the interface name "Sidecar".
#include "mesh/didor/def/declare.inc"
#undef MESH_INTERFACE
#define MESH_INTERFACE(I)                             \
  class I {                                           \
   public:                                            \
    static constexpr std::string_view kTypeName = #I; \
    virtual ~I() = default;
// clang-format off
#include "mesh/sidecar/sidecar.def"
#include "mesh/didor/def/undef.inc"
// clang-format on

// The process's institution table `x`: made at its first use (no thread, no listener), on the
// settings' options; the node identifier comes from the "mesh-sys" Network's environment.
boost::Selectors& Institutions();

// `MeshSidecar`: the implementation, "mesh-sys".
class MeshSidecar final : public Sidecar, public macro::SPI {
 public:
  // table: the institution table (Institutions() when null).
  explicit MeshSidecar(boost::Selectors* table = nullptr) : table_(table) {}

  std::shared_ptr<macro::Att> Att() const override;
  // An institution id that is not one DNS label fails with E0000000400 before anything else, and
  // a new institution while the table holds its most fails with E0000000503 (see outbound.h).
  // Else: `active` set, the registration sent (its failure returned as a system error when it
  // has no code, nothing opened), then the table's Allocate.
  cause::Result<types::StringMap> Allocate(const macro::ContextPtr& ctx,
                                           const std::string& inst_id) const override;
  // `active` cleared, the registration removed (a failure is returned and the listeners stay),
  // then the table's Finalize.
  cause::Error Finalize(const macro::ContextPtr& ctx, const std::string& inst_id) const override;

 private:
  boost::Selectors& Table() const { return table_ != nullptr ? *table_ : Institutions(); }
  boost::Selectors* const table_;
};

// `register`: the listener "sidecar" of the periodic registration event.
class TcpRegister final : public didor::Listener, public macro::SPI {
 public:
  explicit TcpRegister(boost::Selectors* table = nullptr) : table_(table) {}
  std::shared_ptr<macro::Att> Att() const override;
  // [TCPRegisterEvent()].
  didor::Btts Btt() const override;
  // Inactive (active clear, no fixed-sidecar bit): "Sidecar register is inactive." at warning
  // level and success; else the registration is sent.
  cause::Error Listen(const macro::ContextPtr& ctx,
                      const std::shared_ptr<types::Event>& event) const override;

 private:
  boost::Selectors* const table_;
};

// The tunnel registration, built anew: the mesh name, "transport", the gateway address
// "<runtime host>:7300", one "TCPService" per tunnel target for this node.
std::shared_ptr<types::Registration> TunnelRegistration(const macro::ContextPtr& ctx);

// `emitRegister`: sends the registration with action (Register or Unregister of the registry
// proxy that "mesh.sidecar.runtime" bound, see aware.h) under a call context whose
// "mesh.mpc.isolate.ignore" is true.
enum class Action { kRegister, kUnregister };
cause::Error emitRegister(const macro::ContextPtr& ctx, Action action);

// Files the sidecar's providers (proxy, server side, implementation, listener). Starts no thread.
// Runs last in RegisterAll, after the system's and the proxies' registrations.
void RegisterSidecarService();

}  // namespace mesh::sidecar

namespace mesh::proxy {
template <>
std::shared_ptr<sidecar::Sidecar> NewProxy<sidecar::Sidecar>(std::shared_ptr<macro::Caller> invoker);
}  // namespace mesh::proxy
