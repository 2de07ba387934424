// The sidecar's runtime-aware component.
#include "mesh/sidecar/aware.h"

#include <atomic>

#include "mesh/macro/registry.h"

namespace mesh::sidecar {
namespace {

std::atomic<std::shared_ptr<const RuntimeBindings>>& Bound() {
  static auto* bound =
      new std::atomic<std::shared_ptr<const RuntimeBindings>>(std::make_shared<const RuntimeBindings>());
  return *bound;
}

}  // namespace

std::shared_ptr<const RuntimeBindings> Aware() { return Bound().load(); }

std::shared_ptr<macro::Att> SidecarRuntimeAware::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh.sidecar.runtime";
  return att;
}

cause::Error SidecarRuntimeAware::Init() const {
  auto bindings = std::make_shared<RuntimeBindings>();
  bindings->Scheduler = macro::Load<didor::Scheduler>().GetAs<didor::Scheduler>("mesh-sys");
  if (!bindings->Scheduler) {
    return cause::Errorf("No %s provider named %s exist ", macro::Inspect<didor::Scheduler>(), "mesh-sys");
  }
  bindings->Registry = macro::Load<didor::Registry>().GetAs<didor::Registry>("mesh-mpi");
  if (!bindings->Registry) {
    return cause::Errorf("No %s provider named %s exist ", macro::Inspect<didor::Registry>(), "mesh-mpi");
  }
  Bound().store(std::move(bindings));
  return {};
}

}  // namespace mesh::sidecar
