// The call context of one tunnelled connection, and the tunnel's log lines.
#include "mesh/boost/trace.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "mesh/tool/id.h"

namespace mesh::boost {
namespace {

std::atomic<bool> sink_active{false};

struct SinkSlot {
  std::mutex mu;
  LogSink sink;
};
SinkSlot& Slot() {
  static SinkSlot* const slot = new SinkSlot();
  return *slot;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

macro::ContextPtr TunnelContext::New() {
  return std::make_shared<TunnelContext>(tool::NewTraceId(), "0", NowMillis());
}

macro::ContextPtr TunnelContext::Clone(const macro::ContextPtr& ctx) {
  if (ctx == nullptr) return New();
  return std::make_shared<TunnelContext>(ctx->GetTraceId(), ctx->GetSpanId(), ctx->GetTimestamp());
}

void SetLogSinkForTesting(LogSink sink) {
  std::lock_guard lock(Slot().mu);
  sink_active.store(static_cast<bool>(sink));
  Slot().sink = std::move(sink);
}

namespace internal {

bool SinkActive() { return sink_active.load(std::memory_order_relaxed); }

void ToSink(log::Level level, const macro::ContextPtr& ctx, const std::string& message) {
  std::lock_guard lock(Slot().mu);
  if (Slot().sink) Slot().sink(level, ctx, message);
}

}  // namespace internal
}  // namespace mesh::boost
