// Identifiers: snowflake ids, trace ids and span ids.
//
// An id is a signed 64-bit number: the milliseconds since Epoch shifted left by 22, the node
// number (10 bits) shifted left by 12, and a sequence step (12 bits). The process has one
// generator, with a node number drawn at random once. Its time follows the monotonic clock, so
// ids keep increasing when the wall clock is set back. A trace id is the local IPv4 address as
// eight upper-case hexadecimal digits followed by a decimal id; a child span id is the parent
// span id, a dot and the child's number.
//
// Thread-safe: Generate may run in several tasks at once (it takes no lock: each id is claimed by
// one atomic exchange of the last millisecond and step, and a task that loses it reads the clock
// and tries again, so a Node's clock may be called from several tasks at once); the free
// functions may be called from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/cause/error.h"

namespace mesh::tool {

using ID = int64_t;

// Unix milliseconds of 2010-11-04 01:42:54.657 UTC.
inline constexpr int64_t Epoch = 1288834974657;
inline constexpr uint8_t NodeBits = 10;
inline constexpr uint8_t StepBits = 12;

// A snowflake generator.
class Node {
 public:
  // Milliseconds elapsed since Epoch, as the generator reads them.
  using Clock = std::function<int64_t()>;

  // The next id: strictly greater than every earlier id of this Node. At most 4096 ids are made
  // per millisecond; a caller asking for more spins until the next millisecond.
  ID Generate();
  int64_t NodeNumber() const { return node_; }

 private:
  friend cause::Result<std::unique_ptr<Node>> NewNode(int64_t node);
  friend cause::Result<std::unique_ptr<Node>> NewNodeWithClockForTest(int64_t node, Clock clock);
  Node(int64_t node, Clock clock) : node_(node), clock_(std::move(clock)) {}
  static cause::Result<std::unique_ptr<Node>> Make(int64_t node, Clock clock);

  static constexpr int64_t kNodeMax = (int64_t{1} << NodeBits) - 1;
  static constexpr int64_t kNodeMask = kNodeMax << StepBits;
  static constexpr int64_t kStepMask = (int64_t{1} << StepBits) - 1;
  static constexpr uint8_t kTimeShift = NodeBits + StepBits;
  static constexpr uint8_t kNodeShift = StepBits;

  // Constant after construction.
  const int64_t node_;
  const Clock clock_;

  // The millisecond of the last id shifted left by StepBits, with its step in the low bits.
  std::atomic<uint64_t> last_{0};
};

// A generator with node number node (0 to 1023), else the error
// "Node number must be between 0 and 1023".
cause::Result<std::unique_ptr<Node>> NewNode(int64_t node);
// The same with a clock of the test's own in place of the monotonic clock.
cause::Result<std::unique_ptr<Node>> NewNodeWithClockForTest(int64_t node, Node::Clock clock);

// The next id of the process's generator in decimal. Without a generator, logs a warning and gives
// the current Unix time in milliseconds in decimal.
std::string NextID();

// IPHex followed at once by NextID.
std::string NewTraceId();

// The parent span id, "." and calls in decimal; "0" when the parent is empty or longer than 255
// characters.
std::string NewSpanId(std::string_view parent, int64_t calls);

}  // namespace mesh::tool
