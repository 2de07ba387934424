// The sidecar's runtime-aware component.
#include "mesh/sidecar/aware.h"

#include "mesh/macro/registry.h"
#include "mesh/tool/published.h"

namespace mesh::sidecar {
namespace {

// Init looks up both collaborators, then publishes them together through this one process-wide
// holder, which Aware reads. The holder starts with an empty RuntimeBindings, so before Init a
// caller gets an object whose two pointers are null.
tool::Published<RuntimeBindings>& Bound() {
  // Allocated once and never deleted, so it outlives static destruction at exit.
  static auto* const published =
      new tool::Published<RuntimeBindings>(std::make_shared<const RuntimeBindings>());
  return *published;
}

}  // namespace

std::shared_ptr<const RuntimeBindings> Aware() { return Bound().Load(); }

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
  // Stored only after both checks pass, so a failed Init leaves the earlier bindings in place.
  Bound().Store(std::move(bindings));
  return {};
}

}  // namespace mesh::sidecar
