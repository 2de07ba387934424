// Placeholder definitions until the service and generic handlers are built.
#include "mesh/mpc/service.h"

#include "mesh/mpc/filter.h"

namespace mesh::mpc {

cause::Error NoService(const macro::ContextPtr&, const types::URN*) { return cause::NotImplementError(); }
cause::Result<macro::Any> ServiceHandler::Invoke(const macro::ContextPtr&, const Invocation&) const {
  return {{}, cause::NotImplementError()};
}
std::shared_ptr<const Invoker> ProviderChain(std::shared_ptr<const macro::Inspector> inspector) {
  return Composite(std::make_shared<ServiceHandler>(std::move(inspector)), "PROVIDER");
}
cause::Result<std::vector<macro::Any>> GenericHandler::Invoke00(const macro::ContextPtr&, const std::string&,
                                                                const ArgMap&) const {
  return {{}, cause::NotImplementError()};
}
cause::Result<std::shared_ptr<Execution>> GenericHandler::ReferExecution(const macro::ContextPtr&,
                                                                         const macro::Inspector&) const {
  return {nullptr, cause::NotImplementError()};
}

}  // namespace mesh::mpc
