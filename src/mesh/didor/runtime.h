// The runtime lifecycle interfaces: components initialised once, hooks started and stopped with
// the daemon, the task starter, the waiter and the receivers of events; with the one task starter
// of the system and the bindings of its two built-in periodic events.
//
// Thread-safe: every registered provider is one shared instance reached from many tasks.
#pragma once

#include "mesh/didor/declare.h"
#include "mesh/didor/records.h"
#include "mesh/types/payload.h"

namespace mesh::didor {

class Runtime;

#include "mesh/didor/def/declare.inc"
#define MESH_TABLES_RUNTIME 1
#include "mesh/didor/def/interfaces.def"
#include "mesh/didor/def/undef.inc"

// The system's Runtime: Submit starts the routine at once as a task of its own and returns; the
// task runs independently of the caller, and a crash inside it is caught and logged.
class MeshRuntime final : public Runtime {
 public:
  void Submit(const std::function<void()>& routine) const override;
};

// The starts and stops of the runtime hooks, for every component that starts or stops them (the
// daemon's runtime start and stop, the local system hook's shutdown callback), so that an
// interrupt that reaches several of them stops each hook once: StopHook stops a hook unless it has
// been stopped since its last StartHook, and one that finds the same hook being stopped by another
// task waits for that stop and succeeds. Thread-safe; a hook's own Stop must not stop that hook
// through StopHook.
cause::Error StartHook(const std::shared_ptr<const RuntimeHook>& hook, const macro::ContextPtr& ctx,
                       const std::shared_ptr<Runtime>& runtime);
cause::Error StopHook(const std::shared_ptr<const RuntimeHook>& hook, const macro::ContextPtr& ctx,
                      const std::shared_ptr<Runtime>& runtime);

// The binding of the metadata registration event: topic "mesh.registry.event.metadata", code "*".
const macro::Btt& MetadataRegisterEvent();
// The binding of the system clock: topic "mesh.schedule.system.clock", code "*".
const macro::Btt& SystemClock();

}  // namespace mesh::didor
