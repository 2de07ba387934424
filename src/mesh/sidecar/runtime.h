// The runtime's start and stop: the daemon's one hook and waiter, and the bootstrap's own
// runtime-aware component.
//
// `Mooter::Start` brings the runtime up in a fixed order: `Init` of every runtime-aware component,
// then `Start` of every runtime hook, each group in the order in which the registry lists it (a
// failure of either ends the process with status 1 after "Aware %s exec, %s" or
// "Hook %s exec, %s"); then the transport providers "http" on port P+1 and "grpc" on port P of
// the runtime address, each serving in a task of its own, HTTP submitted first. A missing
// provider is returned as "No Provider named %s exist ". `Wait` blocks until the first interrupt,
// then stops: every hook in listing order, then the gRPC provider, then the HTTP provider.
//
// An interrupt reaches the waiter and the logging layer's shutdown run at once, and the run ends
// the process when its callbacks are done. So that the process never ends in the middle of the
// waiter's stop, the first Start also registers a shutdown callback that, on an interrupt, stops
// as the waiter does: whichever comes first stops everything, the other finds nothing left.
//
// Thread-safe: Start and Wait run in the main task. Stop may run in several tasks at once (the
// waiter, its shutdown callback, a shutdown callback that stops every hook): stops are
// serialised, each hook is stopped once since its start (didor::StopHook), whoever stops it, and
// no provider is closed twice.
#pragma once

#include <memory>

#include "mesh/didor/runtime.h"
#include "mesh/macro/annotation.h"
#include "mesh/mpc/reference.h"

namespace mesh::sidecar {

class Mooter final : public didor::RuntimeHook, public didor::Waiter, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  // Brings the runtime up and returns without waiting for the providers.
  cause::Error Start(const macro::ContextPtr& ctx,
                     const std::shared_ptr<didor::Runtime>& runtime) const override;
  // Stops the hooks and closes the providers; success (a hook that fails to stop ends the process).
  cause::Error Stop(const macro::ContextPtr& ctx,
                    const std::shared_ptr<didor::Runtime>& runtime) const override;
  // Start again.
  cause::Error Refresh(const macro::ContextPtr& ctx,
                       const std::shared_ptr<didor::Runtime>& runtime) const override;
  // Blocks until the first interrupt, then stops.
  void Wait(const macro::ContextPtr& ctx, const std::shared_ptr<didor::Runtime>& runtime) const override;

 private:
  struct State;
  const std::shared_ptr<State> state_;  // shared with the shutdown callback

 public:
  Mooter();
};

// Files the bootstrap's runtime-aware component "mesh.client.boost.runtime", whose Init binds the
// key management "mesh-sys", the codecs "yaml" and "json", the cryptor "RSA2", the Singularity
// "mesh-spi" (else "mesh-nop") and the Dispatcher "mesh-spi", and fails naming the first one
// missing; then the gateway hook "sidecar" and its runtime-aware component (see hook.h).
void RegisterDaemon();

}  // namespace mesh::sidecar
