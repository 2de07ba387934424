// A registry of executions for the tests of its callers (the transports, the reference handler):
// it answers what a test gives it and records what it is asked.
//
// Infer records the URN and gives the execution that Serve set (none at first), or fails with the
// error that FailWith set; Made gives that execution when Serve said it is made already. Refer
// records the call and gives what the Answer of the constructor gives (the not-implemented error
// without one). Every other operation fails with the not-implemented error.
//
// Thread-safe: the providers call it from their own threads; what it was given and what it
// records are guarded by mu, which a test takes too when it reads refers while calls may run.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/dsa/hash.h"
#include "mesh/macro/registry.h"
#include "mesh/mpc/eden.h"

namespace mesh::support {

class FakeEden final : public mpc::Eden, public macro::SPI {
 public:
  using Answer =
      std::function<cause::Result<std::shared_ptr<mpc::Execution>>(const macro::Inspector& method)>;
  explicit FakeEden(Answer answer = nullptr) : answer_(std::move(answer)) {}

  // The execution that Infer gives (null: none); Made gives it as made already when made is set.
  void Serve(std::shared_ptr<mpc::Execution> execution, bool made = false);
  // The error that Infer fails with (none: it gives the execution served).
  void FailWith(cause::Error fail);
  // The URNs that Infer was asked for, in order.
  std::vector<std::string> Urns() const;

  std::shared_ptr<macro::Att> Att() const override;
  cause::Error Define(const macro::ContextPtr&, const std::shared_ptr<const macro::MPI>&,
                      const dsa::AnyKey&) const override;
  cause::Result<std::shared_ptr<mpc::Execution>> Infer(const macro::ContextPtr&,
                                                       const std::string& urn) const override;
  cause::Result<std::vector<std::shared_ptr<macro::MPS>>> InferTypes(const macro::ContextPtr&) const override;
  cause::Result<std::shared_ptr<mpc::Execution>> Refer(const macro::ContextPtr&,
                                                       const std::shared_ptr<const macro::MPI>& mpi,
                                                       const dsa::AnyKey& kind,
                                                       const macro::Inspector& method) const override;
  cause::Result<std::vector<std::shared_ptr<macro::MPI>>> ReferTypes(const macro::ContextPtr&) const override;
  cause::Error Store(const macro::ContextPtr&, const dsa::AnyKey&,
                     const std::shared_ptr<macro::SPI>&) const override;
  std::shared_ptr<mpc::Execution> Made(const std::string&) const override;

  // One call of Refer.
  struct Refered {
    std::shared_ptr<const macro::MPI> mpi;
    dsa::AnyKey kind;
    const macro::Inspector* method;
  };

  mutable std::mutex mu;
  mutable std::vector<Refered> refers;  // guarded by mu

 private:
  // Constant after construction.
  const Answer answer_;

  // Guarded by mu.
  std::shared_ptr<mpc::Execution> execution_;
  cause::Error fail_;
  bool made_ = false;
  mutable std::vector<std::string> urns_;
};

}  // namespace mesh::support
