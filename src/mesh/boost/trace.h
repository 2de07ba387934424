// The call context of one tunnelled connection, and the tunnel's log lines.
//
// Every log line about a connection carries the trace id of that connection's own context, drawn
// fresh when the connection is accepted (span "0", the time of the accept). `Logf` writes one
// line through the process logger at the given level; tests may also watch the lines (level,
// context and message text) through a sink of their own.
//
// Thread-safe: contexts never change after construction; Logf may be called from any thread;
// the sink is installed and removed while no tunnel runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mesh/cause/format.h"
#include "mesh/log/log.h"
#include "mesh/macro/context.h"
#include "mesh/macro/plain_context.h"

namespace mesh::boost {

// It never ends: a connection ends by itself.
class TunnelContext final : public macro::ChildContext {
 public:
  TunnelContext(std::string trace_id, std::string span_id, int64_t timestamp)
      : macro::ChildContext(nullptr),
        trace_id_(std::move(trace_id)),
        span_id_(std::move(span_id)),
        timestamp_(timestamp) {}

  // A new trace id, span "0" and the current time.
  static macro::ContextPtr New();
  // The trace id, span id and timestamp of ctx; New() when ctx is null.
  static macro::ContextPtr Clone(const macro::ContextPtr& ctx);

  std::string GetSpanId() const override { return span_id_; }
  int64_t GetTimestamp() const override { return timestamp_; }
  std::string GetTraceId() const override { return trace_id_; }

 private:
  const std::string trace_id_;
  const std::string span_id_;
  const int64_t timestamp_;
};

// Receives every line that Logf writes: its level, its context and its message.
using LogSink =
    std::function<void(log::Level level, const macro::ContextPtr& ctx, const std::string& message)>;
// Installs sink (an empty function removes it). For tests.
void SetLogSinkForTesting(LogSink sink);

namespace internal {
bool SinkActive();
void ToSink(log::Level level, const macro::ContextPtr& ctx, const std::string& message);
}  // namespace internal

// One log line at level (error, warn, info or debug).
template <class... A>
void Logf(const macro::ContextPtr& ctx, log::Level level, cause::Fmt fmt, const A&... args) {
  if (internal::SinkActive()) internal::ToSink(level, ctx, cause::Sprintf(fmt.text, args...));
  switch (level) {
    case log::Level::kError:
      log::Error(ctx, fmt, args...);
      break;
    case log::Level::kWarn:
      log::Warn(ctx, fmt, args...);
      break;
    case log::Level::kInfo:
      log::Info(ctx, fmt, args...);
      break;
    default:
      log::Debug(ctx, fmt, args...);
      break;
  }
}

}  // namespace mesh::boost
