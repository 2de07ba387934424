// The service handler at the end of every provider chain, and the generic handler.
#include "mesh/mpc/service.h"

#include <map>
#include <string>
#include <utility>

#include "mesh/macro/registry.h"
#include "mesh/mpc/context.h"
#include "mesh/mpc/filter.h"

namespace mesh::mpc {
namespace {

// The Invoker filed under name; null when there is none or the provider is no Invoker.
std::shared_ptr<const Invoker> InvokerNamed(const std::string& name) {
  return std::dynamic_pointer_cast<const Invoker>(macro::Load<Invoker>().Get(name));
}

// The invoker named by the operation's reference annotation, else by its service annotation.
std::shared_ptr<const Invoker> DetermineMPS(const macro::Inspector& inspector) {
  if (auto mpi = inspector.GetMPI()) {
    if (auto rtt = mpi->Rtt()) {
      if (auto invoker = InvokerNamed(rtt->Name)) return invoker;
    }
  }
  if (auto mps = inspector.GetMPS()) {
    if (auto stt = mps->Stt()) return InvokerNamed(stt->Name);
  }
  return nullptr;
}

// The invoker named "topic.code" by the first of the operation's bindings that has one.
std::shared_ptr<const Invoker> DetermineBinding(const macro::Inspector& inspector) {
  for (const auto& binding : inspector.GetBinding()) {
    if (!binding) continue;
    auto btt = binding->Btt();
    if (!btt) continue;
    if (auto invoker = InvokerNamed(btt->Topic + "." + btt->Code)) return invoker;
  }
  return nullptr;
}

// The head of the first Invoker group, in listing order, whose name is a prefix of name, when it
// is an Invoker.
std::shared_ptr<const Invoker> DeterminePrefix(const std::string& name) {
  return std::dynamic_pointer_cast<const Invoker>(macro::Load<Invoker>().StartWith(name));
}

}  // namespace

cause::Error NoService(const macro::ContextPtr& ctx, const types::URN* urn) {
  std::string name = urn != nullptr && !urn->Name.empty() ? urn->Name : ContextWithMode(ctx, 1)->GetUrn();
  return cause::Errorcf(cause::NoService, "No service named %s", name);
}

cause::Result<macro::Any> ServiceHandler::Invoke(const macro::ContextPtr& ctx,
                                                 const Invocation& invocation) const {
  // The invocation's own description; on every road of this system it is the handler's.
  const macro::Inspector* inspector =
      invocation.GetInspector() ? invocation.GetInspector().get() : inspector_.get();
  std::shared_ptr<const Invoker> invoker;
  if (inspector != nullptr) {
    invoker = DetermineMPS(*inspector);
    if (!invoker) invoker = DetermineBinding(*inspector);
  }
  const std::shared_ptr<const types::URN>& urn = invocation.GetURN();
  if (!invoker && urn) invoker = DeterminePrefix(urn->Name);
  if (!invoker) return {{}, NoService(ctx, urn.get())};
  return invoker->Invoke(ctx, invocation);
}

bool ServiceHandler::NeverBlocks() const {
  std::shared_ptr<const Invoker> invoker;
  if (inspector_) {
    invoker = DetermineMPS(*inspector_);
    if (!invoker) invoker = DetermineBinding(*inspector_);
  }
  if (!invoker && !name_.empty()) invoker = DeterminePrefix(name_);
  return invoker && invoker->NeverBlocks();
}

std::shared_ptr<const Invoker> ProviderChain(std::shared_ptr<const macro::Inspector> inspector,
                                             std::string name) {
  return Composite(std::make_shared<ServiceHandler>(std::move(inspector), std::move(name)), "PROVIDER");
}

cause::Result<std::vector<macro::Any>> GenericHandler::Invoke00(const macro::ContextPtr& ctx,
                                                                const std::string& urn,
                                                                const ArgMap& arguments) const {
  SetRefer(this);
  std::shared_ptr<didor::Context> ctx2 = ContextWithMode(ctx, 1);
  auto target = std::make_shared<const types::URN>(types::FromURN(ctx2, urn));
  auto execution = std::make_shared<GenericExecution>(*target, arguments);
  ctx2->SetAttribute(ExecutionKey, macro::Any::Of(execution));

  auto parameters = std::make_shared<GenericParameters>();
  parameters->PutAll(arguments);
  // The consumer chain writes the call metadata into the map that the envelope gives, so the
  // envelope must hold it as its own text map: an "attachments" argument that is none or another
  // value (converted through JSON) is replaced by that map, and a text map of the caller's is
  // copied, so that the writes travel with the call and never reach the caller's arguments.
  AttachmentMap given = parameters->GetAttachments(ctx2);
  parameters->SetAttachments(ctx2, given ? std::make_shared<std::map<std::string, std::string>>(*given)
                                         : std::make_shared<std::map<std::string, std::string>>());

  ServiceInvocation invocation;
  invocation.Proxy = std::shared_ptr<const Invoker>(std::shared_ptr<const Invoker>(), this);
  invocation.Inspector = execution->Inspect();
  invocation.Parameters = parameters;
  invocation.Execution = execution;
  invocation.URN = target;

  ctx2->RewriteURN(RewriteURN(ctx2, *execution));
  // The address is chosen for the URN as the caller wrote it, before the rewrite above.
  ctx2->SetAttribute(AddressKey, macro::Any::Of(RewriteAddress(ctx2, urn)));

  auto [result, err] = WithFilters().Invoke(ctx2, invocation);
  if (err) return {{}, cause::ErrorOf(err)};
  std::shared_ptr<macro::Returns> returns = ReturnsIn(result);
  if (!std::dynamic_pointer_cast<GenericReturns>(returns))
    return {{}, cause::Errorf("Cant resolve response ")};
  return {returns->GetContent(ctx2), {}};
}

cause::Result<std::shared_ptr<Execution>> GenericHandler::ReferExecution(const macro::ContextPtr& ctx,
                                                                         const macro::Inspector&) const {
  macro::Any held = ContextWithMode(ctx, 1)->GetAttribute(ExecutionKey);
  if (const auto* execution = held.As<std::shared_ptr<GenericExecution>>()) {
    if (*execution && (*execution)->Initialised()) return {*execution, {}};
  }
  return {nullptr, cause::Errorf("Compatible error, execution not exist in context ")};
}

}  // namespace mesh::mpc
