// Registration of the local system services: the runtime hook and the scheduler.
#include "mesh/system/register.h"

#include <memory>

#include "mesh/macro/registry.h"
#include "mesh/system/scheduler.h"

namespace mesh::system {

void RegisterSystem() {
  macro::Provide<didor::RuntimeHook>(std::make_shared<DevKitsHook>());
  macro::Provide<didor::Scheduler>(std::make_shared<SystemScheduler>());
}

}  // namespace mesh::system
