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
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<const TunnelContext> TunnelContext::New() {
  return std::make_shared<const TunnelContext>(tool::NewTraceId(), "0", NowMillis());
}

std::shared_ptr<const TunnelContext> TunnelContext::Clone(const macro::Context* ctx) {
  if (ctx == nullptr) return New();
  return std::make_shared<const TunnelContext>(ctx->GetTraceId(), ctx->GetSpanId(), ctx->GetTimestamp());
}

void SetLogSinkForTesting(LogSink sink) {
  std::lock_guard lock(Slot().mu);
  sink_active.store(static_cast<bool>(sink));
  Slot().sink = std::move(sink);
}

namespace internal {

bool SinkActive() { return sink_active.load(std::memory_order_relaxed); }

void ToSink(log::Level level, const macro::Context* ctx, const std::string& message) {
  std::lock_guard lock(Slot().mu);
  if (Slot().sink) Slot().sink(level, ctx, message);
}

}  // namespace internal
}  // namespace mesh::boost
