// Call headers: header and attachment names with tolerant lookups and canonical writes, the
// writing of a call context into the "mesh-" headers of an outgoing call, and decimal codes.
//
// Call metadata moves as transport headers (a name with a list of values, as gRPC metadata and
// HTTP headers carry them) and, inside a call, as the context's attachments (a name with one
// value). Peers may write a name in several forms ("mesh-trace-id", "Mesh-Trace-Id",
// "mesh_trace_id"); the lookups find each of them, the writes use the canonical form where the map
// already has it.
//
// Thread-safe: no state; the maps belong to the caller and are not locked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/didor/context.h"

namespace mesh::didor {

// Transport headers: a name and its values.
using Headers = std::map<std::string, std::vector<std::string>>;
// Attachments of a call context: a name and its value.
using Attachments = std::map<std::string, std::string>;

// The canonical (MIME) form of a header name: the first letter and each letter after a "-" in upper
// case, every other letter in lower case; a name with a byte that no header name may hold is left
// as it is. "mesh-trace-id" gives Mesh-Trace-Id, mesh_trace_id gives Mesh_trace_id.
std::string CanonicalHeaderKey(std::string_view name);

// The name of a header or attachment. REQUIRES: the text outlives the Metadata.
class Metadata {
 public:
  constexpr explicit Metadata(std::string_view name) : name_(name) {}

  std::string_view String() const { return name_; }

  // The value under this name, trying the name, its canonical form, the name with "-" as "_" and
  // the name with "_" as "-", each when not empty; then the first entry whose key in lower case (or
  // with "_" as "-" and in lower case) equals the name, even when empty; else empty. No map gives
  // empty.
  std::string Get(const Attachments* attachments) const;
  // Stores a non-empty value under the canonical form when the map holds that form (even empty),
  // else under the name. No map, or an empty value, changes nothing.
  void Set(Attachments* attachments, std::string_view value) const;
  // The first non-empty value of the list found under this name, its canonical form, the name with
  // "_" as "-" and with "-" as "_", each when the list is not empty; then the first entry with a
  // non-empty list whose key in lower case (or with "_" as "-" and in lower case) equals the name.
  // Empty when none.
  std::string GetHeader(const Headers* headers) const;
  // Replaces the entries under the canonical form and the name with one list of the value, stored
  // under the canonical form. No map, or an empty value, changes nothing.
  void SetHeader(Headers* headers, std::string_view value) const;
  // Removes the entries under the canonical form and under the name.
  void DelHeader(Headers* headers) const;

 private:
  std::string_view name_;
};

// The names of call metadata.
inline constexpr Metadata MeshTraceId{"mesh-trace-id"};
inline constexpr Metadata MeshSpanId{"mesh-span-id"};
inline constexpr Metadata MeshTimestamp{"mesh-timestamp"};
inline constexpr Metadata MeshRunMode{"mesh-run-mode"};
inline constexpr Metadata MeshConsumer{"mesh-consumer"};
inline constexpr Metadata MeshProvider{"mesh-provider"};
inline constexpr Metadata MeshUrn{"mesh-urn"};
inline constexpr Metadata MeshSourceInstId{"mesh-source-inst-id"};
inline constexpr Metadata MeshSourceNodeId{"mesh-source-node-id"};
inline constexpr Metadata MeshIncomingHost{"mesh-incoming-host"};
inline constexpr Metadata MeshOutgoingHost{"mesh-outgoing-host"};
inline constexpr Metadata MeshIncomingProxy{"mesh-incoming-proxy"};
inline constexpr Metadata MeshOutgoingProxy{"mesh-outgoing-proxy"};
inline constexpr Metadata MeshSubset{"mesh-subset"};
inline constexpr Metadata MeshGroup{"mesh-group"};
inline constexpr Metadata MeshPath{"mesh-path"};
inline constexpr Metadata MeshVersion{"mesh-version"};
inline constexpr Metadata MeshProto{"mesh-proto"};
inline constexpr Metadata MeshTechProviderCode{"mesh-tech-provider-code"};
inline constexpr Metadata MeshToken{"mesh-token"};
inline constexpr Metadata MeshTargetNodeId{"mesh-target-node-id"};
inline constexpr Metadata MeshTargetInstId{"mesh-target-inst-id"};
inline constexpr Metadata MeshSessionId{"mesh-session-id"};
inline constexpr Metadata MeshTopic{"mesh-topic"};
inline constexpr Metadata MeshTimeout{"mesh-timeout"};
inline constexpr Metadata MeshUri{"mesh-uri"};

// Writes the call context into the headers of an outgoing call, 24 "mesh-" headers in a fixed
// order, each with SetHeader (so an empty value leaves what the map held under that name): trace
// and span ids, the consumer's institution and node, "%s@%s" of this process's mesh name and
// runtime address, the relayed host, the proxies, the URN, subset, group, path and version, the
// timestamp and run mode in decimal, protocol, provider code and token, the node of the URN (else
// the attachment), the target institution, session, topic, time-out and URI. Headers without a
// value of their own come from the attachment of the same name. Nothing when ctx is not a call
// context.
void SetMetadata(const macro::ContextPtr& ctx, Headers* headers);

// The text as a signed decimal whole number; a text that is not one (empty included) is logged at
// error level and gives 1 (Routine).
int64_t FromString(std::string_view text);

}  // namespace mesh::didor
