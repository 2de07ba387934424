// Identifiers: snowflake ids, trace ids and span ids.
#include "mesh/tool/id.h"

#include <charconv>
#include <iterator>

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

// The next id of the process's generator; without a generator, a warning and the current Unix
// time in milliseconds.
int64_t NextNumber() {
  if (Node* node = ProcessNode()) return node->Generate();
  log::Warn0("Cant initialize sequence generator, downgrade to timestamp. ");
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
}

// IPHex, read from the settings until it gives a text and then kept here: the settings keep that
// text for the life of the process, so a trace id needs no lock to get it.
std::string_view KeptIPHex() {
  static std::atomic<const std::string*> kept{nullptr};
  if (const std::string* hex = kept.load(std::memory_order_acquire)) return *hex;
  std::string hex = IPHex();
  if (hex.empty()) return {};
  const std::string* expected = nullptr;
  auto* mine = new std::string(std::move(hex));  // never freed: trace ids are drawn until the end
  if (!kept.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    delete mine;
    return *expected;
  }
  return *mine;
}

}  // namespace

ID Node::Generate() {
  uint64_t last = last_.load(std::memory_order_acquire);
  while (true) {
    const int64_t time = static_cast<int64_t>(last) >> StepBits;
    int64_t step = static_cast<int64_t>(last) & kStepMask;
    int64_t now = clock_();
    if (now == time) {
      step = (step + 1) & kStepMask;
      if (step == 0) {
        while (now <= time) now = clock_();
      }
    } else {
      step = 0;
    }
    const uint64_t next = (static_cast<uint64_t>(now) << StepBits) | static_cast<uint64_t>(step);
    // Strong: a lone caller reads the clock once per id, as the step rules above count on.
    if (last_.compare_exchange_strong(last, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return (now << kTimeShift) | ((node_ << kNodeShift) & kNodeMask) | step;
    }
  }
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

std::string NextID() { return std::to_string(NextNumber()); }

std::string NewTraceId() {
  const std::string_view hex = KeptIPHex();
  char digits[24];
  const std::to_chars_result end = std::to_chars(std::begin(digits), std::end(digits), NextNumber());
  std::string id;
  id.reserve(hex.size() + static_cast<size_t>(end.ptr - digits));
  id += hex;
  id.append(digits, end.ptr);
  return id;
}

std::string NewSpanId(std::string_view parent, int64_t calls) {
  if (parent.empty() || parent.size() > 255) return "0";
  return cause::Sprintf("%s.%d", parent, calls);
}

}  // namespace mesh::tool
