// Registration of the local system services.
#include "mesh/system/register.h"

#include "mesh/macro/registry.h"
#include "mesh/system/builtin.h"
#include "mesh/system/dispatcher.h"
#include "mesh/system/facade.h"
#include "mesh/system/network.h"
#include "mesh/system/scheduler.h"
#include "mesh/system/session.h"

namespace mesh::system {

void RegisterSystem() {
  macro::Provide<didor::Builtin>(std::make_shared<MeshBuiltin>());
  macro::Provide<didor::Cache>(std::make_shared<MeshCache>());
  macro::Provide<didor::Cluster>(std::make_shared<MeshCluster>());
  macro::Provide<didor::Devops>(std::make_shared<MeshDevops>());
  macro::Provide<didor::Dispatcher>(std::make_shared<MeshDispatcher>());
  macro::Provide<didor::Evaluator>(std::make_shared<MeshEvaluator>());
  macro::Provide<didor::RuntimeHook>(std::make_shared<DevKitsHook>());
  macro::Provide<didor::KMS>(std::make_shared<SystemKMS>());
  macro::Provide<didor::KV>(std::make_shared<MeshKV>());
  macro::Provide<didor::Network>(Network());
  macro::Provide<didor::Publisher>(std::make_shared<SystemPublisher>());
  macro::Provide<didor::Registry>(std::make_shared<SystemRegistry>());
  macro::Provide<didor::RuntimeAware>(std::make_shared<RuntimeAware>());
  macro::Provide<didor::Savepoint>(std::make_shared<MeshSavepoint>());
  macro::Provide<didor::Scheduler>(std::make_shared<SystemScheduler>());
  macro::Provide<didor::Sequence>(std::make_shared<SystemSequence>());
  macro::Provide<didor::Transport>(std::make_shared<MeshTransport>());
  macro::Provide<didor::Session>(std::make_shared<MeshSession>());
}

}  // namespace mesh::system
