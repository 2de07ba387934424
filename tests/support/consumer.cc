// A transport consumer that loops calls back into the test.
#include "consumer.h"

namespace mesh::support {

// Gives the answers set at construction, namely the name, the start error and the loop's reply,
// while noting each Start and Consume.
std::shared_ptr<macro::Att> FakeConsumer::Att() const {
  auto att = std::make_shared<macro::Att>();
  att->Name = name_;
  return att;
}

cause::Error FakeConsumer::Start() const {
  ++starts;
  return start_error_;
}

cause::Result<codec::BufferPtr> FakeConsumer::Consume(const macro::ContextPtr& ctx, const std::string& urn,
                                                      const std::shared_ptr<mpc::Execution>&,
                                                      const codec::BufferPtr& request) const {
  {
    // The lock ends with this block, before loop_ runs: a loop that takes mu or calls Consume
    // again would otherwise deadlock.
    std::lock_guard lock(mu);
    urns.push_back(urn);
  }
  if (!loop_) return {nullptr, cause::NotImplementError()};
  return loop_(ctx, urn, request);
}

}  // namespace mesh::support
