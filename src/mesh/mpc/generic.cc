// Placeholder definitions until the generic executions are built.
#include "mesh/mpc/generic.h"

namespace mesh::mpc {

std::shared_ptr<types::Reference> ReferenceOf(const types::URN& urn) {
  auto reference = std::make_shared<types::Reference>();
  reference->URN = urn.String();
  reference->Name = urn.Name;
  return reference;
}

macro::Any GenericParameters::Get(const std::string& key) const {
  auto it = Map.find(key);
  return it == Map.end() ? macro::Any() : it->second;
}
void GenericParameters::PutAll(const ArgMap& map) {
  for (const auto& [k, v] : map) Map[k] = v;
}
std::vector<macro::Any> GenericParameters::GetArguments(const macro::ContextPtr&) const { return {}; }
AttachmentMap GenericParameters::GetAttachments(const macro::ContextPtr&) const { return nullptr; }
std::shared_ptr<macro::Parameters> GenericParameters::GetKind() const {
  return std::make_shared<GenericParameters>();
}
void GenericParameters::SetArguments(const macro::ContextPtr&, const std::vector<macro::Any>&) {}
void GenericParameters::SetAttachments(const macro::ContextPtr&, AttachmentMap) {}
macro::Any GenericParameters::Value() { return macro::Any::Ref(&Map); }

std::string GenericReturns::GetCode() const { return {}; }
std::string GenericReturns::GetMessage() const { return {}; }
std::shared_ptr<macro::Cause> GenericReturns::GetCause(const macro::ContextPtr&) const { return nullptr; }
std::vector<macro::Any> GenericReturns::GetContent(const macro::ContextPtr&) const { return {}; }
void GenericReturns::SetCause(const macro::ContextPtr&, std::shared_ptr<macro::Cause>) {}
void GenericReturns::SetCode(std::string) {}
void GenericReturns::SetContent(const macro::ContextPtr&, const std::vector<macro::Any>&) {}
void GenericReturns::SetMessage(std::string) {}
macro::Any GenericReturns::Value() { return macro::Any::Ref(&Map); }

cause::Result<macro::Any> GenericInspector::Call(const macro::ContextPtr&, const macro::Any&,
                                                 const macro::Inspector&,
                                                 const std::vector<macro::Any>&) const {
  return {};
}
std::vector<std::shared_ptr<macro::Binding>> GenericInspector::GetBinding() const { return {}; }
dsa::AnyKey GenericInspector::GetDeclaredKind() const { return dsa::AnyKey::Value(0); }
std::shared_ptr<macro::Parameters> GenericInspector::GetIntype() const {
  return std::make_shared<GenericParameters>();
}
std::shared_ptr<macro::MPI> GenericInspector::GetMPI() const { return nullptr; }
std::shared_ptr<macro::MPS> GenericInspector::GetMPS() const { return nullptr; }
std::shared_ptr<macro::Returns> GenericInspector::GetRetype() const {
  return std::make_shared<GenericReturns>();
}
std::shared_ptr<macro::SPI> GenericInspector::GetSPI() const { return nullptr; }
std::shared_ptr<macro::Parameters> GenericInspector::NewInbound() const {
  return std::make_shared<GenericParameters>();
}
std::shared_ptr<macro::Returns> GenericInspector::NewOutbound() const {
  return std::make_shared<GenericReturns>();
}

GenericExecution::GenericExecution(const types::URN& urn, ArgMap args)
    : args_(std::move(args)),
      inspector_(std::make_shared<GenericInspector>(urn.String(), args_)),
      reference_(std::make_shared<ReferenceSchema>(ReferenceOf(urn))) {}
cause::Result<macro::Any> GenericExecution::Invoke(const macro::ContextPtr&, const Invocation&) const {
  return {{}, cause::NotImplementError()};
}

std::shared_ptr<const macro::Inspector> InspectExecution::Inspect() const { return shared_from_this(); }
cause::Result<macro::Any> InspectExecution::Invoke(const macro::ContextPtr&, const Invocation&) const {
  return {{}, cause::NotImplementError()};
}
std::shared_ptr<const Generic> InspectExecution::Schema() const {
  return std::make_shared<ReferenceSchema>(ReferenceOf(URN));
}
cause::Result<macro::Any> InspectExecution::Call(const macro::ContextPtr&, const macro::Any&,
                                                 const macro::Inspector&,
                                                 const std::vector<macro::Any>&) const {
  return {};
}
std::vector<std::shared_ptr<macro::Binding>> InspectExecution::GetBinding() const { return {}; }
dsa::AnyKey InspectExecution::GetDeclaredKind() const { return dsa::AnyKey::Value(0); }
std::shared_ptr<macro::Parameters> InspectExecution::GetIntype() const {
  return std::make_shared<GenericParameters>();
}
std::shared_ptr<macro::MPI> InspectExecution::GetMPI() const { return nullptr; }
std::shared_ptr<macro::MPS> InspectExecution::GetMPS() const { return nullptr; }
std::shared_ptr<macro::Returns> InspectExecution::GetRetype() const {
  return std::make_shared<GenericReturns>();
}
std::shared_ptr<macro::SPI> InspectExecution::GetSPI() const { return nullptr; }
std::shared_ptr<macro::Parameters> InspectExecution::NewInbound() const {
  return std::make_shared<GenericParameters>();
}
std::shared_ptr<macro::Returns> InspectExecution::NewOutbound() const {
  return std::make_shared<GenericReturns>();
}

}  // namespace mesh::mpc
