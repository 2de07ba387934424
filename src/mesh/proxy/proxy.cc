// What every client proxy shares: its annotations, its method table and the hand-over of a call.
#include "mesh/proxy/proxy.h"

#include <string>

#include "mesh/mpc/reference.h"

namespace mesh::proxy {

// Members are initialized in declaration order, so invoker_ must stay declared before self_: self_
// wraps the member, since the parameter has already been moved from.
Proxy::Proxy(macro::MethodTable methods, std::shared_ptr<macro::Caller> invoker)
    : methods_(std::move(methods)), invoker_(std::move(invoker)), self_(macro::Any::Of(invoker_)) {}

std::shared_ptr<macro::Att> Proxy::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh-mpi";
  return att;
}

std::shared_ptr<macro::Rtt> Proxy::Rtt() const {
  auto rtt = std::make_shared<macro::Rtt>();
  rtt->Name = "mesh-mpi";
  return rtt;
}

macro::MethodTable Proxy::GetMethods() const { return methods_; }

// The reference is to a record that methods_ keeps, so it must not be used after the proxy is
// gone.
const macro::Method& Proxy::MethodOf(std::string_view name) const { return *methods_.at(std::string(name)); }

cause::Result<macro::Any> Proxy::Call(const macro::ContextPtr& ctx, const macro::Method& method,
                                      const std::vector<macro::Any>& args) const {
  // The reply goes back uninterpreted; internal::Finish later turns it into the operation's
  // result.
  return invoker_->Call(ctx, self_, method, args);
}

std::shared_ptr<macro::Caller> NewReferenceHandler() {
  return std::make_shared<mpc::ReferenceHandler>(
      std::make_shared<macro::MPIAnnotation>(std::make_shared<macro::Rtt>()));
}

namespace internal {

// Finish reaches this only when the call itself reported no error, so it never hides a call's own
// error.
cause::Error CantResolve() { return cause::Errorf("Cant resolve response "); }

}  // namespace internal
}  // namespace mesh::proxy
