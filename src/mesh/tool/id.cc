// Identifiers: snowflake ids, trace ids and span ids.
#include "mesh/tool/id.h"

#include "mesh/cause/format.h"
#include "mesh/log/log.h"
#include "mesh/tool/random.h"
#include "mesh/tool/settings.h"

namespace mesh::tool {
namespace {

// Milliseconds since Epoch on the monotonic clock: the epoch is placed once, at the current
// monotonic reading minus the wall-clock time elapsed since Epoch.
Node::Clock MonotonicSinceEpoch() {
  using std::chrono::milliseconds;
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const auto epoch = std::chrono::steady_clock::now() - (wall - milliseconds(Epoch));
  return [epoch] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - epoch).count();
  };
}

Node* ProcessNode() {
  static Node* const node = [] {
    auto made = NewNode(static_cast<int64_t>(Uniform(1024)));
    return made.err ? nullptr : made.value.release();
  }();
  return node;
}

}  // namespace

ID Node::Generate() {
  std::lock_guard l(mu_);
  int64_t now = clock_();
  if (now == time_) {
    step_ = (step_ + 1) & kStepMask;
    if (step_ == 0) {
      while (now <= time_) now = clock_();
    }
  } else {
    step_ = 0;
  }
  time_ = now;
  return (now << kTimeShift) | ((node_ << kNodeShift) & kNodeMask) | step_;
}

cause::Result<std::unique_ptr<Node>> Node::Make(int64_t node, Clock clock) {
  if (node < 0 || node > kNodeMax) {
    return {nullptr, cause::Error::Plain(cause::Sprintf("Node number must be between 0 and %d", kNodeMax))};
  }
  return {std::unique_ptr<Node>(new Node(node, std::move(clock))), {}};
}

cause::Result<std::unique_ptr<Node>> NewNode(int64_t node) { return Node::Make(node, MonotonicSinceEpoch()); }

cause::Result<std::unique_ptr<Node>> NewNodeWithClockForTest(int64_t node, Node::Clock clock) {
  return Node::Make(node, std::move(clock));
}

std::string NextID() {
  if (Node* node = ProcessNode()) return std::to_string(node->Generate());
  log::Warn0("Cant initialize sequence generator, downgrade to timestamp. ");
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string NewTraceId() { return cause::Sprintf("%s%s", IPHex(), NextID()); }

std::string NewSpanId(std::string_view parent, int64_t calls) {
  if (parent.empty() || parent.size() > 255) return "0";
  return cause::Sprintf("%s.%d", parent, calls);
}

}  // namespace mesh::tool
