// The tunnel's log lines.
#include "mesh/boost/trace.h"

#include <atomic>
#include <mutex>

namespace mesh::boost {
namespace {

// Keeps one process-wide log sink behind a mutex, plus an atomic flag that spares Logf the
// formatting and the lock while none is installed.
std::atomic<bool> sink_active{false};

struct SinkSlot {
  std::mutex mu;
  LogSink sink;
};
SinkSlot& Slot() {
  static SinkSlot* const slot = new SinkSlot();
  return *slot;
}

}  // namespace

void SetLogSinkForTesting(LogSink sink) {
  std::lock_guard lock(Slot().mu);
  sink_active.store(static_cast<bool>(sink));
  Slot().sink = std::move(sink);
}

namespace internal {

bool SinkActive() { return sink_active.load(std::memory_order_relaxed); }

void ToSink(log::Level level, const macro::ContextPtr& ctx, const std::string& message) {
  std::lock_guard lock(Slot().mu);
  // Tested again under the lock, as the flag is only a hint. The sink runs with mu held, so it
  // must not call Logf itself.
  if (Slot().sink) Slot().sink(level, ctx, message);
}

}  // namespace internal
}  // namespace mesh::boost
