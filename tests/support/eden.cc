// A registry of executions that answers what a test gives it.
#include "eden.h"

namespace mesh::support {

// Plays back what a test sets and records what callers ask. Serve and FailWith set the state that
// Infer and Made read under mu, and the error wins over the execution: after Serve(e, true) and
// FailWith(err), Infer gives null with err and Made gives null, until FailWith is given an empty
// error. Refer ignores both settings and asks the Answer of the constructor.
void FakeEden::Serve(std::shared_ptr<mpc::Execution> execution, bool made) {
  std::lock_guard l(mu);
  execution_ = std::move(execution);
  made_ = made;
}

void FakeEden::FailWith(cause::Error fail) {
  std::lock_guard l(mu);
  fail_ = std::move(fail);
}

std::vector<std::string> FakeEden::Urns() const {
  std::lock_guard l(mu);
  return urns_;
}

std::shared_ptr<macro::Att> FakeEden::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = "mesh-spi";
  return att;
}

cause::Error FakeEden::Define(const macro::ContextPtr&, const std::shared_ptr<const macro::MPI>&,
                              const dsa::AnyKey&) const {
  return cause::NotImplementError();
}

cause::Result<std::shared_ptr<mpc::Execution>> FakeEden::Infer(const macro::ContextPtr&,
                                                               const std::string& urn) const {
  std::lock_guard l(mu);
  // Noted before the outcome is chosen, so Urns also shows the calls that failed.
  urns_.push_back(urn);
  return {fail_ ? nullptr : execution_, fail_};
}

cause::Result<std::vector<std::shared_ptr<macro::MPS>>> FakeEden::InferTypes(const macro::ContextPtr&) const {
  return {{}, cause::NotImplementError()};
}

cause::Result<std::shared_ptr<mpc::Execution>> FakeEden::Refer(const macro::ContextPtr&,
                                                               const std::shared_ptr<const macro::MPI>& mpi,
                                                               const dsa::AnyKey& kind,
                                                               const macro::Inspector& method) const {
  {
    // Held for the record only: answer_ runs unlocked, so it may call back into this object.
    std::lock_guard l(mu);
    // Keeps the address of method, not a copy, so a test may follow it only while the caller's
    // inspector is alive.
    refers.push_back({mpi, kind, &method});
  }
  if (!answer_) return {nullptr, cause::NotImplementError()};
  return answer_(method);
}

cause::Result<std::vector<std::shared_ptr<macro::MPI>>> FakeEden::ReferTypes(const macro::ContextPtr&) const {
  return {{}, cause::NotImplementError()};
}

cause::Error FakeEden::Store(const macro::ContextPtr&, const dsa::AnyKey&,
                             const std::shared_ptr<macro::SPI>&) const {
  return cause::NotImplementError();
}

std::shared_ptr<mpc::Execution> FakeEden::Made(const std::string&) const {
  std::lock_guard l(mu);
  return made_ && !fail_ ? execution_ : nullptr;
}

}  // namespace mesh::support
