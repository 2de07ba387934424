// A transport consumer for the tests of the call core and of the runtime hooks that start the
// consumers.
//
// Consume records the URN and hands the request bytes to the Loop of the constructor and gives
// back its answer (the loop-back of an end-to-end test calls Infer and the execution there); it
// fails with the not-implemented error without one. Start counts its calls and gives the error
// set for it; Close gives none.
//
// Thread-safe: calls may come from any thread; the URNs are guarded by mu, the count is atomic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/codec/codec.h"
#include "mesh/mpc/reference.h"

namespace mesh::support {

class FakeConsumer final : public mpc::Consumer {
 public:
  using Loop = std::function<cause::Result<codec::BufferPtr>(
      const macro::ContextPtr& ctx, const std::string& urn, const codec::BufferPtr& request)>;
  // A consumer named "grpc" (the default name of a consumer group) that loops calls to loop.
  explicit FakeConsumer(Loop loop = nullptr) : loop_(std::move(loop)) {}
  // A consumer named name whose Start gives start_error.
  FakeConsumer(std::string name, cause::Error start_error)
      : name_(std::move(name)), start_error_(std::move(start_error)) {}

  std::shared_ptr<macro::Att> Att() const override;
  cause::Error Close() const override { return {}; }
  cause::Error Start() const override;
  cause::Result<codec::BufferPtr> Consume(const macro::ContextPtr& ctx, const std::string& urn,
                                          const std::shared_ptr<mpc::Execution>&,
                                          const codec::BufferPtr& request) const override;

  mutable std::atomic<int> starts{0};
  mutable std::mutex mu;
  mutable std::vector<std::string> urns;  // guarded by mu

 private:
  // Constant after construction.
  const std::string name_ = "grpc";
  const cause::Error start_error_;
  const Loop loop_;
};

}  // namespace mesh::support
