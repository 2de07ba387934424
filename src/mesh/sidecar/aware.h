// The sidecar's runtime-aware component "mesh.sidecar.runtime": the collaborators that the gateway
// hook and the sidecar's service use, bound once at start-up.
//
// Thread-safe: Init runs on the start-up task before the hook starts and before any call is
// served; the bindings are published whole, so a reader sees the old or the new ones, never a mix.
#pragma once

#include <memory>

#include "mesh/didor/runtime.h"
#include "mesh/didor/services.h"
#include "mesh/macro/annotation.h"

namespace mesh::sidecar {

// What "mesh.sidecar.runtime" binds: the scheduler "mesh-sys" and the registry proxy "mesh-mpi".
struct RuntimeBindings {
  std::shared_ptr<const didor::Scheduler> Scheduler;
  std::shared_ptr<const didor::Registry> Registry;
};

// The bindings, never null: empty until Init of "mesh.sidecar.runtime" has run.
std::shared_ptr<const RuntimeBindings> Aware();

// The component "mesh.sidecar.runtime": its Init binds the two from the provider registry, or
// fails with "No %s provider named %s exist " for the first one missing, binding nothing.
class SidecarRuntimeAware final : public didor::RuntimeAware, public macro::SPI {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  cause::Error Init() const override;
};

}  // namespace mesh::sidecar
