// Test stand-ins of the sidecar's mesh service: the mesh registry that records the tunnel
// registrations, and an institution table of the default tunnel targets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../mpc/fakes.h"
#include "mesh/boost/outbound.h"
#include "mesh/mpc/context.h"
#include "mesh/tool/settings.h"

namespace mesh::sidecar::testing {

// The mesh registry: records Register and Unregister with the isolate-ignore attribute of the
// call; fails with Fail when set.
class Registrations final : public mpc::testing::Unimplemented<didor::Registry> {
 public:
  Registrations() : Unimplemented<didor::Registry>("mesh-mpi") {}
  struct Sent {
    bool put;
    std::shared_ptr<types::Registration> registration;
    bool ignore_isolate;
  };
  cause::Error Register(const macro::ContextPtr& ctx,
                        const std::shared_ptr<types::Registration>& r) const override {
    return Record(ctx, true, r);
  }
  cause::Error Unregister(const macro::ContextPtr& ctx,
                          const std::shared_ptr<types::Registration>& r) const override {
    return Record(ctx, false, r);
  }
  std::vector<Sent> All() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits (30 s at most, a safety stop) until n calls came; how many did.
  size_t WaitFor(size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sent_.size() >= n; });
    return sent_.size();
  }
  void SetFail(cause::Error fail) {
    std::lock_guard lock(mu_);
    Fail = std::move(fail);
  }
  cause::Error Fail;

 private:
  cause::Error Record(const macro::ContextPtr& ctx, bool put,
                      const std::shared_ptr<types::Registration>& r) const {
    auto call = mpc::ContextWithMode(ctx, 1);
    const auto* ignore = call->GetAttribute(mpc::IsolateIgnoreKey).As<bool>();
    std::lock_guard lock(mu_);
    sent_.push_back({put, r, ignore != nullptr && *ignore});
    cv_.notify_all();
    return Fail;
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Sent> sent_;
};

// An institution table of the default tunnel targets on one loop of its own, under the domain
// "mesh.test", for the node "node".
inline std::unique_ptr<boost::Selectors> TestTable(
    int64_t max_institutions = boost::OutboundOptions().max_institutions) {
  boost::OutboundOptions options;
  options.max_institutions = max_institutions;
  for (const auto& [name, addr] : tool::TCP()) options.targets.push_back(name);
  options.domain = "mesh.test";
  options.mesh_address = [] { return std::string(); };
  options.node_id = [](const macro::ContextPtr&) { return cause::Result<std::string>{"node", {}}; };
  return std::make_unique<boost::Selectors>(options, std::make_shared<boost::Loops>(1));
}

}  // namespace mesh::sidecar::testing
