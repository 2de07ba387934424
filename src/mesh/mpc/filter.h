// Filter chains and the call digest.
//
// Every call passes a chain of filters on each side. On the calling side the consumer chain
// (pattern "CONSUMER") runs between the reference handler's Call and its Invoke: it writes the
// call metadata into the parameters envelope, answers some calls locally in the isolate run mode,
// tracks the health of the mesh addresses for registry calls and writes one digest line "C". On
// the serving side the provider chain (pattern "PROVIDER") runs between an execution's Invoke and
// the service handler: it rebuilds the call context from the attachments that arrived and writes
// one digest line "P". A chain is every registered Filter of its pattern, by priority, lowest
// outermost.
//
// Thread-safe: filters and composed chains hold no mutable state; a Digest belongs to one call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mesh/macro/annotation.h"
#include "mesh/macro/context.h"
#include "mesh/mpc/invocation.h"

namespace mesh::mpc {

// One link of a chain. Att names its registry group, its chain (Pattern) and its place
// (Priority, lowest outermost). Invoke calls next at most once, with the context it was given and
// the same invocation, or answers by itself.
class Filter : public macro::SPI {
 public:
  static constexpr std::string_view kTypeName = "mpc.Filter";
  virtual cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                           const Invocation& invocation) const = 0;
  // Whether the filter's own part of every call is declared never to block (as
  // Invoker::NeverBlocks says). False unless declared.
  virtual bool NeverBlocks() const { return false; }
};

// The chain of every registered filter of the pattern around end; end itself when there is none.
// The chain never blocks when each of its filters and end never block. REQUIRES: end outlives the
// chain.
std::shared_ptr<const Invoker> Composite(std::shared_ptr<const Invoker> end, std::string_view pattern);

// The record of one call on one side, made when the call enters a filter.
struct Digest {
  std::string TraceId;
  std::string SpanId;
  std::string Mode;
  std::string CNI;
  std::string CII;
  std::string CIP;
  std::string CHost;
  std::string PNI;
  std::string PII;
  std::string PIP;
  std::string PHost;
  std::string URN;
  int64_t Now = 0;  // Unix milliseconds
};

// The digest of a call context as it enters a filter (a context that is not a call context is
// taken as a new trace on it).
Digest NewDigest(const macro::ContextPtr& ctx);
// Writes the digest line of the call at info level with ctx as the logging context: side "C" or
// "P", code the outcome code. Every text field is escaped for the log (cause::LogText), so no
// value can add a field or a line.
void Print(const Digest& digest, const macro::ContextPtr& ctx, std::string_view side, std::string_view code);

// The services that the isolate run mode answers locally: the node-environment query and the
// registration, bulk registration and unregistration of the mesh registry. A called name that
// occurs anywhere in this text is answered.
inline constexpr std::string_view kIsolateServices =
    "mesh.net.environ,mesh.registry.put,mesh.registry.puts,mesh.registry.remove";

// The consumer chain's outermost filter ("CONSUMER", the least priority): writes the call
// metadata into the parameters envelope's attachments, runs the rest of the chain and writes the
// digest line "C". A failure to write either Location as JSON ends the call before the chain,
// without a digest line.
class ConsumerFilter final : public Filter {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                   const Invocation& invocation) const override;
  std::string Name() const { return "CONSUMER"; }
  std::string Pattern() const { return "CONSUMER"; }
};

// In the isolate run mode (read at every call) answers the calls of kIsolateServices itself,
// with no result and no error; otherwise, and for calls whose attribute "mesh.mpc.isolate.ignore"
// is true, passes the call on.
class IsolateFilter final : public Filter {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                   const Invocation& invocation) const override;
  std::string Name() const { return "ISOLATE"; }
  std::string Pattern() const { return "CONSUMER"; }
  // Whether the call would be answered locally in the isolate run mode: the ignore attribute is
  // not the boolean true, and the called name occurs in kIsolateServices (the empty name does).
  // A call without a parsed URN is not.
  static bool IsIsolate(const macro::ContextPtr& ctx, const Invocation& invocation);
};

// The consumer chain's innermost filter: runs the rest of the chain once, then, for a call of a
// "mesh.registry" service, marks its address (attribute "mesh.mpc.address") unavailable in the
// mesh address list after a time-out or an unreachable network, available after a success.
class RobustFilter final : public Filter {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                   const Invocation& invocation) const override;
};

// The provider chain's filter: rebuilds the serving context from the attachments that arrived
// with the call (a bad timestamp, run mode or consumer Location is logged and replaced), runs the
// service and writes the digest line "P". Without a "json" codec the call fails at once. Its own
// part never blocks.
class ProviderFilter final : public Filter {
 public:
  std::shared_ptr<macro::Att> Att() const override;
  cause::Result<macro::Any> Invoke(const macro::ContextPtr& ctx, const Invoker& next,
                                   const Invocation& invocation) const override;
  bool NeverBlocks() const override { return true; }
  std::string Name() const { return "PROVIDER"; }
  std::string Pattern() const { return "PROVIDER"; }
};

// Files the four filters of the system under Filter: "CONSUMER", "ISOLATE", "robust" and
// "PROVIDER".
void RegisterFilters();

}  // namespace mesh::mpc
