// Placeholder definitions until the reference handler is built.
#include "mesh/mpc/reference.h"

namespace mesh::mpc {

ReferenceHandler::ReferenceHandler(std::shared_ptr<const macro::MPI> mpi) : mpi_(std::move(mpi)) {}
cause::Result<macro::Any> ReferenceHandler::Call(const macro::ContextPtr&, const macro::Any&,
                                                 const macro::Inspector&,
                                                 const std::vector<macro::Any>&) const {
  return {{}, cause::NotImplementError()};
}
cause::Result<macro::Any> ReferenceHandler::Invoke(const macro::ContextPtr&, const Invocation&) const {
  return {{}, cause::NotImplementError()};
}
cause::Result<std::shared_ptr<Execution>> ReferenceHandler::ReferExecution(const macro::ContextPtr&,
                                                                           const macro::Inspector&) const {
  return {nullptr, cause::NotImplementError()};
}
void ReferenceHandler::SetRefer(const Referencable* refer) const {
  const Referencable* none = nullptr;
  refer_.compare_exchange_strong(none, refer);
}
const Referencable& ReferenceHandler::Refer() const {
  SetRefer(this);
  return *refer_.load();
}
const Invoker& ReferenceHandler::WithFilters() const { return *this; }
cause::Result<std::shared_ptr<const Consumer>> ReferenceHandler::WithConsumer() const {
  return {nullptr, cause::NotImplementError()};
}
std::string RewriteURN(const macro::ContextPtr&, const Execution&) { return {}; }
std::string RewriteAddress(const macro::ContextPtr&, std::string_view) { return {}; }
bool IsDirect(const types::URN&, const std::vector<std::string_view>&) { return false; }

}  // namespace mesh::mpc
