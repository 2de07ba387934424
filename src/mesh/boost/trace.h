// The tunnel's log lines.
//
// Every log line about a connection carries the trace id of that connection's own call context,
// made fresh when the connection is accepted (mpc::Context: span "0", the time of the accept, run
// mode 1). `Logf` writes one line through the process logger at the given level; tests may also
// watch the lines (level, context and message text) through a sink of their own.
//
// Thread-safe: Logf may be called from any thread; the sink is installed and removed while no
// tunnel runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mesh/cause/format.h"
#include "mesh/log/log.h"
#include "mesh/macro/context.h"

namespace mesh::boost {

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
