// The sidecar's runtime hook "sidecar" (the inbound TLS gateway on port 7300 and the 30-second
// registration check), filed with the runtime-aware component "mesh.sidecar.runtime" (aware.h)
// whose scheduler it uses.
//
// `Start` opens a fresh gateway (which logs "Listening and serving TCP  1.3 on %s") on the
// tunnel's shared event loops (boost::TunnelLoops), then asks the "mesh-sys" scheduler for the
// event "mesh.tcp.register" (empty code) every 30 seconds and logs "Health stats with %s" with the
// job identifier. `Stop` closes the gateway's listener; a stop with no gateway listening succeeds.
// `Refresh` is `Stop`, then `Start`.
//
// Thread-safe: Start, Stop and Refresh are serialised by one mutex, so that the waiter and a
// shutdown callback may stop the hook at the same time.
#pragma once

#include <memory>
#include <mutex>

#include "mesh/boost/gateway.h"
#include "mesh/didor/runtime.h"
#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"
#include "mesh/sidecar/aware.h"

namespace mesh::sidecar {

class GatewayHook final : public didor::RuntimeHook, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  cause::Error Start(const macro::ContextPtr& ctx,
                     const std::shared_ptr<didor::Runtime>& runtime) const override;
  cause::Error Stop(const macro::ContextPtr& ctx,
                    const std::shared_ptr<didor::Runtime>& runtime) const override;
  cause::Error Refresh(const macro::ContextPtr& ctx,
                       const std::shared_ptr<didor::Runtime>& runtime) const override;

 private:
  cause::Error StartLocked(const macro::ContextPtr& ctx) const;
  cause::Error StopLocked(const macro::ContextPtr& ctx) const;

  mutable std::mutex mu_;
  mutable std::unique_ptr<boost::Gateway> gateway_;  // guarded by mu_: the listening gateway
};

// Files the hook "sidecar" and the runtime-aware component "mesh.sidecar.runtime".
void RegisterHook();

}  // namespace mesh::sidecar
