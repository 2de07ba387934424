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
};

// The chain of every registered filter of the pattern around end; end itself when there is none.
// REQUIRES: end outlives the chain.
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

// The digest of a call context as it enters a filter.
Digest NewDigest(const macro::ContextPtr& ctx);
// Writes the digest line of the call at info level: side "C" or "P", code the outcome code.
void Print(const Digest& digest, const macro::ContextPtr& ctx, std::string_view side, std::string_view code);

// Files the four filters of the system under Filter: "CONSUMER", "ISOLATE", "robust" and
// "PROVIDER".
void RegisterFilters();

}  // namespace mesh::mpc
